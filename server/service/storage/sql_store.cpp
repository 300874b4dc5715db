/*
 * Keeps accounts, sign-in sessions, per-address allowances, rooms with their members and host
 * addresses, invitations, friendships, balances and telemetry in a SQL database, on PostgreSQL or
 * SQLite, through a pool of connections. SqlEngineFor picks the engine from a spec, and SqlStore
 * runs each public method through one of two runners. Write runs its body in a transaction and
 * runs it again after a dropped connection, a retryable conflict or a first unique violation. Read
 * runs its body and retries only on a dropped connection. Column macros and row readers turn query
 * rows into values by column position, so each macro and its reader must stay in step. Writes that
 * change a room's members or activity post the room id on kRoomChangesChannel inside their
 * transaction, and SqlRoomChangeFeed turns a listener on that channel into batches of room ids.
 */
#include "service/storage/sql_store.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "base/format.h"
#include "service/storage/migrations.h"
#include "service/storage/postgres_connection.h"
#include "service/storage/sqlite_connection.h"

namespace torvik::service {
namespace {

// How often a transaction that lost against concurrent ones is run again. Each round lets
// at least one of the contenders commit, so this bounds the wait, not the success.
constexpr int kWriteAttempts = 100;

// The host indexes of a room's /24.
constexpr int64_t kFirstHost = 1;
// AddMember sizes its holder array as kLastHost + 1, so each index is its own slot. Index 0 is
// never handed out, because 0 means "none chosen yet" in its search.
constexpr int64_t kLastHost = 254;

// An empty success value for Write bodies that produce nothing; Status and ErrorOf convert between
// it and a bare Error.
struct Done {};

std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The two accounts of a friendship in a fixed order, whoever asked whom.
std::string PairKey(const std::string& a, const std::string& b) {
  // The newline keeps "ab" with "c" apart from "a" with "bc". For example, ids "bob" and "amy"
  // give "amy\nbob" whichever is passed first.
  return a < b ? a + "\n" + b : b + "\n" + a;
}

// These are the domain answers a body may give. Write hands them back unwrapped so callers can
// compare them with ==, and wraps every other error in the operation's name.
bool IsRefusal(const Error& error) {
  return error == NameTaken() || error == EmailTaken() || error == RoomFull() ||
         error == NoFreeSubnet() || error == AlreadyExists() || error == Banned() ||
         error == RoomLimit();
}

// Tells the feeds of WatchRoomChanges that the room's RoomAccess changed, once the
// transaction commits.
Error AnnounceRoom(SqlConnection& c, std::string_view room_id) {
  // The payload is the bare room id; SqlRoomChangeFeed drops repeats of the same id within one
  // batch.
  return c.Notify(kRoomChangesChannel, room_id);
}

// Whether a session has passed either of its limits at `now`.
bool SessionExpired(const SessionPolicy& policy, int64_t now, int64_t created_at,
                    int64_t last_used_at) {
  // Each limit is reached at exactly its length. Example: idle_seconds 3600, now 10000,
  // last_used_at 6400 gives 3600 >= 3600, so the session is expired. The deletes below state the
  // same bounds in stored-time form, as last_used_at <= now - idle_seconds.
  return now - last_used_at >= policy.idle_seconds || now - created_at >= policy.absolute_seconds;
}

// Reads RoomAccess rows (room id, is_active, member name, host index; the member columns
// NULL for a room without members), each room's rows together.
std::vector<RoomAccess> AccessFrom(const std::vector<SqlRow>& rows) {
  // A new RoomAccess starts whenever the room id differs from the previous row's. Rows must
  // therefore arrive grouped by room, because a room split by another room's rows would come out
  // twice. A room without members has a single row with NULL member columns and gets an empty
  // member list.
  std::vector<RoomAccess> rooms;
  for (const SqlRow& row : rows) {
    if (rooms.empty() || rooms.back().room_id != row.Text(0)) {
      rooms.push_back(RoomAccess{row.Text(0), row.Flag(1), {}});
    }
    if (!row.IsNull(2)) rooms.back().members.push_back({row.Text(2), row.Int(3)});
  }
  return rooms;
}

// The LEFT JOINs keep rooms that have no members. The address is matched on both room and account,
// so each member row carries that member's host index in this room.
#define ACCESS_SELECT                                             \
  "SELECT r.id, r.is_active, a.name, ad.host_index FROM rooms r " \
  "LEFT JOIN room_members m ON m.room_id = r.id "                 \
  "LEFT JOIN accounts a ON a.id = m.account_id "                  \
  "LEFT JOIN room_addresses ad ON ad.room_id = m.room_id AND ad.account_id = m.account_id "

// The store's side of a listener on kRoomChangesChannel.
class SqlRoomChangeFeed final : public RoomChangeFeed {
 public:
  // Takes ownership of a listener that is already on the channel, so changes made after this point
  // are not lost before the first Wait.
  explicit SqlRoomChangeFeed(std::unique_ptr<SqlListener> listener)
      : listener_(std::move(listener)) {}

  Result<Batch> Wait(Duration timeout) override {
    // The first batch comes at once: the caller reads everything then, and the listener,
    // which started before, reports every change from there on.
    auto heard = listener_->Wait(first_ ? Duration::zero() : timeout);
    // On a listener error the call returns with no batch and first_ stays true, so the next
    // successful call still reports a resync.
    if (!heard) return heard.error();
    Batch batch;
    // A resync is also reported when the listener says it missed notifications, because the room
    // ids they carried are lost and the caller must reread everything.
    batch.resync = first_ || heard->missed;
    first_ = false;
    // Repeated ids are dropped and first-seen order is kept. The views point into heard->payloads,
    // which lives until this call returns.
    std::unordered_set<std::string_view> seen;
    for (const std::string& room : heard->payloads) {
      if (seen.insert(room).second) batch.rooms.push_back(room);
    }
    return batch;
  }

  void Interrupt() override { listener_->Interrupt(); }

