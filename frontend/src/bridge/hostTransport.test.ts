import { describe, expect, it, vi } from "vitest";
import { createHostBridge, type HostWindow, type TorvikHost } from "./hostTransport";

function desktop(extra: Partial<TorvikHost> = {}) {
  const posted: { id: number; method: string; args: unknown[] }[] = [];
  const win: HostWindow = { torvikHost: { postMessage: (json) => posted.push(JSON.parse(json)), ...extra } };
  const bridge = createHostBridge(win);
  const deliver = (message: unknown) => win.__torvikDeliver!(typeof message === "string" ? message : JSON.stringify(message));
  return { win, bridge, posted, deliver };
}

describe("desktop host bridge", () => {
  it("matches answers to calls by id, in any order, and fails with the core's own text", async () => {
    const { bridge, posted, deliver } = desktop();
    const config = bridge.call("GetConfig");
    const select = bridge.call("SelectRoom", "r1");
    const ping = bridge.call("PingNode", "https://n1/ping");
    expect(posted.map((p) => [p.method, p.args])).toEqual([
      ["GetConfig", []],
      ["SelectRoom", ["r1"]],
      ["PingNode", ["https://n1/ping"]],
    ]);
    const [a, b, c] = posted.map((p) => p.id);
    expect(new Set([a, b, c]).size).toBe(3);
    deliver({ id: c, result: -1 });
    deliver({ id: b, error: "невалидный URL: parse \"x\": invalid" });
    deliver({ id: a, result: { server_url: "https://s" } });
    await expect(ping).resolves.toBe(-1);
    await expect(select).rejects.toThrow(new Error("невалидный URL: parse \"x\": invalid"));
    await expect(config).resolves.toEqual({ server_url: "https://s" });
  });

  it("ignores unreadable messages and answers nobody waits for; a missing result is null", async () => {
    const { bridge, posted, deliver } = desktop();
    const current = bridge.call("GetCurrentRoom");
    deliver("not json");
    deliver("42");
    deliver({ id: 999, result: 1 });
    deliver({ id: posted[0]!.id });
    await expect(current).resolves.toBeNull();
    deliver({ id: posted[0]!.id, result: 5 }); // a second answer changes nothing
  });

  it("hands each event value to the handler as its own argument and unsubscribes", () => {
    const { bridge, deliver } = desktop();
    const joined = vi.fn();
    const full = vi.fn();
    const progress = vi.fn();
    const stop = bridge.on("peer:joined", joined);
    bridge.on("peer:joined", joined); // a second subscription of the same function counts on its own
    bridge.on("tunnel:room_full", full);
    bridge.on("update:progress", progress);
    deliver({ event: "peer:joined", data: [{ ip: "10.0.0.3", username: "bob" }] });
    deliver({ event: "tunnel:room_full" });
    deliver({ event: "update:progress", data: [37] });
    expect(joined).toHaveBeenCalledTimes(2);
    expect(joined).toHaveBeenCalledWith({ ip: "10.0.0.3", username: "bob" });
    expect(full).toHaveBeenCalledWith();
    expect(progress).toHaveBeenCalledWith(37);
    stop();
    deliver({ event: "peer:joined", data: [{}] });
    expect(joined).toHaveBeenCalledTimes(3);
    bridge.offAll("peer:joined");
    deliver({ event: "peer:joined", data: [{}] });
    expect(joined).toHaveBeenCalledTimes(3);
  });

  it("uses the window operations the host has; the missing ones do nothing", () => {
    const hide = vi.fn();
    const openURL = vi.fn();
    const { bridge } = desktop({ hide, openURL });
    bridge.shell.minimise();
    bridge.shell.toggleMaximise();
    bridge.shell.hide();
    bridge.shell.openURL("https://svc/topup");
    expect(hide).toHaveBeenCalledOnce();
    expect(openURL).toHaveBeenCalledWith("https://svc/topup");
  });

  it("keeps the token through the core's store and reads an unreachable store as none", async () => {
    const { bridge, posted, deliver } = desktop();
    const set = bridge.tokens.set("abc");
    expect(posted[0]).toMatchObject({ method: "StoreToken", args: ["abc"] });
    deliver({ id: posted[0]!.id, result: null });
    await set;
    const got = bridge.tokens.get();
    deliver({ id: posted[1]!.id, error: "boom" });
    await expect(got).resolves.toBe("");
    const removed = bridge.tokens.remove();
    expect(posted[2]).toMatchObject({ method: "ForgetStoredToken", args: [] });
    deliver({ id: posted[2]!.id, result: null });
    await removed;
  });

  it("fails the calls still waiting when closed", async () => {
    const { win, bridge } = desktop();
    const status = bridge.call("GetStatus");
    bridge.close();
    await expect(status).rejects.toThrow("нет связи с приложением");
    expect(win.__torvikDeliver).toBeUndefined();
  });
});
