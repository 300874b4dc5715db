import { Check, Copy, LogOut, Pause, RefreshCw } from "lucide-react";

export interface ActionsCardProps {
  isOwner: boolean;
  /** The room is known by id, so its link can be replaced. */
  hasRoomID: boolean;
  active: boolean;
  linkCopied: boolean;
  replacingLink: boolean;
  switching: boolean;
  onCopyLink(): void;
  onReplaceLink(): void;
  onToggleActive(): void;
  onLeave(): void;
}

/** "Действия": copy the link; for the owner a new link and the pause; leave or close the room. */
export function ActionsCard(p: ActionsCardProps) {
  return (
    <section className="card actions" aria-label="Действия">
      <h3>Действия</h3>
      <button type="button" className={p.linkCopied ? "action copied" : "action"} onClick={p.onCopyLink}>
        {p.linkCopied ? <Check size={15} /> : <Copy size={15} />}
        {p.linkCopied ? "Скопировано" : "Копировать код"}
      </button>
      {p.isOwner && p.hasRoomID ? (
        <button type="button" className="action" disabled={p.replacingLink} onClick={p.onReplaceLink}>
          <RefreshCw size={15} />
          Новая ссылка
        </button>
      ) : null}
      {p.isOwner ? (
        <button type="button" className="action" disabled={p.switching} onClick={p.onToggleActive}>
          <Pause size={15} />
          {p.active ? "Поставить на паузу" : "Возобновить"}
        </button>
      ) : null}
      <button type="button" className="action exit" onClick={p.onLeave}>
        <LogOut size={15} />
        {p.isOwner ? "Закрыть комнату" : "Покинуть"}
      </button>
    </section>
  );
}