 private:
  std::unique_ptr<SqlListener> listener_;
  // True until the first successful Wait, the one that polls with a zero timeout and reports a
  // resync.
  bool first_ = true;
};

// The order must match AccountFrom's offsets. kAccountColumnCount is the number of columns named
// here, so a query that appends columns reads them starting at that index, as AccountBySession
// does.
#define ACCOUNT_COLUMNS \
  "a.id, a.name, a.email, a.password_hash, a.is_guest, a.hwid, a.balance_minor, a.created_at"
constexpr size_t kAccountColumnCount = 8;

// `at` lets the account columns start later in a row; every call here passes 0.
Account AccountFrom(const SqlRow& row, size_t at = 0) {
  Account account;
  account.id = row.Text(at + 0);
  account.name = row.Text(at + 1);
  account.email = row.Text(at + 2);
  account.password_hash = row.Text(at + 3);
  account.is_guest = row.Flag(at + 4);
  account.hwid = row.Text(at + 5);
  account.balance_minor = row.Int(at + 6);
  account.created_at = row.Int(at + 7);
  return account;
}

// The order must match RoomFrom. MEMBER_ROOM_SELECT appends the host index right after these
// columns, and MemberRooms reads it at kRoomColumnCount.
#define ROOM_COLUMNS                                                                   \
  "r.id, r.name, r.owner_id, r.tariff_id, r.node_id, r.subnet_index, r.invite_token, " \
  "r.is_active, r.created_at, r.last_heartbeat, r.active_since"
constexpr size_t kRoomColumnCount = 11;

// Always reads from column 0, so the room columns must lead the SELECT.
Room RoomFrom(const SqlRow& row) {
  Room room;
  room.id = row.Text(0);
  room.name = row.Text(1);
  room.owner_id = row.Text(2);
  room.tariff_id = row.Text(3);
  room.node_id = row.Text(4);
  room.subnet_index = row.Int(5);
  room.invite_token = row.Text(6);
  room.is_active = row.Flag(7);
  room.created_at = row.Int(8);
  room.last_heartbeat = row.Int(9);
  room.active_since = row.Int(10);
  return room;
}

// Inner joins: an invitation is returned only with its room's name and its inviter's name, in
// InvitationFrom's column order.
#define INVITATION_SELECT                                                             \
  "SELECT i.id, i.room_id, r.name, i.inviter_id, a.name, i.invitee_id, i.created_at " \
  "FROM invitations i JOIN rooms r ON r.id = i.room_id "                              \
  "JOIN accounts a ON a.id = i.inviter_id "

Invitation InvitationFrom(const SqlRow& row) {
  return Invitation{row.Text(0), row.Text(1), row.Text(2), row.Text(3),
                    row.Text(4), row.Text(5), row.Int(6)};
}

// Joins accounts twice, once for each side, so each row carries both names next to the ids.
#define FRIENDSHIP_SELECT                                                        \
  "SELECT f.id, f.from_id, fa.name, f.to_id, ta.name, f.accepted, f.created_at " \
  "FROM friendships f JOIN accounts fa ON fa.id = f.from_id "                    \
  "JOIN accounts ta ON ta.id = f.to_id "

Friendship FriendshipFrom(const SqlRow& row) {
  return Friendship{row.Text(0), row.Text(1), row.Text(2), row.Text(3),
                    row.Text(4), row.Flag(5), row.Int(6)};
}

// The next value of a table's `seq` column, as a subquery; the write transaction makes it
// unique.
#define NEXT_SEQ(table) "(SELECT COALESCE(MAX(seq), 0) + 1 FROM " table ")"

// Reads only the first row and ignores the rest; no rows gives an empty optional, not an error.
Result<std::optional<Account>> OneAccount(SqlConnection& c, std::string_view sql,
                                          std::initializer_list<SqlArg> args) {
  auto rows = Query(c, sql, args);
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<Account>();
  return std::optional<Account>(AccountFrom(rows->front()));
}

Result<std::optional<Room>> OneRoom(SqlConnection& c, std::string_view sql,
                                    std::initializer_list<SqlArg> args) {
  auto rows = Query(c, sql, args);
  if (!rows) return rows.error();
  if (rows->empty()) return std::optional<Room>();
  return std::optional<Room>(RoomFrom(rows->front()));
}

// Expects MEMBER_ROOM_SELECT's shape: the room columns, then the host index at kRoomColumnCount.
Result<std::vector<MemberRoom>> MemberRooms(SqlConnection& c, std::string_view sql,
                                            std::initializer_list<SqlArg> args) {
  auto rows = Query(c, sql, args);
  if (!rows) return rows.error();
  std::vector<MemberRoom> rooms;
  for (const SqlRow& row : *rows) rooms.push_back({RoomFrom(row), row.Int(kRoomColumnCount)});
  return rooms;
}

// Lets an Exec's Error be the result of a Write<Done> body: an empty Error becomes Done, any other
// is passed on as the failure.
Result<Done> Status(Error error) {
  if (error) return error;
  return Done();
}

// Turns a Write<Done> result back into the bare Error that the public methods return.
Error ErrorOf(const Result<Done>& result) { return result.error(); }

}  // namespace

Result<SqlEngine> SqlEngineFor(const std::string& spec) {
  if (spec.empty()) return Error::New("open store: no database named");
  if (spec.starts_with("postgres://") || spec.starts_with("postgresql://")) {
    // The third field, remote, is true only for PostgreSQL. Each listener is made from the same
    // spec as the pooled connections.
    return SqlEngine{[spec] { return OpenPostgresConnection(spec); }, kPostgresPoolSize, true,
                     [spec](const std::string& channel) { return ListenPostgres(spec, channel); }};
  }
  // Every connection to ":memory:" would have a database of its own.
  const size_t size = spec == ":memory:" ? 1 : kSqlitePoolSize;
  // The connect and listen lambdas share one notifications object, so every SQLite connection this
  // engine opens and every listener it makes use that same object.
  auto notifications = SqliteNotifications::Create();
  return SqlEngine{
      [spec, notifications] { return OpenSqliteConnection(spec, notifications); }, size, false,
      [notifications](const std::string& channel) -> Result<std::unique_ptr<SqlListener>> {
        return notifications->Listen(channel);
      }};
}

// The pool gets the connect function and its size. listen_ is kept for WatchRoomChanges.
SqlStore::SqlStore(SqlEngine engine)
    : pool_(std::move(engine.connect), engine.pool_size),
      remote_(engine.remote),
      listen_(std::move(engine.listen)) {}

// Runs body on a pooled connection between Begin and Commit and returns body's value once the
// commit succeeds. Bodies may run several times, so values that must be the same on every run,
// such as new ids or invite keys, are computed by the callers outside the body.
template <class T, class Body>
Result<T> SqlStore::Write(std::string_view what, Body body) {
  // A unique key taken by a transaction that committed after this one looked for it: once
  // more from the start, the look sees it and the caller gets the refusal it understands.
  bool unique_retried = false;
  // Connections the server dropped (it restarted, say) are found one by one as they are
  // used; each is replaced. Not after a failed COMMIT: it may have taken effect.
  size_t reconnects = 0;
  for (int attempt = 1;; ++attempt) {
    auto lease = pool_.Acquire();
    if (!lease) return Error::Wrap(what, lease.error());
    SqlConnection& connection = **lease;
    // Set just before COMMIT, so that a connection that breaks during the commit is not run again.
    bool committing = false;
    Error error = connection.Begin();
    if (!error) {
      Result<T> result = body(connection);
      if (result) {
        committing = true;
        error = connection.Commit();
        if (!error) return result;
      } else {
        error = result.error();
      }
    }
    // Every failure path reaches this rollback, including a failed Begin or Commit, before the
    // lease is released at the end of the iteration.
    connection.Rollback();
    // The post-increment lets the count pass pool_.size() once. With a pool of 4, five broken
    // connections in a row are retried, and the sixth falls through to the checks below.
    if (connection.Broken() && !committing && reconnects++ <= pool_.size()) continue;
    // attempt also counts the reconnect runs, so at most kWriteAttempts runs happen in all before
    // a retryable error is reported.
    if (error.Is(SqlRetryable()) && attempt < kWriteAttempts) continue;
    // One rerun only: if the unique key is still taken, the checks in the body find it and return
    // their refusal, and otherwise the violation is reported wrapped.
    if (error.Is(SqlUniqueViolation()) && !unique_retried) {
      unique_retried = true;
      continue;
    }
    if (IsRefusal(error)) return error;
    return Error::Wrap(what, error);
  }
}

// Runs body with no Begin or Commit of its own. A failure that leaves the connection working is
// returned at once, wrapped in `what`; only a broken connection earns another run.
template <class T, class Body>
Result<T> SqlStore::Read(std::string_view what, Body body) {
  for (size_t reconnects = 0;; ++reconnects) {
    auto lease = pool_.Acquire();
    if (!lease) return Error::Wrap(what, lease.error());
    Result<T> result = body(**lease);
    if (result) return result;
    // With a pool of 4, failures on broken connections are retried at reconnects 0 through 3, and
    // the fifth failure returns even if its connection is broken too.
    if (!(*lease)->Broken() || reconnects >= pool_.size()) {
      return Error::Wrap(what, result.error());
    }
  }
}

// Applies SchemaMigrations on one leased connection, outside Write and with no retry. Errors come
// back wrapped as "open store".
Error SqlStore::Migrate() {
  auto lease = pool_.Acquire();
  if (!lease) return Error::Wrap("open store", lease.error());
  if (Error error = service::Migrate(**lease, SchemaMigrations())) {
    return Error::Wrap("open store", error);
  }
  return Error();
}

// --- Accounts ---------------------------------------------------------------------------

Error SqlStore::CreateAccount(const Account& account) {
  // Refuses with NameTaken or EmailTaken before inserting. Both keys are lower-cased, so "Bob" and
  // "bob" are the same login.
  return ErrorOf(Write<Done>("create account", [&](SqlConnection& c) -> Result<Done> {
    const std::string name_key = LowerAscii(account.name);
    const std::string email_key = LowerAscii(account.email);
    // Names and e-mails share one space of logins; only the transaction keeps it that way,
    // as the UNIQUE constraints cover each column alone.
    auto name_rows = Query(c, "SELECT 1 FROM accounts WHERE name_key = ? OR email_key = ?",
                           {name_key, name_key});
    if (!name_rows) return name_rows.error();
    // A name that equals an existing e-mail is refused as NameTaken too, so the error names the
    // field the caller supplied.
    if (!name_rows->empty()) return NameTaken();
    // An account without an e-mail skips the second check entirely.
    if (!account.email.empty()) {
      auto email_rows = Query(c, "SELECT 1 FROM accounts WHERE email_key = ? OR name_key = ?",
                              {email_key, email_key});
      if (!email_rows) return email_rows.error();
      if (!email_rows->empty()) return EmailTaken();
    }
    // A missing e-mail goes into email_key as NULL. UNIQUE never treats two NULLs as equal, so any
    // number of accounts can lack one. The email column keeps the empty string.
    const SqlArg email_arg =
        account.email.empty() ? SqlArg(nullptr) : SqlArg(std::string_view(email_key));
    // A concurrent insert of the same key fails here with a unique violation. Write's single rerun
    // then returns NameTaken or EmailTaken from the checks above.
    return Status(
        Exec(c,
             "INSERT INTO accounts (id, name, name_key, email, email_key, "
             "password_hash, is_guest, hwid, balance_minor, created_at) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {account.id, account.name, name_key, account.email, email_arg, account.password_hash,
              int64_t{account.is_guest}, account.hwid, account.balance_minor, account.created_at}));
  }));
}

