import { Plus, Wallet } from "lucide-react";
import { useState } from "react";
import { errorText, type InvitationInfo, type Room } from "../bridge";
import { Sidebar } from "../components/Sidebar";
import { formatMoney, isLowBalance } from "../look/rules";
import { InvitationCard } from "./InvitationCard";
import { Onboarding } from "./Onboarding";
import { RoomCard } from "./RoomCard";
import "./RoomsScreen.css";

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
  // Entering a room or accepting an invitation has no busy state; a failure of either is
  // told on the list's error line until the next attempt.
  const [failure, setFailure] = useState("");
  const attempt = (action: () => Promise<void>) => {
    setFailure("");
    action().catch((e: unknown) => setFailure(errorText(e)));
  };
  const error = props.error || failure;
  const low = isLowBalance(props.balance);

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
      <div className="rooms-screen">
        <header className="rooms-header">
          <div>
            <span className="lobby">ЛОББИ</span>
            <h1>Мои комнаты</h1>
          </div>
          <div className="actions">
            <button
              type="button"
              className={low ? "balance-chip low" : "balance-chip"}
              title="Пополнить баланс"
              onClick={props.onTopup}
            >
              <Wallet size={14} />
              {formatMoney(props.balance)}
            </button>
            <button type="button" className="btn-primary" onClick={props.onCreateRoom}>
              <Plus size={15} /> Создать комнату
            </button>
          </div>
        </header>

        {error ? (
          <p className="error-line" role="alert">
            {error}
          </p>
        ) : null}

        {props.invitations.length > 0 ? (
          <div className="invitations">
            {props.invitations.map((invitation, i) => (
              <InvitationCard
                key={invitation.id}
                invitation={invitation}
                position={i}
                onAccept={() => attempt(() => props.onAcceptInvitation(invitation.id, invitation.room_name))}
                onDecline={() => void props.onDeclineInvitation(invitation.id).catch(() => {})}
              />
            ))}
          </div>
        ) : null}

        {props.rooms.length > 0 ? (
          <div className="room-grid">
            {props.rooms.map((room, i) => (
              <RoomCard key={room.ID} room={room} position={i} onEnter={() => attempt(() => props.onEnterRoom(room.ID))} />
            ))}
          </div>
        ) : (
          <Onboarding onCreateRoom={props.onCreateRoom} />
        )}
      </div>
    </>
  );
}
