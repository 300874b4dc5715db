import { useEffect, useId } from "react";

export interface Confirmation {
  title: string;
  message: string;
  confirmText: string;
  destructive: boolean;
  onConfirm(): void;
}

/** A question over the whole window: Escape or a click outside cancels, Enter confirms. */
export function ConfirmDialog({ confirmation, onCancel }: { confirmation: Confirmation; onCancel(): void }) {
  const titleId = useId();
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        onCancel();
      } else if (e.key === "Enter") {
        e.preventDefault();
        confirmation.onConfirm();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [confirmation, onCancel]);

  return (
    <div className="confirm-layer" onClick={(e) => e.target === e.currentTarget && onCancel()}>
      <div className="confirm-card" role="alertdialog" aria-modal="true" aria-labelledby={titleId}>
        <h3 id={titleId}>{confirmation.title}</h3>
        <p>{confirmation.message}</p>
        <div className="buttons">
          <button type="button" className="btn-outline" onClick={onCancel}>
            Отмена
          </button>
          <button
            type="button"
            className={confirmation.destructive ? "btn-danger" : "btn-secondary"}
            onClick={() => confirmation.onConfirm()}
          >
            {confirmation.confirmText}
          </button>
        </div>
      </div>
    </div>
  );
}