Result<std::optional<Account>> SqlStore::AccountById(const std::string& id) {
  return Read<std::optional<Account>>("account by id", [&](SqlConnection& c) {
    return OneAccount(c, "SELECT " ACCOUNT_COLUMNS " FROM accounts a WHERE a.id = ?", {id});
  });
}

// A login containing '@' is looked up only by e-mail, and any other only by name. Both lookups are
// case-blind through LowerAscii.
Result<std::optional<Account>> SqlStore::AccountByLogin(const std::string& login) {
  const std::string key = LowerAscii(login);
  const bool email = login.find('@') != std::string::npos;
  return Read<std::optional<Account>>("account by login", [&](SqlConnection& c) {
    if (email) {
      return OneAccount(c, "SELECT " ACCOUNT_COLUMNS " FROM accounts a WHERE a.email_key = ?",
                        {key});
    }
    return OneAccount(c, "SELECT " ACCOUNT_COLUMNS " FROM accounts a WHERE a.name_key = ?", {key});
  });
}

Result<std::optional<Account>> SqlStore::AccountByName(const std::string& name) {
  const std::string key = LowerAscii(name);
  return Read<std::optional<Account>>("account by name", [&](SqlConnection& c) {
    return OneAccount(c, "SELECT " ACCOUNT_COLUMNS " FROM accounts a WHERE a.name_key = ?", {key});
  });
}

// An empty hwid returns no account without querying, since BindHwid treats '' as "no machine".
// When several guests share a machine, the oldest wins and id breaks ties.
Result<std::optional<Account>> SqlStore::GuestByHwid(const std::string& hwid) {
  if (hwid.empty()) return std::optional<Account>();
  return Read<std::optional<Account>>("guest by machine", [&](SqlConnection& c) {
    return OneAccount(c,
                      "SELECT " ACCOUNT_COLUMNS
                      " FROM accounts a WHERE a.is_guest = 1 AND a.hwid = ? "
                      "ORDER BY a.created_at, a.id LIMIT 1",
                      {hwid});
  });
}

// Sets the machine only on an account that has none yet, then returns the machine the account now
// holds. That is the given hwid if the account was unbound and the earlier one otherwise, so the
// caller can tell whether the binding took. An unknown account id is an error.
Result<std::string> SqlStore::BindHwid(const std::string& account_id, const std::string& hwid) {
  return Write<std::string>("bind machine", [&](SqlConnection& c) -> Result<std::string> {
    if (Error error = Exec(c, "UPDATE accounts SET hwid = ? WHERE id = ? AND hwid = ''",
                           {hwid, account_id})) {
      return error;
    }
    auto rows = Query(c, "SELECT hwid FROM accounts WHERE id = ?", {account_id});
    if (!rows) return rows.error();
    if (rows->empty()) return Errorf("no account %q", account_id);
    return rows->front().Text(0);
  });
}

// --- Sign-in sessions ---------------------------------------------------------------------

Error SqlStore::AddSession(const std::string& token_hash, const std::string& account_id,
                           int64_t now, const SessionPolicy& policy) {
  // The new session always stays; the others that fit beside it are the most recently used.
  const int64_t keep = std::max<int64_t>(policy.max_per_account - 1, 0);
  // With max_per_account 5, four old sessions are kept and the new one makes five. With 0 or 1,
  // none of the old sessions are kept and the account is left with just this one.
  return ErrorOf(Write<Done>("add session", [&](SqlConnection& c) -> Result<Done> {
    // Newest use first, then newest creation; token_hash breaks ties, so the same rows are cut on
    // every run.
    if (Error error = Exec(c,
                           "DELETE FROM sessions WHERE account_id = ? AND token_hash NOT IN "
                           "(SELECT token_hash FROM sessions WHERE account_id = ? "
                           "ORDER BY last_used_at DESC, created_at DESC, token_hash LIMIT ?)",
                           {account_id, account_id, keep})) {
      return error;
    }
    return Status(Exec(c,
                       "INSERT INTO sessions (token_hash, account_id, created_at, last_used_at) "
                       "VALUES (?, ?, ?, ?)",
                       {token_hash, account_id, now, now}));
  }));
}

