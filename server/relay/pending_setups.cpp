/*
 * Counts connections still in set-up, per address and in total, under one mutex. TryAcquire or
 * TryAcquireUnattributed hands out a Slot that owns one place, and Attribute later adds an address
 * count to an unattributed slot. The Slot gives its place back through Release when it is reset,
 * assigned over or destroyed. ShouldLogRefusal limits refusal logs per address, apart from the
 * counts.
 */
#include "pending_setups.h"

#include <iterator>

namespace torvik::relay {
namespace {

// Past this many remembered addresses, those not logged within the interval are forgotten.
constexpr size_t kMaxRememberedAddresses = 4096;

}  // namespace

PendingSetUps::PendingSetUps(size_t per_address, size_t total)
    : per_address_(per_address), max_total_(total) {}

PendingSetUps::Slot& PendingSetUps::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // The slot's current place is given back first, and `other` loses its owner, so only one slot
    // releases the moved place.
    Reset();
    owner_ = other.owner_;
    address_ = std::move(other.address_);
    other.owner_ = nullptr;
  }
  return *this;
}

void PendingSetUps::Slot::Reset() {
  if (owner_) owner_->Release(address_);
  owner_ = nullptr;
}

PendingSetUps::Slot PendingSetUps::TryAcquire(const std::string& address) {
  std::lock_guard lock(mu_);
  if (total_ >= max_total_) return Slot();
  // A new address starts at zero, so one cap check serves both new and known addresses.
  auto [it, inserted] = by_address_.try_emplace(address, 0);
  if (it->second >= per_address_) return Slot();
  ++it->second;
  ++total_;
  return Slot(this, address);
}

PendingSetUps::Slot PendingSetUps::TryAcquireUnattributed() {
  std::lock_guard lock(mu_);
  if (total_ >= max_total_) return Slot();
  ++total_;
  return Slot(this, "");
}

bool PendingSetUps::Attribute(Slot& slot, const std::string& address) {
  std::lock_guard lock(mu_);
  // Only an unattributed slot of this object qualifies; an attributed one already has an address.
  // The total is not touched, since TryAcquireUnattributed counted it.
  if (slot.owner_ != this || !slot.address_.empty()) return false;
  auto [it, inserted] = by_address_.try_emplace(address, 0);
  if (it->second >= per_address_) return false;
  ++it->second;
  slot.address_ = address;
  return true;
}

void PendingSetUps::Release(const std::string& address) {
  std::lock_guard lock(mu_);
  --total_;
  if (address.empty()) return;
  auto it = by_address_.find(address);
  // An address is erased at zero, so by_address_ holds only addresses with places.
  if (it != by_address_.end() && --it->second == 0) by_address_.erase(it);
}

bool PendingSetUps::ShouldLogRefusal(const std::string& address, TimePoint now) {
  std::lock_guard lock(mu_);
  // Only a full map is swept: entries logged a whole interval ago or more are erased.
  if (last_logged_.size() >= kMaxRememberedAddresses) {
    for (auto it = last_logged_.begin(); it != last_logged_.end();) {
      it = now - it->second >= kLogInterval ? last_logged_.erase(it) : std::next(it);
    }
  }
  auto [it, inserted] = last_logged_.try_emplace(address, now);
  if (inserted) return true;
  // For example, an address logged at 0 s gets false at 59 s, and true at 60 s, which restarts its
  // interval.
  if (now - it->second < kLogInterval) return false;
  it->second = now;
  return true;
}

size_t PendingSetUps::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

}  // namespace torvik::relay
