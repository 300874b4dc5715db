#include "service/storage/postgres_connection.h"

#include <libpq-fe.h>

#include <charconv>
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

}  // namespace

Result<std::unique_ptr<SqlConnection>> OpenPostgresConnection(const std::string& url) {
  PGconn* conn = PQconnectdb(url.c_str());
  auto connection = std::make_unique<PostgresConnection>(conn);  // finishes `conn` on every way out
  if (conn == nullptr) return Error::New("postgres connect: out of memory");
  if (PQstatus(conn) != CONNECTION_OK) {
    return Errorf("postgres connect: %s", OneLine(PQerrorMessage(conn)));
  }
  // Notices ("relation already exists, skipping") are not errors; keep them off stderr.
  PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
  if (Error error = connection->ExecuteScript("SET client_encoding = 'UTF8'")) return error;
  return std::unique_ptr<SqlConnection>(std::move(connection));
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
