import { Sidebar } from "../components/Sidebar";
import { Placeholder } from "./Placeholder";

export interface FriendsScreenProps {
  username: string;
  balance: number;
  features: string[];
  /** The sidebar's "Комнаты": the list is read again and shown. */
  onRooms(): Promise<void>;
  onTopup(): void;
  onSignOut(): void;
}

export function FriendsScreen(props: FriendsScreenProps) {
  return (
    <>
      <Sidebar
        current="friends"
        username={props.username}
        balance={props.balance}
        flags={props.features}
        onNavigate={(key) => key === "rooms" && void props.onRooms()}
        onTopup={props.onTopup}
        onExit={props.onSignOut}
      />
      <Placeholder title="Друзья" />
    </>
  );
}
