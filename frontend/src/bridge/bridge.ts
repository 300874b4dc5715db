import type { EventName, MethodArgs, MethodName, MethodResult } from "./methods";
import { RpcClient, type EventHandler, type Unsubscribe } from "./rpc";

/** Window operations of the desktop shell; each does nothing where the shell has none. */
export interface ShellOps {
  minimise(): void;
  toggleMaximise(): void;
  hide(): void;
  openURL(url: string): void;
}

/** The sign-in token, kept by the core (never in the page's own storage). */
export interface TokenStore {
  /** The stored token, or "" when none is stored or the core cannot be asked. */
  get(): Promise<string>;
  set(token: string): Promise<void>;
  remove(): Promise<void>;
}

export interface Bridge {
  call<M extends MethodName>(method: M, ...args: MethodArgs<M>): Promise<MethodResult<M>>;
  on(event: EventName, handler: EventHandler): Unsubscribe;
  offAll(event: EventName): void;
  readonly shell: ShellOps;
  readonly tokens: TokenStore;
  /** Ends the transport: no more reconnects, waiting calls fail. */
  close(): void;
}

export const noShell: ShellOps = {
  minimise() {},
  toggleMaximise() {},
  hide() {},
  openURL() {},
};

/** A Bridge over one RpcClient; the transports supply the wire and the window operations. */
export function bridgeOver(rpc: RpcClient, shell: ShellOps, close: () => void): Bridge {
  const call = <M extends MethodName>(method: M, ...args: MethodArgs<M>) =>
    rpc.call(method, args) as Promise<MethodResult<M>>;
  return {
    call,
    on: (event, handler) => rpc.on(event, handler),
    offAll: (event) => rpc.offAll(event),
    shell,
    tokens: {
      get: () => call("GetStoredToken").then((t) => (typeof t === "string" ? t : ""), () => ""),
      set: (token) => call("StoreToken", token),
      remove: () => call("ForgetStoredToken"),
    },
    close,
  };
}

/** Message of a failed call as shown to the user: its message, else the failure as text. */
export function errorText(failure: unknown): string {
  if (failure instanceof Error && failure.message) return failure.message;
  if (typeof failure === "object" && failure !== null && "message" in failure) {
    const message = (failure as { message: unknown }).message;
    if (typeof message === "string" && message) return message;
  }
  return String(failure);
}