// Returns the session's account, or no value if the token is unknown or expired; an expired
// session is deleted on the way.
Result<std::optional<Account>> SqlStore::AccountBySession(const std::string& token_hash,
                                                          int64_t now,
                                                          const SessionPolicy& policy) {
  // Carries the session's two times out of Read next to the account, so the expiry and use
  // decisions happen outside the read.
  struct Found {
    Account account;
    int64_t created_at = 0;
    int64_t last_used_at = 0;
  };
  // Read first: most look-ups change nothing, and on SQLite a write transaction would hold
  // off every other writer.
  auto found = Read<std::optional<Found>>(
      "account by session", [&](SqlConnection& c) -> Result<std::optional<Found>> {
        auto rows = Query(c,
                          "SELECT " ACCOUNT_COLUMNS
                          ", s.created_at, s.last_used_at "
                          "FROM sessions s JOIN accounts a ON a.id = s.account_id "
                          "WHERE s.token_hash = ?",
                          {token_hash});
        if (!rows) return rows.error();
        if (rows->empty()) return std::optional<Found>();
        const SqlRow& row = rows->front();
        return std::optional<Found>(Found{AccountFrom(row), row.Int(kAccountColumnCount),
                                          row.Int(kAccountColumnCount + 1)});
      });
  if (!found) return found.error();
  // An unknown token is an empty result, not an error.
  if (!found->has_value()) return std::optional<Account>();
  const Found& session = **found;
  // The check uses the times read above. The delete below checks them again against the stored
  // row.
  if (SessionExpired(policy, now, session.created_at, session.last_used_at)) {
    // Only while still expired: a use recorded by another process meanwhile keeps it.
    Error error = ErrorOf(Write<Done>("end session", [&](SqlConnection& c) {
      return Status(Exec(c,
                         "DELETE FROM sessions WHERE token_hash = ? "
                         "AND (last_used_at <= ? OR created_at <= ?)",
                         {token_hash, now - policy.idle_seconds, now - policy.absolute_seconds}));
    }));
    // Expired means no session, whether or not the delete found the row still expired.
    if (error) return error;
    return std::optional<Account>();
  }
  // A use is recorded only when the recorded one is kSessionUseGranularitySeconds old, so
  // that a client's requests do not each cost a write; the idle limit is that much lenient.
  if (now - session.last_used_at >= kSessionUseGranularitySeconds) {
    // With a granularity of 60, uses at 0 and 59 record nothing new, and a use at 60 writes now.
    Error error = ErrorOf(Write<Done>("use session", [&](SqlConnection& c) {
      // `last_used_at < ?` keeps a later use, already recorded by a concurrent call, from being
      // overwritten with this older now.
      return Status(Exec(c,
                         "UPDATE sessions SET last_used_at = ? "
                         "WHERE token_hash = ? AND last_used_at < ?",
                         {now, token_hash, now}));
    }));
    if (error) return error;
  }
  // Returns the account as read before the write; recording the use does not touch it.
  return std::optional<Account>(session.account);
}

// Deleting an unknown token is not an error.
Error SqlStore::RemoveSession(const std::string& token_hash) {
  return ErrorOf(Write<Done>("remove session", [&](SqlConnection& c) {
    return Status(Exec(c, "DELETE FROM sessions WHERE token_hash = ?", {token_hash}));
  }));
}

// Uses the same bounds as SessionExpired. RETURNING yields one row for each deleted session, so
// the row count is the number removed.
Result<int64_t> SqlStore::RemoveExpiredSessions(int64_t now, const SessionPolicy& policy) {
  return Write<int64_t>("remove expired sessions", [&](SqlConnection& c) -> Result<int64_t> {
    auto rows = Query(c,
                      "DELETE FROM sessions WHERE last_used_at <= ? OR created_at <= ? "
                      "RETURNING 1",
                      {now - policy.idle_seconds, now - policy.absolute_seconds});
    if (!rows) return rows.error();
    return static_cast<int64_t>(rows->size());
  });
}

// --- Limits per client address ------------------------------------------------------------

Result<bool> SqlStore::TakeAddressAllowance(const std::string& kind, const std::string& address_key,
                                            int64_t now, int64_t window_seconds, int64_t limit) {
  // Example: now 1000 and window 60 give a horizon of 940, so events at 941 through 1000 count
  // toward the limit.
  const int64_t horizon = now - window_seconds;  // events at or before it are forgotten
  // The asking address's old events go every time; every address's once per window per
  // process and kind (kinds are a few fixed names), which keeps the table small without
  // concurrent calls fighting over the same old rows (on PostgreSQL a conflict costs a
  // retry).
  bool sweep = false;
  {
    // next_sweep_ belongs to this store and is guarded here, as concurrent calls share it. The
    // schedule moves before the write runs, so if that write then fails, the full sweep waits for
    // the next window.
    std::lock_guard lock(sweep_mutex_);
    auto next = next_sweep_.find(kind);
    if (next == next_sweep_.end() || now >= next->second) {
      next_sweep_[kind] = now + window_seconds;
      sweep = true;
    }
  }
  // Example: window 60, with the first call for a kind at now 1000. That call sweeps every address
  // and sets the next sweep to 1060. Calls from 1001 to 1059 delete only their own address's old
  // events.
  return Write<bool>("take address allowance", [&](SqlConnection& c) -> Result<bool> {
    if (Error error = sweep ? Exec(c, "DELETE FROM address_events WHERE kind = ? AND at <= ?",
                                   {kind, horizon})
                            : Exec(c,
                                   "DELETE FROM address_events "
                                   "WHERE kind = ? AND address_key = ? AND at <= ?",
                                   {kind, address_key, horizon})) {
      return error;
    }
    // Counts only events newer than the horizon, for this kind and address.
    auto count = Query(c,
                       "SELECT COUNT(*) FROM address_events "
                       "WHERE kind = ? AND address_key = ? AND at > ?",
                       {kind, address_key, horizon});
    if (!count) return count.error();
    // Example: with limit 5 and five events in the window, the answer is false and nothing is
    // recorded. Refused calls add no event, so they do not push back the moment the address is
    // allowed again.
    if (count->front().Int(0) >= limit) return false;
    if (Error error = Exec(c, "INSERT INTO address_events (kind, address_key, at) VALUES (?, ?, ?)",
                           {kind, address_key, now})) {
      return error;
    }
    return true;
  });
}

// --- Rooms --------------------------------------------------------------------------------

Result<Room> SqlStore::CreateRoom(Room room, int64_t subnet_count, int64_t max_owned) {
  // The key is computed once, outside the body that Write may rerun.
  const std::string invite_key = InviteCodeKey(room.invite_token);
  return Write<Room>("create room", [&](SqlConnection& c) -> Result<Room> {
    // The owner's room count is checked first, so an owner at max_owned gets RoomLimit even when
    // subnets remain.
    auto owned = Query(c, "SELECT COUNT(*) FROM rooms WHERE owner_id = ?", {room.owner_id});
    if (!owned) return owned.error();
    if (owned->front().Int(0) >= max_owned) return RoomLimit();
    // The smallest index no room holds: 0, or one above a held index whose successor is
    // free.
    auto free = Query(c,
                      "SELECT CASE WHEN NOT EXISTS (SELECT 1 FROM rooms WHERE subnet_index = 0) "
                      "THEN 0 ELSE (SELECT MIN(r.subnet_index + 1) FROM rooms r WHERE NOT EXISTS "
                      "(SELECT 1 FROM rooms n WHERE n.subnet_index = r.subnet_index + 1)) END");
    if (!free) return free.error();
    // Example: held indexes 0, 1 and 3. Index 0 is held, and the held indexes without a held
    // successor are 1 and 3, giving 2 and 4, so the answer is 2. With no rooms at all, the answer
    // is 0. A missing row also counts as 0.
    const int64_t subnet = free->empty() ? 0 : free->front().Int(0);
    // subnet_count is the number of usable indexes: with 256, indexes 0 to 255 are handed out and
    // the 257th room gets NoFreeSubnet.
    if (subnet >= subnet_count) return NoFreeSubnet();
    // The caller's subnet_index is ignored; the returned room carries the one chosen here.
    Room stored = room;
    stored.subnet_index = subnet;
    if (Error error =
            Exec(c,
                 "INSERT INTO rooms (id, seq, name, owner_id, tariff_id, node_id, "
                 "subnet_index, invite_token, invite_key, is_active, created_at, "
                 "last_heartbeat, active_since) "
                 "VALUES (?, " NEXT_SEQ("rooms") ", ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                 {stored.id, stored.name, stored.owner_id, stored.tariff_id, stored.node_id,
                  stored.subnet_index, stored.invite_token, invite_key, int64_t{stored.is_active},
                  stored.created_at, stored.last_heartbeat, stored.active_since})) {
      return error;
    }
    // The owner takes host kFirstHost and join_order 1, so AddMember never offers index 1 while
    // the owner remembers it.
    if (Error error = Exec(c,
                           "INSERT INTO room_addresses (room_id, account_id, host_index) "
                           "VALUES (?, ?, ?)",
                           {stored.id, stored.owner_id, kFirstHost})) {
      return error;
    }
    if (Error error = Exec(c,
                           "INSERT INTO room_members (room_id, account_id, join_order, joined_at) "
                           "VALUES (?, ?, 1, ?)",
                           {stored.id, stored.owner_id, stored.created_at})) {
      return error;
    }
    if (Error error = AnnounceRoom(c, stored.id)) return error;
    return stored;
  });
}

