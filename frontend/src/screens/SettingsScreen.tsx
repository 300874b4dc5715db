import { Placeholder } from "./Placeholder";

export interface SettingsScreenProps {
  serverURL: string;
  /** The address was saved with SaveConfig; the root signs in again or shows the login. */
  onSaved(serverURL: string): Promise<void>;
}

export function SettingsScreen({ serverURL }: SettingsScreenProps) {
  return (
    <Placeholder title="Сервер">
      <span className="mono">{serverURL}</span>
    </Placeholder>
  );
}
