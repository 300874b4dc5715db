import type { Toast } from "../state/rootState";

const TEXTS = {
  joined: "подключился к комнате",
  left: "покинул комнату",
  room_full: "Подождите пока кто-то выйдет",
} as const;

export function ToastStack({ toasts }: { toasts: readonly Toast[] }) {
  return (
    <div className="toast-stack" aria-live="polite">
      {toasts.map((toast) => (
        <div key={toast.id} className={`toast ${toast.type}`} role="status">
          <span className="dot" />
          <div className="lines">
            {toast.type === "room_full" ? <b className="first">Комната заполнена</b> : <b className="first">{toast.username}</b>}
            <span className="second">{TEXTS[toast.type]}</span>
          </div>
        </div>
      ))}
    </div>
  );
}
