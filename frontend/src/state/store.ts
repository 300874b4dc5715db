import { errorText, type AppStatus, type Bridge, type LoginResult, type RoomInfo } from "../bridge";
import { FriendsSlice } from "./friends";
import { canGo, initialState, type InviteOffer, type RootState, type Screen, type ToastType } from "./rootState";
import { SessionSlice } from "./session";
import { listOrEmpty } from "./slice";

export const STATUS_PERIOD_MS = 1000;
export const INVITATIONS_PERIOD_MS = 3000;
export const FLAGS_PERIOD_MS = 30000;
export const TOAST_LIFETIME_MS = 4000;
export const STATUS_RECHECK_AFTER_ENTRY_MS = 700;
/** Consecutive failed status reads that raise the reconnect strip. */
export const STATUS_FAILURES_FOR_STRIP = 3;

type Listener = () => void;

const usernameOf = (payload: unknown): string =>
  typeof payload === "object" && payload !== null && typeof (payload as { username?: unknown }).username === "string"
    ? (payload as { username: string }).username
    : "";

/**
 * The interface's one state holder: the screen and everything the screens show, the
 * start-up sequence, every screen change, the periodic reads behind the screens and the
 * toasts. Screens read the state and report what the user did through these operations.
 */
export class RootStore {
  private state: RootState = initialState;
  private readonly listeners = new Set<Listener>();
  private toastSeq = 0;
  private updateChecked = false;
  private statusFailures = 0;
  private readTimers: ReturnType<typeof setInterval>[] = [];
  private readonly oneShots = new Set<ReturnType<typeof setTimeout>>();
  private unsubscribers: (() => void)[] = [];
  private checkingInvite = false;
  /** Resolves the offered invite's question: true for "Войти", false for "Отмена". */
  private inviteDecision: ((join: boolean) => void) | null = null;

  /** The session screen's reads and room operations. */
  readonly session: SessionSlice;
  /** The friends screen's lists, their reads and changes. */
  readonly friends: FriendsSlice;

  constructor(private readonly bridge: Bridge) {
    this.session = new SessionSlice(bridge, {
      get: () => this.state.session,
      set: (patch) => this.set({ session: { ...this.state.session, ...patch } }),
    });
    this.friends = new FriendsSlice(bridge, {
      get: () => this.state.friends,
      set: (patch) => this.set({ friends: { ...this.state.friends, ...patch } }),
    });
  }

  // --- store plumbing --------------------------------------------------------------------

  getState = (): RootState => this.state;

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<RootState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  private later(ms: number, action: () => void): void {
    const timer = setTimeout(() => {
      this.oneShots.delete(timer);
      action();
    }, ms);
    this.oneShots.add(timer);
  }

  /** Changes the screen when the move is one the interface makes; false otherwise. */
  private go(screen: Screen): boolean {
    const from = this.state.screen;
    if (!canGo(from, screen)) return false;
    if (from === screen) return true;
    if (screen === "session") {
      this.statusFailures = 0;
      this.session.reset();
    }
    this.set(screen === "session" ? { screen, reconnecting: false } : { screen });
    this.restartReads();
    if (!this.updateChecked) {
      this.updateChecked = true;
      this.checkUpdate();
    }
    return true;
  }

  // --- life ------------------------------------------------------------------------------

  /** Subscribes to the core's events and runs the start-up sequence. */
  start(): Promise<void> {
    this.unsubscribers = [
      this.bridge.on("peer:joined", (p) => this.addToast("joined", usernameOf(p))),
      this.bridge.on("peer:left", (p) => this.addToast("left", usernameOf(p))),
      this.bridge.on("tunnel:room_full", () => this.addToast("room_full", "")),
      this.onWindowBack(() => void this.takeHandedOverInvite()),
    ];
    return this.startUp();
  }

  stop(): void {
    for (const unsubscribe of this.unsubscribers) unsubscribe();
    this.unsubscribers = [];
    this.stopReads();
    for (const timer of this.oneShots) clearTimeout(timer);
    this.oneShots.clear();
    // A question still open is never answered: nothing joins after the store has stopped.
    this.inviteDecision = null;
  }

