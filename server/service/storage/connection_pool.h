#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/result.h"
#include "service/storage/sql_connection.h"

namespace torvik::service {

// Up to `size` connections, opened when first needed and handed to one thread at a time.
// Acquire blocks while all of them are in use. The pool must outlive its leases.
class ConnectionPool {
 public:
  using Connect = std::function<Result<std::unique_ptr<SqlConnection>>()>;

  ConnectionPool(Connect connect, size_t size);
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A connection on loan; it goes back to the pool when the lease ends, unless it broke.
  class Lease {
   public:
    Lease(ConnectionPool* pool, std::unique_ptr<SqlConnection> connection)
        : pool_(pool), connection_(std::move(connection)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    SqlConnection& operator*() const { return *connection_; }
    SqlConnection* operator->() const { return connection_.get(); }

   private:
    ConnectionPool* pool_;
    std::unique_ptr<SqlConnection> connection_;
  };

  Result<Lease> Acquire();

  size_t size() const { return size_; }

 private:
  void Release(std::unique_ptr<SqlConnection> connection);

  const Connect connect_;
  const size_t size_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<std::unique_ptr<SqlConnection>> idle_;  // guarded by mutex_
  size_t open_ = 0;  // idle and lent connections plus those being opened; guarded by mutex_
};

}  // namespace torvik::service
