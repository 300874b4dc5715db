import type {
  AppConfig,
  AppStatus,
  FriendInfo,
  FriendRequest,
  InvitationInfo,
  InvitePreview,
  LoginResult,
  NodeInfo,
  Room,
  RoomInfo,
  Tariff,
  Transaction,
  UpdateInfo,
} from "./records";

// The interface's one list of bound methods: every method the page may call, its positional
// arguments and what it answers. The fake core's table is typed from it, and a core test
// compares these names (with CORE_ONLY_METHODS) to what the core binds, so neither side can
// gain or lose a method alone. Lists may arrive as null when the core leaves them unset.
export interface Methods {
  Login: [[login: string, password: string], LoginResult];
  Register: [[username: string, email: string, password: string, referral: string], LoginResult];
  LoginAsGuest: [[], LoginResult];
  AutoLogin: [[token: string], LoginResult];
  Logout: [[], void];
  GetHWID: [[], string];
  SelectRoom: [[roomID: string], void];
  JoinByInvite: [[invite: string], LoginResult | null];
  PreviewInvite: [[invite: string], InvitePreview];
  AcceptInvitation: [[invitationID: string], void];
  ChangeRoomNode: [[nodeID: string], void];
  SetRoomActive: [[active: boolean], void];
  LeaveRoom: [[], void];
  GetRooms: [[], Room[] | null];
  GetCurrentRoom: [[], RoomInfo | null];
  UpdateRoom: [[name: string, tariffID: string], void];
  ReplaceInviteCode: [[roomID: string], RoomInfo];
  CreateRoom: [[name: string, tariffID: string, nodeID: string], void];
  InviteUser: [[loginOrEmail: string], void];
  KickMember: [[username: string], void];
  GetInvitations: [[], InvitationInfo[] | null];
  DeclineInvitation: [[invitationID: string], void];
  GetNodes: [[], NodeInfo[] | null];
  PingNode: [[pingURL: string], number];
  GetTariffs: [[], Tariff[] | null];
  GetTransactions: [[], Transaction[] | null];
  GetPendingInvite: [[], string];
  GetFeatureFlags: [[], string[] | null];
  GetFriends: [[], FriendInfo[] | null];
  SendFriendRequest: [[username: string], void];
  GetFriendRequests: [[], FriendRequest[] | null];
  AcceptFriendRequest: [[requestID: string], void];
  DeclineFriendRequest: [[requestID: string], void];
  RemoveFriend: [[friendID: string], void];
  GetConfig: [[], AppConfig];
  SaveConfig: [[serverURL: string], void];
  IsTelemetryConfigured: [[], boolean];
  SetTelemetry: [[enabled: boolean], void];
  GetStatus: [[], AppStatus];
  CheckUpdate: [[], UpdateInfo];
  DownloadAndApplyUpdate: [[downloadURL: string, sha256: string], void];
  GetLogs: [[], string[] | null];
  GetAppVersion: [[], string];
  TestNotification: [[], void];
  // The sign-in token's store, kept by the core.
  GetStoredToken: [[], string];
  StoreToken: [[token: string], void];
  ForgetStoredToken: [[], void];
}

/** Bound by the core for its own relay control messages; the page never calls them. */
export const CORE_ONLY_METHODS = ["PeerJoinedEvent", "PeerLeftEvent"] as const;

export type MethodName = keyof Methods;
export type MethodArgs<M extends MethodName> = Methods[M][0];
export type MethodResult<M extends MethodName> = Methods[M][1];

export type EventName = "peer:joined" | "peer:left" | "tunnel:room_full" | "update:progress";
