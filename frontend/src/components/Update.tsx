import type { UpdateInfo } from "../bridge";
import { LogoMark } from "./LogoMark";

export interface UpdateProps {
  offer: UpdateInfo;
  busy: boolean;
  progress: number | null;
  /** Why the last attempt failed; shown with the button offered again. */
  error?: string | null;
  onUpdate(): void;
}

function Failure({ error }: { error: string }) {
  return (
    <span className="update-error" role="alert">
      {`Не удалось обновить: ${error}`}
    </span>
  );
}

function Bar({ progress }: { progress: number }) {
  return (
    <div className="progress-track">
      <div className="progress-fill" style={{ width: `${Math.max(0, Math.min(100, progress))}%` }} />
    </div>
  );
}

/** The offer of an optional release: a band under the title bar. */
export function UpdateStrip({ offer, busy, progress, error, onUpdate, onDismiss }: UpdateProps & { onDismiss(): void }) {
  return (
    <div className="update-strip">
      <span>
        Доступна версия <span className="version">{offer.version}</span>
      </span>
      <span className="grow" />
      {error && progress === null ? <Failure error={error} /> : null}
      {progress === null ? (
        <button type="button" className="btn-secondary" disabled={busy} onClick={onUpdate}>
          Обновить
        </button>
      ) : (
        <>
          <Bar progress={progress} />
          <span className="mono">{`${progress}%`}</span>
        </>
      )}
      <button type="button" className="dismiss" aria-label="Закрыть" onClick={onDismiss}>
        ✕
      </button>
    </div>
  );
}

/** A mandatory release: covers everything below the title bar and cannot be dismissed. */
export function UpdateOverlay({ offer, progress, error, onUpdate }: UpdateProps) {
  return (
    <div className="update-overlay" role="dialog" aria-label="Требуется обновление">
      <LogoMark size={56} />
      <span className="label">Требуется обновление</span>
      <h2>{`Версия ${offer.version}`}</h2>
      {offer.release_notes ? <div className="notes">{offer.release_notes}</div> : null}
      {error && progress === null ? <Failure error={error} /> : null}
      {progress === null ? (
        <button type="button" className="btn-secondary" onClick={onUpdate}>
          Обновить
        </button>
      ) : (
        <div className="download">
          <div className="row">
            <span>Загрузка…</span>
            <span className="mono">{`${progress}%`}</span>
          </div>
          <Bar progress={progress} />
        </div>
      )}
    </div>
  );
}
