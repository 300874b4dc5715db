import { bridgeOver, noShell, type Bridge, type MethodArgs, type MethodName, type MethodResult } from "../bridge";
import type { AppStatus, InvitePreview, RoomInfo } from "../bridge/records";
import { RpcClient } from "../bridge/rpc";

/** A record with only the fields a test cares about; lists of such records. */
type Loose<T> = T extends readonly (infer E)[] ? Loose<E>[] : T extends object ? Partial<T> : T;

/** What the core may answer to a method: its result (records may leave fields out), or null
 * (the core's "nothing"). */
type Answer<M extends MethodName> = Loose<MethodResult<M>> | null;

/** The fake core's side of one method; a thrown Error becomes the call's error text. */
export type FakeHandler<M extends MethodName> = (...args: MethodArgs<M>) => Answer<M> | Promise<Answer<M>>;

/** One handler for every bound method and no other: a method added to or taken from
 * `Methods` without the same change here fails the type check. */
export type FakeHandlers = { [M in MethodName]: FakeHandler<M> };

/** The answer of a method a test has not set up: it fails, naming the method. */
const unset =
  (method: MethodName) =>
  (): never => {
    throw new Error(`unknown method ${method}`);
  };

export const SAMPLE_STATUS: AppStatus = {
  connected: true,
  room_active: true,
  peer_count: 0,
  balance: 120,
  hwid: "hw",
  username: "alice",
  peers: [],
  is_owner: true,
};

export const SAMPLE_ROOM: RoomInfo = {
  id: "r1",
  name: "LAN night",
  invite_url: "https://svc/invite/abc",
  deep_link: "torvik://join/abc",
  virtual_ip: "10.0.0.2",
  tariff_name: "Base",
  bandwidth_bps: 0,
  price_per_hour: 60,
};

export const SAMPLE_PREVIEW: InvitePreview = { name: "Quake night", owner: "bob", members: 3 };

/**
 * The core's side of the bridge in memory: answers every call through the real RpcClient
 * from a table of handlers (a thrown Error becomes the call's error text) and records the calls.
 */
export class FakeCore {
  readonly calls: { method: string; args: unknown[] }[] = [];
  /** The server the core talks to: GetConfig reports it, SaveConfig replaces it. */
  server = "https://svc.example";
  /** The stored sign-in tokens by server: the token calls act on the current server's. */
  readonly tokens = new Map<string, string>();
  readonly bridge: Bridge;
  private readonly rpc: RpcClient;
  readonly handlers: FakeHandlers = {
    GetStoredToken: () => this.storedToken,
    StoreToken: (token: string) => {
      this.storedToken = token;
    },
    ForgetStoredToken: () => {
      this.storedToken = "";
    },
    GetConfig: () => ({ server_url: this.server }),
    SaveConfig: (url: string) => {
      this.server = url;
    },
    GetPendingInvite: () => "",
    PreviewInvite: () => SAMPLE_PREVIEW,
    IsTelemetryConfigured: () => true,
    SetTelemetry: () => null,
    CheckUpdate: () => ({ has_update: false }),
    GetFeatureFlags: () => [],
    GetInvitations: () => [],
    GetRooms: () => [],
    GetStatus: () => SAMPLE_STATUS,
    GetCurrentRoom: () => SAMPLE_ROOM,
    Logout: () => null,
    SelectRoom: () => null,
    Login: unset("Login"),
    Register: unset("Register"),
    LoginAsGuest: unset("LoginAsGuest"),
    AutoLogin: unset("AutoLogin"),
    GetHWID: unset("GetHWID"),
    JoinByInvite: unset("JoinByInvite"),
    AcceptInvitation: unset("AcceptInvitation"),
    ChangeRoomNode: unset("ChangeRoomNode"),
    SetRoomActive: unset("SetRoomActive"),
    LeaveRoom: unset("LeaveRoom"),
    UpdateRoom: unset("UpdateRoom"),
    ReplaceInviteCode: unset("ReplaceInviteCode"),
    CreateRoom: unset("CreateRoom"),
    InviteUser: unset("InviteUser"),
    KickMember: unset("KickMember"),
    DeclineInvitation: unset("DeclineInvitation"),
    GetNodes: unset("GetNodes"),
    PingNode: unset("PingNode"),
    GetTariffs: unset("GetTariffs"),
    GetTransactions: unset("GetTransactions"),
    GetFriends: unset("GetFriends"),
    SendFriendRequest: unset("SendFriendRequest"),
    GetFriendRequests: unset("GetFriendRequests"),
    AcceptFriendRequest: unset("AcceptFriendRequest"),
    DeclineFriendRequest: unset("DeclineFriendRequest"),
    RemoveFriend: unset("RemoveFriend"),
    DownloadAndApplyUpdate: unset("DownloadAndApplyUpdate"),
    GetLogs: unset("GetLogs"),
    GetAppVersion: unset("GetAppVersion"),
    TestNotification: unset("TestNotification"),
  };

  constructor() {
    this.rpc = new RpcClient({
      send: (text) => {
        const { id, method, args } = JSON.parse(text) as { id: number; method: string; args: unknown[] };
        this.calls.push({ method, args });
        void Promise.resolve().then(async () => {
          // A name outside the table is a call the core would refuse too.
          const handler = Object.hasOwn(this.handlers, method)
            ? (this.handlers[method as MethodName] as (...a: unknown[]) => unknown)
            : undefined;
          try {
            if (!handler) throw new Error(`unknown method ${method}`);
            const result = await handler(...args);
            this.rpc.receive(JSON.stringify({ id, result: result ?? null }));
          } catch (e) {
            this.rpc.receive(JSON.stringify({ id, error: (e as Error).message }));
          }
        });
        return true;
      },
    });
    this.bridge = bridgeOver(this.rpc, noShell, () => this.rpc.failPending());
  }

  /** The current server's stored token; "" when none. */
  get storedToken(): string {
    return this.tokens.get(this.server) ?? "";
  }

  set storedToken(token: string) {
    if (token) this.tokens.set(this.server, token);
    else this.tokens.delete(this.server);
  }

  emit(event: string, ...data: unknown[]): void {
    this.rpc.receive(JSON.stringify({ event, data }));
  }

  count(method: string): number {
    return this.calls.filter((c) => c.method === method).length;
  }

  methods(): string[] {
    return this.calls.map((c) => c.method);
  }
}

/** Lets every answer already due arrive (answers come on microtasks, never on timers). */
export async function settle(): Promise<void> {
  for (let i = 0; i < 50; i++) await Promise.resolve();
}

export function fail(text: string): () => never {
  return () => {
    throw new Error(text);
  };
}
