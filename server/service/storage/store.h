#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/result.h"
#include "records.h"

namespace torvik::service {

// Refusals a caller acts on (compare with Error::Is).
const Error& NameTaken();      // "name taken": another account has this name
const Error& EmailTaken();     // "email taken"
const Error& RoomFull();       // "room full": the room has its largest number of members
const Error& NoFreeSubnet();   // "no free subnet": every /24 of the pool is in use
const Error& AlreadyExists();  // "already exists": the invitation or friend request exists
const Error& Banned();         // "banned": the owner turned the account out of the room
const Error& RoomLimit();      // "room limit": the account owns its largest number of rooms

// How long a sign-in lasts: it ends `idle` after its last use or `absolute` after it was
// made, whichever comes first; an account keeps at most `max_per_account` of them (a new
// one ends the least recently used beyond that).
struct SessionPolicy {
  int64_t idle_seconds = 30 * 24 * 3600;
  int64_t absolute_seconds = 180 * 24 * 3600;
  int64_t max_per_account = 20;
};

// What relays enforce of one room: it carries traffic only while active, and only for its
// members, each at its own address.
struct RoomAccess {
  std::string room_id;
  bool active = false;
  struct Holder {
    std::string user;        // the account name, as relay tokens carry it
    int64_t host_index = 0;  // the last octet of the member's address
  };
  std::vector<Holder> members;
};

// Changes to what relays enforce (RoomAccess), as they commit: on SQLite those made through
// the store that made the feed, on PostgreSQL those of every process sharing the database.
// Wait is called by one thread at a time, and not while the feed is destroyed.
class RoomChangeFeed {
 public:
  struct Batch {
    // Changes may have been missed (the first call, a reconnect): read everything again.
    bool resync = false;
    std::vector<std::string> rooms;  // the rooms that changed, each once
  };
  virtual ~RoomChangeFeed() = default;
  // Waits up to `timeout` for changes; an empty batch when none came. An error means the
  // feed is broken (its connection was lost): open a new one, whose first batch resyncs.
  virtual Result<Batch> Wait(Duration timeout) = 0;
  // Makes a Wait in progress, or the next one, return at once. Safe from any thread.
  virtual void Interrupt() = 0;
};

// A new invite code's key for look-ups: upper case, with the letters that read like digits
// taken as those digits (I and L as 1, O as 0) and hyphens left out, so that a code typed as
// seen still finds its room.
std::string InviteCodeKey(std::string_view code);

// Everything the service keeps. One implementation in SQL serves both engines (SQLite and
// PostgreSQL); every statement is prepared and every value bound. Methods are safe to call
// from several threads at once, and every method that changes more than one row does so in
// one transaction, so several service processes may share one PostgreSQL database.
//
// Look-ups return an empty optional when nothing matches; only a database failure is an
// error.
class Store {
 public:
  virtual ~Store() = default;

  // True when calls wait on the network (PostgreSQL): the server then runs them on threads
  // of their own instead of its event loop.
  virtual bool remote() const = 0;

  // --- Accounts ---------------------------------------------------------------------------
  // NameTaken() when the name is any account's name or e-mail, EmailTaken() when the
  // (non-empty) e-mail is any account's e-mail or name, compared without regard to ASCII
  // letter case.
  virtual Error CreateAccount(const Account& account) = 0;
  virtual Result<std::optional<Account>> AccountById(const std::string& id) = 0;
  // A login with "@" by e-mail, any other by name, without regard to ASCII letter case.
  virtual Result<std::optional<Account>> AccountByLogin(const std::string& login) = 0;
  virtual Result<std::optional<Account>> AccountByName(const std::string& name) = 0;
  // The guest account bound to this machine.
  virtual Result<std::optional<Account>> GuestByHwid(const std::string& hwid) = 0;
  // Binds an account that has no machine yet to `hwid`, atomically. Returns the machine the
  // account is bound to afterwards: `hwid`, or the one it was bound to before.
  virtual Result<std::string> BindHwid(const std::string& account_id, const std::string& hwid) = 0;

