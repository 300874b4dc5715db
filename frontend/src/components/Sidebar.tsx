import { Activity, LayoutGrid, LogOut, Settings, Users, type LucideIcon } from "lucide-react";
import { formatMoney, isLowBalance, navEntries, relayPing, type NavKey } from "../look/rules";
import { Avatar } from "./Avatar";
import { LogoMark } from "./LogoMark";

import type { RelayCardInfo } from "../state/session";

export type { RelayCardInfo };

export interface SidebarProps {
  current: NavKey;
  username: string;
  balance: number;
  flags: readonly string[];
  relay?: RelayCardInfo | null;
  onNavigate(key: NavKey): void;
  onTopup(): void;
  onExit(): void;
}

const ICONS: Record<NavKey, LucideIcon> = {
  rooms: LayoutGrid,
  friends: Users,
  activity: Activity,
  settings: Settings,
};

export function Sidebar({ current, username, balance, flags, relay, onNavigate, onTopup, onExit }: SidebarProps) {
  const low = isLowBalance(balance);
  return (
    <aside className="sidebar">
      <div className="brand">
        <LogoMark size={32} />
        <span>
          <b>torvik</b>
          <span className="tld">.lan</span>
        </span>
      </div>
      <nav>
        {navEntries(flags).map(({ key, label, enabled }) => {
          const Icon = ICONS[key];
          return (
            <button
              key={key}
              type="button"
              className={key === current ? "current" : undefined}
              disabled={!enabled}
              aria-current={key === current ? "page" : undefined}
              onClick={() => enabled && onNavigate(key)}
            >
              <Icon size={16} />
              <span>{label}</span>
              {enabled ? null : <span className="soon">СКОРО</span>}
            </button>
          );
        })}
      </nav>
      <div className="spacer" />
      {relay ? <RelayCard relay={relay} /> : null}
      <div className="user card">
        <Avatar name={username || "?"} size={32} />
        <div className="who">
          <span className="name">{username || "гость"}</span>
          <button type="button" className={low ? "balance low" : "balance"} onClick={onTopup}>
            {`● ${formatMoney(balance)}`}
          </button>
        </div>
        <button type="button" className="exit" title="Выйти" aria-label="Выйти" onClick={onExit}>
          <LogOut size={16} />
        </button>
      </div>
    </aside>
  );
}

function RelayCard({ relay }: { relay: RelayCardInfo }) {
  const ping = relayPing(relay.ping);
  return (
    <div className="relay card" data-testid="relay-card">
      <span className="label">{`RELAY · ${relay.location.toUpperCase()}`}</span>
      <div className="row">
        <span className="pulse-dot" />
        <span className="name">{relay.name}</span>
        <span data-testid="relay-ping" style={{ color: ping.colour }}>
          {ping.text}
        </span>
      </div>
    </div>
  );
}