  private async startUp(): Promise<void> {
    const { call, tokens } = this.bridge;
    const [config, invite] = await Promise.all([
      call("GetConfig").catch(() => null),
      call("GetPendingInvite").catch(() => ""),
    ]);
    call("IsTelemetryConfigured").then(
      (configured) => {
        if (configured === false) this.set({ telemetryPrompt: true });
      },
      () => {},
    );
    this.set({ serverURL: config?.server_url ?? "" });
    const stored = await tokens.get();

    // A link never joins by itself: the user sees where it leads and says yes first. No
    // means starting as without it.
    if (invite && (await this.offerInvite(invite))) {
      try {
        if (stored) await call("AutoLogin", stored).catch(() => null);
        const joined = await call("JoinByInvite", invite);
        if (joined?.token) await tokens.set(joined.token);
        await this.showCurrentRoom();
      } catch {
        this.set({ inviteForLogin: invite });
        this.go("login");
      } finally {
        this.set({ inviteOffer: null });
      }
      return;
    }

    if (stored) {
      try {
        const result = await call("AutoLogin", stored);
        if (result.token && result.token !== stored) await tokens.set(result.token);
        this.set({ username: result.username, balance: result.balance });
        await this.loadRoomList();
      } catch {
        await tokens.remove().catch(() => {});
        await call("Logout").catch(() => {});
        this.go("login");
      }
      return;
    }
    this.go("login");
  }

  /** Calls `back` whenever the window comes to the front or is shown again. */
  private onWindowBack(back: () => void): () => void {
    const onVisibility = () => {
      if (document.visibilityState === "visible") back();
    };
    window.addEventListener("focus", back);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      window.removeEventListener("focus", back);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }

  /**
   * A deep link opened while the client runs reaches the core as a pending invite; it is
   * taken when the window comes back and offered as at start-up. Once the user says yes the
   * room is joined (signed out, as a guest); a failed join stays in the dialog until it is
   * closed. Before start-up has ended, on the settings screen, and while a dialog is open,
   * the invite is left for later.
   */
  private async takeHandedOverInvite(): Promise<void> {
    const screen = this.state.screen;
    if (this.checkingInvite || this.state.inviteOffer || screen === "init" || screen === "settings") return;
    this.checkingInvite = true;
    try {
      const invite = await this.bridge.call("GetPendingInvite").catch(() => "");
      if (!invite || !(await this.offerInvite(invite))) return;
      try {
        const joined = await this.bridge.call("JoinByInvite", invite);
        if (joined?.token) await this.bridge.tokens.set(joined.token);
        if (!canGo(this.state.screen, "session")) this.go("rooms");
        await this.showCurrentRoom();
        this.set({ inviteOffer: null });
      } catch (failure) {
        this.patchOffer({ joining: false, problem: "join", detail: errorText(failure) });
      }
    } finally {
      this.checkingInvite = false;
    }
  }

  /**
   * Shows the invite dialog for `invite`, reads where it leads, and answers once the user has
   * chosen: true for "Войти" (the dialog stays, joining), false for "Отмена" (it is gone).
   */
  private offerInvite(invite: string): Promise<boolean> {
    this.set({ inviteOffer: { invite, preview: null, problem: null, detail: "", joining: false } });
    this.bridge.call("PreviewInvite", invite).then(
      (preview) => this.patchOffer({ preview }, invite),
      (failure: unknown) => this.patchOffer({ problem: "preview", detail: errorText(failure) }, invite),
    );
    return new Promise((resolve) => {
      this.inviteDecision = resolve;
    });
  }

  /** Changes the offer on screen; with `invite`, only while that invite is the one offered. */
  private patchOffer(patch: Partial<InviteOffer>, invite?: string): void {
    const offer = this.state.inviteOffer;
    if (!offer || (invite !== undefined && offer.invite !== invite)) return;
    this.set({ inviteOffer: { ...offer, ...patch } });
  }

  /**
   * The invite dialog's answer. "Войти" counts only once the room is known and nothing has
   * failed; "Отмена" drops the invite, also after a failure. Nothing counts while joining.
   */
  answerInvite(join: boolean): void {
    const offer = this.state.inviteOffer;
    if (!offer || offer.joining) return;
    if (join && (!offer.preview || offer.problem)) return;
    const decide = this.inviteDecision;
    this.inviteDecision = null;
    if (join) this.patchOffer({ joining: true });
    else this.set({ inviteOffer: null });
    decide?.(join);
  }

  // --- the room list and rooms -----------------------------------------------------------

