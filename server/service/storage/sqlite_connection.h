#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "service/storage/sql_connection.h"

namespace torvik::service {

// Carries the notifications of SQLite connections (which have no such thing of their own)
// to their listeners, within one process: the connections of one store share one, and only
// listeners made from it hear them.
class SqliteNotifications : public std::enable_shared_from_this<SqliteNotifications> {
 public:
  // A listener hears at most this many notifications unread; beyond that they are dropped
  // and its next batch says they were missed.
  static constexpr size_t kMaxPending = 10000;

  static std::shared_ptr<SqliteNotifications> Create();

  // Hears `channel` from now on.
  std::unique_ptr<SqlListener> Listen(std::string channel);
  // Hands committed notifications, (channel, payload) each, to the listeners of their
  // channels.
  void Publish(const std::vector<std::pair<std::string, std::string>>& notifications);

 private:
  struct Subscriber;
  class Listener;
  SqliteNotifications() = default;
  void Unsubscribe(const Subscriber* subscriber);

  std::mutex mutex_;
  std::vector<std::shared_ptr<Subscriber>> subscribers_;  // guarded by mutex_
};

// Opens (creating it when missing) the SQLite database file at `path` in WAL mode with
// foreign keys enforced and a busy timeout, so that connections of several threads and
// processes wait for each other instead of failing. Its notifications go to
// `notifications` (dropped when there is none).
Result<std::unique_ptr<SqlConnection>> OpenSqliteConnection(
    const std::string& path, std::shared_ptr<SqliteNotifications> notifications = nullptr);

}  // namespace torvik::service