Result<std::optional<Room>> SqlStore::RoomById(const std::string& room_id) {
  return Read<std::optional<Room>>("room by id", [&](SqlConnection& c) {
    return OneRoom(c, "SELECT " ROOM_COLUMNS " FROM rooms r WHERE r.id = ?", {room_id});
  });
}

Result<std::optional<Room>> SqlStore::RoomByInvite(const std::string& invite_token) {
  const std::string key = InviteCodeKey(invite_token);
  return Read<std::optional<Room>>("room by invite", [&](SqlConnection& c) {
    // Rooms from before invite keys have none (NULL) and are found by their code only. Should
    // a code be one room's exactly and another's by key, the exact one is meant.
    return OneRoom(c,
                   "SELECT " ROOM_COLUMNS
                   " FROM rooms r WHERE r.invite_token = ? OR r.invite_key = ? "
                   "ORDER BY CASE WHEN r.invite_token = ? THEN 0 ELSE 1 END LIMIT 1",
                   {invite_token, key, invite_token});
  });
}

// The code and its key change together, so the old code stops matching in RoomByInvite. An unknown
// room id changes nothing and is not an error.
Error SqlStore::ReplaceInvite(const std::string& room_id, const std::string& invite_token) {
  const std::string key = InviteCodeKey(invite_token);
  return ErrorOf(Write<Done>("replace invite", [&](SqlConnection& c) {
    return Status(Exec(c, "UPDATE rooms SET invite_token = ?, invite_key = ? WHERE id = ?",
                       {invite_token, key, room_id}));
  }));
}

// The inner join on room_addresses leaves out any member without an address row in that room.
#define MEMBER_ROOM_SELECT                                                \
  "SELECT " ROOM_COLUMNS                                                  \
  ", ad.host_index FROM room_members m JOIN rooms r ON r.id = m.room_id " \
  "JOIN room_addresses ad ON ad.room_id = m.room_id AND ad.account_id = m.account_id "

// Oldest rooms first; seq breaks ties between rooms created at the same time.
Result<std::vector<MemberRoom>> SqlStore::RoomsOf(const std::string& account_id) {
  return Read<std::vector<MemberRoom>>("rooms of", [&](SqlConnection& c) {
    return MemberRooms(c, MEMBER_ROOM_SELECT "WHERE m.account_id = ? ORDER BY r.created_at, r.seq",
                       {account_id});
  });
}

// No value when the account is not a member of that room, or the room does not exist.
Result<std::optional<MemberRoom>> SqlStore::RoomOf(const std::string& room_id,
                                                   const std::string& account_id) {
  return Read<std::optional<MemberRoom>>(
      "room of", [&](SqlConnection& c) -> Result<std::optional<MemberRoom>> {
        auto rooms = MemberRooms(c, MEMBER_ROOM_SELECT "WHERE m.room_id = ? AND m.account_id = ?",
                                 {room_id, account_id});
        if (!rooms) return rooms.error();
        if (rooms->empty()) return std::optional<MemberRoom>();
        return std::optional<MemberRoom>(std::move(rooms->front()));
      });
}

// Each absent field is bound as NULL, and COALESCE then keeps the stored value. Only the given
// fields change, and none of them can be set to NULL this way. None of these columns is in
// RoomAccess, so no announcement is made.
Error SqlStore::UpdateRoom(const std::string& room_id, const std::optional<std::string>& name,
                           const std::optional<std::string>& tariff_id,
                           const std::optional<std::string>& node_id) {
  auto arg = [](const std::optional<std::string>& value) {
    return value ? SqlArg(std::string_view(*value)) : SqlArg(nullptr);
  };
  return ErrorOf(Write<Done>("update room", [&](SqlConnection& c) {
    return Status(Exec(c,
                       "UPDATE rooms SET name = COALESCE(?, name), "
                       "tariff_id = COALESCE(?, tariff_id), node_id = COALESCE(?, node_id) "
                       "WHERE id = ?",
                       {arg(name), arg(tariff_id), arg(node_id), room_id}));
  }));
}

Error SqlStore::SetRoomActive(const std::string& room_id, bool active, int64_t now) {
  return ErrorOf(Write<Done>("set room active", [&](SqlConnection& c) -> Result<Done> {
    // Activating restarts active_since and the heartbeat at now. Pausing zeroes active_since and
    // leaves the heartbeat as it was.
    auto rows = active ? Query(c,
                               "UPDATE rooms SET is_active = 1, active_since = ?, "
                               "last_heartbeat = ? WHERE id = ? RETURNING id",
                               {now, now, room_id})
                       : Query(c,
                               "UPDATE rooms SET is_active = 0, active_since = 0 WHERE id = ? "
                               "RETURNING id",
                               {room_id});
    if (!rows) return rows.error();
    // An unknown room id returns success and announces nothing.
    if (rows->empty()) return Done();
    return Status(AnnounceRoom(c, room_id));
  }));
}

// Touches only last_heartbeat and announces nothing, since watchers see only activity and members.
Error SqlStore::Heartbeat(const std::string& room_id, int64_t now) {
  return ErrorOf(Write<Done>("heartbeat", [&](SqlConnection& c) {
    return Status(Exec(c, "UPDATE rooms SET last_heartbeat = ? WHERE id = ?", {now, room_id}));
  }));
}

Error SqlStore::DeleteRoom(const std::string& room_id) {
  // Members, addresses, bans, invitations and charges go with it (ON DELETE CASCADE).
  return ErrorOf(Write<Done>("delete room", [&](SqlConnection& c) -> Result<Done> {
    // RETURNING tells whether a room was deleted. An unknown id returns success with no
    // announcement.
    auto rows = Query(c, "DELETE FROM rooms WHERE id = ? RETURNING id", {room_id});
    if (!rows) return rows.error();
    if (rows->empty()) return Done();
    return Status(AnnounceRoom(c, room_id));
  }));
}

// Oldest first, with seq breaking ties in creation time.
Result<std::vector<Room>> SqlStore::ActiveRooms() {
  return Read<std::vector<Room>>(
      "active rooms", [&](SqlConnection& c) -> Result<std::vector<Room>> {
        auto rows = Query(c, "SELECT " ROOM_COLUMNS
                             " FROM rooms r WHERE r.is_active = 1 ORDER BY r.created_at, r.seq");
        if (!rows) return rows.error();
        std::vector<Room> rooms;
        for (const SqlRow& row : *rows) rooms.push_back(RoomFrom(row));
        return rooms;
      });
}

