import type { NodeInfo, Tariff } from "../../bridge";
import { formatPerMinute } from "../../look/rules";
import { nodePing } from "./sessionRules";

export interface EditPanelProps {
  name: string;
  tariffChoice: string;
  tariffs: readonly Tariff[];
  roomTariffName: string;
  saving: boolean;
  onName(name: string): void;
  onTariff(id: string): void;
  onSave(): void;
  onCancel(): void;
}

/** The owner's room settings: a new name and a new tariff ("" keeps the current one). */
export function EditPanel(p: EditPanelProps) {
  return (
    <section className="card panel unfold" aria-label="НАСТРОЙКИ КОМНАТЫ">
      <span className="label">НАСТРОЙКИ КОМНАТЫ</span>
      <label className="field">
        <span>Название</span>
        <input
          value={p.name}
          onChange={(e) => p.onName(e.target.value)}
          onKeyDown={(e) => e.key === "Enter" && p.onSave()}
        />
      </label>
      <label className="field">
        <span>Тариф</span>
        <select value={p.tariffChoice} onChange={(e) => p.onTariff(e.target.value)}>
          <option value="">{`— не менять (${p.roomTariffName || "без тарифа"}) —`}</option>
          {p.tariffs.map((t) => (
            <option key={t.id} value={t.id}>
              {`${t.name} · ${formatPerMinute(t.price_per_minute)}`}
            </option>
          ))}
        </select>
      </label>
      <div className="row">
        <button type="button" className="btn-primary" disabled={p.saving} onClick={p.onSave}>
          {p.saving ? "Сохраняем…" : "Сохранить"}
        </button>
        <button type="button" className="btn-outline" onClick={p.onCancel}>
          Отмена
        </button>
      </div>
    </section>
  );
}

export interface ServerPanelProps {
  nodes: readonly NodeInfo[];
  pings: Readonly<Record<string, number>>;
  changing: boolean;
  onChoose(nodeID: string): void;
}

/** The owner's choice of relay server, each with its measured ping. */
export function ServerPanel({ nodes, pings, changing, onChoose }: ServerPanelProps) {
  return (
    <section className="card panel unfold" aria-label="СМЕНИТЬ СЕРВЕР">
      <span className="label">СМЕНИТЬ СЕРВЕР</span>
      {nodes.length === 0 ? (
        <p className="loading">
          <span className="spinner small" />
          Загружаем…
        </p>
      ) : (
        <div className="nodes">
          {nodes.map((node) => {
            const ping = nodePing(pings[node.id]);
            return (
              <button key={node.id} type="button" className="node" disabled={changing} onClick={() => onChoose(node.id)}>
                <span className="node-name">{node.name}</span>
                {node.location ? <span className="dim">{node.location}</span> : null}
                <span className="grow" />
                <span className="mono" style={{ color: ping.colour }}>
                  {ping.text}
                </span>
              </button>
            );
          })}
        </div>
      )}
      <p className="dim small">После смены все участники переподключатся.</p>
    </section>
  );
}
