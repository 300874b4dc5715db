export interface BannersProps {
  error: string;
  /** The name of the peer just kicked; "" for none. */
  kicked: string;
  lowText: string | null;
  onDismissError(): void;
  onTopup(): void;
}

/** The session screen's notes over the cards: the last error, a kick, a low balance. */
export function Banners({ error, kicked, lowText, onDismissError, onTopup }: BannersProps) {
  return (
    <>
      {error ? (
        <div className="banner error" role="alert">
          <span>{error}</span>
          <button type="button" aria-label="Закрыть ошибку" onClick={onDismissError}>
            ✕
          </button>
        </div>
      ) : null}
      {kicked ? <div className="banner kicked" role="status">{`✓ ${kicked} выгнан из комнаты`}</div> : null}
      {lowText ? (
        <div className="banner low" role="status">
          <span>{lowText}</span>
          <button type="button" className="link" onClick={onTopup}>
            Пополнить →
          </button>
        </div>
      ) : null}
    </>
  );
}
