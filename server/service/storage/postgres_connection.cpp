#include "service/storage/postgres_connection.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/format.h"

namespace torvik::service {
namespace {

// Type ids from PostgreSQL's catalog, so that a parameter's type never has to be guessed.
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;

// The lock key that keeps two processes from changing the schema at the same time.
constexpr int64_t kSchemaLockKey = 0x746f7276696b;  // "torvik"

std::string OneLine(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

// The error of a failed result, marked with the sentinel its SQLSTATE calls for.
Error ResultError(PGconn* conn, const PGresult* result, std::string_view what) {
  const char* message = result != nullptr ? PQresultErrorMessage(result) : "";
  if (message == nullptr || *message == '\0') message = PQerrorMessage(conn);
  const std::string text = Format("postgres %s: %s", what, OneLine(message));
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const std::string_view sqlstate = state != nullptr ? state : "";
  if (sqlstate == "40001" || sqlstate == "40P01") {
    return Error::WithCause(text, SqlRetryable());
  }
  if (sqlstate == "23505") return Error::WithCause(text, SqlUniqueViolation());
  return Error::New(text);
}

struct ResultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// The server-side prepared statements of one connection, by their SQL: each is parsed and
// planned once per connection instead of on every call.
class PreparedNames {
 public:
  // The name of `sql`'s prepared statement, preparing it with `types` first if needed.
  Result<const std::string*> Find(PGconn* conn, const std::string& sql,
                                  const std::vector<Oid>& types) {
    auto found = names_.find(sql);
    if (found != names_.end()) return &found->second;
    std::string name = "s" + std::to_string(names_.size() + 1);
    ResultPtr result(
        PQprepare(conn, name.c_str(), sql.c_str(), static_cast<int>(types.size()), types.data()));
    if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      return ResultError(conn, result.get(), "prepare");
    }
    return &names_.emplace(sql, std::move(name)).first->second;
  }

 private:
  std::unordered_map<std::string, std::string> names_;
};

class PostgresStatement final : public SqlStatement {
 public:
  PostgresStatement(PGconn* conn, PreparedNames* prepared, std::string sql)
      : conn_(conn), prepared_(prepared), sql_(std::move(sql)) {}

  void BindText(int index, std::string_view value) override {
    Slot(index) = {std::string(value), kTextOid};
  }
  void BindInt(int index, int64_t value) override {
    Slot(index) = {std::to_string(value), kInt8Oid};
  }
  // An untyped NULL: PostgreSQL takes the type from where it is used.
  void BindNull(int index) override { Slot(index) = {std::nullopt, 0}; }

  Result<bool> Step() override {
    if (!result_) {
      std::vector<const char*> values;
      std::vector<Oid> types;
      for (const Param& param : params_) {
        values.push_back(param.value ? param.value->c_str() : nullptr);
        types.push_back(param.type);
      }
      auto name = prepared_->Find(conn_, sql_, types);
      if (!name) {
        failed_ = true;
        return name.error();
      }
      result_.reset(PQexecPrepared(conn_, (*name)->c_str(), static_cast<int>(params_.size()),
                                   values.data(), nullptr, nullptr, 0));
      const ExecStatusType status = result_ ? PQresultStatus(result_.get()) : PGRES_FATAL_ERROR;
      if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        Error error = ResultError(conn_, result_.get(), "query");
        result_.reset();
        failed_ = true;
        return error;
      }
      row_ = -1;
    }
    if (failed_) return false;
    ++row_;
    return row_ < PQntuples(result_.get());
  }

  int ColumnCount() override { return result_ ? PQnfields(result_.get()) : 0; }
  bool ColumnIsNull(int column) override { return PQgetisnull(result_.get(), row_, column); }
  int64_t ColumnInt(int column) override {
    const char* text = PQgetvalue(result_.get(), row_, column);
    int64_t value = 0;
    std::from_chars(text, text + PQgetlength(result_.get(), row_, column), value);
    return value;
  }
  std::string ColumnText(int column) override {
    return std::string(PQgetvalue(result_.get(), row_, column),
                       PQgetlength(result_.get(), row_, column));
  }

 private:
  struct Param {
    std::optional<std::string> value;
    Oid type = 0;
  };
  Param& Slot(int index) {
    if (static_cast<size_t>(index) > params_.size()) params_.resize(index);
    return params_[index - 1];
  }

  PGconn* conn_;
  PreparedNames* prepared_;
  std::string sql_;
  std::vector<Param> params_;
  ResultPtr result_;
  int row_ = -1;
  bool failed_ = false;
};

class PostgresConnection final : public SqlConnection {
 public:
  explicit PostgresConnection(PGconn* conn) : conn_(conn) {}
  ~PostgresConnection() override { PQfinish(conn_); }

  Result<std::unique_ptr<SqlStatement>> Prepare(std::string_view sql) override {
    return std::unique_ptr<SqlStatement>(
        std::make_unique<PostgresStatement>(conn_, &prepared_, NumberPlaceholders(sql)));
  }

  Error ExecuteScript(std::string_view sql) override {
    const std::string text(sql);
    ResultPtr result(PQexec(conn_, text.c_str()));
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return Error();
    return ResultError(conn_, result.get(), "execute");
  }

  // Serializable, so that a transaction that reads and then writes behaves as if it ran
  // alone, as SQLite's do; a conflict fails with SqlRetryable() and the caller runs it again.
  Error Begin() override { return ExecuteScript("BEGIN ISOLATION LEVEL SERIALIZABLE"); }
  Error Commit() override { return ExecuteScript("COMMIT"); }
  Error Rollback() override {
    if (PQtransactionStatus(conn_) == PQTRANS_IDLE) return Error();
    return ExecuteScript("ROLLBACK");
  }

