import { memo } from "react";
import { X } from "lucide-react";
import type { PeerInfo } from "../../bridge";
import { Avatar } from "../../components/Avatar";
import { copyText } from "./clipboard";
import { UNLIT_BAR, isSelf, peerLatency, samePeers } from "./sessionRules";
import { useTimedFlag } from "./useFlag";

export interface PeerListProps {
  peers: readonly PeerInfo[];
  selfName: string;
  isOwner: boolean;
  onKick(username: string): void;
}

function PeerListView({ peers, selfName, isOwner, onKick }: PeerListProps) {
  return (
    <section className="card peers" aria-label="в лобби">
      <h2>в лобби</h2>
      {peers.length === 0 ? (
        <p className="empty">Нет игроков в сети</p>
      ) : (
        <ul>
          {peers.map((peer, i) => (
            <PeerRow
              key={`${peer.username}\u0000${peer.ip}`}
              peer={peer}
              position={i}
              self={isSelf(peer, selfName)}
              canKick={isOwner && !isSelf(peer, selfName)}
              onKick={onKick}
            />
          ))}
        </ul>
      )}
    </section>
  );
}

/**
 * The peer card. The status is read every second and usually brings the same peers again,
 * so the list compares what it shows and skips rendering when nothing changed.
 */
export const PeerList = memo(PeerListView, samePeerListProps);

export function samePeerListProps(a: PeerListProps, b: PeerListProps): boolean {
  return (
    a.selfName === b.selfName &&
    a.isOwner === b.isOwner &&
    a.onKick === b.onKick &&
    (a.peers === b.peers || samePeers(a.peers, b.peers))
  );
}

interface PeerRowProps {
  peer: PeerInfo;
  position: number;
  self: boolean;
  canKick: boolean;
  onKick(username: string): void;
}

function PeerRow({ peer, position, self, canKick, onKick }: PeerRowProps) {
  const [copied, showCopied] = useTimedFlag(1500);
  const offline = !peer.online && !self;
  const name = peer.username || "Unknown";
  const copyIP = () => {
    copyText(peer.ip).catch(() => {});
    showCopied();
  };
  return (
    <li className={offline ? "peer offline" : "peer"} style={{ animationDelay: `${0.04 * position}s` }}>
      <Avatar name={peer.username || "?"} size={36} />
      <div className="who">
        <div className="name-line">
          <span className="name">{name}</span>
          {self ? <span className="badge-self">вы</span> : null}
          {offline ? <span className="dim">(офлайн)</span> : null}
        </div>
        <button type="button" className="ip mono" title="Скопировать IP" onClick={copyIP}>
          {copied ? <span className="copied">скопировано!</span> : peer.ip}
        </button>
      </div>
      {self ? null : <Latency rtt={peer.rtt} />}
      {canKick ? (
        <button
          type="button"
          className="kick"
          title={`Кикнуть ${peer.username}`}
          aria-label={`Кикнуть ${peer.username}`}
          onClick={() => onKick(peer.username)}
        >
          <X size={14} />
        </button>
      ) : null}
    </li>
  );
}

function Latency({ rtt }: { rtt: string }) {
  if (rtt === "") return <span className="dim latency-none">—</span>;
  const { text, colour, bars } = peerLatency(rtt);
  return (
    <span className="latency">
      <span className="latency-text mono" style={{ color: colour }}>
        {text}
      </span>
      <SignalBars lit={bars} colour={colour} />
    </span>
  );
}

const BAR_SIZE = 14;

function SignalBars({ lit, colour }: { lit: number; colour: string }) {
  return (
    <span className="signal" role="img" aria-label={`сигнал ${lit} из 4`} style={{ height: BAR_SIZE }}>
      {[3, 5, 7, 9].map((h, i) => (
        <span
          key={h}
          className="bar"
          data-lit={i < lit}
          style={{ width: BAR_SIZE * 0.22, height: (BAR_SIZE * h) / 9, background: i < lit ? colour : UNLIT_BAR }}
        />
      ))}
    </span>
  );
}
