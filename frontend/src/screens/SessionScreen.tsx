import { useCallback, useEffect, useMemo, useState } from "react";
import { createPortal } from "react-dom";
import { AlertTriangle, Check, ChevronLeft, Copy, LogOut, Pause, RefreshCw } from "lucide-react";
import { errorText, type AppStatus, type NodeInfo, type RoomInfo, type ShownRoom, type Tariff } from "../bridge";
import { Sidebar } from "../components/Sidebar";
import { useBridge } from "../state/context";
import { BillingCard } from "./session/BillingCard";
import { copyText } from "./session/clipboard";
import { ConfirmDialog, type Confirmation } from "./session/ConfirmDialog";
import { LogOverlay } from "./session/LogOverlay";
import { EditPanel, ServerPanel } from "./session/OwnerPanels";
import { PeerList } from "./session/PeerList";
import {
  averagePing,
  isLocalDevServer,
  lowBalanceText,
  minutesLeft,
  onlineCount,
  roomView,
} from "./session/sessionRules";
import { useElapsedWhile } from "./session/useElapsed";
import { useTimedFlag, useTimedText } from "./session/useFlag";
import { useRelayInfo } from "./session/useRelayInfo";
import "./controls.css";
import "./session/session.css";

export interface SessionScreenProps {
  status: AppStatus | null;
  room: ShownRoom | null;
  serverURL: string;
  /** The relay of the room on screen, when the loaded list holds it. */
  relayURL: string | null;
  features: string[];
  /** Back to the list without leaving the room; also after leaving or deleting it. */
  onBack(): Promise<void>;
  onTopup(): void;
  onHistory(): void;
  /** The core answered an owner action with the room's new record (a new invite link). */
  onRoomChanged(room: RoomInfo): void;
}

const NO_PEERS: never[] = [];

/** The message of a failure, or the given text when it carries none. */
const messageOr = (failure: unknown, fallback: string): string =>
  failure instanceof Error ? failure.message || fallback : errorText(failure) || fallback;

