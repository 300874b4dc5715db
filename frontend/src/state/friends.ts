import type { Bridge, FriendInfo, FriendRequest } from "../bridge";
import { WatchedPoll, listOrEmpty, type SliceAccess } from "./slice";

export const FRIENDS_REFRESH_MS = 8000;

export interface FriendsState {
  friends: FriendInfo[];
  requests: FriendRequest[];
  /** True from the start of watching until the first read has answered. */
  loading: boolean;
}

export const initialFriends: FriendsState = { friends: [], requests: [], loading: true };

/**
 * The friends screen's data: both lists, read at once and every 8 s while the screen
 * watches, and the user's changes to them. A failed read shows as an empty list.
 */
export class FriendsSlice {
  private readonly poll: WatchedPoll;

  constructor(
    private readonly bridge: Bridge,
    private readonly state: SliceAccess<FriendsState>,
  ) {
    this.poll = new WatchedPoll(
      FRIENDS_REFRESH_MS,
      (current) => void this.read(current),
      () => this.state.set(initialFriends),
    );
  }

  /** Starts the reads (a fresh, loading screen) and gives back their stop. */
  watch(): () => void {
    return this.poll.watch();
  }

  /** Sends a friend request to `username` (trimmed); fails with the core's error. */
  async sendRequest(username: string): Promise<void> {
    await this.bridge.call("SendFriendRequest", username.trim());
  }

  /** Accepts a request: its card goes at once, whatever the answer, and both lists are read again. */
  async accept(id: string): Promise<void> {
    await this.bridge.call("AcceptFriendRequest", id).catch(() => {});
    this.dropRequest(id);
    await this.read(() => true);
  }

  /** Declines a request: its card goes, whatever the answer. */
  async decline(id: string): Promise<void> {
    await this.bridge.call("DeclineFriendRequest", id).catch(() => {});
    this.dropRequest(id);
  }

  /** Removes a friend: the row goes, whatever the answer. */
  async remove(id: string): Promise<void> {
    await this.bridge.call("RemoveFriend", id).catch(() => {});
    this.state.set({ friends: this.state.get().friends.filter((f) => f.id !== id) });
  }

  private dropRequest(id: string): void {
    this.state.set({ requests: this.state.get().requests.filter((r) => r.id !== id) });
  }

  private async read(current: () => boolean): Promise<void> {
    const [friends, requests] = await Promise.all([
      this.bridge.call("GetFriends").catch(() => null),
      this.bridge.call("GetFriendRequests").catch(() => null),
    ]);
    if (!current()) return;
    this.state.set({ friends: listOrEmpty(friends), requests: listOrEmpty(requests), loading: false });
  }
}
