import { useEffect, useState } from "react";
import { Users, X } from "lucide-react";
import { Avatar } from "../components/Avatar";
import { Sidebar } from "../components/Sidebar";
import { useRootState, useStore } from "../state/context";
import "./controls.css";
import "./friends.css";

export interface FriendsScreenProps {
  username: string;
  balance: number;
  features: string[];
  /** The sidebar's "Комнаты": the list is read again and shown. */
  onRooms(): Promise<void>;
  onTopup(): void;
  onSignOut(): void;
}

export { FRIENDS_REFRESH_MS } from "../state/friends";
const SENT_NOTE_MS = 3000;

/** The friends, the requests to the user, and a request to someone new; the lists come from the store. */
export function FriendsScreen(props: FriendsScreenProps) {
  const store = useStore();
  const { friends, requests, loading } = useRootState().friends;
  const [name, setName] = useState("");
  const [error, setError] = useState("");
  const [sent, setSent] = useState(false);
  const [sending, setSending] = useState(false);
  const [asking, setAsking] = useState<string | null>(null);

  // The lists are read while the screen shows.
  useEffect(() => store.friends.watch(), [store]);

  useEffect(() => {
    if (!sent) return;
    const timer = setTimeout(() => setSent(false), SENT_NOTE_MS);
    return () => clearTimeout(timer);
  }, [sent]);

  const send = async () => {
    const who = name.trim();
    if (!who) return;
    setSending(true);
    setError("");
    setSent(false);
    try {
      await store.friends.sendRequest(who);
      setName("");
      setSent(true);
    } catch (e) {
      setError((e instanceof Error && e.message) || "Ошибка");
    }
    setSending(false);
  };

  const remove = async (id: string) => {
    await store.friends.remove(id);
    setAsking((current) => (current === id ? null : current));
  };

  const onlineCount = friends.filter((f) => f.online).length;

  return (
    <>
      <Sidebar
        current="friends"
        username={props.username}
        balance={props.balance}
        flags={props.features}
        onNavigate={(key) => key === "rooms" && void props.onRooms()}
        onTopup={props.onTopup}
        onExit={props.onSignOut}
      />
      <div className="friends-screen">
        <div className="friends-column">
          <header>
            <span className="label">СОЦИАЛЬНОЕ</span>
            <div className="heading">
              <h1>Друзья</h1>
              {friends.length > 0 ? (
                onlineCount > 0 ? (
                  <span className="count mono online">{`${onlineCount} онлайн`}</span>
                ) : (
                  <span className="count mono">{`${friends.length} всего`}</span>
                )
              ) : null}
            </div>
          </header>

          <section className="card add">
            <label className="label" htmlFor="friend-name">
              ДОБАВИТЬ ДРУГА
            </label>
            <div className="row">
              <input
                id="friend-name"
                className={error ? "invalid" : undefined}
                placeholder="Имя пользователя"
                aria-invalid={error ? true : undefined}
                value={name}
                onChange={(e) => {
                  setName(e.target.value);
                  setError("");
                  setSent(false);
                }}
                onKeyDown={(e) => e.key === "Enter" && !sending && void send()}
              />
              <button
                type="button"
                className="btn-primary"
                disabled={sending || name.trim() === ""}
                onClick={() => void send()}
              >
                {sending ? "…" : "Отправить"}
              </button>
            </div>
            {error ? (
              <p className="error" role="alert">
                {error}
              </p>
            ) : sent ? (
              <p className="sent" role="status">
                Заявка отправлена!
              </p>
            ) : null}
          </section>

          {requests.length > 0 ? (
            <section className="requests" aria-label="Входящие заявки">
              <span className="label">{`ВХОДЯЩИЕ ЗАЯВКИ · ${requests.length}`}</span>
              {requests.map((r, i) => (
                <div key={r.id} className="card request entering" style={{ animationDelay: `${0.04 * i}s` }}>
                  <Avatar name={r.from_name || "?"} size={36} />
                  <div className="who">
                    <span className="kind mono">ЗАЯВКА В ДРУЗЬЯ</span>
                    <span className="name">{r.from_name}</span>
                  </div>
                  <button type="button" className="btn-primary small" onClick={() => void store.friends.accept(r.id)}>
                    Принять
                  </button>
                  <button
                    type="button"
                    className="square"
                    aria-label={`Отклонить заявку ${r.from_name}`}
                    onClick={() => void store.friends.decline(r.id)}
                  >
                    <X size={14} />
                  </button>
                </div>
              ))}
            </section>
          ) : null}

          {loading ? (
            <p className="loading-line">Загружаем…</p>
          ) : friends.length === 0 ? (
            <div className="empty-panel">
              <span className="tile">
                <Users size={28} />
              </span>
              <p className="title">Список друзей пуст</p>
              <p className="hint">Добавь друзей по имени, чтобы видеть их онлайн-статус</p>
            </div>
          ) : (
            <section className="friend-list" aria-label="Друзья">
              <span className="label">{`ДРУЗЬЯ · ${friends.length}`}</span>
              {friends.map((f, i) => (
                <div key={f.id} className="card friend entering" style={{ animationDelay: `${0.04 * i}s` }}>
                  <span className="avatar-wrap">
                    <Avatar name={f.name || "?"} size={36} />
                    <span className={f.online ? "status-dot online" : "status-dot"} />
                  </span>
                  <div className="who">
                    <span className="name">{f.name}</span>
                    <span className={f.online ? "state mono online" : "state mono"}>{f.online ? "онлайн" : "офлайн"}</span>
                  </div>
                  {asking === f.id ? (
                    <div className="ask" role="group" aria-label={`Удалить ${f.name}?`}>
                      <span>Удалить?</span>
                      <button type="button" className="yes" onClick={() => void remove(f.id)}>
                        Да
                      </button>
                      <button type="button" className="no" onClick={() => setAsking(null)}>
                        Нет
                      </button>
                    </div>
                  ) : (
                    <button
                      type="button"
                      className="square"
                      title="Удалить из друзей"
                      aria-label={`Удалить из друзей ${f.name}`}
                      onClick={() => setAsking(f.id)}
                    >
                      <X size={14} />
                    </button>
                  )}
                </div>
              ))}
            </section>
          )}
        </div>
      </div>
    </>
  );
}
