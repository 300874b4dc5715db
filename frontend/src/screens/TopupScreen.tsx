import { formatMoney } from "../look/rules";
import { Placeholder } from "./Placeholder";

export interface TopupScreenProps {
  balance: number;
  serverURL: string;
  openURL(url: string): void;
  onBack(): void;
}

export function TopupScreen({ balance }: TopupScreenProps) {
  return (
    <Placeholder title="Пополнение">
      <span className="mono">{formatMoney(balance)}</span>
    </Placeholder>
  );
}
