import { useEffect, useRef, useState } from "react";
import { Wallet } from "lucide-react";
import { formatMoney, isLowBalance } from "../../look/rules";
import { formatElapsed } from "./sessionRules";
import { useSpring } from "./useSpring";

export interface BillingCardProps {
  tariffName: string;
  pricePerHour: number;
  active: boolean;
  elapsed: number;
  spent: number;
  balance: number;
  isOwner: boolean;
  /** The value being switched to while a switch is under way, else null. */
  switchingTo: boolean | null;
  onToggle(): void;
  onTopup(): void;
}

const FLASH_MS = 500;

export function BillingCard(p: BillingCardProps) {
  const shownSpent = useSpring(p.spent);
  const flashing = useFlashOnChange(p.balance);
  const stateText =
    p.switchingTo === true
      ? "Включаем..."
      : p.switchingTo === false
        ? "Выключаем..."
        : p.active
          ? "Идёт списание"
          : "Приостановлено";
  return (
    <section className="card billing" aria-label="Биллинг">
      <h3>
        <Wallet size={15} />
        {p.tariffName ? `${p.tariffName} · ${p.pricePerHour.toFixed(2)} ₽/ч` : "Биллинг"}
      </h3>
      {p.active && p.elapsed > 0 ? (
        <div className="charging">
          <span>{`идёт списание · ${formatElapsed(p.elapsed)}`}</span>
          {p.spent > 0.005 ? <span className="spent mono">{`${shownSpent.toFixed(2)} ₽`}</span> : null}
        </div>
      ) : null}
      <div className="balance-line">
        <span>баланс</span>
        <button
          type="button"
          className={`balance mono${isLowBalance(p.balance) ? " low" : ""}${flashing ? " balance-flash" : ""}`}
          onClick={p.onTopup}
        >
          {formatMoney(p.balance)}
        </button>
      </div>
      {p.isOwner ? (
        <div className="switch-line">
          <span>{stateText}</span>
          <button
            type="button"
            role="switch"
            aria-checked={p.active}
            aria-label="Списание"
            className={p.active ? "switch on" : "switch"}
            disabled={p.switchingTo !== null}
            onClick={p.onToggle}
          >
            {p.switchingTo !== null ? <span className="spinner tiny" /> : <span className="knob" />}
          </button>
        </div>
      ) : null}
    </section>
  );
}

/** True for a moment after the value changes (never for the value the card opened with). */
function useFlashOnChange(value: number): boolean {
  const seen = useRef(value);
  const [flashing, setFlashing] = useState(false);
  useEffect(() => {
    if (value === seen.current) return;
    seen.current = value;
    setFlashing(true);
    const timer = setTimeout(() => setFlashing(false), FLASH_MS);
    return () => clearTimeout(timer);
  }, [value]);
  return flashing;
}