export function SessionScreen({
  status,
  room,
  serverURL,
  relayURL,
  features,
  onBack,
  onTopup,
  onHistory,
  onRoomChanged,
}: SessionScreenProps) {
  const bridge = useBridge();
  const view = roomView(room);
  const isOwner = status?.is_owner ?? false;
  const balance = status?.balance ?? 0;
  const selfName = status?.username ?? "";
  const peers = status?.peers ?? NO_PEERS;
  const roomActive = status?.room_active ?? false;

  const [error, setError] = useTimedText(4000);
  const [kicked, setKicked] = useTimedText(3000);
  const [hidden, setHidden] = useState<string[]>([]);
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  const [logOpen, setLogOpen] = useState(false);

  const [optimistic, setOptimistic] = useState<boolean | null>(null);
  const [switchingTo, setSwitchingTo] = useState<boolean | null>(null);
  const shownActive = optimistic ?? roomActive;

  const [editOpen, setEditOpen] = useState(false);
  const [editName, setEditName] = useState("");
  const [tariffChoice, setTariffChoice] = useState("");
  const [tariffs, setTariffs] = useState<Tariff[]>([]);
  const [saving, setSaving] = useState(false);

  const [serverOpen, setServerOpen] = useState(false);
  const [nodes, setNodes] = useState<NodeInfo[]>([]);
  const [pings, setPings] = useState<Record<string, number>>({});
  const [changing, setChanging] = useState(false);

  const [invitee, setInvitee] = useState("");
  const [invited, showInvited] = useTimedFlag(3000);
  const [codeCopied, showCodeCopied] = useTimedFlag(1400);
  const [linkCopied, showLinkCopied] = useTimedFlag(2000);
  const [replacingLink, setReplacingLink] = useState(false);

  const relay = useRelayInfo(bridge, relayURL);
  const elapsed = useElapsedWhile(shownActive);

  // The confirmed state moved: whatever was assumed before no longer matters.
  useEffect(() => setOptimistic(null), [roomActive]);

  // A kicked name stays hidden only while the core still lists it.
  useEffect(() => {
    setHidden((names) => {
      const still = names.filter((n) => peers.some((p) => p.username === n));
      return still.length === names.length ? names : still;
    });
  }, [peers]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey && e.key === "l") {
        e.preventDefault();
        setLogOpen((open) => !open);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const listedPeers = useMemo(
    () => (hidden.length === 0 ? peers : peers.filter((p) => !hidden.includes(p.username))),
    [peers, hidden],
  );
  const online = onlineCount(listedPeers, selfName);
  const ping = averagePing(listedPeers, selfName);
  const perMinute = view.pricePerHour / 60;
  const lowText = lowBalanceText(minutesLeft(isOwner, shownActive, perMinute, balance));
  const spent = shownActive && perMinute > 0 ? (elapsed / 60) * perMinute : 0;

  const askKick = useCallback(
    (name: string) =>
      setConfirmation({
        title: `Кикнуть ${name}?`,
        message: "Игрок будет отключён от комнаты.",
        confirmText: "Кикнуть",
        destructive: true,
        onConfirm: () => {
          setConfirmation(null);
          setHidden((names) => [...names, name]);
          setKicked(name);
          bridge.call("KickMember", name).catch((e: unknown) => {
            setHidden((names) => names.filter((n) => n !== name));
            setKicked("");
            setError(errorText(e));
          });
        },
      }),
    [bridge, setKicked, setError],
  );
  const cancelConfirmation = useCallback(() => setConfirmation(null), []);

  const askLeave = () =>
    setConfirmation({
      ...(isOwner
        ? {
            title: "Удалить комнату?",
            message: "Все участники будут отключены. Действие необратимо.",
            confirmText: "Удалить",
            destructive: true,
          }
        : { title: "Выйти из комнаты?", message: "Вы перестанете быть участником.", confirmText: "Выйти", destructive: false }),
      onConfirm: () => {
        setConfirmation(null);
        bridge.call("LeaveRoom").then(
          () => onBack(),
          (e: unknown) => setError(errorText(e)),
        );
      },
    });

  const askReplaceLink = () =>
    setConfirmation({
      title: "Новая ссылка-приглашение?",
      message: "Старая ссылка перестанет работать.",
      confirmText: "Заменить",
      destructive: false,
      onConfirm: () => {
        setConfirmation(null);
        setReplacingLink(true);
        bridge
          .call("ReplaceInviteCode", view.id)
          .then(onRoomChanged, (e: unknown) => setError(errorText(e)))
          .finally(() => setReplacingLink(false));
      },
    });

  const toggleActive = async () => {
    if (!status || switchingTo !== null) return;
    // From what the card shows: the status read may not have caught up with the last switch.
    const target = !shownActive;
    setOptimistic(target);
    setSwitchingTo(target);
    try {
      await bridge.call("SetRoomActive", target);
    } catch (e) {
      setOptimistic(null);
      setError(errorText(e));
    }
    setSwitchingTo(null);
  };

  const toggleEdit = () => {
    if (editOpen) return setEditOpen(false);
    setServerOpen(false);
    setEditName(view.name);
    setTariffChoice("");
    setEditOpen(true);
    if (tariffs.length === 0) {
      bridge.call("GetTariffs").then(
        (list) => setTariffs(Array.isArray(list) ? list : []),
        () => {},
      );
    }
  };

  const saveRoom = async () => {
    if (saving) return;
    setSaving(true);
    try {
      await bridge.call("UpdateRoom", editName.trim() || view.name, tariffChoice);
      setEditOpen(false);
    } catch (e) {
      setError(errorText(e));
    }
    setSaving(false);
  };

  const toggleServer = async () => {
    if (serverOpen) return setServerOpen(false);
    setEditOpen(false);
    setServerOpen(true);
    if (nodes.length > 0) return;
    const list = await bridge.call("GetNodes").catch(() => null);
    const found = Array.isArray(list) ? list : [];
    setNodes(found);
    for (const node of found) {
      if (!node.ping_url) {
        setPings((p) => ({ ...p, [node.id]: -1 }));
        continue;
      }
      bridge.call("PingNode", node.ping_url).then(
        (ms) => setPings((p) => ({ ...p, [node.id]: typeof ms === "number" ? ms : -1 })),
        () => setPings((p) => ({ ...p, [node.id]: -1 })),
      );
    }
  };

  const chooseNode = async (nodeID: string) => {
    if (changing) return;
    setChanging(true);
    try {
      await bridge.call("ChangeRoomNode", nodeID);
      setServerOpen(false);
    } catch (e) {
      setError(errorText(e));
    }
    setChanging(false);
  };

  const invite = async () => {
    const who = invitee.trim();
    if (!who) return;
    try {
      await bridge.call("InviteUser", who);
      setInvitee("");
      showInvited();
    } catch (e) {
      setError(messageOr(e, "Ошибка"));
    }
  };

  const copyCode = () =>
    copyText(view.inviteCode || view.inviteURL).then(showCodeCopied, () => setError("Не удалось скопировать"));

  const copyLink = () => {
    if (!view.inviteURL) return setError("Нет ссылки для приглашения");
    copyText(view.inviteURL).then(showLinkCopied, () => setError("Не удалось скопировать ссылку"));
  };

  return (
    <>
      <Sidebar
        current="rooms"
        username={selfName}
        balance={balance}
        flags={features}
        relay={relay}
        onNavigate={() => {}}
        onTopup={onTopup}
        onExit={() => void onBack()}
      />
      <div className="session">
        <button type="button" className="back-link" onClick={() => void onBack()}>
          <ChevronLeft size={14} />
          Комнаты
        </button>

        {error ? (
          <div className="banner error" role="alert">
            <span>{error}</span>
            <button type="button" aria-label="Закрыть ошибку" onClick={() => setError("")}>
              ✕
            </button>
          </div>
        ) : null}
        {kicked ? (
          <div className="banner kicked" role="status">{`✓ ${kicked} выгнан из комнаты`}</div>
        ) : null}
        {lowText ? (
          <div className="banner low" role="status">
            <span>{lowText}</span>
            <button type="button" className="link" onClick={onTopup}>
              Пополнить →
            </button>
          </div>
        ) : null}

        <section className="card hero">
          <div className="hero-top">
            <div className="hero-left">
              {shownActive ? (
                <span className="pill active">
                  <span className="dot" />
                  Сеть активна <span className="faint">· сеть активна</span>
                </span>
              ) : (
                <span className="pill paused">
                  <span className="dot" />
                  Сеть на паузе
                </span>
              )}
              <h1>{view.name}</h1>
              {view.virtualIP ? <span className="vip mono">{`виртуальная LAN · ${view.virtualIP}`}</span> : null}
            </div>
            {view.inviteCode ? (
              <div className="code-box">
                <span className="label">КОД ПРИГЛАШЕНИЯ</span>
                <div className="code-line">
                  <span className="code mono">{view.inviteCode}</span>
                  <button type="button" className="icon" aria-label="Скопировать код" onClick={() => void copyCode()}>
                    {codeCopied ? <Check size={15} /> : <Copy size={15} />}
                  </button>
                </div>
                {codeCopied ? (
                  <span className="copied">скопировано</span>
                ) : (
                  <span className="url mono">{view.inviteURL}</span>
                )}
              </div>
            ) : null}
          </div>
          <div className="tiles">
            <Tile label="в сети" value={String(online)} suffix={`/${listedPeers.length}`} />
            <Tile label="в игре" value={String(online)} />
            <Tile
              label="средний пинг"
              value={ping === null ? "—" : String(ping)}
              suffix={ping === null ? "" : "ms"}
              accent={ping !== null}
            />
            <Tile label="потери" value="0%" />
          </div>
        </section>

        {isOwner ? (
          <div className="owner-tools">
            {isLocalDevServer(serverURL) ? (
              <button type="button" className="btn-outline small" onClick={() => setLogOpen((o) => !o)}>
                [logs]
              </button>
            ) : null}
            <button
              type="button"
              className={editOpen ? "btn-outline small open" : "btn-outline small"}
              aria-pressed={editOpen}
              onClick={toggleEdit}
            >
              ⚙ Настройки
            </button>
            <button
              type="button"
              className={serverOpen ? "btn-outline small open" : "btn-outline small"}
              aria-pressed={serverOpen}
              onClick={() => void toggleServer()}
            >
              ⇄ Сервер
            </button>
            <button type="button" className="btn-outline small" onClick={onHistory}>
              История
            </button>
          </div>
        ) : null}

        <div className="columns">
          <div className="main-column">
            <PeerList peers={listedPeers} selfName={selfName} isOwner={isOwner} onKick={askKick} />
            {isOwner ? (
              <section className="card invite">
                <label htmlFor="session-invitee">Пригласить по логину</label>
                <div className="row">
                  <input
                    id="session-invitee"
                    placeholder="Логин или e-mail"
                    value={invitee}
                    onChange={(e) => setInvitee(e.target.value)}
                    onKeyDown={(e) => e.key === "Enter" && void invite()}
                  />
                  <button
                    type="button"
                    className={invited ? "btn-primary sent" : "btn-primary"}
                    aria-label="Пригласить"
                    disabled={invitee.trim() === ""}
                    onClick={() => void invite()}
                  >
                    {invited ? "✓" : "→"}
                  </button>
                </div>
              </section>
            ) : null}
          </div>
          <div className="side-column">
            {editOpen ? (
              <EditPanel
                name={editName}
                tariffChoice={tariffChoice}
                tariffs={tariffs}
                roomTariffName={view.tariffName}
                saving={saving}
                onName={setEditName}
                onTariff={setTariffChoice}
                onSave={() => void saveRoom()}
                onCancel={() => setEditOpen(false)}
              />
            ) : null}
            {serverOpen ? (
              <ServerPanel nodes={nodes} pings={pings} changing={changing} onChoose={(id) => void chooseNode(id)} />
            ) : null}
            <BillingCard
              tariffName={view.tariffName}
              pricePerHour={view.pricePerHour}
              active={shownActive}
              elapsed={elapsed}
              spent={spent}
              balance={balance}
              isOwner={isOwner}
              switchingTo={switchingTo}
              onToggle={() => void toggleActive()}
              onTopup={onTopup}
            />
            {view.bandwidthBps > 0 ? (
              <section className="card bandwidth" role="note">
                <AlertTriangle size={16} />
                <div>
                  <p>{`Скорость сети ограничена до ${Math.round(view.bandwidthBps / 1_000_000)} МБ/с`}</p>
                  <p className="small">
                    Для игры хватает с запасом, но передавать файлы через туннель не получится. Перейдите на тариф
                    выше, чтобы убрать ограничение.
                  </p>
                </div>
              </section>
            ) : null}
            <section className="card actions" aria-label="Действия">
              <h3>Действия</h3>
              <button type="button" className={linkCopied ? "action copied" : "action"} onClick={copyLink}>
                {linkCopied ? <Check size={15} /> : <Copy size={15} />}
                {linkCopied ? "Скопировано" : "Копировать код"}
              </button>
              {isOwner && view.id ? (
                <button type="button" className="action" disabled={replacingLink} onClick={askReplaceLink}>
                  <RefreshCw size={15} />
                  Новая ссылка
                </button>
              ) : null}
              {isOwner ? (
                <button
                  type="button"
                  className="action"
                  disabled={switchingTo !== null}
                  onClick={() => void toggleActive()}
                >
                  <Pause size={15} />
                  {shownActive ? "Поставить на паузу" : "Возобновить"}
                </button>
              ) : null}
              <button type="button" className="action exit" onClick={askLeave}>
                <LogOut size={15} />
                {isOwner ? "Закрыть комнату" : "Покинуть"}
              </button>
            </section>
          </div>
        </div>
      </div>
      {confirmation
        ? createPortal(<ConfirmDialog confirmation={confirmation} onCancel={cancelConfirmation} />, document.body)
        : null}
      {logOpen ? createPortal(<LogOverlay bridge={bridge} onClose={() => setLogOpen(false)} />, document.body) : null}
    </>
  );
}

function Tile({ label, value, suffix, accent }: { label: string; value: string; suffix?: string; accent?: boolean }) {
  return (
    <div className="tile" role="group" aria-label={label}>
      <span className={accent ? "value accent" : "value"}>
        {value}
        {suffix ? <span className="suffix">{suffix}</span> : null}
      </span>
      <span className="label">{label}</span>
    </div>
  );
}
