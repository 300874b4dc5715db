import { Check, Copy } from "lucide-react";
import type { RoomView } from "./sessionRules";

export interface RoomHeroProps {
  view: RoomView;
  active: boolean;
  online: number;
  listed: number;
  /** The average ping of the peers in ms; null when none has one. */
  ping: number | null;
  codeCopied: boolean;
  onCopyCode(): void;
}

/** The room's card at the top: network state, name, address, invite code and the tiles. */
export function RoomHero({ view, active, online, listed, ping, codeCopied, onCopyCode }: RoomHeroProps) {
  return (
    <section className="card hero">
      <div className="hero-top">
        <div className="hero-left">
          {active ? (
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
              <button type="button" className="icon" aria-label="Скопировать код" onClick={onCopyCode}>
                {codeCopied ? <Check size={15} /> : <Copy size={15} />}
              </button>
            </div>
            {codeCopied ? <span className="copied">скопировано</span> : <span className="url mono">{view.inviteURL}</span>}
          </div>
        ) : null}
      </div>
      <div className="tiles">
        <Tile label="в сети" value={String(online)} suffix={`/${listed}`} />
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
