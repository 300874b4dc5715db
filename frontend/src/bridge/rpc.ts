// Matches answers to calls by id and hands events to their subscribers. Both transports
// speak the same JSON messages:
//   call   {"id": 7, "method": "GetStatus", "args": []}
//   answer {"id": 7, "result": ...} or {"id": 7, "error": "<the core's error text>"}
//   event  {"event": "peer:joined", "data": [<values>]}

export type EventHandler = (...values: unknown[]) => void;
export type Unsubscribe = () => void;

/** Shown when a call cannot reach the core or its answer is lost with the connection. */
export const NO_LINK_ERROR = "нет связи с приложением";

export interface Wire {
  /** Sends one message; false when it cannot be sent now. */
  send(text: string): boolean;
}

interface Pending {
  resolve(value: unknown): void;
  reject(error: Error): void;
}

export class RpcClient {
  private nextID = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly handlers = new Map<string, Set<EventHandler>>();

  constructor(private readonly wire: Wire) {}

  call(method: string, args: unknown[]): Promise<unknown> {
    const id = this.nextID++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      if (!this.wire.send(JSON.stringify({ id, method, args }))) {
        this.pending.delete(id);
        reject(new Error(NO_LINK_ERROR));
      }
    });
  }

  /** Takes one message from the core; anything unreadable is dropped. */
  receive(text: string): void {
    let message: unknown;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (typeof message !== "object" || message === null) return;
    const m = message as Record<string, unknown>;
    if (typeof m.event === "string") {
      const values = Array.isArray(m.data) ? m.data : [];
      for (const handler of [...(this.handlers.get(m.event) ?? [])]) handler(...values);
      return;
    }
    if (typeof m.id !== "number") return;
    const waiting = this.pending.get(m.id);
    if (!waiting) return;
    this.pending.delete(m.id);
    if ("error" in m) waiting.reject(new Error(String(m.error)));
    else waiting.resolve(m.result ?? null);
  }

  /** Fails every call still waiting: their answers cannot arrive any more. */
  failPending(): void {
    const waiting = [...this.pending.values()];
    this.pending.clear();
    for (const p of waiting) p.reject(new Error(NO_LINK_ERROR));
  }

  on(event: string, handler: EventHandler): Unsubscribe {
    // Each subscription is its own entry, so the same function subscribed twice is two.
    const entry: EventHandler = (...values) => handler(...values);
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    set.add(entry);
    return () => {
      set.delete(entry);
    };
  }

  offAll(event: string): void {
    this.handlers.delete(event);
  }
}
