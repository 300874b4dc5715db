import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FriendInfo, FriendRequest } from "../bridge";
import { FakeCore, fail, settle } from "../testing/fakeCore";
import { FRIENDS_REFRESH_MS } from "./friends";
import { RootStore } from "./store";

const ANN: FriendInfo = { id: "f1", name: "ann", is_guest: false, online: true };
const REQ: FriendRequest = { id: "q1", from_id: "u9", from_name: "zoe", created_at: "2024-01-01T00:00:00Z" };

let core: FakeCore;
let store: RootStore;

beforeEach(() => {
  vi.useFakeTimers();
  core = new FakeCore();
  core.handlers.GetFriends = () => [ANN];
  core.handlers.GetFriendRequests = () => [REQ];
  store = new RootStore(core.bridge);
});
afterEach(() => {
  store.stop();
  vi.useRealTimers();
});

const friends = () => store.getState().friends;

describe("the friends slice", () => {
  it("reads while watched, once for any number of watchers, and drops an answer that comes after the stop", async () => {
    const stopA = store.friends.watch();
    const stopB = store.friends.watch();
    expect(friends().loading).toBe(true);
    await settle();
    expect(friends()).toEqual({ friends: [ANN], requests: [REQ], loading: false });
    await vi.advanceTimersByTimeAsync(FRIENDS_REFRESH_MS * 2);
    expect(core.count("GetFriends")).toBe(3);

    stopA();
    stopA(); // a second stop of the same watcher counts nothing
    await vi.advanceTimersByTimeAsync(FRIENDS_REFRESH_MS);
    expect(core.count("GetFriends")).toBe(4);

    let release!: (list: FriendInfo[]) => void;
    core.handlers.GetFriends = () => new Promise((ok) => (release = ok));
    await vi.advanceTimersByTimeAsync(FRIENDS_REFRESH_MS);
    stopB();
    release([]);
    await settle();
    expect(friends().friends).toEqual([ANN]);
    await vi.advanceTimersByTimeAsync(FRIENDS_REFRESH_MS * 3);
    expect(core.count("GetFriends")).toBe(5);
  });

  it("shows failed reads as empty lists, and a new watch starts loading afresh", async () => {
    core.handlers.GetFriends = fail("offline");
    core.handlers.GetFriendRequests = () => null;
    const stop = store.friends.watch();
    await settle();
    expect(friends()).toEqual({ friends: [], requests: [], loading: false });
    stop();
    core.handlers.GetFriends = () => [ANN];
    store.friends.watch();
    expect(friends().loading).toBe(true);
    await settle();
    expect(friends().friends).toEqual([ANN]);
  });

  it.each([
    ["answers", () => null],
    ["fails", fail("offline")],
  ])("takes a request or a friend off its list at once when the core %s", async (_, answer) => {
    core.handlers.DeclineFriendRequest = answer;
    core.handlers.RemoveFriend = answer;
    store.friends.watch();
    await settle();
    await store.friends.decline("q1");
    await store.friends.remove("f1");
    expect(friends()).toMatchObject({ friends: [], requests: [] });
    expect(core.calls.filter((c) => c.method !== "GetFriends" && c.method !== "GetFriendRequests")).toEqual([
      { method: "DeclineFriendRequest", args: ["q1"] },
      { method: "RemoveFriend", args: ["f1"] },
    ]);
  });

  it("reads both lists again after accepting, and a refused request comes back with the core's error", async () => {
    core.handlers.AcceptFriendRequest = () => {
      core.handlers.GetFriendRequests = () => [];
      return null;
    };
    core.handlers.SendFriendRequest = fail("пользователь не найден");
    store.friends.watch();
    await settle();
    await store.friends.accept("q1");
    expect([core.count("GetFriends"), core.count("GetFriendRequests")]).toEqual([2, 2]);
    expect(friends().requests).toEqual([]);
    await expect(store.friends.sendRequest("  bob ")).rejects.toThrow("пользователь не найден");
    expect(core.calls.find((c) => c.method === "SendFriendRequest")?.args).toEqual(["bob"]);
  });
});
