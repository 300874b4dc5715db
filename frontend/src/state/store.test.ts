import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeCore, SAMPLE_PREVIEW, SAMPLE_ROOM, SAMPLE_STATUS, fail, settle } from "../testing/fakeCore";
import type { Screen } from "./rootState";
import { RootStore, relayURLOf } from "./store";

const ROOM = { ID: "r1", Name: "LAN night", RelayURL: "wss://relay-1/ws" };
const SIGN_IN = { user_id: "u1", username: "alice", is_guest: false, balance: 80, token: "tok-1" };

let core: FakeCore;
let store: RootStore;
let screens: Screen[];

beforeEach(() => {
  vi.useFakeTimers();
  core = new FakeCore();
  store = new RootStore(core.bridge);
  screens = [];
  store.subscribe(() => {
    const s = store.getState().screen;
    if (screens[screens.length - 1] !== s) screens.push(s);
  });
});

afterEach(() => {
  store.stop();
  vi.useRealTimers();
});

async function startOn(screen: Screen): Promise<void> {
  await store.start();
  await settle();
  expect(store.getState().screen).toBe(screen);
}

async function signedInOnRooms(flags: string[] = []): Promise<void> {
  core.storedToken = "tok-1";
  core.handlers.AutoLogin = () => SIGN_IN;
  core.handlers.GetRooms = () => [ROOM];
  core.handlers.GetFeatureFlags = () => flags;
  await startOn("rooms");
}

describe("start-up", () => {
  it("without a stored token shows the login screen with the configured server", async () => {
    await startOn("login");
    expect(store.getState().serverURL).toBe("https://svc.example");
    expect(core.count("AutoLogin")).toBe(0);
    expect(screens).toEqual(["init", "login"]);
  });

  it("signs in with the stored token, keeps a refreshed token and lists the rooms", async () => {
    core.storedToken = "old";
    core.handlers.AutoLogin = () => ({ ...SIGN_IN, token: "fresh" });
    core.handlers.GetRooms = () => [ROOM];
    core.handlers.GetFeatureFlags = () => null;
    await startOn("rooms");
    expect(core.calls.find((c) => c.method === "AutoLogin")?.args).toEqual(["old"]);
    expect(core.storedToken).toBe("fresh");
    const s = store.getState();
    expect([s.username, s.balance, s.roomList, s.features]).toEqual(["alice", 80, [ROOM], []]);
  });

  it("does not store the same token again", async () => {
    await signedInOnRooms();
    expect(core.count("StoreToken")).toBe(0);
  });

  it.each([
    ["the token is refused", { AutoLogin: fail("unauthorized"), GetRooms: () => [] }],
    ["the room list cannot be read", { AutoLogin: () => SIGN_IN, GetRooms: fail("boom") }],
  ])("when %s forgets the token, signs out and shows login", async (_, handlers) => {
    core.storedToken = "tok-1";
    Object.assign(core.handlers, handlers);
    await startOn("login");
    expect(core.storedToken).toBe("");
    expect(core.count("Logout")).toBe(1);
    expect(store.getState().inviteForLogin).toBe("");
  });

  it("failing configuration and invite reads count as empty", async () => {
    core.handlers.GetConfig = fail("x");
    core.handlers.GetPendingInvite = fail("y");
    await startOn("login");
    expect(store.getState().serverURL).toBe("");
    expect(store.getState().inviteOffer).toBeNull();
    expect(core.count("JoinByInvite")).toBe(0);
  });
});

/** Runs start-up up to the invite dialog; `started` ends once start-up has. */
async function startAsked(invite: string): Promise<{ started: Promise<void> }> {
  core.handlers.GetPendingInvite = () => invite;
  const started = store.start();
  await settle();
  return { started };
}

const JOINING = ["LoginAsGuest", "AutoLogin", "JoinByInvite", "SelectRoom", "StoreToken"];
const joiningCalls = () => core.methods().filter((m) => JOINING.includes(m));