// The owner comes first, then the others in join order. The inner joins leave out a member that
// lacks an account or address row.
Result<std::vector<Member>> SqlStore::Members(const std::string& room_id) {
  return Read<std::vector<Member>>("members", [&](SqlConnection& c) -> Result<std::vector<Member>> {
    auto rows = Query(c,
                      "SELECT m.account_id, a.name, ad.host_index, "
                      "CASE WHEN r.owner_id = m.account_id THEN 1 ELSE 0 END AS is_owner "
                      "FROM room_members m JOIN rooms r ON r.id = m.room_id "
                      "JOIN accounts a ON a.id = m.account_id "
                      "JOIN room_addresses ad ON ad.room_id = m.room_id "
                      "AND ad.account_id = m.account_id "
                      "WHERE m.room_id = ? ORDER BY is_owner DESC, m.join_order",
                      {room_id});
    if (!rows) return rows.error();
    std::vector<Member> members;
    for (const SqlRow& row : *rows) {
      members.push_back({row.Text(0), row.Text(1), row.Int(2), row.Flag(3)});
    }
    return members;
  });
}

// Returns the account's host index in the room. An existing member keeps its index, a returning
// account reclaims the one it remembers, and a newcomer gets a free or reclaimed index. Refuses
// with Banned or RoomFull, and fails for an unknown room.
Result<int64_t> SqlStore::AddMember(const std::string& room_id, const std::string& account_id,
                                    int64_t max_members, int64_t now) {
  return Write<int64_t>("add member", [&](SqlConnection& c) -> Result<int64_t> {
    // The subquery counts this account's bans. No row at all means there is no such room.
    auto room = Query(c,
                      "SELECT (SELECT COUNT(*) FROM room_bans "
                      "WHERE room_id = r.id AND account_id = ?) FROM rooms r WHERE r.id = ?",
                      {account_id, room_id});
    if (!room) return room.error();
    if (room->empty()) return Errorf("no room %q", room_id);
    if (room->front().Int(0) > 0) return Banned();
    // Every address this room remembers, with whether its account is a member now.
    auto rows = Query(c,
                      "SELECT ad.account_id, ad.host_index, "
                      "CASE WHEN m.account_id IS NULL THEN 0 ELSE 1 END "
                      "FROM room_addresses ad LEFT JOIN room_members m "
                      "ON m.room_id = ad.room_id AND m.account_id = ad.account_id "
                      "WHERE ad.room_id = ?",
                      {room_id});
    if (!rows) return rows.error();
    int64_t members = 0;
    std::optional<int64_t> own;
    // holder[i] is the row whose account remembers index i, or null when nobody does. Stored
    // indexes outside 1..254 are left out of the search.
    std::array<const SqlRow*, kLastHost + 1> holder{};  // who remembers each index
    for (const SqlRow& row : *rows) {
      const int64_t host = row.Int(1);
      if (row.Flag(2)) ++members;
      if (row.Text(0) == account_id) {
        // An existing member gets its index back before any check or write, so a repeated join
        // succeeds even in a full room.
        if (row.Flag(2)) return host;  // a member already
        own = host;
      }
      if (host >= kFirstHost && host <= kLastHost) holder[host] = &row;
    }
    // A full room refuses even an account that remembers an address here.
    if (members >= max_members) return RoomFull();
    int64_t host = 0;
    // A returning account keeps its remembered address, and room_addresses is not written.
    if (own) {
      host = *own;
    } else {
      // A newcomer takes an index nobody remembers; when all are remembered, one whose
      // account is not a member now, and that account forgets it.
      for (int64_t i = kFirstHost; i <= kLastHost && host == 0; ++i) {
        if (holder[i] == nullptr) host = i;
      }
      // Reached with host still 0 only when every slot is non-null, so each holder[i] here is a
      // row.
      for (int64_t i = kFirstHost; i <= kLastHost && host == 0; ++i) {
        if (!holder[i]->Flag(2)) host = i;
      }
      if (host == 0) return RoomFull();
      // Only when an index is reclaimed: the old account's row is removed first, so each index
      // stays remembered by a single account.
      if (holder[host] != nullptr) {
        if (Error error = Exec(c, "DELETE FROM room_addresses WHERE room_id = ? AND host_index = ?",
                               {room_id, host})) {
          return error;
        }
      }
      if (Error error = Exec(c,
                             "INSERT INTO room_addresses (room_id, account_id, host_index) "
                             "VALUES (?, ?, ?)",
                             {room_id, account_id, host})) {
        return error;
      }
    }
    // The join order is one more than the room's highest, so a rejoining account goes to the end
    // of the list.
    if (Error error = Exec(c,
                           "INSERT INTO room_members (room_id, account_id, join_order, joined_at) "
                           "VALUES (?, ?, (SELECT COALESCE(MAX(join_order), 0) + 1 "
                           "FROM room_members WHERE room_id = ?), ?)",
                           {room_id, account_id, room_id, now})) {
      return error;
    }
    if (Error error = AnnounceRoom(c, room_id)) return error;
    return host;
  });
}

// The address row stays, so an account that rejoins gets the same index unless a newcomer
// reclaimed it meanwhile. Returns false and announces nothing when the account was not a member.
Result<bool> SqlStore::RemoveMember(const std::string& room_id, const std::string& account_id) {
  return Write<bool>("remove member", [&](SqlConnection& c) -> Result<bool> {
    auto rows = Query(c,
                      "DELETE FROM room_members WHERE room_id = ? AND account_id = ? "
                      "RETURNING account_id",
                      {room_id, account_id});
    if (!rows) return rows.error();
    if (rows->empty()) return false;
    if (Error error = AnnounceRoom(c, room_id)) return error;
    return true;
  });
}

// Unlike RemoveMember, this also bans the account and drops its pending invitations to the room,
// even when it was not a member. An existing ban is kept as it is. It returns true, and announces,
// only if a membership was removed.
Result<bool> SqlStore::KickMember(const std::string& room_id, const std::string& account_id,
                                  int64_t now) {
  return Write<bool>("kick member", [&](SqlConnection& c) -> Result<bool> {
    auto room = Query(c, "SELECT 1 FROM rooms WHERE id = ?", {room_id});
    if (!room) return room.error();
    if (room->empty()) return Errorf("no room %q", room_id);
    auto member = Query(c,
                        "DELETE FROM room_members WHERE room_id = ? AND account_id = ? "
                        "RETURNING account_id",
                        {room_id, account_id});
    if (!member) return member.error();
    if (Error error = Exec(c,
                           "INSERT INTO room_bans (room_id, account_id, banned_at) "
                           "VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
                           {room_id, account_id, now})) {
      return error;
    }
    if (Error error = Exec(c, "DELETE FROM invitations WHERE room_id = ? AND invitee_id = ?",
                           {room_id, account_id})) {
      return error;
    }
    if (member->empty()) return false;
    if (Error error = AnnounceRoom(c, room_id)) return error;
    return true;
  });
}

// True if a ban row exists for this room and account.
Result<bool> SqlStore::IsBanned(const std::string& room_id, const std::string& account_id) {
  return Read<bool>("is banned", [&](SqlConnection& c) -> Result<bool> {
    auto rows = Query(c, "SELECT 1 FROM room_bans WHERE room_id = ? AND account_id = ?",
                      {room_id, account_id});
    if (!rows) return rows.error();
    return !rows->empty();
  });
}

// --- What relays enforce --------------------------------------------------------------------