  /** Reads the rooms and the flags and shows the list; fails when the rooms cannot be read. */
  async loadRoomList(): Promise<void> {
    const [rooms, flags] = await Promise.all([
      this.bridge.call("GetRooms"),
      this.bridge.call("GetFeatureFlags").catch(() => null),
    ]);
    this.set({ roomList: listOrEmpty(rooms), features: listOrEmpty(flags) });
    this.go("rooms");
  }

  /** Reads the status and the room together, keeps both and shows the session screen. */
  private async showCurrentRoom(fallbackName?: string): Promise<void> {
    const [status, room] = await Promise.all([this.bridge.call("GetStatus"), this.bridge.call("GetCurrentRoom")]);
    this.set({
      status,
      shownRoom: room ?? (fallbackName !== undefined ? { name: fallbackName } : null),
    });
    this.go("session");
  }

  /** A room has a new record from the core (its owner changed it); shown when it is the room on screen. */
  roomChanged(room: RoomInfo): void {
    const shown = this.state.shownRoom;
    if (shown && "id" in shown && shown.id === room.id) this.set({ shownRoom: room });
  }

  /** Enters a room of the list. The list stays on screen until the room is in. */
  async enterRoom(roomID: string): Promise<void> {
    await this.bridge.call("SelectRoom", roomID);
    await this.showCurrentRoom();
    this.later(STATUS_RECHECK_AFTER_ENTRY_MS, () => {
      this.bridge.call("GetStatus").then(
        (status) => this.set({ status, balance: status.balance }),
        () => {},
      );
    });
  }

  async acceptInvitation(id: string, roomName: string): Promise<void> {
    await this.bridge.call("AcceptInvitation", id);
    this.set({ invitations: this.state.invitations.filter((i) => i.id !== id) });
    await this.showCurrentRoom(roomName);
  }

  async declineInvitation(id: string): Promise<void> {
    await this.bridge.call("DeclineInvitation", id).catch(() => {});
    this.set({ invitations: this.state.invitations.filter((i) => i.id !== id) });
  }

  openCreateRoom(): void {
    this.go("create-room");
  }

  closeCreateRoom(): void {
    this.go("rooms");
  }

  /** A room was created: the list is read again. */
  roomCreated(): Promise<void> {
    return this.loadRoomList();
  }

  /**
   * Back to the list from the session or friends screen, also after leaving or deleting the
   * room. The list is read first; when that fails the screen stays.
   */
  async backToList(): Promise<void> {
    await this.loadRoomList().catch(() => {});
  }

  openFriends(): void {
    if (this.state.features.includes("friends")) this.go("friends");
  }

  openTopup(): void {
    const from = this.state.screen;
    if (from === "session") this.set({ returnScreen: "session" });
    else if (from === "rooms" || from === "friends") this.set({ returnScreen: "rooms" });
    else return;
    this.go("topup");
  }

  openTransactions(): void {
    if (this.state.screen !== "session") return;
    this.set({ returnScreen: "session" });
    this.go("transactions");
  }

  /** The back arrow of top-up and history. */
  back(): void {
    const { screen, returnScreen } = this.state;
    if (screen === "topup" || screen === "transactions") this.go(returnScreen === "rooms" ? "rooms" : "session");
  }

  // --- account ---------------------------------------------------------------------------

  /** A sign-in of the login screen succeeded; a failing list load comes back as the error. */
  async signedIn(result: LoginResult): Promise<void> {
    if (result.token) await this.bridge.tokens.set(result.token);
    this.set({ username: result.username, balance: result.balance });
    await this.loadRoomList();
  }

  /** The login screen joined a room by invite (with a guest sign-in when the result has one). */
  async joinedByInvite(result: LoginResult | null): Promise<void> {
    if (result?.token) await this.bridge.tokens.set(result.token);
    await this.showCurrentRoom();
  }

  openSettings(): void {
    this.go("settings");
  }

  /**
   * The server address was saved: with a stored token the user is signed in again and sees
   * the list; otherwise, or when that fails, the login screen shows. Called only once
   * SaveConfig has returned: the core keeps one token per server and answers the one of the
   * server current at the read, so the new server never gets the old one's token.
   */
  async serverSaved(serverURL: string): Promise<void> {
    const stored = await this.bridge.tokens.get();
    if (stored) {
      try {
        const result = await this.bridge.call("AutoLogin", stored);
        if (result.token && result.token !== stored) await this.bridge.tokens.set(result.token);
        this.set({ serverURL, username: result.username, balance: result.balance });
        await this.loadRoomList();
        return;
      } catch {
        // Falls through to the login screen with no message.
      }
    }
    this.set({ serverURL });
    this.go("login");
  }