  // pg_notify, unlike NOTIFY, takes its channel and payload as values that can be bound.
  // The server delivers it on commit to every session listening to the channel.
  Error Notify(std::string_view channel, std::string_view payload) override {
    return Exec(*this, "SELECT pg_notify(?, ?)", {channel, payload});
  }

  Error LockSchema() override {
    return Exec(*this, "SELECT pg_advisory_lock(?)", {kSchemaLockKey});
  }
  Error UnlockSchema() override {
    return Exec(*this, "SELECT pg_advisory_unlock(?)", {kSchemaLockKey});
  }

  bool Broken() const override {
    return PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE;
  }

 private:
  PGconn* conn_;
  PreparedNames prepared_;
};

void IgnoreNotice(void*, const char*) {}

struct ConnDeleter {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnDeleter>;

Result<ConnPtr> Connect(const std::string& url) {
  ConnPtr conn(PQconnectdb(url.c_str()));
  if (conn == nullptr) return Error::New("postgres connect: out of memory");
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return Errorf("postgres connect: %s", OneLine(PQerrorMessage(conn.get())));
  }
  // Notices ("relation already exists, skipping") are not errors; keep them off stderr.
  PQsetNoticeProcessor(conn.get(), IgnoreNotice, nullptr);
  ResultPtr result(PQexec(conn.get(), "SET client_encoding = 'UTF8'"));
  if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    return ResultError(conn.get(), result.get(), "execute");
  }
  return conn;
}

// The listening session waits on its socket, and on an eventfd that Interrupt writes to, so
// that another thread can wake it without touching the connection.
class PostgresListener final : public SqlListener {
 public:
  PostgresListener(ConnPtr conn, std::string channel, int wake_fd)
      : conn_(std::move(conn)), channel_(std::move(channel)), wake_fd_(wake_fd) {}
  ~PostgresListener() override { close(wake_fd_); }

  Result<Batch> Wait(Duration timeout) override {
    if (broken_) return Error::New("postgres listen: the connection was lost");
    const TimePoint deadline = DeadlineAfter(timeout);
    Batch batch;
    for (;;) {
      // Reads whatever arrived without blocking (libpq keeps its socket non-blocking).
      if (PQconsumeInput(conn_.get()) == 0 || PQstatus(conn_.get()) != CONNECTION_OK) {
        broken_ = true;
        return Errorf("postgres listen: %s", OneLine(PQerrorMessage(conn_.get())));
      }
      while (PGnotify* notify = PQnotifies(conn_.get())) {
        if (channel_ == notify->relname) batch.payloads.emplace_back(notify->extra);
        PQfreemem(notify);
      }
      if (!batch.payloads.empty() || TakeWake()) return batch;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) return batch;
      const auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd fds[] = {{PQsocket(conn_.get()), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (poll(fds, 2, static_cast<int>(std::min<int64_t>(left_ms, INT_MAX))) < 0 &&
          errno != EINTR) {
        return Errorf("postgres listen: poll: %s", std::strerror(errno));
      }
    }
  }

  void Interrupt() override {
    const uint64_t one = 1;
    // Fails only when the counter is at its maximum, which wakes the listener as well.
    [[maybe_unused]] auto written = write(wake_fd_, &one, sizeof one);
  }

 private:
  // True when Interrupt was called since the last time; resets that.
  bool TakeWake() {
    uint64_t count = 0;
    return read(wake_fd_, &count, sizeof count) == sizeof count;
  }

  ConnPtr conn_;
  const std::string channel_;
  const int wake_fd_;  // non-blocking
  bool broken_ = false;
};

}  // namespace

Result<std::unique_ptr<SqlConnection>> OpenPostgresConnection(const std::string& url) {
  auto conn = Connect(url);
  if (!conn) return conn.error();
  return std::unique_ptr<SqlConnection>(std::make_unique<PostgresConnection>(conn->release()));
}

Result<std::unique_ptr<SqlListener>> ListenPostgres(const std::string& url,
                                                    const std::string& channel) {
  auto conn = Connect(url);
  if (!conn) return conn.error();
  char* quoted = PQescapeIdentifier(conn->get(), channel.data(), channel.size());
  if (quoted == nullptr) {
    return Errorf("postgres listen: %s", OneLine(PQerrorMessage(conn->get())));
  }
  const std::string listen = std::string("LISTEN ") + quoted;
  PQfreemem(quoted);
  ResultPtr result(PQexec(conn->get(), listen.c_str()));
  if (!result || PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    return ResultError(conn->get(), result.get(), "listen");
  }
  const int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) return Errorf("postgres listen: eventfd: %s", std::strerror(errno));
  return std::unique_ptr<SqlListener>(
      std::make_unique<PostgresListener>(std::move(*conn), channel, wake_fd));
}

std::string NumberPlaceholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int next = 1;
  size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"') {
      // A quoted text or name runs to the next lone quote; a doubled quote stays inside.
      size_t end = i + 1;
      while (end < sql.size()) {
        if (sql[end] == c) {
          if (end + 1 < sql.size() && sql[end + 1] == c) {
            end += 2;
            continue;
          }
          break;
        }
        ++end;
      }
      end = std::min(end + 1, sql.size());
      out.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      const size_t end = std::min(sql.find('\n', i), sql.size());
      out.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      const size_t close = sql.find("*/", i + 2);
      const size_t end = close == std::string_view::npos ? sql.size() : close + 2;
      out.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '?') {
      out += '$';
      out += std::to_string(next++);
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace torvik::service
