// Presentation rules shared by several screens.

export const LOW_BALANCE_BELOW = 50;

/** An amount in roubles: two decimals and " ₽". */
export function formatMoney(amount: number): string {
  return `${amount.toFixed(2)} ₽`;
}

/** A price per minute shown per hour. */
export function formatPerHour(pricePerMinute: number): string {
  return `${(pricePerMinute * 60).toFixed(2)} ₽/ч`;
}

export function formatPerMinute(pricePerMinute: number): string {
  return `${pricePerMinute.toFixed(2)} ₽/мин`;
}

export function isLowBalance(balance: number): boolean {
  return balance < LOW_BALANCE_BELOW;
}

/** Initials of the first two words, upper-cased; "?" when the name has none. */
export function initials(name: string): string {
  const letters = name
    .split(/\s+/)
    .filter((word) => word.length > 0)
    .slice(0, 2)
    .map((word) => String.fromCodePoint(word.codePointAt(0)!).toUpperCase())
    .join("");
  return letters || "?";
}

/** The avatar's hue: the first character's code × 137, modulo 360. */
export function avatarHue(name: string): number {
  const code = name.length > 0 ? name.charCodeAt(0) : "?".charCodeAt(0);
  return (code * 137) % 360;
}

export function avatarColours(name: string): { background: string; text: string } {
  const hue = avatarHue(name);
  return { background: `hsl(${hue}, 55%, 30%)`, text: `hsl(${hue}, 80%, 78%)` };
}

export type NavKey = "rooms" | "friends" | "activity" | "settings";

export interface NavEntry {
  key: NavKey;
  label: string;
  enabled: boolean;
}

/** The sidebar's entries: "Комнаты" always, the others when the flags name them. */
export function navEntries(flags: readonly string[]): NavEntry[] {
  return [
    { key: "rooms", label: "Комнаты", enabled: true },
    { key: "friends", label: "Друзья", enabled: flags.includes("friends") },
    { key: "activity", label: "Активность", enabled: flags.includes("activity") },
    { key: "settings", label: "Настройки", enabled: flags.includes("settings") },
  ];
}

export const PING_COLOURS = {
  unmeasured: "var(--ink-dim)",
  fast: "#22d3ee",
  ok: "#7dd3a8",
  warn: "#fbbf24",
} as const;

/** The relay card's ping: "…" until measured, "n/a" when negative, else "<n>ms". */
export function relayPing(ping: number | null | undefined): { text: string; colour: string } {
  if (ping === null || ping === undefined) return { text: "…", colour: PING_COLOURS.unmeasured };
  const text = ping < 0 ? "n/a" : `${ping}ms`;
  const colour = ping < 60 ? PING_COLOURS.fast : ping < 150 ? PING_COLOURS.ok : PING_COLOURS.warn;
  return { text, colour };
}
