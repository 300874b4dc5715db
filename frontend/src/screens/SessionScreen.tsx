import { useCallback, useEffect, useMemo, useState } from "react";
import { createPortal } from "react-dom";
import { ChevronLeft } from "lucide-react";
import { errorText, type AppStatus, type RoomInfo, type ShownRoom } from "../bridge";
import { Sidebar } from "../components/Sidebar";
import { useRootState, useStore } from "../state/context";
import { ActionsCard } from "./session/ActionsCard";
import { BandwidthCard } from "./session/BandwidthCard";
import { Banners } from "./session/Banners";
import { BillingCard } from "./session/BillingCard";
import { copyText } from "./session/clipboard";
import { ConfirmDialog, type Confirmation } from "./session/ConfirmDialog";
import { InviteCard } from "./session/InviteCard";
import { LogOverlay } from "./session/LogOverlay";
import { EditPanel, ServerPanel } from "./session/OwnerPanels";
import { OwnerTools } from "./session/OwnerTools";
import { PeerList } from "./session/PeerList";
import { RoomHero } from "./session/RoomHero";
import { averagePing, isLocalDevServer, lowBalanceText, minutesLeft, onlineCount, roomView } from "./session/sessionRules";
import { useActiveSwitch } from "./session/useActiveSwitch";
import { useElapsedWhile } from "./session/useElapsed";
import { useTimedFlag, useTimedText } from "./session/useFlag";
import { usePanels } from "./session/usePanels";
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

/** The room the user is in: its cards, the owner's tools, and the questions before kicking or leaving. */
export function SessionScreen(props: SessionScreenProps) {
  const { status, serverURL, relayURL, features, onBack, onTopup, onHistory, onRoomChanged } = props;
  const store = useStore();
  const relay = useRootState().session.relay;
  const view = roomView(props.room);
  const isOwner = status?.is_owner ?? false;
  const balance = status?.balance ?? 0;
  const selfName = status?.username ?? "";
  const peers = status?.peers ?? NO_PEERS;

  const [error, setError] = useTimedText(4000);
  const [kicked, setKicked] = useTimedText(3000);
  const [hidden, setHidden] = useState<string[]>([]);
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  const [logOpen, setLogOpen] = useState(false);
  const [codeCopied, showCodeCopied] = useTimedFlag(1400);
  const [linkCopied, showLinkCopied] = useTimedFlag(2000);
  const [replacingLink, setReplacingLink] = useState(false);
  const switcher = useActiveSwitch(status?.room_active ?? false, status !== null, setError);
  const panels = usePanels(view, setError);
  const elapsed = useElapsedWhile(switcher.active);

  useEffect(() => store.session.watchRelay(relayURL), [store, relayURL]);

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
  const perMinute = view.pricePerHour / 60;
  const lowText = lowBalanceText(minutesLeft(isOwner, switcher.active, perMinute, balance));
  const spent = switcher.active && perMinute > 0 ? (elapsed / 60) * perMinute : 0;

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
          store.session.kick(name).catch((e: unknown) => {
            setHidden((names) => names.filter((n) => n !== name));
            setKicked("");
            setError(errorText(e));
          });
        },
      }),
    [store, setKicked, setError],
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
        store.session.leave().then(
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
        store.session
          .replaceInviteLink(view.id)
          .then(onRoomChanged, (e: unknown) => setError(errorText(e)))
          .finally(() => setReplacingLink(false));
      },
    });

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
        <Banners error={error} kicked={kicked} lowText={lowText} onDismissError={() => setError("")} onTopup={onTopup} />
        <RoomHero
          view={view}
          active={switcher.active}
          online={online}
          listed={listedPeers.length}
          ping={averagePing(listedPeers, selfName)}
          codeCopied={codeCopied}
          onCopyCode={() => void copyCode()}
        />
        {isOwner ? (
          <OwnerTools
            showLogs={isLocalDevServer(serverURL)}
            editOpen={panels.edit.open}
            serverOpen={panels.server.open}
            onLogs={() => setLogOpen((o) => !o)}
            onEdit={panels.edit.toggle}
            onServer={panels.server.toggle}
            onHistory={onHistory}
          />
        ) : null}

        <div className="columns">
          <div className="main-column">
            <PeerList peers={listedPeers} selfName={selfName} isOwner={isOwner} onKick={askKick} />
            {isOwner ? <InviteCard onError={setError} /> : null}
          </div>
          <div className="side-column">
            {panels.edit.open ? (
              <EditPanel
                name={panels.edit.name}
                tariffChoice={panels.edit.tariffChoice}
                tariffs={panels.edit.tariffs}
                roomTariffName={view.tariffName}
                saving={panels.edit.saving}
                onName={panels.edit.setName}
                onTariff={panels.edit.setTariff}
                onSave={panels.edit.save}
                onCancel={panels.edit.close}
              />
            ) : null}
            {panels.server.open ? (
              <ServerPanel
                nodes={panels.server.nodes}
                pings={panels.server.pings}
                changing={panels.server.changing}
                onChoose={panels.server.choose}
              />
            ) : null}
            <BillingCard
              tariffName={view.tariffName}
              pricePerHour={view.pricePerHour}
              active={switcher.active}
              elapsed={elapsed}
              spent={spent}
              balance={balance}
              isOwner={isOwner}
              switchingTo={switcher.switchingTo}
              onToggle={switcher.toggle}
              onTopup={onTopup}
            />
            {view.bandwidthBps > 0 ? <BandwidthCard bandwidthBps={view.bandwidthBps} /> : null}
            <ActionsCard
              isOwner={isOwner}
              hasRoomID={view.id !== ""}
              active={switcher.active}
              linkCopied={linkCopied}
              replacingLink={replacingLink}
              switching={switcher.switchingTo !== null}
              onCopyLink={copyLink}
              onReplaceLink={askReplaceLink}
              onToggleActive={switcher.toggle}
              onLeave={askLeave}
            />
          </div>
        </div>
      </div>
      {confirmation
        ? createPortal(<ConfirmDialog confirmation={confirmation} onCancel={cancelConfirmation} />, document.body)
        : null}
      {logOpen ? createPortal(<LogOverlay onClose={() => setLogOpen(false)} />, document.body) : null}
    </>
  );
}
