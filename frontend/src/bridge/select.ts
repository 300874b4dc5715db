import { bridgeOver, noShell, type Bridge } from "./bridge";
import { createHostBridge, type HostWindow } from "./hostTransport";
import { RpcClient } from "./rpc";
import { createSocketBridge, parseBridgeFragment } from "./socketTransport";

/** What selectBridge reads of the page: its address, its history and its tab's storage. */
export interface PageWindow extends HostWindow {
  location: { hash: string; pathname: string; search: string };
  history: Pick<History, "replaceState" | "state">;
  sessionStorage: Pick<Storage, "getItem" | "setItem">;
}

/**
 * Where the headless page keeps the fragment it was opened with, for reloads of the same
 * tab. The tab's own storage is neither history nor synced, and the token in it is good only
 * while that run of the client lasts.
 */
export const BRIDGE_SESSION_KEY = "torvik_bridge";

/** A bridge with no core behind it: every call fails, no event ever comes. */
export function createDetachedBridge(): Bridge {
  return bridgeOver(new RpcClient({ send: () => false }), noShell, () => {});
}

/** Storage may be refused (a sandboxed page): then reloads need the client's link again. */
function rememberFragment(win: PageWindow, fragment: string): void {
  try {
    win.sessionStorage.setItem(BRIDGE_SESSION_KEY, fragment);
  } catch {
    // Nothing to keep it in.
  }
}

function rememberedFragment(win: PageWindow): string {
  try {
    return win.sessionStorage.getItem(BRIDGE_SESSION_KEY) ?? "";
  } catch {
    return "";
  }
}

/**
 * The desktop window's host when present, else the headless socket named in the fragment.
 * A fragment that carries a token is taken out of the address bar at once (history and a
 * restored session would keep it), without a reload; a usable one is remembered for reloads
 * of this tab.
 */
export function selectBridge(win: PageWindow): Bridge {
  if (win.torvikHost) return createHostBridge(win);
  const hash = win.location.hash;
  if (new URLSearchParams(hash.replace(/^#/, "")).has("token")) {
    win.history.replaceState(win.history.state, "", win.location.pathname + win.location.search);
    const address = parseBridgeFragment(hash);
    if (address) {
      rememberFragment(win, hash);
      return createSocketBridge(address);
    }
    return createDetachedBridge();
  }
  const address = parseBridgeFragment(rememberedFragment(win));
  if (address) return createSocketBridge(address);
  return createDetachedBridge();
}