Result<std::optional<RoomAccess>> SqlStore::AccessOf(const std::string& room_id) {
  return Read<std::optional<RoomAccess>>(
      "access of", [&](SqlConnection& c) -> Result<std::optional<RoomAccess>> {
        // The rows come from a single room, so they are grouped as AccessFrom needs. An unknown
        // room gives no rows and no value.
        auto rows = Query(c, ACCESS_SELECT "WHERE r.id = ? ORDER BY m.join_order", {room_id});
        if (!rows) return rows.error();
        std::vector<RoomAccess> rooms = AccessFrom(*rows);
        if (rooms.empty()) return std::optional<RoomAccess>();
        return std::optional<RoomAccess>(std::move(rooms.front()));
      });
}

Result<std::vector<RoomAccess>> SqlStore::ActiveAccess() {
  return Read<std::vector<RoomAccess>>(
      "active access", [&](SqlConnection& c) -> Result<std::vector<RoomAccess>> {
        // Sorting by room first keeps each room's rows together for AccessFrom, with members in
        // join order within each room.
        auto rows = Query(
            c, ACCESS_SELECT "WHERE r.is_active = 1 ORDER BY r.created_at, r.seq, m.join_order");
        if (!rows) return rows.error();
        return AccessFrom(*rows);
      });
}

// Each call makes its own listener on the room-changes channel. The feed's first Wait reports a
// resync, so the caller can load ActiveAccess knowing later changes will be heard.
Result<std::unique_ptr<RoomChangeFeed>> SqlStore::WatchRoomChanges() {
  auto listener = listen_(std::string(kRoomChangesChannel));
  if (!listener) return Error::Wrap("watch room changes", listener.error());
  return std::unique_ptr<RoomChangeFeed>(std::make_unique<SqlRoomChangeFeed>(std::move(*listener)));
}

// --- Invitations --------------------------------------------------------------------------

Error SqlStore::CreateInvitation(const Invitation& invitation) {
  // Refuses with Banned, AlreadyExists, or an error for an unknown room, in that order of checks.
  return ErrorOf(Write<Done>("create invitation", [&](SqlConnection& c) -> Result<Done> {
    auto room = Query(c, "SELECT owner_id FROM rooms WHERE id = ?", {invitation.room_id});
    if (!room) return room.error();
    if (room->empty()) return Errorf("no room %q", invitation.room_id);
    // Only the owner may let a turned-out account back in; its invitation says so.
    if (room->front().Text(0) == invitation.inviter_id) {
      if (Error error = Exec(c, "DELETE FROM room_bans WHERE room_id = ? AND account_id = ?",
                             {invitation.room_id, invitation.invitee_id})) {
        return error;
      }
    } else {
      // Any other inviter is refused while the invitee is banned from the room.
      auto banned = Query(c, "SELECT 1 FROM room_bans WHERE room_id = ? AND account_id = ?",
                          {invitation.room_id, invitation.invitee_id});
      if (!banned) return banned.error();
      if (!banned->empty()) return Banned();
    }
    // A room holds at most one pending invitation per invitee, whoever sent it; a second one gives
    // AlreadyExists.
    auto rows = Query(c, "SELECT 1 FROM invitations WHERE room_id = ? AND invitee_id = ?",
                      {invitation.room_id, invitation.invitee_id});
    if (!rows) return rows.error();
    if (!rows->empty()) return AlreadyExists();
    return Status(Exec(c,
                       "INSERT INTO invitations (id, seq, room_id, inviter_id, invitee_id, "
                       "created_at) VALUES (?, " NEXT_SEQ("invitations") ", ?, ?, ?, ?)",
                       {invitation.id, invitation.room_id, invitation.inviter_id,
                        invitation.invitee_id, invitation.created_at}));
  }));
}

// Oldest first; seq breaks ties in creation time.
Result<std::vector<Invitation>> SqlStore::InvitationsFor(const std::string& invitee_id) {
  return Read<std::vector<Invitation>>(
      "invitations for", [&](SqlConnection& c) -> Result<std::vector<Invitation>> {
        auto rows =
            Query(c, INVITATION_SELECT "WHERE i.invitee_id = ? ORDER BY i.created_at, i.seq",
                  {invitee_id});
        if (!rows) return rows.error();
        std::vector<Invitation> invitations;
        for (const SqlRow& row : *rows) invitations.push_back(InvitationFrom(row));
        return invitations;
      });
}

Result<std::optional<Invitation>> SqlStore::InvitationById(const std::string& id) {
  return Read<std::optional<Invitation>>(
      "invitation by id", [&](SqlConnection& c) -> Result<std::optional<Invitation>> {
        auto rows = Query(c, INVITATION_SELECT "WHERE i.id = ?", {id});
        if (!rows) return rows.error();
        if (rows->empty()) return std::optional<Invitation>();
        return std::optional<Invitation>(InvitationFrom(rows->front()));
      });
}

// An unknown id deletes nothing and is not an error.
Error SqlStore::DeleteInvitation(const std::string& id) {
  return ErrorOf(Write<Done>("delete invitation", [&](SqlConnection& c) {
    return Status(Exec(c, "DELETE FROM invitations WHERE id = ?", {id}));
  }));
}

// --- Friends ------------------------------------------------------------------------------

Error SqlStore::CreateFriendRequest(const Friendship& request) {
  // Computed once, outside the body that Write may rerun.
  const std::string pair = PairKey(request.from_id, request.to_id);
  return ErrorOf(Write<Done>("create friend request", [&](SqlConnection& c) -> Result<Done> {
    // Matching on the pair key means a request from B to A is refused while one from A to B
    // exists, accepted or not.
    auto rows = Query(c, "SELECT 1 FROM friendships WHERE pair_key = ?", {pair});
    if (!rows) return rows.error();
    if (!rows->empty()) return AlreadyExists();
    return Status(Exec(c,
                       "INSERT INTO friendships (id, seq, from_id, to_id, pair_key, accepted, "
                       "created_at) VALUES (?, " NEXT_SEQ("friendships") ", ?, ?, ?, ?, ?)",
                       {request.id, request.from_id, request.to_id, pair, int64_t{request.accepted},
                        request.created_at}));
  }));
}

Result<std::vector<Friendship>> SqlStore::FriendshipsOf(const std::string& account_id) {
  return Read<std::vector<Friendship>>(
      "friendships of", [&](SqlConnection& c) -> Result<std::vector<Friendship>> {
        auto rows = Query(
            c, FRIENDSHIP_SELECT "WHERE f.from_id = ? OR f.to_id = ? ORDER BY f.created_at, f.seq",
            {account_id, account_id});
        if (!rows) return rows.error();
        std::vector<Friendship> friendships;
        for (const SqlRow& row : *rows) friendships.push_back(FriendshipFrom(row));
        return friendships;
      });
}

Result<std::optional<Friendship>> SqlStore::FriendshipById(const std::string& id) {
  return Read<std::optional<Friendship>>(
      "friendship by id", [&](SqlConnection& c) -> Result<std::optional<Friendship>> {
        auto rows = Query(c, FRIENDSHIP_SELECT "WHERE f.id = ?", {id});
        if (!rows) return rows.error();
        if (rows->empty()) return std::optional<Friendship>();
        return std::optional<Friendship>(FriendshipFrom(rows->front()));
      });
}

// The argument order does not matter, since both orders give the same pair key.
Result<std::optional<Friendship>> SqlStore::FriendshipBetween(const std::string& a,
                                                              const std::string& b) {
  const std::string pair = PairKey(a, b);
  return Read<std::optional<Friendship>>(
      "friendship between", [&](SqlConnection& c) -> Result<std::optional<Friendship>> {
        auto rows = Query(c, FRIENDSHIP_SELECT "WHERE f.pair_key = ?", {pair});
        if (!rows) return rows.error();
        if (rows->empty()) return std::optional<Friendship>();
        return std::optional<Friendship>(FriendshipFrom(rows->front()));
      });
}

