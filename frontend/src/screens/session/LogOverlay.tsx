import { useEffect } from "react";
import { useRootState, useStore } from "../../state/context";
import { copyText } from "./clipboard";
import { splitLogLine } from "./sessionRules";

/** The debug log over the whole window, read again every two seconds while open. */
export function LogOverlay({ onClose }: { onClose(): void }) {
  const store = useStore();
  const lines = useRootState().session.logLines;
  useEffect(() => store.session.watchLog(), [store]);

  return (
    <div className="log-overlay" role="dialog" aria-label="DEBUG LOGS">
      <header>
        <span className="mono dim">DEBUG LOGS · Ctrl+L</span>
        <span className="grow" />
        <button type="button" className="btn-outline small" onClick={() => store.session.testNotification()}>
          Test notify
        </button>
        <button type="button" className="btn-outline small" onClick={() => copyText(lines.join("\n")).catch(() => {})}>
          Copy all
        </button>
        <button type="button" className="btn-outline small" aria-label="Закрыть" onClick={onClose}>
          ✕
        </button>
      </header>
      <div className="log-body mono">
        {lines.length === 0 ? (
          <p className="dim">No logs yet.</p>
        ) : (
          lines.map((line, i) => {
            const { time, rest } = splitLogLine(line);
            return (
              <div key={i} className="log-line">
                {time !== null ? <span className="log-time">{`${time} `}</span> : null}
                {rest}
              </div>
            );
          })
        )}
      </div>
    </div>
  );
}