  // --- Sign-in sessions (bearer tokens, kept only as their SHA-256) ------------------------
  // Ends the account's least recently used sessions beyond policy.max_per_account - 1
  // first, in the same transaction.
  virtual Error AddSession(const std::string& token_hash, const std::string& account_id,
                           int64_t now, const SessionPolicy& policy) = 0;
  // The account of a live session, which counts as used now (recorded only when the last
  // recorded use is a minute old or more, which spares a write per request); a session past
  // its limits is removed and finds nothing.
  virtual Result<std::optional<Account>> AccountBySession(const std::string& token_hash,
                                                          int64_t now,
                                                          const SessionPolicy& policy) = 0;
  virtual Error RemoveSession(const std::string& token_hash) = 0;
  // Removes every session past its limits; returns how many.
  virtual Result<int64_t> RemoveExpiredSessions(int64_t now, const SessionPolicy& policy) = 0;

  // --- Limits per client address (shared by every process on the database) ---------------
  // Counts one event of `kind` from `address_key` at `now` unless there were `limit` in the
  // `window_seconds` before; false when refused. Older events are forgotten.
  virtual Result<bool> TakeAddressAllowance(const std::string& kind, const std::string& address_key,
                                            int64_t now, int64_t window_seconds, int64_t limit) = 0;

  // --- Rooms ------------------------------------------------------------------------------
  // Stores `room` (its subnet_index is chosen here: the smallest one below `subnet_count`
  // that no room holds) with its owner as the first member at host 1. RoomLimit() when the
  // owner owns `max_owned` rooms already, NoFreeSubnet() when all subnets are taken.
  virtual Result<Room> CreateRoom(Room room, int64_t subnet_count, int64_t max_owned) = 0;
  virtual Result<std::optional<Room>> RoomById(const std::string& room_id) = 0;
  // By the invite code exactly as issued, or by its InviteCodeKey (codes issued as keys).
  virtual Result<std::optional<Room>> RoomByInvite(const std::string& invite_token) = 0;
  // Gives the room a new invite code; the old one finds nothing from then on.
  virtual Error ReplaceInvite(const std::string& room_id, const std::string& invite_token) = 0;
  // The rooms the account is a member of (owned ones included), oldest first.
  virtual Result<std::vector<MemberRoom>> RoomsOf(const std::string& account_id) = 0;
  // The room, when the account is a member of it.
  virtual Result<std::optional<MemberRoom>> RoomOf(const std::string& room_id,
                                                   const std::string& account_id) = 0;
  // Changes the given properties; an empty optional leaves one as it is.
  virtual Error UpdateRoom(const std::string& room_id, const std::optional<std::string>& name,
                           const std::optional<std::string>& tariff_id,
                           const std::optional<std::string>& node_id) = 0;
  // Activating sets active_since to `now` (and last_heartbeat, so that a fresh activation
  // counts as alive); pausing clears active_since.
  virtual Error SetRoomActive(const std::string& room_id, bool active, int64_t now) = 0;
  virtual Error Heartbeat(const std::string& room_id, int64_t now) = 0;
  // The room with its members, addresses and invitations.
  virtual Error DeleteRoom(const std::string& room_id) = 0;
  virtual Result<std::vector<Room>> ActiveRooms() = 0;

  // The members, the owner first, then in the order they joined.
  virtual Result<std::vector<Member>> Members(const std::string& room_id) = 0;
  // Makes the account a member at a stable address: the host index it had in this room
  // before (kept across leaving and joining again), else the smallest free one in 1..254.
  // A member already: its address, nothing changes. RoomFull() when the room has
  // `max_members` members, Banned() when its owner turned the account out.
  virtual Result<int64_t> AddMember(const std::string& room_id, const std::string& account_id,
                                    int64_t max_members, int64_t now) = 0;
  // False when the account was not a member.
  virtual Result<bool> RemoveMember(const std::string& room_id, const std::string& account_id) = 0;
  // Removes the member, bans it from the room and drops its invitations into the room, in
  // one transaction. False when the account was not a member (it is banned all the same).
  virtual Result<bool> KickMember(const std::string& room_id, const std::string& account_id,
                                  int64_t now) = 0;
  virtual Result<bool> IsBanned(const std::string& room_id, const std::string& account_id) = 0;