// An unknown id changes nothing and is not an error.
Error SqlStore::AcceptFriendship(const std::string& id) {
  return ErrorOf(Write<Done>("accept friendship", [&](SqlConnection& c) {
    return Status(Exec(c, "UPDATE friendships SET accepted = 1 WHERE id = ?", {id}));
  }));
}

Error SqlStore::DeleteFriendship(const std::string& id) {
  return ErrorOf(Write<Done>("delete friendship", [&](SqlConnection& c) {
    return Status(Exec(c, "DELETE FROM friendships WHERE id = ?", {id}));
  }));
}

// --- Money --------------------------------------------------------------------------------

Result<int64_t> SqlStore::Credit(const std::string& account_id, int64_t amount_minor,
                                 const std::string& description, int64_t now) {
  // Zero or negative amounts are refused before any transaction.
  if (amount_minor <= 0) return Errorf("credit: amount %d is not positive", amount_minor);
  // Made outside the body, so each rerun inserts the same transaction id.
  const std::string id = NewId();
  return Write<int64_t>("credit", [&](SqlConnection& c) -> Result<int64_t> {
    // RETURNING gives the new balance from the same statement. No row means no such account, and
    // the returned error rolls the transaction back.
    auto rows = Query(c,
                      "UPDATE accounts SET balance_minor = balance_minor + ? WHERE id = ? "
                      "RETURNING balance_minor",
                      {amount_minor, account_id});
    if (!rows) return rows.error();
    if (rows->empty()) return Errorf("no account %q", account_id);
    const int64_t balance = rows->front().Int(0);
    if (Error error = Exec(
            c,
            "INSERT INTO transactions (id, seq, account_id, type, amount_minor, "
            "description, created_at) VALUES (?, " NEXT_SEQ("transactions") ", ?, "
                                                                            "'credit', ?, ?, ?)",
            {id, account_id, amount_minor, description, now})) {
      return error;
    }
    return balance;
  });
}

// Newest first, at most `limit` rows.
Result<std::vector<Transaction>> SqlStore::TransactionsOf(const std::string& account_id,
                                                          int64_t limit) {
  // A limit of zero or less returns an empty list without a query.
  if (limit <= 0) return std::vector<Transaction>();
  return Read<std::vector<Transaction>>(
      "transactions of", [&](SqlConnection& c) -> Result<std::vector<Transaction>> {
        auto rows = Query(c,
                          "SELECT id, account_id, type, amount_minor, description, created_at "
                          "FROM transactions WHERE account_id = ? "
                          "ORDER BY created_at DESC, seq DESC LIMIT ?",
                          {account_id, limit});
        if (!rows) return rows.error();
        std::vector<Transaction> transactions;
        for (const SqlRow& row : *rows) {
          transactions.push_back(
              {row.Text(0), row.Text(1), row.Text(2), row.Int(3), row.Text(4), row.Int(5)});
        }
        return transactions;
      });
}

Result<ChargeOutcome> SqlStore::ChargeRoom(const std::string& room_id, int64_t period_start,
                                           int64_t amount_minor, const std::string& description,
                                           int64_t now) {
  // Zero is allowed. The period is still claimed, and a room whose owner's balance is at or below
  // zero is still paused.
  if (amount_minor < 0) return Errorf("charge room: amount %d is negative", amount_minor);
  // Made outside the body, so each rerun uses the same transaction id.
  const std::string id = NewId();
  return Write<ChargeOutcome>("charge room", [&](SqlConnection& c) -> Result<ChargeOutcome> {
    auto room = Query(c,
                      "SELECT r.is_active, a.id, a.balance_minor FROM rooms r "
                      "JOIN accounts a ON a.id = r.owner_id WHERE r.id = ?",
                      {room_id});
    if (!room) return room.error();
    // An unknown room, or one whose owner row is gone, is charged nothing and gets a default
    // outcome.
    if (room->empty()) return ChargeOutcome{};
    const std::string owner_id = room->front().Text(1);
    ChargeOutcome outcome;
    outcome.balance_minor = room->front().Int(2);
    // An inactive room claims no period, so that period can still be charged if the room is
    // activated again.
    if (!room->front().Flag(0)) return outcome;
    // The period's row is what makes the charge happen once, whoever tries it.
    auto claimed = Query(c,
                         "INSERT INTO charges (room_id, period_start, charged_at) "
                         "VALUES (?, ?, ?) ON CONFLICT DO NOTHING RETURNING room_id",
                         {room_id, period_start, now});
    if (!claimed) return claimed.error();
    // The period was already claimed, whether by an earlier call or a concurrent one, so this call
    // reports the balance as read and charged stays false.
    if (claimed->empty()) return outcome;
    outcome.charged = true;
    // An owner with less than the amount pays what there is, so the balance never goes
    // below zero (one below it can only be left from before this rule).
    const int64_t taken = std::min(amount_minor, std::max<int64_t>(outcome.balance_minor, 0));
    // Examples: balance 800 and amount 300 take 300 and leave 500. Balance 200 and amount 300 take
    // 200 and leave 0. Balance -50 takes nothing, and no debit is recorded.
    if (taken > 0) {
      auto balance = Query(c,
                           "UPDATE accounts SET balance_minor = balance_minor - ? WHERE id = ? "
                           "RETURNING balance_minor",
                           {taken, owner_id});
      if (!balance) return balance.error();
      // If the owner row is gone by now, the outcome keeps the balance read at the start.
      if (!balance->empty()) outcome.balance_minor = balance->front().Int(0);
      if (Error error = Exec(c,
                             "INSERT INTO transactions (id, seq, account_id, type, amount_minor, "
                             "description, created_at) VALUES (?, " NEXT_SEQ(
                                 "transactions") ", "
                                                 "?, 'debit', ?, ?, ?)",
                             {id, owner_id, taken, description, now})) {
        return error;
      }
    }
    // Examples: 800 - 300 leaves 500 and the room stays active. 200 - 200 leaves 0, so the room is
    // paused and announced. An amount of 0 against a balance of 0 also pauses it.
    if (outcome.balance_minor <= 0) {
      if (Error error =
              Exec(c, "UPDATE rooms SET is_active = 0, active_since = 0 WHERE id = ?", {room_id})) {
        return error;
      }
      if (Error error = AnnounceRoom(c, room_id)) return error;
      outcome.paused = true;
    }
    return outcome;
  });
}

// --- Telemetry ----------------------------------------------------------------------------

Result<bool> SqlStore::AddTelemetry(const std::string& client_key, const std::string& body,
                                    int64_t now, int64_t per_client_limit, int64_t total_limit) {
  // Stores the body only while both caps allow it, and returns whether it was stored.
  return Write<bool>("add telemetry", [&](SqlConnection& c) -> Result<bool> {
    auto counts = Query(c,
                        "SELECT (SELECT COUNT(*) FROM telemetry WHERE client_key = ?), "
                        "(SELECT COUNT(*) FROM telemetry)",
                        {client_key});
    if (!counts) return counts.error();
    // Example: with a per-client limit of 10, a client with 10 rows is refused, and so is any
    // client once the table holds total_limit rows. Nothing is evicted to make room.
    if (counts->front().Int(0) >= per_client_limit || counts->front().Int(1) >= total_limit) {
      return false;
    }
    if (Error error = Exec(c,
                           "INSERT INTO telemetry (seq, client_key, body, received_at) "
                           "VALUES (" NEXT_SEQ("telemetry") ", ?, ?, ?)",
                           {client_key, body, now})) {
      return error;
    }
    return true;
  });
}

}  // namespace torvik::service
