import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { NodeInfo } from "../bridge";
import { FakeCore, fail, settle } from "../testing/fakeCore";
import { LOG_PERIOD_MS } from "./session";
import { RootStore } from "./store";

const NODES: NodeInfo[] = [
  { id: "n0", name: "Amsterdam", location: "", ping_url: "" },
  { id: "n1", name: "Frankfurt", location: "DE", ping_url: "https://relay-1.example/ping" },
  { id: "n2", name: "Oslo", location: "NO", ping_url: "https://relay-2.example/ping" },
];

let core: FakeCore;
let store: RootStore;

beforeEach(() => {
  vi.useFakeTimers();
  core = new FakeCore();
  store = new RootStore(core.bridge);
});
afterEach(() => {
  store.stop();
  vi.useRealTimers();
});

const session = () => store.getState().session;

describe("the session slice", () => {
  it("reads the log every two seconds while open and drops an answer that comes after closing", async () => {
    let lines: string[] | null = ["12:00:01.250 tunnel up"];
    core.handlers.GetLogs = () => lines;
    const close = store.session.watchLog();
    await settle();
    expect(session().logLines).toEqual(["12:00:01.250 tunnel up"]);
    lines = null;
    await vi.advanceTimersByTimeAsync(LOG_PERIOD_MS);
    expect(session().logLines).toEqual([]);
    expect(core.count("GetLogs")).toBe(2);

    let release!: (list: string[]) => void;
    core.handlers.GetLogs = () => new Promise((ok) => (release = ok));
    await vi.advanceTimersByTimeAsync(LOG_PERIOD_MS);
    close();
    release(["late"]);
    await settle();
    expect(session().logLines).toEqual([]);
    await vi.advanceTimersByTimeAsync(LOG_PERIOD_MS * 3);
    expect(core.count("GetLogs")).toBe(3);
  });

  it.each([
    ["wss://relay-1.example/ws", () => NODES, { name: "Frankfurt", location: "DE", ping: 42 }],
    ["wss://elsewhere.example/ws", () => NODES, { name: "Amsterdam", location: "elsewhere.example", ping: null }],
    ["wss://relay-1.example/ws", () => [], null],
    ["wss://relay-1.example/ws", fail("offline"), null],
    [null, () => NODES, null],
  ])("the relay card of %s", async (relayURL, nodes, card) => {
    core.handlers.GetNodes = nodes;
    core.handlers.PingNode = () => 42;
    store.session.watchRelay(relayURL);
    await settle();
    expect(session().relay).toEqual(card);
  });

  it("drops the relay answers for an earlier address and after the stop", async () => {
    let release!: (list: NodeInfo[]) => void;
    core.handlers.GetNodes = () => new Promise((ok) => (release = ok));
    store.session.watchRelay("wss://relay-1.example/ws");
    await settle();
    const first = release;
    const stop = store.session.watchRelay("wss://relay-2.example/ws");
    await settle();
    const second = release;
    first(NODES);
    await settle();
    expect(session().relay).toBeNull();
    stop();
    second(NODES);
    await settle();
    expect(session().relay).toBeNull();
  });

  it("reads the relay servers once and marks a server without an address or an answer -1", async () => {
    core.handlers.GetNodes = () => NODES;
    core.handlers.PingNode = (url) => (url.includes("relay-1") ? 42 : fail("timeout")());
    await store.session.loadNodes();
    await settle();
    expect(session().nodes).toEqual(NODES);
    expect(session().pings).toEqual({ n0: -1, n1: 42, n2: -1 });
    await store.session.loadNodes();
    expect(core.count("GetNodes")).toBe(1);
  });

  it("reads the tariffs until some are known, and forgets them when a room is entered", async () => {
    core.handlers.GetTariffs = fail("offline");
    store.session.loadTariffs();
    await settle();
    expect(session().tariffs).toEqual([]);
    core.handlers.GetTariffs = () => [{ id: "t2", name: "Pro", max_peers: 16, bandwidth_bps: 0, price_per_minute: 1.5 }];
    store.session.loadTariffs();
    await settle();
    store.session.loadTariffs();
    await settle();
    expect(core.count("GetTariffs")).toBe(2);
    expect(session().tariffs.map((t) => t.id)).toEqual(["t2"]);

    await store.enterRoom("r1");
    expect(store.getState().screen).toBe("session");
    expect(session().tariffs).toEqual([]);
  });

  it.each([
    ["kick", () => store.session.kick("bob"), "KickMember", ["bob"]],
    ["leave", () => store.session.leave(), "LeaveRoom", []],
    ["setActive", () => store.session.setActive(false), "SetRoomActive", [false]],
    ["updateRoom", () => store.session.updateRoom("  ", "LAN night", "t2"), "UpdateRoom", ["LAN night", "t2"]],
    ["changeNode", () => store.session.changeNode("n2"), "ChangeRoomNode", ["n2"]],
    ["invite", () => store.session.invite(" bob@mail "), "InviteUser", ["bob@mail"]],
    ["replaceInviteLink", () => store.session.replaceInviteLink("r1"), "ReplaceInviteCode", ["r1"]],
  ] as const)("%s fails with the core's error text", async (_, run, method, args) => {
    core.handlers[method] = fail("нет прав");
    await expect(run()).rejects.toThrow("нет прав");
    expect(core.calls.find((c) => c.method === method)?.args).toEqual(args);
  });
});
