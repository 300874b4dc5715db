import type { LoginResult } from "../bridge";
import { Placeholder } from "./Placeholder";

export interface LoginScreenProps {
  /** Pre-fills the invite field (an invite that could not be used at start). */
  invite: string;
  /** A sign-in succeeded; the promise fails with the room list's error, to be shown here. */
  onSignedIn(result: LoginResult): Promise<void>;
  /** Joining by invite succeeded (the result carries a guest sign-in, or is null). */
  onJoined(result: LoginResult | null): Promise<void>;
  onOpenSettings(): void;
}

export function LoginScreen({ invite }: LoginScreenProps) {
  return <Placeholder title="Вход">{invite ? <span className="mono">{invite}</span> : null}</Placeholder>;
}