  async signOut(): Promise<void> {
    if (this.state.screen !== "rooms" && this.state.screen !== "friends") return;
    await this.bridge.call("Logout").catch(() => {});
    await this.bridge.tokens.remove().catch(() => {});
    this.set({ status: null, roomList: [] });
    this.go("login");
  }

  // --- telemetry consent -----------------------------------------------------------------

  answerConsent(allow: boolean): void {
    this.bridge.call("SetTelemetry", allow).catch(() => {});
    this.set({ telemetryPrompt: false });
  }

  // --- updates ---------------------------------------------------------------------------

  private checkUpdate(): void {
    this.bridge.call("CheckUpdate").then(
      (info) => {
        if (info?.has_update) this.set({ offeredUpdate: info });
      },
      () => {},
    );
  }

  async applyUpdate(): Promise<void> {
    const offer = this.state.offeredUpdate;
    if (!offer?.download_url || this.state.updateBusy) return;
    this.set({ updateBusy: true, updateProgress: 0, updateError: null });
    const unsubscribe = this.bridge.on("update:progress", (pct) => {
      if (typeof pct === "number") this.set({ updateProgress: pct });
    });
    try {
      await this.bridge.call("DownloadAndApplyUpdate", offer.download_url, offer.sha256 ?? "");
    } catch (failure) {
      // The download or the hand-off failed and the client runs on: say why and offer the
      // button again, in place of the progress.
      this.set({ updateProgress: null, updateError: errorText(failure) || "Не удалось обновить" });
    } finally {
      unsubscribe();
      this.set({ updateBusy: false });
    }
  }

  dismissUpdate(): void {
    if (this.state.offeredUpdate && !this.state.offeredUpdate.is_mandatory) this.set({ offeredUpdate: null });
  }

  // --- toasts ----------------------------------------------------------------------------

  private addToast(type: ToastType, username: string): void {
    const id = String(++this.toastSeq);
    this.set({ toasts: [...this.state.toasts, { id, username, type }] });
    this.later(TOAST_LIFETIME_MS, () => this.set({ toasts: this.state.toasts.filter((t) => t.id !== id) }));
  }

  // --- periodic reads --------------------------------------------------------------------

  private stopReads(): void {
    for (const timer of this.readTimers) clearInterval(timer);
    this.readTimers = [];
  }

  private every(periodMs: number, read: () => void): void {
    read();
    this.readTimers.push(setInterval(read, periodMs));
  }

  private restartReads(): void {
    this.stopReads();
    const screen = this.state.screen;
    if (screen === "session") this.every(STATUS_PERIOD_MS, () => this.readStatus());
    if (screen === "rooms" || screen === "session") this.every(INVITATIONS_PERIOD_MS, () => this.readInvitations());
    if (screen !== "init" && screen !== "login" && screen !== "settings") this.every(FLAGS_PERIOD_MS, () => this.readFlags());
  }

  private readStatus(): void {
    this.bridge.call("GetStatus").then(
      (status: AppStatus) => {
        this.statusFailures = 0;
        this.set({ status, balance: status.balance, reconnecting: false });
      },
      () => {
        this.statusFailures++;
        if (this.statusFailures >= STATUS_FAILURES_FOR_STRIP && !this.state.reconnecting) this.set({ reconnecting: true });
      },
    );
  }

  private readInvitations(): void {
    this.bridge.call("GetInvitations").then(
      (list) => this.set({ invitations: listOrEmpty(list) }),
      () => {},
    );
  }

  private readFlags(): void {
    this.bridge.call("GetFeatureFlags").then(
      (list) => this.set({ features: listOrEmpty(list) }),
      () => {},
    );
  }
}

/** The relay address of the room on screen: its RelayURL in the loaded list, else null. */
export function relayURLOf(state: RootState): string | null {
  const shown = state.shownRoom;
  if (!shown || !("id" in shown)) return null;
  return state.roomList.find((room) => room.ID === (shown as RoomInfo).id)?.RelayURL ?? null;
}

export { errorText };
