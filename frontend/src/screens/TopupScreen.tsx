import { formatMoney, isLowBalance } from "../look/rules";
import "./controls.css";
import "./money.css";

export interface TopupScreenProps {
  balance: number;
  serverURL: string;
  openURL(url: string): void;
  onBack(): void;
}

export const TOPUP_PRESETS = [50, 100, 200, 500] as const;

/** The service's payment page: the server address without one trailing "/", then "/topup". */
export function topupPageURL(serverURL: string): string {
  return `${serverURL.endsWith("/") ? serverURL.slice(0, -1) : serverURL}/topup`;
}

export function TopupScreen({ balance, serverURL, openURL, onBack }: TopupScreenProps) {
  const low = isLowBalance(balance);
  const page = topupPageURL(serverURL);
  return (
    <div className="money-screen">
      <div className="money-column">
        <header className="money-header">
          <button type="button" className="back-arrow" aria-label="Назад" onClick={onBack}>
            ←
          </button>
          <h1>Пополнить баланс</h1>
        </header>
        <section className={low ? "card balance-card low" : "card balance-card"} aria-label="Текущий баланс">
          <span className="label">Текущий баланс</span>
          <span className="figure mono">{formatMoney(balance)}</span>
          {low ? <span className="warning">Низкий баланс — комната может встать на паузу</span> : null}
        </section>
        <section className="card quick" aria-label="Быстрое пополнение">
          <span className="label">Быстрое пополнение</span>
          <div className="presets">
            {TOPUP_PRESETS.map((amount) => (
              <button key={amount} type="button" className="btn-outline" onClick={() => openURL(`${page}?amount=${amount}`)}>
                {`${amount} ₽`}
              </button>
            ))}
          </div>
          <button type="button" className="btn-secondary wide" onClick={() => openURL(page)}>
            Открыть страницу пополнения →
          </button>
        </section>
        <div className="fine-print">
          <p>Оплата через ЮКасса: карта, СБП, ЮMoney</p>
          <p>Средства зачисляются сразу после подтверждения</p>
        </div>
      </div>
    </div>
  );
}
