import { bridgeOver, noShell, type Bridge } from "./bridge";
import { createHostBridge, type HostWindow } from "./hostTransport";
import { RpcClient } from "./rpc";
import { createSocketBridge, parseBridgeFragment } from "./socketTransport";

/** A bridge with no core behind it: every call fails, no event ever comes. */
export function createDetachedBridge(): Bridge {
  return bridgeOver(new RpcClient({ send: () => false }), noShell, () => {});
}

/** The desktop window's host when present, else the headless socket named in the fragment. */
export function selectBridge(win: HostWindow & { location: { hash: string } }): Bridge {
  if (win.torvikHost) return createHostBridge(win);
  const address = parseBridgeFragment(win.location.hash);
  if (address) return createSocketBridge(address);
  return createDetachedBridge();
}
