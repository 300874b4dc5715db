export interface OwnerToolsProps {
  /** The [logs] button shows only against a local development server. */
  showLogs: boolean;
  editOpen: boolean;
  serverOpen: boolean;
  onLogs(): void;
  onEdit(): void;
  onServer(): void;
  onHistory(): void;
}

/** The owner's row of tools: the debug log, the room's settings, its server, the history. */
export function OwnerTools(p: OwnerToolsProps) {
  const toggle = (open: boolean) => (open ? "btn-outline small open" : "btn-outline small");
  return (
    <div className="owner-tools">
      {p.showLogs ? (
        <button type="button" className="btn-outline small" onClick={p.onLogs}>
          [logs]
        </button>
      ) : null}
      <button type="button" className={toggle(p.editOpen)} aria-pressed={p.editOpen} onClick={p.onEdit}>
        ⚙ Настройки
      </button>
      <button type="button" className={toggle(p.serverOpen)} aria-pressed={p.serverOpen} onClick={p.onServer}>
        ⇄ Сервер
      </button>
      <button type="button" className="btn-outline small" onClick={p.onHistory}>
        История
      </button>
    </div>
  );
}
