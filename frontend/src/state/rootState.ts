import type { AppStatus, InvitationInfo, InvitePreview, Room, ShownRoom, UpdateInfo } from "../bridge";
import { initialFriends, type FriendsState } from "./friends";
import { initialSession, type SessionState } from "./session";

export type Screen =
  | "init"
  | "settings"
  | "login"
  | "rooms"
  | "create-room"
  | "session"
  | "topup"
  | "transactions"
  | "friends";

export type ReturnScreen = "rooms" | "session";

export type ToastType = "joined" | "left" | "room_full";

export interface Toast {
  id: string;
  username: string;
  type: ToastType;
}

/**
 * An invite (a deep link) offered to the user: nothing joins until they say so. While the
 * preview is read it is null; `problem` tells what failed, with the failure's text in `detail`.
 */
export interface InviteOffer {
  invite: string;
  preview: InvitePreview | null;
  problem: "preview" | "join" | null;
  detail: string;
  /** "Войти" was pressed and the join runs. */
  joining: boolean;
}

export interface RootState {
  screen: Screen;
  roomList: Room[];
  status: AppStatus | null;
  shownRoom: ShownRoom | null;
  invitations: InvitationInfo[];
  serverURL: string;
  inviteForLogin: string;
  /** The invite dialog over the screen, when a link waits for the user's answer. */
  inviteOffer: InviteOffer | null;
  balance: number;
  username: string;
  returnScreen: ReturnScreen;
  offeredUpdate: UpdateInfo | null;
  updateBusy: boolean;
  updateProgress: number | null;
  /** Why the last download or hand-off failed; the button is offered again beside it. */
  updateError: string | null;
  features: string[];
  toasts: Toast[];
  reconnecting: boolean;
  telemetryPrompt: boolean;
  /** The session screen's data beside the status. */
  session: SessionState;
  /** The friends screen's lists. */
  friends: FriendsState;
}

export const initialState: RootState = {
  screen: "init",
  roomList: [],
  status: null,
  shownRoom: null,
  invitations: [],
  serverURL: "",
  inviteForLogin: "",
  inviteOffer: null,
  balance: 0,
  username: "",
  returnScreen: "session",
  offeredUpdate: null,
  updateBusy: false,
  updateProgress: null,
  updateError: null,
  features: [],
  toasts: [],
  reconnecting: false,
  telemetryPrompt: false,
  session: initialSession,
  friends: initialFriends,
};

// Every screen change the interface makes; any other is refused. Staying on a screen
// (reloading the list while it shows) is always allowed.
const TRANSITIONS: Readonly<Record<Screen, readonly Screen[]>> = {
  init: ["session", "login", "rooms"],
  login: ["rooms", "session", "settings"],
  settings: ["rooms", "login"],
  rooms: ["session", "create-room", "friends", "topup", "login"],
  "create-room": ["rooms"],
  friends: ["rooms", "topup", "login"],
  session: ["rooms", "topup", "transactions"],
  topup: ["rooms", "session"],
  transactions: ["rooms", "session"],
};

export function canGo(from: Screen, to: Screen): boolean {
  return from === to || TRANSITIONS[from].includes(to);
}

export const ALL_SCREENS = Object.keys(TRANSITIONS) as Screen[];
