/*
 * Lends SQL connections. Acquire takes an idle connection or, while fewer than size_ are open,
 * opens another. Each Lease hands its connection back through Release, which keeps it idle or
 * drops it if it is broken.
 */
#include "service/storage/connection_pool.h"

namespace torvik::service {

ConnectionPool::ConnectionPool(Connect connect, size_t size)
    : connect_(std::move(connect)), size_(size > 0 ? size : 1) {}

ConnectionPool::Lease::~Lease() {
  if (connection_) pool_->Release(std::move(connection_));
}

Result<ConnectionPool::Lease> ConnectionPool::Acquire() {
  {
    std::unique_lock lock(mutex_);
    available_.wait(lock, [this] { return !idle_.empty() || open_ < size_; });
    if (!idle_.empty()) {
      std::unique_ptr<SqlConnection> connection = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(connection));
    }
    // The place is claimed before connecting, so concurrent Acquire calls cannot exceed size_; a
    // failed connect gives the place back below.
    ++open_;
  }
  // Opened outside the lock: connecting may take a network round trip.
  auto connection = connect_();
  if (!connection) {
    std::lock_guard lock(mutex_);
    --open_;
    available_.notify_one();
    return connection.error();
  }
  return Lease(this, std::move(*connection));
}

void ConnectionPool::Release(std::unique_ptr<SqlConnection> connection) {
  const bool broken = connection->Broken();
  if (broken) connection.reset();  // closed outside the lock
  std::lock_guard lock(mutex_);
  if (broken) {
    --open_;
  } else {
    idle_.push_back(std::move(connection));
  }
  available_.notify_one();
}

}  // namespace torvik::service
