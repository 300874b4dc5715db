#include "service/storage/sqlite_connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/format.h"

namespace torvik::service {
namespace {

// How long a connection waits for another one's write lock before it gives up.
constexpr int kBusyTimeoutMs = 10000;

Error SqliteError(sqlite3* db, int code, std::string_view what) {
  const std::string text =
      Format("sqlite %s: %s", what, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
  const int extended = db != nullptr ? sqlite3_extended_errcode(db) : code;
  if (extended == SQLITE_CONSTRAINT_UNIQUE || extended == SQLITE_CONSTRAINT_PRIMARYKEY) {
    return Error::WithCause(text, SqlUniqueViolation());
  }
  return Error::New(text);
}

class SqliteConnection;

class SqliteStatement final : public SqlStatement {
 public:
  SqliteStatement(SqliteConnection* owner, std::string sql, sqlite3_stmt* statement)
      : owner_(owner), sql_(std::move(sql)), statement_(statement) {}
  ~SqliteStatement() override;

  void BindText(int index, std::string_view value) override {
    sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                        SQLITE_UTF8);
  }
  void BindInt(int index, int64_t value) override { sqlite3_bind_int64(statement_, index, value); }
  void BindNull(int index) override { sqlite3_bind_null(statement_, index); }

  Result<bool> Step() override;

  int ColumnCount() override { return sqlite3_data_count(statement_); }
  bool ColumnIsNull(int column) override {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
  }
  int64_t ColumnInt(int column) override { return sqlite3_column_int64(statement_, column); }
  std::string ColumnText(int column) override {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    return text != nullptr ? std::string(text, size) : std::string();
  }

 private:
  SqliteConnection* owner_;
  std::string sql_;
  sqlite3_stmt* statement_;
  bool done_ = false;
};

class SqliteConnection final : public SqlConnection {
 public:
  SqliteConnection(sqlite3* db, std::shared_ptr<SqliteNotifications> notifications)
      : db_(db), notifications_(std::move(notifications)) {}
  ~SqliteConnection() override {
    for (auto& [sql, statement] : cache_) sqlite3_finalize(statement);
    sqlite3_close_v2(db_);
  }

  sqlite3* db() const { return db_; }

  Result<std::unique_ptr<SqlStatement>> Prepare(std::string_view sql) override {
    std::string key(sql);
    sqlite3_stmt* statement = nullptr;
    if (auto it = cache_.find(key); it != cache_.end()) {
      // Taken out while in use, so that a second user of the same text prepares its own.
      statement = it->second;
      cache_.erase(it);
    } else {
      const int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()),
                                        SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
      if (rc != SQLITE_OK) return SqliteError(db_, rc, "prepare");
    }
    return std::unique_ptr<SqlStatement>(
        std::make_unique<SqliteStatement>(this, std::move(key), statement));
  }

  // Takes back a statement that is done; keeps one per text.
  void Return(std::string sql, sqlite3_stmt* statement) {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (!cache_.emplace(std::move(sql), statement).second) sqlite3_finalize(statement);
  }

  Error ExecuteScript(std::string_view sql) override {
    const std::string text(sql);
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
    return rc == SQLITE_OK ? Error() : SqliteError(db_, rc, "execute");
  }

  // IMMEDIATE takes the write lock at once: two transactions that read and then write can
  // then not deadlock on upgrading their locks.
  Error Begin() override {
    unsent_.clear();
    return ExecuteScript("BEGIN IMMEDIATE");
  }
  Error Commit() override {
    if (Error error = ExecuteScript("COMMIT")) return error;
    Send();
    return Error();
  }
  Error Rollback() override {
    unsent_.clear();
    if (sqlite3_get_autocommit(db_)) return Error();  // SQLite rolled back on its own
    return ExecuteScript("ROLLBACK");
  }

  Error Notify(std::string_view channel, std::string_view payload) override {
    unsent_.emplace_back(channel, payload);
    if (sqlite3_get_autocommit(db_)) Send();
    return Error();
  }

  Error LockSchema() override { return Error(); }
  Error UnlockSchema() override { return Error(); }

  bool Broken() const override { return false; }

