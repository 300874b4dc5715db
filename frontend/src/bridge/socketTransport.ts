import { bridgeOver, noShell, type Bridge, type ShellOps } from "./bridge";
import { RpcClient } from "./rpc";

export const BRIDGE_SUBPROTOCOL = "torvik-bridge";

export interface SocketAddress {
  url: string;
  token: string;
}

const LOOPBACK_HOSTS = new Set(["127.0.0.1", "localhost", "[::1]"]);

/**
 * Reads the headless bridge's address from the page's fragment,
 * "#bridge=ws://127.0.0.1:PORT/bridge&token=HEX". Only a plain WebSocket on a loopback
 * address is accepted: the token must never travel off this machine.
 */
export function parseBridgeFragment(hash: string): SocketAddress | null {
  const params = new URLSearchParams(hash.replace(/^#/, ""));
  const url = params.get("bridge");
  const token = params.get("token");
  if (!url || !token || !/^[0-9a-fA-F]+$/.test(token)) return null;
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  if (parsed.protocol !== "ws:" || !LOOPBACK_HOSTS.has(parsed.hostname)) return null;
  if (parsed.username || parsed.password || parsed.search || parsed.hash) return null;
  return { url: parsed.href, token };
}

/** The part of the WebSocket API the transport uses. */
export interface SocketLike {
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  readonly readyState: number;
  send(data: string): void;
  close(): void;
}

export type SocketFactory = (url: string, protocols: string[]) => SocketLike;

export interface Backoff {
  firstMs: number;
  maxMs: number;
}

export const DEFAULT_BACKOFF: Backoff = { firstMs: 250, maxMs: 5000 };

const OPEN = 1;

/**
 * The loopback WebSocket of headless mode. The token goes as the second subprotocol, never
 * in the URL. Calls made before the first connection wait for it; once connected, a dropped
 * socket fails the calls in flight, calls fail at once until the next connection, and the
 * transport dials again after a delay that doubles up to backoff.maxMs.
 */
export function createSocketBridge(
  address: SocketAddress,
  openSocket: SocketFactory = (url, protocols) => new WebSocket(url, protocols) as SocketLike,
  backoff: Backoff = DEFAULT_BACKOFF,
  openURL: ShellOps["openURL"] = (url) => {
    window.open(url, "_blank", "noopener,noreferrer");
  },
): Bridge {
  let socket: SocketLike | null = null;
  let everOpened = false;
  let closed = false;
  let failures = 0;
  let retry: ReturnType<typeof setTimeout> | null = null;
  const queued: string[] = [];

  const rpc = new RpcClient({
    send(text) {
      if (socket && socket.readyState === OPEN) {
        socket.send(text);
        return true;
      }
      if (!everOpened && !closed) {
        queued.push(text);
        return true;
      }
      return false;
    },
  });

  const dial = () => {
    retry = null;
    const s = openSocket(address.url, [BRIDGE_SUBPROTOCOL, address.token]);
    socket = s;
    s.onopen = () => {
      if (socket !== s) return;
      everOpened = true;
      failures = 0;
      for (const text of queued.splice(0)) s.send(text);
    };
    s.onmessage = (ev) => {
      if (socket === s && typeof ev.data === "string") rpc.receive(ev.data);
    };
    s.onerror = () => {};
    s.onclose = () => {
      if (socket !== s) return;
      socket = null;
      if (everOpened) rpc.failPending();
      if (closed) return;
      const delay = Math.min(backoff.firstMs * 2 ** failures, backoff.maxMs);
      failures++;
      retry = setTimeout(dial, delay);
    };
  };
  dial();

  const shell: ShellOps = { ...noShell, openURL };
  return bridgeOver(rpc, shell, () => {
    closed = true;
    if (retry !== null) clearTimeout(retry);
    const s = socket;
    socket = null;
    s?.close();
    queued.length = 0;
    rpc.failPending();
  });
}
