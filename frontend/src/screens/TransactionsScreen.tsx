import { useEffect, useState } from "react";
import type { Transaction } from "../bridge";
import { useBridge } from "../state/context";
import "./controls.css";
import "./money.css";

export interface TransactionsScreenProps {
  onBack(): void;
}

const two = (n: number) => String(n).padStart(2, "0");

/** A record's time as local "day.month, hours:minutes"; the text itself when it is no date. */
export function formatOperationTime(createdAt: string): string {
  const t = new Date(createdAt);
  if (Number.isNaN(t.getTime())) return createdAt;
  return `${two(t.getDate())}.${two(t.getMonth() + 1)}, ${two(t.getHours())}:${two(t.getMinutes())}`;
}

export function totals(list: readonly Transaction[]): { credited: number; debited: number } {
  let credited = 0;
  let debited = 0;
  for (const t of list) {
    if (t.type === "credit") credited += t.amount;
    else if (t.type === "debit") debited += t.amount;
  }
  return { credited, debited };
}

/** The account's operations, read once per visit, with what was credited and debited. */
export function TransactionsScreen({ onBack }: TransactionsScreenProps) {
  const bridge = useBridge();
  const [list, setList] = useState<Transaction[]>([]);
  const [loading, setLoading] = useState(true);
  useEffect(() => {
    let shown = true;
    bridge.call("GetTransactions").then(
      (result) => {
        if (!shown) return;
        setList(Array.isArray(result) ? result : []);
        setLoading(false);
      },
      () => shown && setLoading(false),
    );
    return () => {
      shown = false;
    };
  }, [bridge]);
  const { credited, debited } = totals(list);

  return (
    <div className="money-screen">
      <div className="money-column">
        <header className="money-header between">
          <h1 className="small-heading">История операций</h1>
          <button type="button" className="back-arrow" aria-label="Назад" onClick={onBack}>
            ←
          </button>
        </header>
        {list.length > 0 ? (
          <div className="totals">
            <div className="card total" role="group" aria-label="Пополнено">
              <span className="label">Пополнено</span>
              <span className="mono credit">{`${credited.toFixed(2)} ₽`}</span>
            </div>
            <div className="card total" role="group" aria-label="Списано">
              <span className="label">Списано</span>
              <span className="mono debit">{`${debited.toFixed(2)} ₽`}</span>
            </div>
          </div>
        ) : null}
        <section className="card operations">
          {loading ? (
            <p className="note">Загружаем…</p>
          ) : list.length === 0 ? (
            <p className="note">Операций нет</p>
          ) : (
            <ul>
              {list.map((t, i) => {
                const credit = t.type === "credit";
                return (
                  <li key={t.id || i} style={{ animationDelay: `${0.025 * i}s` }}>
                    <div className="what">
                      <span className="description">{t.description}</span>
                      <span className="when mono">{formatOperationTime(t.created_at)}</span>
                    </div>
                    <span className={credit ? "amount mono credit" : "amount mono debit"}>
                      {`${credit ? "+" : "\u2212"}${t.amount.toFixed(2)} ₽`}
                    </span>
                  </li>
                );
              })}
            </ul>
          )}
        </section>
      </div>
    </div>
  );
}
