import { X } from "lucide-react";
import type { InviteOffer } from "../state/rootState";
import { roomTile } from "./RoomCard";
import "./CreateRoomDialog.css";
import "./controls.css";
import "./InviteDialog.css";

export interface InviteDialogProps {
  offer: InviteOffer;
  onJoin(): void;
  onCancel(): void;
}

/** "1 участник", "3 участника", "5 участников", "21 участник". */
export function membersText(count: number): string {
  const n = Math.abs(Math.trunc(count));
  const tens = n % 100;
  const ones = n % 10;
  const word =
    tens >= 11 && tens <= 14 ? "участников" : ones === 1 ? "участник" : ones >= 2 && ones <= 4 ? "участника" : "участников";
  return `${n} ${word}`;
}

const PROBLEM_HEADLINES = {
  preview: "Не удалось открыть приглашение",
  join: "Не удалось войти в комнату",
} as const;

/**
 * The question a deep link asks before anything joins: the room it leads to (name, owner,
 * members), "Войти" and "Отмена". When the room cannot be read or the join fails, only
 * "Отмена" stays, beside the reason.
 */
export function InviteDialog({ offer, onJoin, onCancel }: InviteDialogProps) {
  const { preview, problem, joining } = offer;
  const cancel = () => {
    if (!joining) onCancel();
  };
  const tile = preview ? roomTile(preview.name ?? "", true) : null;

  return (
    <div
      className="dialog-layer"
      onClick={(e) => {
        if (e.target === e.currentTarget) cancel();
      }}
    >
      <div className="invite-offer card" role="dialog" aria-modal="true" aria-labelledby="invite-offer-title">
        <header>
          <div>
            <span className="label">ПРИГЛАШЕНИЕ</span>
            <h2 id="invite-offer-title">Войти в комнату?</h2>
          </div>
          <button type="button" className="square" title="Закрыть" aria-label="Закрыть" disabled={joining} onClick={cancel}>
            <X size={14} />
          </button>
        </header>

        {!preview && !problem ? (
          <div className="loading" role="status">
            <span className="spinner small" />
            Загружаем приглашение…
          </div>
        ) : null}

        {preview && tile ? (
          <div className="room">
            <span className="tile" style={tile.style}>
              {tile.letter}
            </span>
            <span className="words">
              <span className="name">{preview.name}</span>
              <span className="owner">
                владелец <b>{preview.owner || "—"}</b>
              </span>
            </span>
            <span className="members">{membersText(preview.members ?? 0)}</span>
          </div>
        ) : null}

        {preview && !problem ? (
          <p className="note">Участники комнаты увидят твой компьютер в общей сети, как в локальной. Входи только к тем, кого знаешь.</p>
        ) : null}

        {problem ? (
          <div className="problem" role="alert">
            <b>{PROBLEM_HEADLINES[problem]}</b>
            {offer.detail ? <span>{offer.detail}</span> : null}
          </div>
        ) : null}

        <div className="actions">
          <button type="button" className="btn-outline" disabled={joining} onClick={cancel}>
            Отмена
          </button>
          {problem ? null : (
            <button type="button" className="btn-primary" disabled={!preview || joining} onClick={onJoin}>
              {joining ? "Входим…" : "Войти"}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
