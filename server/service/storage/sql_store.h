#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "service/storage/connection_pool.h"
#include "service/storage/store.h"

namespace torvik::service {

// How to reach one database: what OpenStore derives from its argument.
struct SqlEngine {
  using Listen = std::function<Result<std::unique_ptr<SqlListener>>(const std::string& channel)>;

  ConnectionPool::Connect connect;
  size_t pool_size = 1;
  bool remote = false;
  // Hears the notifications that connections made by `connect` send.
  Listen listen;
};

// The channel on which every transaction that changes a room's RoomAccess names the room.
// On PostgreSQL it is shared by every process on the database.
inline constexpr std::string_view kRoomChangesChannel = "torvik_room_changes";

// How long a session's last use may lag behind: AccountBySession records a use only when the
// one recorded is at least this old, so that requests do not each cost a write.
inline constexpr int64_t kSessionUseGranularitySeconds = 60;

// Connections per store. SQLite runs one writer at a time anyway, so a few connections
// serve the readers of WAL mode; PostgreSQL gets enough for the service's blocking threads.
inline constexpr size_t kSqlitePoolSize = 4;
inline constexpr size_t kPostgresPoolSize = 8;

// The engine for a SQLite file path or a "postgres://" / "postgresql://" URL.
Result<SqlEngine> SqlEngineFor(const std::string& spec);

// The Store over the SQL layer; one text per statement serves both engines.
class SqlStore final : public Store {
 public:
  explicit SqlStore(SqlEngine engine);

  // Brings the schema up to date; call once before anything else.
  Error Migrate();

  bool remote() const override { return remote_; }

  Error CreateAccount(const Account& account) override;
  Result<std::optional<Account>> AccountById(const std::string& id) override;
  Result<std::optional<Account>> AccountByLogin(const std::string& login) override;
  Result<std::optional<Account>> AccountByName(const std::string& name) override;
  Result<std::optional<Account>> GuestByHwid(const std::string& hwid) override;
  Result<std::string> BindHwid(const std::string& account_id, const std::string& hwid) override;

  Error AddSession(const std::string& token_hash, const std::string& account_id, int64_t now,
                   const SessionPolicy& policy) override;
  Result<std::optional<Account>> AccountBySession(const std::string& token_hash, int64_t now,
                                                  const SessionPolicy& policy) override;
  Error RemoveSession(const std::string& token_hash) override;
  Result<int64_t> RemoveExpiredSessions(int64_t now, const SessionPolicy& policy) override;

  Result<bool> TakeAddressAllowance(const std::string& kind, const std::string& address_key,
                                    int64_t now, int64_t window_seconds, int64_t limit) override;

  Result<Room> CreateRoom(Room room, int64_t subnet_count, int64_t max_owned) override;
  Result<std::optional<Room>> RoomById(const std::string& room_id) override;
  Result<std::optional<Room>> RoomByInvite(const std::string& invite_token) override;
  Error ReplaceInvite(const std::string& room_id, const std::string& invite_token) override;
  Result<std::vector<MemberRoom>> RoomsOf(const std::string& account_id) override;
  Result<std::optional<MemberRoom>> RoomOf(const std::string& room_id,
                                           const std::string& account_id) override;
  Error UpdateRoom(const std::string& room_id, const std::optional<std::string>& name,
                   const std::optional<std::string>& tariff_id,
                   const std::optional<std::string>& node_id) override;
  Error SetRoomActive(const std::string& room_id, bool active, int64_t now) override;
  Error Heartbeat(const std::string& room_id, int64_t now) override;
  Error DeleteRoom(const std::string& room_id) override;
  Result<std::vector<Room>> ActiveRooms() override;

  Result<std::vector<Member>> Members(const std::string& room_id) override;
  Result<int64_t> AddMember(const std::string& room_id, const std::string& account_id,
                            int64_t max_members, int64_t now) override;
  Result<bool> RemoveMember(const std::string& room_id, const std::string& account_id) override;
  Result<bool> KickMember(const std::string& room_id, const std::string& account_id,
                          int64_t now) override;
  Result<bool> IsBanned(const std::string& room_id, const std::string& account_id) override;

  Result<std::optional<RoomAccess>> AccessOf(const std::string& room_id) override;
  Result<std::vector<RoomAccess>> ActiveAccess() override;
  Result<std::unique_ptr<RoomChangeFeed>> WatchRoomChanges() override;

  Error CreateInvitation(const Invitation& invitation) override;
  Result<std::vector<Invitation>> InvitationsFor(const std::string& invitee_id) override;
  Result<std::optional<Invitation>> InvitationById(const std::string& id) override;
  Error DeleteInvitation(const std::string& id) override;

  Error CreateFriendRequest(const Friendship& request) override;
  Result<std::vector<Friendship>> FriendshipsOf(const std::string& account_id) override;
  Result<std::optional<Friendship>> FriendshipById(const std::string& id) override;
  Result<std::optional<Friendship>> FriendshipBetween(const std::string& a,
                                                      const std::string& b) override;
  Error AcceptFriendship(const std::string& id) override;
  Error DeleteFriendship(const std::string& id) override;

  Result<int64_t> Credit(const std::string& account_id, int64_t amount_minor,
                         const std::string& description, int64_t now) override;
  Result<std::vector<Transaction>> TransactionsOf(const std::string& account_id,
                                                  int64_t limit) override;
  Result<ChargeOutcome> ChargeRoom(const std::string& room_id, int64_t period_start,
                                   int64_t amount_minor, const std::string& description,
                                   int64_t now) override;

  Result<bool> AddTelemetry(const std::string& client_key, const std::string& body, int64_t now,
                            int64_t per_client_limit, int64_t total_limit) override;

 private:
  // Runs `body(connection)` in a write transaction, again from the start when it lost
  // against a concurrent one.
  template <class T, class Body>
  Result<T> Write(std::string_view what, Body body);
  // Runs `body(connection)` outside a transaction.
  template <class T, class Body>
  Result<T> Read(std::string_view what, Body body);

  ConnectionPool pool_;
  const bool remote_;
  const SqlEngine::Listen listen_;

  // When each kind of address event is next cleared of every address's old events; until
  // then only the asking address's are (see TakeAddressAllowance).
  std::mutex sweep_mutex_;
  std::map<std::string, int64_t, std::less<>> next_sweep_;  // guarded by sweep_mutex_
};

}  // namespace torvik::service
