import type { Bridge, NodeInfo, RoomInfo, Tariff } from "../bridge";
import { hostOf, relayHost } from "../screens/session/sessionRules";
import { WatchedPoll, listOrEmpty, type SliceAccess } from "./slice";

export const LOG_PERIOD_MS = 2000;

/** The relay card: the room's relay node and its ping. */
export interface RelayCardInfo {
  name: string;
  location: string;
  /** Milliseconds; null until measured, negative when the node did not answer. */
  ping: number | null;
}

export interface SessionState {
  /** The tariffs the owner may switch to; read when the settings panel first opens. */
  tariffs: Tariff[];
  /** The relay servers the room may move to; read when the server panel first opens. */
  nodes: NodeInfo[];
  /** Each listed node's ping in milliseconds by id; -1 when it did not answer or has no address. */
  pings: Record<string, number>;
  relay: RelayCardInfo | null;
  /** The debug log's lines, read every two seconds while the log is open. */
  logLines: string[];
}

export const initialSession: SessionState = { tariffs: [], nodes: [], pings: {}, relay: null, logLines: [] };

/**
 * The session screen's data beside the status (which the root store reads every second) and
 * the room operations it offers. Operations answer as the core does: they fail with its error.
 */
export class SessionSlice {
  private readonly logPoll: WatchedPoll;
  private relayRound = 0;

  constructor(
    private readonly bridge: Bridge,
    private readonly state: SliceAccess<SessionState>,
  ) {
    this.logPoll = new WatchedPoll(LOG_PERIOD_MS, (current) => {
      this.bridge.call("GetLogs").then(
        (list) => current() && this.state.set({ logLines: listOrEmpty(list) }),
        () => {},
      );
    });
  }

  /** A room is entered anew: nothing read for the one before counts. */
  reset(): void {
    this.relayRound++;
    this.state.set(initialSession);
  }

  // --- reads -----------------------------------------------------------------------------

  /** Reads the tariffs unless some are known; a failed read leaves none. */
  loadTariffs(): void {
    if (this.state.get().tariffs.length > 0) return;
    this.bridge.call("GetTariffs").then(
      (list) => this.state.set({ tariffs: listOrEmpty(list) }),
      () => {},
    );
  }

  /** Reads the relay servers unless some are known, then pings each (in parallel). */
  async loadNodes(): Promise<void> {
    if (this.state.get().nodes.length > 0) return;
    const found = listOrEmpty(await this.bridge.call("GetNodes").catch(() => null));
    this.state.set({ nodes: found });
    const setPing = (id: string, ms: number) => this.state.set({ pings: { ...this.state.get().pings, [id]: ms } });
    for (const node of found) {
      if (!node.ping_url) {
        setPing(node.id, -1);
        continue;
      }
      this.bridge.call("PingNode", node.ping_url).then(
        (ms) => setPing(node.id, typeof ms === "number" ? ms : -1),
        () => setPing(node.id, -1),
      );
    }
  }

  /**
   * Shows the relay card for `relayURL` (none for null): the node whose ping address is on the
   * relay's host, else the first node unmeasured, and its ping. Answers for an earlier
   * address, or after the returned stop, are dropped.
   */
  watchRelay(relayURL: string | null): () => void {
    const round = ++this.relayRound;
    const current = () => round === this.relayRound;
    this.state.set({ relay: null });
    if (relayURL) void this.readRelay(relayURL, current);
    return () => {
      if (current()) this.relayRound++;
    };
  }

  private async readRelay(relayURL: string, current: () => boolean): Promise<void> {
    const host = relayHost(relayURL);
    const nodes = await this.bridge.call("GetNodes").catch(() => null);
    if (!current() || !Array.isArray(nodes)) return;
    const match = nodes.find((n) => n.ping_url !== "" && hostOf(n.ping_url) === host);
    const shown = match ?? nodes[0];
    if (!shown) return;
    const card = { name: shown.name, location: shown.location || host };
    this.state.set({ relay: { ...card, ping: null } });
    if (!match) return;
    const ping = await this.bridge.call("PingNode", match.ping_url).catch(() => null);
    if (current() && typeof ping === "number") this.state.set({ relay: { ...card, ping } });
  }

  /** Reads the debug log now and every two seconds until the returned stop. */
  watchLog(): () => void {
    return this.logPoll.watch();
  }

  testNotification(): void {
    this.bridge.call("TestNotification").catch(() => {});
  }

  // --- operations ------------------------------------------------------------------------

  async kick(username: string): Promise<void> {
    await this.bridge.call("KickMember", username);
  }

  async leave(): Promise<void> {
    await this.bridge.call("LeaveRoom");
  }

  /** A new invite link for the room; answers the room's new record. */
  replaceInviteLink(roomID: string): Promise<RoomInfo> {
    return this.bridge.call("ReplaceInviteCode", roomID);
  }

  async setActive(active: boolean): Promise<void> {
    await this.bridge.call("SetRoomActive", active);
  }

  /** Renames the room (a blank name keeps `currentName`) and changes its tariff ("" keeps it). */
  async updateRoom(name: string, currentName: string, tariffID: string): Promise<void> {
    await this.bridge.call("UpdateRoom", name.trim() || currentName, tariffID);
  }

  async changeNode(nodeID: string): Promise<void> {
    await this.bridge.call("ChangeRoomNode", nodeID);
  }

  /** Invites a user by login or e-mail (trimmed). */
  async invite(loginOrEmail: string): Promise<void> {
    await this.bridge.call("InviteUser", loginOrEmail.trim());
  }
}
