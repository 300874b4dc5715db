import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { WebSocketServer, type WebSocket as ServerSocket } from "ws";
import { NO_LINK_ERROR } from "./rpc";
import { BRIDGE_SUBPROTOCOL, createSocketBridge, parseBridgeFragment, type SocketLike } from "./socketTransport";

describe("bridge address in the fragment", () => {
  it.each([
    ["#bridge=ws://127.0.0.1:4000/bridge&token=ab12", { url: "ws://127.0.0.1:4000/bridge", token: "ab12" }],
    ["#token=AB12&bridge=ws%3A%2F%2Flocalhost%3A5%2Fbridge", { url: "ws://localhost:5/bridge", token: "AB12" }],
    ["#bridge=ws://[::1]:4000/bridge&token=ff", { url: "ws://[::1]:4000/bridge", token: "ff" }],
    ["#bridge=ws://10.0.0.1:4000/bridge&token=ab", null],
    ["#bridge=wss://127.0.0.1:4000/bridge&token=ab", null],
    ["#bridge=ws://127.0.0.1:4000/bridge?token=ab&token=ab", null],
    ["#bridge=ws://127.0.0.1:4000/bridge&token=not-hex", null],
    ["#bridge=ws://127.0.0.1:4000/bridge", null],
    ["#bridge=::::&token=ab", null],
    ["", null],
  ])("%j", (hash, expected) => expect(parseBridgeFragment(hash)).toEqual(expected));
});

class FakeSocket implements SocketLike {
  onopen: ((ev: unknown) => void) | null = null;
  onclose: ((ev: unknown) => void) | null = null;
  onerror: ((ev: unknown) => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  readyState = 0;
  sent: { id: number; method: string; args: unknown[] }[] = [];
  constructor(
    readonly url: string,
    readonly protocols: string[],
  ) {}
  send(data: string) {
    this.sent.push(JSON.parse(data));
  }
  close() {
    this.drop();
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  drop() {
    this.readyState = 3;
    this.onclose?.({});
  }
  answer(message: unknown) {
    this.onmessage?.({ data: JSON.stringify(message) });
  }
}

describe("headless socket bridge with a scripted socket", () => {
  let sockets: FakeSocket[];
  const factory = (url: string, protocols: string[]) => {
    const s = new FakeSocket(url, protocols);
    sockets.push(s);
    return s;
  };
  const address = { url: "ws://127.0.0.1:4000/bridge", token: "c0ffee" };
  const last = () => sockets[sockets.length - 1]!;

  beforeEach(() => {
    vi.useFakeTimers();
    sockets = [];
  });
  afterEach(() => vi.useRealTimers());

  it("sends the token as a subprotocol only, and holds calls until the first connection", async () => {
    const bridge = createSocketBridge(address, factory);
    expect(last().url).toBe("ws://127.0.0.1:4000/bridge");
    expect(last().protocols).toEqual([BRIDGE_SUBPROTOCOL, "c0ffee"]);
    const config = bridge.call("GetConfig");
    expect(last().sent).toEqual([]);
    last().open();
    expect(last().sent).toEqual([{ id: expect.any(Number), method: "GetConfig", args: [] }]);
    last().answer({ id: last().sent[0]!.id, result: { server_url: "x" } });
    await expect(config).resolves.toEqual({ server_url: "x" });
    bridge.close();
  });

  it("a drop fails the calls in flight and those made meanwhile; it dials again with growing delays", async () => {
    const onEvent = vi.fn();
    const bridge = createSocketBridge(address, factory, { firstMs: 100, maxMs: 250 });
    bridge.on("peer:left", onEvent);
    last().open();
    const status = bridge.call("GetStatus");
    last().drop();
    await expect(status).rejects.toThrow(NO_LINK_ERROR);
    await expect(bridge.call("GetStatus")).rejects.toThrow(NO_LINK_ERROR);

    expect(sockets).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(100);
    expect(sockets).toHaveLength(2);
    last().drop();
    await vi.advanceTimersByTimeAsync(199);
    expect(sockets).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(sockets).toHaveLength(3);
    last().drop();
    await vi.advanceTimersByTimeAsync(250); // capped
    expect(sockets).toHaveLength(4);
    last().open();
    last().answer({ event: "peer:left", data: [{ ip: "10.0.0.9", username: "bob" }] });
    expect(onEvent).toHaveBeenCalledWith({ ip: "10.0.0.9", username: "bob" });
    last().drop();
    await vi.advanceTimersByTimeAsync(100); // an open connection resets the delay
    expect(sockets).toHaveLength(5);
    bridge.close();
  });

  it("stops dialling once closed and has no window operations", async () => {
    const bridge = createSocketBridge(address, factory, { firstMs: 100, maxMs: 100 }, () => {});
    const pending = bridge.call("GetConfig");
    bridge.close();
    await expect(pending).rejects.toThrow(NO_LINK_ERROR);
    await vi.advanceTimersByTimeAsync(1000);
    expect(sockets).toHaveLength(1);
    expect(() => {
      bridge.shell.minimise();
      bridge.shell.toggleMaximise();
      bridge.shell.hide();
    }).not.toThrow();
  });
});

describe("headless socket bridge against a loopback WebSocket server", () => {
  let server: WebSocketServer;
  let port: number;
  const seen: { protocols: string[]; url: string }[] = [];

  beforeEach(async () => {
    seen.length = 0;
    server = new WebSocketServer({
      host: "127.0.0.1",
      port: 0,
      handleProtocols: (protocols) => (protocols.has(BRIDGE_SUBPROTOCOL) ? BRIDGE_SUBPROTOCOL : false),
    });
    await new Promise<void>((resolve) => server.once("listening", () => resolve()));
    port = (server.address() as { port: number }).port;
    server.on("connection", (socket: ServerSocket, request) => {
      seen.push({ protocols: String(request.headers["sec-websocket-protocol"]).split(/,\s*/), url: request.url ?? "" });
      socket.send(JSON.stringify({ event: "update:progress", data: [5] }));
      socket.on("message", (raw) => {
        const { id, method, args } = JSON.parse(String(raw));
        if (method === "KickMember") socket.send(JSON.stringify({ id, error: `недостаточно прав: ${args[0]}` }));
        else socket.send(JSON.stringify({ id, result: { method, args } }));
      });
    });
  });

  afterEach(async () => {
    for (const client of server.clients) client.terminate();
    await new Promise((resolve) => server.close(resolve));
  });

  it("calls the core, gets its errors and events, and never puts the token in the URL", async () => {
    const { WebSocket } = await import("ws");
    const bridge = createSocketBridge(
      { url: `ws://127.0.0.1:${port}/bridge`, token: "deadbeef" },
      (url, protocols) => new WebSocket(url, protocols) as unknown as SocketLike,
    );
    const progress = new Promise((resolve) => bridge.on("update:progress", resolve));
    await expect(bridge.call("UpdateRoom", "Новая", "t1")).resolves.toEqual({ method: "UpdateRoom", args: ["Новая", "t1"] });
    await expect(bridge.call("KickMember", "bob")).rejects.toThrow("недостаточно прав: bob");
    await expect(progress).resolves.toBe(5);
    expect(seen).toEqual([{ protocols: [BRIDGE_SUBPROTOCOL, "deadbeef"], url: "/bridge" }]);
    bridge.close();
  });
});
