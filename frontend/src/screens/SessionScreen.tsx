import type { AppStatus, ShownRoom } from "../bridge";
import { Sidebar } from "../components/Sidebar";
import { Placeholder } from "./Placeholder";

export interface SessionScreenProps {
  status: AppStatus | null;
  room: ShownRoom | null;
  serverURL: string;
  /** The relay of the room on screen, when the loaded list holds it. */
  relayURL: string | null;
  features: string[];
  /** Back to the list without leaving the room; also after leaving or deleting it. */
  onBack(): Promise<void>;
  onTopup(): void;
  onHistory(): void;
}

export function SessionScreen({ status, room, features, onBack, onTopup }: SessionScreenProps) {
  return (
    <>
      <Sidebar
        current="rooms"
        username={status?.username ?? ""}
        balance={status?.balance ?? 0}
        flags={features}
        onNavigate={() => {}}
        onTopup={onTopup}
        onExit={() => void onBack()}
      />
      <Placeholder title={room?.name || "Комната"} />
    </>
  );
}
