#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "base/duration.h"

namespace torvik::relay {

// Counts the connections that have not finished their set-up, by client address and in
// total, so that a flood of idle sockets cannot hold the relay's memory and descriptors
// for the whole set-up time. Addresses are the keys of net::AddressKey (an IPv6 client
// counts by its /64). Safe from any thread.
class PendingSetUps {
 public:
  // How often a refused address is logged at most.
  static constexpr Duration kLogInterval = std::chrono::minutes(1);

  PendingSetUps(size_t per_address, size_t total);

  // One connection's place in the count, given back when it is reset or destroyed.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : owner_(other.owner_), address_(std::move(other.address_)) {
      other.owner_ = nullptr;
    }
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { Reset(); }

    explicit operator bool() const { return owner_ != nullptr; }
    void Reset();

   private:
    friend class PendingSetUps;
    Slot(PendingSetUps* owner, std::string address) : owner_(owner), address_(std::move(address)) {}

    PendingSetUps* owner_ = nullptr;
    std::string address_;  // empty: counted in the total alone
  };

  // A slot for a connection from `address` (not empty); an empty one when either cap is
  // reached.
  Slot TryAcquire(const std::string& address);
  // A slot counted in the total alone, for a connection whose client is not known yet (one
  // through a trusted proxy, until its request names the client); an empty one when the
  // total is at its cap.
  Slot TryAcquireUnattributed();
  // Counts `slot`, which TryAcquireUnattributed gave, under `address` (not empty) as well;
  // false, and the slot as it was, when the address is at its cap (or the slot is not an
  // unattributed one of this object's).
  bool Attribute(Slot& slot, const std::string& address);

  // Whether a refusal of `address` at `now` deserves a log line: the first one in each
  // kLogInterval does.
  bool ShouldLogRefusal(const std::string& address, TimePoint now);

  size_t total() const;

 private:
  void Release(const std::string& address);

  const size_t per_address_;
  const size_t max_total_;
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, size_t> by_address_;
  size_t total_ = 0;
  std::map<std::string, TimePoint> last_logged_;
};

}  // namespace torvik::relay
