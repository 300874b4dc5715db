import { X } from "lucide-react";
import type { InvitationInfo } from "../bridge";

export interface InvitationCardProps {
  invitation: InvitationInfo;
  position: number;
  onAccept(): void;
  onDecline(): void;
}

export function InvitationCard({ invitation, position, onAccept, onDecline }: InvitationCardProps) {
  return (
    <article
      className="invitation card emphasised"
      aria-label={`Приглашение в ${invitation.room_name}`}
      style={{ animationDelay: `${0.04 * position}s` }}
    >
      <div className="text">
        <span className="label">ПРИГЛАШЕНИЕ</span>
        <p>
          <b>{invitation.inviter_name}</b> зовёт тебя в <b>{invitation.room_name}</b>
        </p>
      </div>
      <button type="button" className="btn-primary small" onClick={onAccept}>
        Войти
      </button>
      <button type="button" className="square" title="Отклонить" aria-label="Отклонить" onClick={onDecline}>
        <X size={14} />
      </button>
    </article>
  );
}