  // --- What relays enforce ----------------------------------------------------------------
  // The room's state, or empty when there is no such room.
  virtual Result<std::optional<RoomAccess>> AccessOf(const std::string& room_id) = 0;
  // Every active room's state.
  virtual Result<std::vector<RoomAccess>> ActiveAccess() = 0;
  // A feed of the changes, from now on. Every change to a room's RoomAccess (activation,
  // pause, deletion, a member joining, leaving or kicked) is announced by the transaction
  // that makes it.
  virtual Result<std::unique_ptr<RoomChangeFeed>> WatchRoomChanges() = 0;

  // --- Invitations into rooms -------------------------------------------------------------
  // AlreadyExists() when the invitee has an invitation into this room already. An
  // invitation from the room's owner lifts the invitee's ban from the room; from anyone
  // else it is Banned() for a banned invitee.
  virtual Error CreateInvitation(const Invitation& invitation) = 0;
  // With room_name and inviter_name filled, oldest first.
  virtual Result<std::vector<Invitation>> InvitationsFor(const std::string& invitee_id) = 0;
  virtual Result<std::optional<Invitation>> InvitationById(const std::string& id) = 0;
  virtual Error DeleteInvitation(const std::string& id) = 0;

  // --- Friends ----------------------------------------------------------------------------
  // AlreadyExists() when the two have a request or friendship in either direction.
  virtual Error CreateFriendRequest(const Friendship& request) = 0;
  // Both directions, pending and accepted, with the names filled, oldest first.
  virtual Result<std::vector<Friendship>> FriendshipsOf(const std::string& account_id) = 0;
  virtual Result<std::optional<Friendship>> FriendshipById(const std::string& id) = 0;
  virtual Result<std::optional<Friendship>> FriendshipBetween(const std::string& a,
                                                              const std::string& b) = 0;
  virtual Error AcceptFriendship(const std::string& id) = 0;
  virtual Error DeleteFriendship(const std::string& id) = 0;

  // --- Money ------------------------------------------------------------------------------
  // Adds to the balance with a "credit" transaction; returns the new balance.
  virtual Result<int64_t> Credit(const std::string& account_id, int64_t amount_minor,
                                 const std::string& description, int64_t now) = 0;
  // Newest first, at most `limit`.
  virtual Result<std::vector<Transaction>> TransactionsOf(const std::string& account_id,
                                                          int64_t limit) = 0;
  // Charges the owner of an active room `amount_minor` for the period that starts at
  // `period_start`, with one "debit" transaction, unless that period of that room was
  // charged before (by this process or another one on the same database). The balance
  // never goes below zero: an owner with less than the amount pays what is left. When the
  // owner's balance is 0 afterwards, the room is paused in the same transaction. A room that
  // is gone or paused is not charged.
  virtual Result<ChargeOutcome> ChargeRoom(const std::string& room_id, int64_t period_start,
                                           int64_t amount_minor, const std::string& description,
                                           int64_t now) = 0;

  // --- Telemetry --------------------------------------------------------------------------
  // Keeps one batch (the request body as received) unless the client has `per_client_limit`
  // batches already or the store `total_limit`; returns false when it refused.
  virtual Result<bool> AddTelemetry(const std::string& client_key, const std::string& body,
                                    int64_t now, int64_t per_client_limit, int64_t total_limit) = 0;
};

// Opens the database that `spec` names, a SQLite file path or a "postgres://" or
// "postgresql://" URL, and brings its schema up to date (migrations are numbered and each
// runs once, in a transaction).
Result<std::unique_ptr<Store>> OpenStore(const std::string& spec);

// A random id: 128 bits as 32 lower-case hexadecimal digits.
std::string NewId();

}  // namespace torvik::service
