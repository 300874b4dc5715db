#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/result.h"

namespace torvik::service {

// Failures a caller of the SQL layer acts on (compare with Error::Is).
// The transaction lost against a concurrent one (serialization failure, deadlock); running
// it again from the start may succeed.
const Error& SqlRetryable();
// A UNIQUE or PRIMARY KEY constraint refused the row.
const Error& SqlUniqueViolation();

// One prepared statement. Parameters are numbered from 1 in the order of their `?`
// placeholders; columns from 0. Column values are valid until the next Step.
class SqlStatement {
 public:
  virtual ~SqlStatement() = default;

  virtual void BindText(int index, std::string_view value) = 0;
  virtual void BindInt(int index, int64_t value) = 0;
  virtual void BindNull(int index) = 0;

  // Runs the statement on the first call; true while a result row is ready.
  virtual Result<bool> Step() = 0;

  virtual int ColumnCount() = 0;
  virtual bool ColumnIsNull(int column) = 0;
  virtual int64_t ColumnInt(int column) = 0;
  virtual std::string ColumnText(int column) = 0;
};

// One connection to a database, used by one thread at a time. SQL is written once with `?`
// placeholders for both engines.
class SqlConnection {
 public:
  virtual ~SqlConnection() = default;

  virtual Result<std::unique_ptr<SqlStatement>> Prepare(std::string_view sql) = 0;
  // Runs statements without parameters, separated by semicolons (schema changes).
  virtual Error ExecuteScript(std::string_view sql) = 0;

  // A write transaction: it holds off every other writer (SQLite) or fails with
  // SqlRetryable() when a concurrent one interfered (PostgreSQL, serializable).
  virtual Error Begin() = 0;
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;

  // Keeps other processes out of schema changes until UnlockSchema (a no-op where the write
  // transaction does that already).
  virtual Error LockSchema() = 0;
  virtual Error UnlockSchema() = 0;

  // Sends `payload` to the listeners of `channel` (see SqlListener) when the transaction in
  // progress commits, and not at all when it rolls back; outside a transaction at once.
  virtual Error Notify(std::string_view channel, std::string_view payload) = 0;

  // True when the connection is no longer usable and must not go back to a pool.
  virtual bool Broken() const = 0;
};

// The notifications of one channel (SqlConnection::Notify) from the moment the listener was
// made, in the order their transactions committed. Wait is called by one thread at a time.
class SqlListener {
 public:
  struct Batch {
    // Notifications were dropped (too many were left unread): what they would have said
    // must be found out otherwise.
    bool missed = false;
    std::vector<std::string> payloads;  // the same payload may come more than once
  };
  virtual ~SqlListener() = default;
  // Returns the notifications that arrived, waiting up to `timeout` for the first of them;
  // an empty batch when none came or Interrupt was called. An error means the listener is
  // broken for good (its connection was lost).
  virtual Result<Batch> Wait(Duration timeout) = 0;
  // Makes a Wait in progress, or the next one, return at once. Safe from any thread.
  virtual void Interrupt() = 0;
};

// The steady-clock time `timeout` from now: now for a negative one, the farthest time there
// is for one beyond it (Duration::max(), say).
TimePoint DeadlineAfter(Duration timeout);

// A parameter value for the helpers below.
using SqlArg = std::variant<std::nullptr_t, int64_t, std::string_view>;

// One result row, copied out of the statement.
class SqlRow {
 public:
  using Value = std::variant<std::monostate, int64_t, std::string>;
  explicit SqlRow(std::vector<Value> values) : values_(std::move(values)) {}

  bool IsNull(size_t column) const;
  // 0 for NULL; a text column is read as a decimal number.
  int64_t Int(size_t column) const;
  // "" for NULL; a number column in decimal.
  std::string Text(size_t column) const;
  bool Flag(size_t column) const { return Int(column) != 0; }

 private:
  std::vector<Value> values_;
};

// Prepares `sql`, binds `args` in order, runs it to the end and returns every row.
Result<std::vector<SqlRow>> Query(SqlConnection& connection, std::string_view sql,
                                  std::initializer_list<SqlArg> args = {});
// The same for statements whose rows do not matter.
Error Exec(SqlConnection& connection, std::string_view sql,
           std::initializer_list<SqlArg> args = {});

}  // namespace torvik::service