describe("start-up with a pending invite", () => {
  it("shows where it leads and signs nobody in until the user says yes", async () => {
    core.storedToken = "tok-1";
    core.handlers.AutoLogin = () => SIGN_IN;
    core.handlers.JoinByInvite = () => null;
    const { started } = await startAsked("torvik://join/inv-9");
    expect(store.getState().screen).toBe("init");
    expect(store.getState().inviteOffer).toEqual({
      invite: "torvik://join/inv-9",
      preview: SAMPLE_PREVIEW,
      problem: null,
      detail: "",
      joining: false,
    });
    expect(core.calls.find((c) => c.method === "PreviewInvite")?.args).toEqual(["torvik://join/inv-9"]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(joiningCalls()).toEqual([]);

    store.answerInvite(true);
    await started;
    await settle();
    expect(joiningCalls()).toEqual(["AutoLogin", "JoinByInvite"]);
    expect(core.calls.find((c) => c.method === "JoinByInvite")?.args).toEqual(["torvik://join/inv-9"]);
    expect(screens).toEqual(["init", "session"]);
    expect(store.getState().inviteOffer).toBeNull();
    expect(store.getState().shownRoom).toEqual(SAMPLE_ROOM);
    expect(store.getState().status).toEqual(SAMPLE_STATUS);
  });

  it("keeps the guest token a confirmed join returns", async () => {
    core.handlers.JoinByInvite = () => ({ ...SIGN_IN, is_guest: true, token: "guest" });
    const { started } = await startAsked("inv-9");
    store.answerInvite(true);
    await started;
    await settle();
    expect(store.getState().screen).toBe("session");
    expect(core.storedToken).toBe("guest");
    expect(core.count("AutoLogin")).toBe(0);
  });

  it("a confirmed invite that cannot be used goes to login with the invite kept and no error", async () => {
    core.storedToken = "tok-1";
    core.handlers.AutoLogin = fail("expired");
    core.handlers.JoinByInvite = fail("приглашение не найдено");
    const { started } = await startAsked("inv-9");
    store.answerInvite(true);
    await started;
    await settle();
    expect(store.getState().screen).toBe("login");
    expect(store.getState().inviteForLogin).toBe("inv-9");
    expect(store.getState().inviteOffer).toBeNull();
    expect(core.storedToken).toBe("tok-1");
  });

  it.each([
    ["with a stored token signs in and lists the rooms", "tok-1", "rooms"],
    ["without one shows the login screen", "", "login"],
  ] as const)("cancelled, %s as without an invite", async (_, token, landing) => {
    core.storedToken = token;
    core.handlers.AutoLogin = () => SIGN_IN;
    core.handlers.GetRooms = () => [ROOM];
    const { started } = await startAsked("inv-9");
    store.answerInvite(false);
    await started;
    await settle();
    expect(store.getState().screen).toBe(landing);
    expect(store.getState().inviteOffer).toBeNull();
    expect(store.getState().inviteForLogin).toBe("");
    expect(core.count("JoinByInvite")).toBe(0);
    expect(core.count("LoginAsGuest")).toBe(0);
  });

  it.each([
    ["an unknown code", "Приглашение недействительно или комната удалена"],
    ["no network", "request GET /api/rooms/by-invite/inv-…: dial tcp: Connection refused"],
  ])("with %s says why and offers only cancelling", async (_, refusal) => {
    core.handlers.PreviewInvite = fail(refusal);
    const { started } = await startAsked("inv-9");
    expect(store.getState().inviteOffer).toMatchObject({ preview: null, problem: "preview", detail: refusal });
    store.answerInvite(true);
    await settle();
    expect(store.getState().inviteOffer?.joining).toBe(false);
    expect(joiningCalls()).toEqual([]);
    store.answerInvite(false);
    await started;
    await settle();
    expect(store.getState().screen).toBe("login");
    expect(core.count("JoinByInvite")).toBe(0);
  });

  it("does not take yes before the room is known, nor twice", async () => {
    let release: (preview: typeof SAMPLE_PREVIEW) => void = () => {};
    core.handlers.PreviewInvite = () => new Promise((resolve) => (release = resolve));
    core.handlers.JoinByInvite = () => null;
    const { started } = await startAsked("inv-9");
    store.answerInvite(true);
    await settle();
    expect(joiningCalls()).toEqual([]);
    release(SAMPLE_PREVIEW);
    await settle();
    store.answerInvite(true);
    expect(store.getState().inviteOffer?.joining).toBe(true);
    store.answerInvite(true);
    store.answerInvite(false);
    await started;
    await settle();
    expect(core.count("JoinByInvite")).toBe(1);
    expect(store.getState().screen).toBe("session");
  });
});

describe("an invite handed over while the client runs", () => {
  const windowBack = {
    focus: () => window.dispatchEvent(new Event("focus")),
    "becoming visible": () => document.dispatchEvent(new Event("visibilitychange")),
  };

  it.each(Object.entries(windowBack))("signed in, %s asks first and joins only on yes", async (_, comeBack) => {
    await signedInOnRooms();
    expect(core.count("GetPendingInvite")).toBe(1); // start-up's own read
    core.handlers.GetPendingInvite = () => "inv-7";
    core.handlers.JoinByInvite = () => null;
    comeBack();
    await settle();
    expect(store.getState().inviteOffer).toMatchObject({ invite: "inv-7", preview: SAMPLE_PREVIEW });
    expect(store.getState().screen).toBe("rooms");
    expect(core.count("JoinByInvite")).toBe(0);
    store.answerInvite(true);
    await settle();
    expect(core.calls.find((c) => c.method === "JoinByInvite")?.args).toEqual(["inv-7"]);
    expect(store.getState().screen).toBe("session");
    expect(store.getState().inviteOffer).toBeNull();
    expect(store.getState().shownRoom).toEqual(SAMPLE_ROOM);
  });

  it("cancelled, leaves the screen as it was and asks nothing more", async () => {
    await signedInOnRooms();
    core.handlers.GetPendingInvite = () => "inv-7";
    windowBack.focus();
    await settle();
    store.answerInvite(false);
    await settle();
    expect(store.getState().inviteOffer).toBeNull();
    expect(store.getState().screen).toBe("rooms");
    expect(joiningCalls()).toEqual(["AutoLogin"]); // start-up's
  });

  it("on the login screen asks too, and yes joins as a guest through the core", async () => {
    await startOn("login");
    core.handlers.GetPendingInvite = () => "inv-7";
    core.handlers.JoinByInvite = () => ({ ...SIGN_IN, is_guest: true, token: "guest" });
    windowBack.focus();
    await settle();
    expect(store.getState().inviteOffer?.preview).toEqual(SAMPLE_PREVIEW);
    expect(core.count("JoinByInvite")).toBe(0);
    store.answerInvite(true);
    await settle();
    expect(store.getState().screen).toBe("session");
    expect(core.storedToken).toBe("guest");
  });

  it("from a screen without a way to the session goes through the list, keeping a new token", async () => {
    await signedInOnRooms(["friends"]);
    store.openFriends();
    core.handlers.GetPendingInvite = () => "inv-7";
    core.handlers.JoinByInvite = () => ({ ...SIGN_IN, token: "tok-2" });
    windowBack.focus();
    await settle();
    store.answerInvite(true);
    await settle();
    expect(screens.slice(-3)).toEqual(["friends", "rooms", "session"]);
    expect(core.storedToken).toBe("tok-2");
  });

  it("a join that fails stays in the dialog with the reason until it is closed", async () => {
    await signedInOnRooms();
    windowBack.focus();
    await settle();
    expect(store.getState().inviteOffer).toBeNull();
    core.handlers.GetPendingInvite = () => "gone";
    core.handlers.JoinByInvite = fail("комната не найдена: нет такой");
    windowBack.focus();
    await settle();
    store.answerInvite(true);
    await settle();
    expect(store.getState().inviteOffer).toMatchObject({ problem: "join", detail: "комната не найдена: нет такой", joining: false });
    store.answerInvite(true);
    await settle();
    expect(core.count("JoinByInvite")).toBe(1);
    store.answerInvite(false);
    expect(store.getState().inviteOffer).toBeNull();
    expect(store.getState().screen).toBe("rooms");
  });

  it("while a dialog is open, another focus asks the core nothing", async () => {
    await signedInOnRooms();
    core.handlers.GetPendingInvite = () => "inv-7";
    windowBack.focus();
    await settle();
    windowBack.focus();
    await settle();
    expect(core.count("GetPendingInvite")).toBe(2);
    expect(core.count("PreviewInvite")).toBe(1);
  });

  it("is not asked for before start-up has ended, nor after the store stops", async () => {
    let release: (invite: string) => void = () => {};
    core.handlers.GetPendingInvite = () => new Promise<string>((resolve) => (release = resolve));
    const started = store.start();
    await settle();
    windowBack.focus();
    await settle();
    expect(core.count("GetPendingInvite")).toBe(1);
    release("");
    await started;
    await settle();
    store.stop();
    windowBack.focus();
    await settle();
    expect(core.count("GetPendingInvite")).toBe(1);
  });
});

describe("telemetry consent", () => {
  it.each([
    [false, true],
    [true, false],
  ])("IsTelemetryConfigured %s shows the sheet: %s", async (configured, shown) => {
    core.handlers.IsTelemetryConfigured = () => configured;
    await startOn("login");
    expect(store.getState().telemetryPrompt).toBe(shown);
  });

  it.each([true, false])("answering %s tells the core and hides the sheet even when the call fails", async (allow) => {
    core.handlers.IsTelemetryConfigured = () => false;
    core.handlers.SetTelemetry = fail("disk full");
    await startOn("login");
    store.answerConsent(allow);
    expect(store.getState().telemetryPrompt).toBe(false);
    await settle();
    expect(core.calls.find((c) => c.method === "SetTelemetry")?.args).toEqual([allow]);
    expect(store.getState().telemetryPrompt).toBe(false);
  });
});

describe("screen changes", () => {
  it("enters a room, then reads the status once more 700 ms later", async () => {
    await signedInOnRooms();
    await store.enterRoom("r1");
    expect(core.calls.find((c) => c.method === "SelectRoom")?.args).toEqual(["r1"]);
    expect(store.getState().screen).toBe("session");
    expect(relayURLOf(store.getState())).toBe("wss://relay-1/ws");
    await settle();
    const before = core.count("GetStatus");
    core.handlers.GetStatus = () => ({ ...SAMPLE_STATUS, balance: 33 });
    await vi.advanceTimersByTimeAsync(700);
    await settle();
    expect(core.count("GetStatus")).toBe(before + 1);
    expect(store.getState().balance).toBe(33);
  });

  it("a changed room record replaces the room on screen only when it is that room", async () => {
    await signedInOnRooms();
    await store.enterRoom("r1");
    store.roomChanged({ ...SAMPLE_ROOM, id: "r2", invite_url: "https://svc/join/OTHER" });
    expect(store.getState().shownRoom).toEqual(SAMPLE_ROOM);
    store.roomChanged({ ...SAMPLE_ROOM, invite_url: "https://svc/join/NEW" });
    expect(store.getState().shownRoom).toEqual({ ...SAMPLE_ROOM, invite_url: "https://svc/join/NEW" });
  });

  it("a failing SelectRoom leaves the list on screen", async () => {
    await signedInOnRooms();
    core.handlers.SelectRoom = fail("нет доступа");
    await expect(store.enterRoom("r1")).rejects.toThrow("нет доступа");
    expect(store.getState().screen).toBe("rooms");
  });

  it("accepting an invitation removes it and shows its room by name when the core has none", async () => {
    await signedInOnRooms();
    core.handlers.GetInvitations = () => [
      { id: "i1", room_id: "r7", room_name: "Quake", inviter_name: "bob" },
      { id: "i2", room_id: "r8", room_name: "Doom", inviter_name: "eve" },
    ];
    await vi.advanceTimersByTimeAsync(3000);
    await settle();
    core.handlers.GetCurrentRoom = () => null;
    core.handlers.AcceptInvitation = () => null;
    core.handlers.GetInvitations = () => [];
    await store.acceptInvitation("i1", "Quake");
    const s = store.getState();
    expect(s.screen).toBe("session");
    expect(s.shownRoom).toEqual({ name: "Quake" });
    expect(relayURLOf(s)).toBeNull();
  });

  it("declining an invitation removes it even when the call fails", async () => {
    await signedInOnRooms();
    core.handlers.GetInvitations = () => [{ id: "i1", room_id: "r7", room_name: "Quake", inviter_name: "bob" }];
    await vi.advanceTimersByTimeAsync(3000);
    await settle();
    expect(store.getState().invitations).toHaveLength(1);
    core.handlers.GetInvitations = fail("offline");
    core.handlers.DeclineInvitation = fail("offline");
    await store.declineInvitation("i1");
    expect(store.getState().invitations).toEqual([]);
  });

  it("the session's way back reloads the list and stays in the room; a failed reload stays put", async () => {
    await signedInOnRooms();
    await store.enterRoom("r1");
    core.handlers.GetRooms = fail("offline");
    await store.backToList();
    expect(store.getState().screen).toBe("session");
    core.handlers.GetRooms = () => [ROOM];
    await store.backToList();
    expect(store.getState().screen).toBe("rooms");
    expect(core.count("LeaveRoom")).toBe(0);
    await store.enterRoom("r1");
    expect(core.count("SelectRoom")).toBe(2);
  });

  it("friends only with the flag; top-up from friends goes back to the list", async () => {
    await signedInOnRooms();
    store.openFriends();
    expect(store.getState().screen).toBe("rooms");
    core.handlers.GetFeatureFlags = () => ["friends"];
    await store.loadRoomList();
    store.openFriends();
    expect(store.getState().screen).toBe("friends");
    store.openTopup();
    expect(store.getState()).toMatchObject({ screen: "topup", returnScreen: "rooms" });
    store.back();
    expect(store.getState().screen).toBe("rooms");
  });

  it("top-up and history from the session go back to the session", async () => {
    await signedInOnRooms();
    store.openTransactions();
    expect(store.getState().screen).toBe("rooms");
    await store.enterRoom("r1");
    store.openTransactions();
    expect(store.getState()).toMatchObject({ screen: "transactions", returnScreen: "session" });
    store.back();
    expect(store.getState().screen).toBe("session");
    store.openTopup();
    store.back();
    expect(store.getState().screen).toBe("session");
  });

  it("the creation dialog closes back to the list; a created room reloads it", async () => {
    await signedInOnRooms();
    store.openCreateRoom();
    expect(store.getState().screen).toBe("create-room");
    store.closeCreateRoom();
    expect(store.getState().screen).toBe("rooms");
    store.openCreateRoom();
    const reads = core.count("GetRooms");
    await store.roomCreated();
    expect(store.getState().screen).toBe("rooms");
    expect(core.count("GetRooms")).toBe(reads + 1);
  });

  it("signing out forgets the token and clears the list, but not from the session screen", async () => {
    await signedInOnRooms();
    await store.enterRoom("r1");
    await store.signOut();
    expect(store.getState().screen).toBe("session");
    expect(core.count("Logout")).toBe(0);
    await store.backToList();
    core.handlers.Logout = fail("network");
    await store.signOut();
    const s = store.getState();
    expect([s.screen, s.roomList, s.status]).toEqual(["login", [], null]);
    expect(core.storedToken).toBe("");
  });

  it.each([
    ["a token that signs in", "tok-1", () => SIGN_IN, "rooms"],
    ["a refused token", "tok-1", fail("unauthorized"), "login"],
    ["no token", "", () => SIGN_IN, "login"],
  ] as const)("a saved server address with %s ends on %s", async (_, token, autoLogin, end) => {
    await startOn("login");
    store.openSettings();
    expect(store.getState().screen).toBe("settings");
    core.storedToken = token;
    core.handlers.AutoLogin = autoLogin;
    await store.serverSaved("https://other.example");
    expect(store.getState().screen).toBe(end);
    expect(store.getState().serverURL).toBe("https://other.example");
  });

  it("a sign-in of the login screen stores its token; a failing list comes back as the error", async () => {
    await startOn("login");
    core.handlers.GetRooms = fail("сервис недоступен");
    await expect(store.signedIn(SIGN_IN)).rejects.toThrow("сервис недоступен");
    expect(store.getState().screen).toBe("login");
    expect(core.storedToken).toBe("tok-1");
    core.handlers.GetRooms = () => [];
    await store.signedIn(SIGN_IN);
    expect(store.getState().screen).toBe("rooms");
  });
});

describe("a token per server", () => {
  const A = "https://svc.example";
  const B = "http://192.168.1.10:8080";

  // What the settings screen does: save the address, then hand it to the root.
  async function switchTo(url: string): Promise<void> {
    store.openSettings();
    await core.bridge.call("SaveConfig", url);
    await store.serverSaved(url);
    await settle();
  }

  const autoLogins = () => core.calls.filter((c) => c.method === "AutoLogin").map((c) => c.args);

  it("never sends a server's token to another, and finds it again back on its server", async () => {
    core.handlers.AutoLogin = () => SIGN_IN;
    core.handlers.GetRooms = () => [];
    await startOn("login");
    core.tokens.set(A, "tok-a");

    await switchTo(B);
    expect(autoLogins()).toEqual([]);
    expect(store.getState().screen).toBe("login");
    expect(core.storedToken).toBe("");

    await switchTo(A);
    expect(autoLogins()).toEqual([["tok-a"]]);
    expect(store.getState().screen).toBe("rooms");
    expect(core.tokens.get(A)).toBe("tok-1"); // the fresh token of the sign-in, on A only
    expect(core.tokens.has(B)).toBe(false);
  });

  it.each([
    ["the server of start-up has no token", B, []],
    ["the server of start-up has its own", A, [["tok-a"]]],
  ] as const)("at start-up when %s, only its own token is sent", async (_, server, sent) => {
    core.server = server;
    core.tokens.set(A, "tok-a");
    core.handlers.AutoLogin = () => SIGN_IN;
    core.handlers.GetRooms = () => [];
    await startOn(sent.length ? "rooms" : "login");
    expect(autoLogins()).toEqual(sent);
  });
});

describe("periodic reads", () => {
  it("run at their periods while their screens show and stop when left", async () => {
    await signedInOnRooms();
    const base = { status: core.count("GetStatus"), inv: core.count("GetInvitations"), flags: core.count("GetFeatureFlags") };
    expect(base.status).toBe(0);
    await vi.advanceTimersByTimeAsync(30000);
    expect(core.count("GetInvitations") - base.inv).toBe(10);
    expect(core.count("GetFeatureFlags") - base.flags).toBe(1);
    expect(core.count("GetStatus")).toBe(0);

    await store.enterRoom("r1");
    await settle();
    const entered = core.count("GetStatus"); // the entry's read and the immediate periodic one
    await vi.advanceTimersByTimeAsync(5000);
    expect(core.count("GetStatus") - entered).toBe(5 + 1); // five periods and the 700 ms re-read

    store.openTopup();
    const left = { status: core.count("GetStatus"), inv: core.count("GetInvitations") };
    await vi.advanceTimersByTimeAsync(10000);
    expect(core.count("GetStatus")).toBe(left.status);
    expect(core.count("GetInvitations")).toBe(left.inv);
  });

  it("the login screen reads nothing periodically", async () => {
    await startOn("login");
    const n = core.calls.length;
    await vi.advanceTimersByTimeAsync(60000);
    expect(core.calls.length).toBe(n);
  });

  it("three failed status reads in a row raise the reconnect strip; a success hides it", async () => {
    await signedInOnRooms();
    await store.enterRoom("r1");
    await settle();
    core.handlers.GetStatus = fail("timeout");
    await vi.advanceTimersByTimeAsync(1000);
    await vi.advanceTimersByTimeAsync(1000);
    expect(store.getState().reconnecting).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    expect(store.getState().reconnecting).toBe(true);
    core.handlers.GetStatus = () => ({ ...SAMPLE_STATUS, balance: 7 });
    await vi.advanceTimersByTimeAsync(1000);
    expect(store.getState()).toMatchObject({ reconnecting: false, balance: 7 });
  });

  it("entering the session again hides the strip and starts counting anew", async () => {
    await signedInOnRooms();
    await store.enterRoom("r1");
    await settle();
    core.handlers.GetStatus = fail("timeout");
    await vi.advanceTimersByTimeAsync(3000);
    expect(store.getState().reconnecting).toBe(true);
    store.openTopup();
    expect(store.getState().reconnecting).toBe(true);
    store.back();
    expect(store.getState().reconnecting).toBe(false);
    await settle();
    await vi.advanceTimersByTimeAsync(1000);
    expect(store.getState().reconnecting).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    expect(store.getState().reconnecting).toBe(true);
  });
});

describe("toasts", () => {
  it("numbers toasts from 1 and removes each 4 s after it came", async () => {
    await startOn("login");
    core.emit("peer:joined", { ip: "10.0.0.3", username: "bob" });
    await vi.advanceTimersByTimeAsync(500);
    core.emit("peer:joined", { ip: "10.0.0.4", username: "eve" });
    core.emit("tunnel:room_full");
    expect(store.getState().toasts).toEqual([
      { id: "1", username: "bob", type: "joined" },
      { id: "2", username: "eve", type: "joined" },
      { id: "3", username: "", type: "room_full" },
    ]);
    await vi.advanceTimersByTimeAsync(3500);
    expect(store.getState().toasts.map((t) => t.id)).toEqual(["2", "3"]);
    core.emit("peer:left", { ip: "10.0.0.3", username: "bob" });
    await vi.advanceTimersByTimeAsync(500);
    expect(store.getState().toasts).toEqual([{ id: "4", username: "bob", type: "left" }]);
  });

  it("stops listening when stopped", async () => {
    await startOn("login");
    store.stop();
    core.emit("peer:joined", { ip: "10.0.0.3", username: "bob" });
    expect(store.getState().toasts).toEqual([]);
  });
});

describe("updates", () => {
  const OFFER = { has_update: true, is_mandatory: false, version: "0.8.0", download_url: "https://dl/x.exe", sha256: "ab", release_notes: "" };

  it("checks once, the first time a screen shows, and keeps an offer", async () => {
    core.handlers.CheckUpdate = () => OFFER;
    await startOn("login");
    store.openSettings();
    await settle();
    expect(core.count("CheckUpdate")).toBe(1);
    expect(store.getState().offeredUpdate).toEqual(OFFER);
    store.dismissUpdate();
    expect(store.getState().offeredUpdate).toBeNull();
  });

  it("a download follows the progress events and stops listening when it ends", async () => {
    core.handlers.CheckUpdate = () => OFFER;
    let finish: (v: unknown) => void = () => {};
    core.handlers.DownloadAndApplyUpdate = () => new Promise((_resolve, reject) => (finish = () => reject(new Error("sha256 mismatch"))));
    await startOn("login");
    await settle();
    const done = store.applyUpdate();
    expect(store.getState()).toMatchObject({ updateBusy: true, updateProgress: 0 });
    await settle();
    expect(core.calls.find((c) => c.method === "DownloadAndApplyUpdate")?.args).toEqual(["https://dl/x.exe", "ab"]);
    core.emit("update:progress", 42);
    expect(store.getState().updateProgress).toBe(42);
    finish(null);
    await done;
    core.emit("update:progress", 90);
    // The failure replaces the progress, so that the button is offered again.
    expect(store.getState()).toMatchObject({ updateBusy: false, updateProgress: null, updateError: "sha256 mismatch" });
    core.handlers.DownloadAndApplyUpdate = () => new Promise(() => {});
    void store.applyUpdate();
    expect(store.getState()).toMatchObject({ updateBusy: true, updateProgress: 0, updateError: null });
  });

  it("an offer without a download address does nothing", async () => {
    core.handlers.CheckUpdate = () => ({ ...OFFER, download_url: "" });
    await startOn("login");
    await settle();
    await store.applyUpdate();
    expect(core.count("DownloadAndApplyUpdate")).toBe(0);
    expect(store.getState().updateBusy).toBe(false);
  });
});
