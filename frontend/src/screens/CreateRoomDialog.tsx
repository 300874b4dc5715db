import { X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { errorText, type Tariff } from "../bridge";
import { formatPerHour } from "../look/rules";
import { useBridge } from "../state/context";
import "./CreateRoomDialog.css";

export interface CreateRoomDialogProps {
  onClose(): void;
  /** A room was created; the root reads the list again. */
  onCreated(): Promise<void>;
}

export function CreateRoomDialog({ onClose, onCreated }: CreateRoomDialogProps) {
  const { call } = useBridge();
  const [name, setName] = useState("");
  const [tariffs, setTariffs] = useState<Tariff[]>([]);
  const [selected, setSelected] = useState("");
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState("");
  const askedTariffs = useRef(false);

  useEffect(() => {
    if (askedTariffs.current) return;
    askedTariffs.current = true;
    call("GetTariffs").then(
      (list) => {
        const loaded = Array.isArray(list) ? list : [];
        setTariffs(loaded);
        if (loaded[0]) setSelected(loaded[0].id);
      },
      (failure: unknown) => setError(`Тарифы: ${errorText(failure)}`),
    );
  }, [call]);

  async function create(): Promise<void> {
    if (creating) return;
    const trimmed = name.trim();
    if (!trimmed) {
      setError("Введи название");
      return;
    }
    setCreating(true);
    setError("");
    try {
      await call("CreateRoom", trimmed, selected, "");
      await onCreated();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setCreating(false);
    }
  }

  return (
    <div
      className="dialog-layer"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="create-room card" role="dialog" aria-modal="true" aria-labelledby="create-room-title">
        <header>
          <h2 id="create-room-title">Новая комната</h2>
          <button type="button" className="square" title="Закрыть" aria-label="Закрыть" onClick={onClose}>
            <X size={14} />
          </button>
        </header>

        <label className="label" htmlFor="room-name">
          НАЗВАНИЕ
        </label>
        <input
          id="room-name"
          className="room-name"
          placeholder="CS2 с друзьями"
          autoFocus
          value={name}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              void create();
            }
          }}
        />

        <div className="tariff-heading">
          <span className="label" id="tariff-label">
            ТАРИФ
          </span>
          <span className="free-note">До 2 игроков — бесплатно</span>
        </div>

        {tariffs.length === 0 && !error ? (
          <div className="loading" role="status">
            <span className="spinner small" />
            Загружаем тарифы…
          </div>
        ) : null}

        {tariffs.length > 0 ? (
          <div className="tariffs" role="radiogroup" aria-labelledby="tariff-label">
            {tariffs.map((tariff) => {
              const chosen = tariff.id === selected;
              return (
                <button
                  key={tariff.id}
                  type="button"
                  role="radio"
                  aria-checked={chosen}
                  className={chosen ? "tariff selected" : "tariff"}
                  onClick={() => setSelected(tariff.id)}
                >
                  <span className="marker" />
                  <span className="words">
                    <span className="name">{tariff.name}</span>
                    <span className="peers">{`до ${tariff.max_peers} игроков`}</span>
                  </span>
                  <span className="price">{formatPerHour(tariff.price_per_minute)}</span>
                </button>
              );
            })}
          </div>
        ) : null}

        {error ? (
          <p className="error-line" role="alert">
            {error}
          </p>
        ) : null}

        <button
          type="button"
          className="btn-primary create"
          disabled={creating || !name.trim()}
          onClick={() => void create()}
        >
          {creating ? "Создаём…" : "Создать комнату"}
        </button>
      </div>
    </div>
  );
}
