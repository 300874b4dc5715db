import { Placeholder } from "./Placeholder";

export interface TransactionsScreenProps {
  onBack(): void;
}

export function TransactionsScreen(_: TransactionsScreenProps) {
  return <Placeholder title="История операций" />;
}
