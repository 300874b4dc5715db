import type { InvitationInfo, Room } from "../bridge";
import { Sidebar } from "../components/Sidebar";
import { Placeholder } from "./Placeholder";

export interface RoomsScreenProps {
  rooms: Room[];
  invitations: InvitationInfo[];
  balance: number;
  username: string;
  features: string[];
  /** The room list's error line; the root supplies none. */
  error: string;
  onEnterRoom(roomID: string): Promise<void>;
  onAcceptInvitation(id: string, roomName: string): Promise<void>;
  onDeclineInvitation(id: string): Promise<void>;
  onCreateRoom(): void;
  onTopup(): void;
  onFriends(): void;
  onSignOut(): void;
}

export function RoomsScreen(props: RoomsScreenProps) {
  return (
    <>
      <Sidebar
        current="rooms"
        username={props.username}
        balance={props.balance}
        flags={props.features}
        onNavigate={(key) => key === "friends" && props.onFriends()}
        onTopup={props.onTopup}
        onExit={props.onSignOut}
      />
      <Placeholder title="Комнаты" />
    </>
  );
}
