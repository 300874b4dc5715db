import { bridgeOver, type Bridge, type ShellOps } from "./bridge";
import { RpcClient } from "./rpc";

/**
 * What the desktop window puts into the page before its scripts run. Calls and answers use
 * the messages of RpcClient: the page posts calls with postMessage, and the window hands
 * answers and events to `window.__torvikDeliver`, which the page defines.
 * The window operations are optional; one the host lacks does nothing.
 */
export interface TorvikHost {
  postMessage(json: string): void;
  minimise?(): void;
  toggleMaximise?(): void;
  hide?(): void;
  openURL?(url: string): void;
}

export interface HostWindow {
  torvikHost?: TorvikHost;
  __torvikDeliver?: (json: string) => void;
}

declare global {
  interface Window extends HostWindow {}
}

export function createHostBridge(win: HostWindow): Bridge {
  const host = win.torvikHost;
  if (!host) throw new Error("no desktop host in this page");
  const rpc = new RpcClient({
    send(text) {
      host.postMessage(text);
      return true;
    },
  });
  win.__torvikDeliver = (json) => rpc.receive(json);
  const shell: ShellOps = {
    minimise: () => host.minimise?.(),
    toggleMaximise: () => host.toggleMaximise?.(),
    hide: () => host.hide?.(),
    openURL: (url) => host.openURL?.(url),
  };
  return bridgeOver(rpc, shell, () => {
    delete win.__torvikDeliver;
    rpc.failPending();
  });
}
