// The records that cross the bridge, with the keys the core writes.

export interface LoginResult {
  user_id: string;
  username: string;
  is_guest: boolean;
  balance: number;
  token: string;
}

export interface RoomInfo {
  id: string;
  name: string;
  invite_url: string;
  deep_link: string;
  virtual_ip: string;
  tariff_name: string;
  bandwidth_bps: number;
  price_per_hour: number;
}

/** A room shown before the core describes it: after an accepted invitation only its name is known. */
export type ShownRoom = RoomInfo | { name: string };

export interface PeerInfo {
  username: string;
  ip: string;
  rtt: string;
  online: boolean;
}

export interface AppStatus {
  connected: boolean;
  room_active: boolean;
  peer_count: number;
  balance: number;
  hwid: string;
  username: string;
  peers: PeerInfo[] | null;
  is_owner: boolean;
}

export interface NodeInfo {
  id: string;
  name: string;
  location: string;
  ping_url: string;
}

export interface Tariff {
  id: string;
  name: string;
  max_peers: number;
  bandwidth_bps: number;
  price_per_minute: number;
}

export interface UpdateInfo {
  has_update: boolean;
  is_mandatory: boolean;
  version: string;
  download_url: string;
  sha256: string;
  release_notes: string;
}

export interface FriendInfo {
  id: string;
  name: string;
  is_guest: boolean;
  online: boolean;
}

export interface FriendRequest {
  id: string;
  from_id: string;
  from_name: string;
  created_at: string;
}

export interface InvitationInfo {
  id: string;
  room_id: string;
  room_name: string;
  inviter_name: string;
}

/** The room an invite leads to, read before anybody joins it. */
export interface InvitePreview {
  name: string;
  owner: string;
  /** How many have joined, the owner included. */
  members: number;
}

export interface AppConfig {
  server_url: string;
  telemetry?: boolean;
}

/** A room of the list: the service record, keyed by its field names. */
export interface Room {
  ID: string;
  Name: string;
  Token: string;
  Active: boolean;
  OwnerID: string;
  IsOwner: boolean;
  RelayURL: string;
  VirtualIP: string;
  InviteURL: string;
  DeepLink: string;
  TariffName: string;
  BandwidthBps: number;
  PricePerMinute: number;
}

export interface Transaction {
  id: string;
  type: string;
  amount: number;
  description: string;
  created_at: string;
}

/** The payload of "peer:joined" and "peer:left". */
export interface PeerEvent {
  ip: string;
  username: string;
}
