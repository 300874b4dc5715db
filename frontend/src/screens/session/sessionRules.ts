// What the session screen derives from the status and the room it is given.
import type { PeerInfo, ShownRoom } from "../../bridge";

/** The first run of digits in a latency text, or -1 ("<1ms" gives 1). */
export function rttNumber(rtt: string): number {
  const digits = /\d+/.exec(rtt);
  return digits ? Number.parseInt(digits[0], 10) : -1;
}

export function isSelf(peer: PeerInfo, selfName: string): boolean {
  return peer.username === selfName;
}

export function onlineCount(peers: readonly PeerInfo[], selfName: string): number {
  return peers.filter((p) => p.online || isSelf(p, selfName)).length;
}

/** Mean latency of the other peers that answered, rounded; null when none did. */
export function averagePing(peers: readonly PeerInfo[], selfName: string): number | null {
  const values = peers
    .filter((p) => !isSelf(p, selfName) && p.rtt !== "" && p.rtt !== "timeout")
    .map((p) => rttNumber(p.rtt))
    .filter((n) => n >= 0);
  if (values.length === 0) return null;
  return Math.round(values.reduce((a, b) => a + b, 0) / values.length);
}

export const LATENCY_COLOURS = { fast: "#22d3ee", ok: "#7dd3a8", warn: "#fbbf24", slow: "#f87171" } as const;
export const UNLIT_BAR = "rgba(255, 255, 255, .12)";

/** A peer's latency as shown: text, colour and how many of the four bars are lit. */
export function peerLatency(rtt: string): { text: string; colour: string; bars: number } {
  const timeout = rtt === "timeout";
  const n = timeout ? 999 : rttNumber(rtt);
  const [colour, bars] =
    n < 50
      ? [LATENCY_COLOURS.fast, 4]
      : n < 100
        ? [LATENCY_COLOURS.ok, 3]
        : n < 150
          ? [LATENCY_COLOURS.warn, 2]
          : [LATENCY_COLOURS.slow, 1];
  return { text: timeout ? "n/a" : rtt, colour: timeout ? LATENCY_COLOURS.slow : colour, bars };
}

/** The node list's ping: "…" until measured, "n/a" when negative, else "<n> ms". */
export function nodePing(ping: number | undefined): { text: string; colour: string } {
  if (ping === undefined) return { text: "…", colour: "var(--ink-dim)" };
  if (ping < 0) return { text: "n/a", colour: "var(--ink-dim)" };
  const colour = ping < 60 ? LATENCY_COLOURS.fast : ping < 150 ? LATENCY_COLOURS.ok : LATENCY_COLOURS.warn;
  return { text: `${ping} ms`, colour };
}

export interface RoomView {
  /** "" for a room known only by name. */
  id: string;
  name: string;
  inviteURL: string;
  inviteCode: string;
  virtualIP: string;
  tariffName: string;
  pricePerHour: number;
  bandwidthBps: number;
}

/** The room as the screen shows it; a room known only by name gets empty fields. */
export function roomView(room: ShownRoom | null): RoomView {
  const r = (room ?? {}) as Partial<Record<string, unknown>>;
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  const inviteURL = text(r.invite_url);
  return {
    id: text(r.id),
    name: typeof r.name === "string" ? r.name : "Комната",
    inviteURL,
    inviteCode: inviteURL.slice(inviteURL.lastIndexOf("/") + 1),
    virtualIP: text(r.virtual_ip),
    tariffName: text(r.tariff_name),
    pricePerHour: num(r.price_per_hour),
    bandwidthBps: num(r.bandwidth_bps),
  };
}

/** Whole minutes the balance lasts for the owner of an active, paid room; null otherwise. */
export function minutesLeft(isOwner: boolean, active: boolean, perMinute: number, balance: number): number | null {
  if (!isOwner || !active || perMinute <= 0) return null;
  return Math.floor(balance / perMinute);
}

/** The low-balance banner's text, or null when none shows. */
export function lowBalanceText(minutes: number | null): string | null {
  if (minutes === null || minutes > 30) return null;
  if (minutes <= 0) return "Баланс на нуле — комната встанет на паузу";
  return `Баланс закончится примерно через ${minutes} мин`;
}

const two = (n: number) => String(n).padStart(2, "0");

/** H:MM:SS from one hour on, else M:SS. */
export function formatElapsed(seconds: number): string {
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = seconds % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

/** The host of a relay address read as https; "" when it cannot be parsed. */
export function relayHost(relayURL: string): string {
  try {
    return new URL(relayURL.replace(/^wss?/, "https")).hostname;
  } catch {
    return "";
  }
}

export function hostOf(url: string): string {
  try {
    return new URL(url).hostname;
  } catch {
    return "";
  }
}

/** A local development server: plain http on the host name localhost. */
export function isLocalDevServer(serverURL: string): boolean {
  try {
    const url = new URL(serverURL);
    return url.protocol === "http:" && url.hostname === "localhost";
  } catch {
    return false;
  }
}

/** A log line split into its time and the rest; time is null for lines of another form. */
export function splitLogLine(line: string): { time: string | null; rest: string } {
  const m = /^(\d{2}:\d{2}:\d{2}\.\d{3}) (.*)$/s.exec(line);
  return m ? { time: m[1]!, rest: m[2]! } : { time: null, rest: line };
}

/** True when both peer lists hold the same peers with the same values, in the same order. */
export function samePeers(a: readonly PeerInfo[], b: readonly PeerInfo[]): boolean {
  return (
    a.length === b.length &&
    a.every((p, i) => {
      const q = b[i]!;
      return p.username === q.username && p.ip === q.ip && p.rtt === q.rtt && p.online === q.online;
    })
  );
}
