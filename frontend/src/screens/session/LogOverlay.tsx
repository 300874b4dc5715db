import { useEffect, useState } from "react";
import type { Bridge } from "../../bridge";
import { copyText } from "./clipboard";
import { splitLogLine } from "./sessionRules";

export const LOG_PERIOD_MS = 2000;

/** The debug log over the whole window, read again every two seconds while open. */
export function LogOverlay({ bridge, onClose }: { bridge: Bridge; onClose(): void }) {
  const [lines, setLines] = useState<string[]>([]);
  useEffect(() => {
    let open = true;
    const read = () =>
      bridge.call("GetLogs").then(
        (list) => open && setLines(Array.isArray(list) ? list : []),
        () => {},
      );
    void read();
    const timer = setInterval(read, LOG_PERIOD_MS);
    return () => {
      open = false;
      clearInterval(timer);
    };
  }, [bridge]);

  return (
    <div className="log-overlay" role="dialog" aria-label="DEBUG LOGS">
      <header>
        <span className="mono dim">DEBUG LOGS · Ctrl+L</span>
        <span className="grow" />
        <button type="button" className="btn-outline small" onClick={() => bridge.call("TestNotification").catch(() => {})}>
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