 private:
  void Send() {
    if (notifications_ && !unsent_.empty()) notifications_->Publish(unsent_);
    unsent_.clear();
  }

  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*> cache_;
  const std::shared_ptr<SqliteNotifications> notifications_;
  // The notifications of the transaction in progress, (channel, payload) each.
  std::vector<std::pair<std::string, std::string>> unsent_;
};

SqliteStatement::~SqliteStatement() { owner_->Return(std::move(sql_), statement_); }

Result<bool> SqliteStatement::Step() {
  if (done_) return false;
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  done_ = true;
  if (rc == SQLITE_DONE) return false;
  return SqliteError(owner_->db(), rc, "step");
}

}  // namespace

struct SqliteNotifications::Subscriber {
  explicit Subscriber(std::string channel) : channel(std::move(channel)) {}

  const std::string channel;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> pending;  // guarded by mutex, as are the flags
  bool missed = false;
  bool interrupted = false;
};

class SqliteNotifications::Listener final : public SqlListener {
 public:
  Listener(std::shared_ptr<SqliteNotifications> hub, std::shared_ptr<Subscriber> subscriber)
      : hub_(std::move(hub)), subscriber_(std::move(subscriber)) {}
  ~Listener() override { hub_->Unsubscribe(subscriber_.get()); }

  Result<Batch> Wait(Duration timeout) override {
    Subscriber& s = *subscriber_;
    std::unique_lock lock(s.mutex);
    s.changed.wait_until(lock, DeadlineAfter(timeout),
                         [&s] { return !s.pending.empty() || s.missed || s.interrupted; });
    Batch batch;
    batch.missed = s.missed;
    batch.payloads.swap(s.pending);
    s.missed = false;
    s.interrupted = false;
    return batch;
  }

  void Interrupt() override {
    std::lock_guard lock(subscriber_->mutex);
    subscriber_->interrupted = true;
    subscriber_->changed.notify_all();
  }

 private:
  const std::shared_ptr<SqliteNotifications> hub_;  // outlives the store that made it
  const std::shared_ptr<Subscriber> subscriber_;
};

std::shared_ptr<SqliteNotifications> SqliteNotifications::Create() {
  return std::shared_ptr<SqliteNotifications>(new SqliteNotifications());
}

std::unique_ptr<SqlListener> SqliteNotifications::Listen(std::string channel) {
  auto subscriber = std::make_shared<Subscriber>(std::move(channel));
  {
    std::lock_guard lock(mutex_);
    subscribers_.push_back(subscriber);
  }
  return std::make_unique<Listener>(shared_from_this(), std::move(subscriber));
}

void SqliteNotifications::Publish(
    const std::vector<std::pair<std::string, std::string>>& notifications) {
  std::lock_guard lock(mutex_);
  for (const auto& subscriber : subscribers_) {
    std::lock_guard pending_lock(subscriber->mutex);
    bool any = false;
    for (const auto& [channel, payload] : notifications) {
      if (channel != subscriber->channel) continue;
      any = true;
      if (subscriber->pending.size() >= kMaxPending) {
        // A listener that keeps up gets each change; one that does not reads everything
        // again, which costs less than keeping an unbounded backlog.
        subscriber->pending.clear();
        subscriber->missed = true;
      }
      if (!subscriber->missed) subscriber->pending.push_back(payload);
    }
    if (any) subscriber->changed.notify_all();
  }
}

void SqliteNotifications::Unsubscribe(const Subscriber* subscriber) {
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [subscriber](const auto& s) { return s.get() == subscriber; });
}

Result<std::unique_ptr<SqlConnection>> OpenSqliteConnection(
    const std::string& path, std::shared_ptr<SqliteNotifications> notifications) {
  // Memory statistics put one process-wide lock around every allocation SQLite makes, which
  // the server's threads would fight over on every query. Settable only before SQLite starts.
  static std::once_flag configured;
  std::call_once(configured, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // Closes `db` on every way out.
  auto connection = std::make_unique<SqliteConnection>(db, std::move(notifications));
  if (rc != SQLITE_OK) return Errorf("open %q: %w", path, SqliteError(db, rc, "open"));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // NORMAL is durable enough in WAL mode (a power cut may lose the last commits, never
  // corrupt the file) and spares an fsync per commit.
  if (Error error = connection->ExecuteScript(
          "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; PRAGMA synchronous = NORMAL")) {
    return Errorf("open %q: %w", path, error);
  }
  return std::unique_ptr<SqlConnection>(std::move(connection));
}

}  // namespace torvik::service
