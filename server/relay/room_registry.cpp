#include "room_registry.h"

#include <atomic>

#include "relay_protocol/messages.h"

namespace torvik::relay {
namespace {

// The spare buffers one thread keeps, counted by their capacity: with hundreds of flooding
// members the packets waiting in queues rise and fall by thousands from one turn to the next,
// and every buffer the pool cannot take back costs a malloc and a free later. Bounded by bytes
// so that small packets, the common case, get many buffers for the same memory.
constexpr size_t kMaxSparePoolBytes = 2 << 20;
// Only buffers of ordinary packets are kept: a member sending the odd giant packet must not
// leave the relay holding megabytes.
constexpr size_t kMaxSpareBytes = 2048;
// What a buffer costs beyond its capacity: the string and the shared pointer's block.
constexpr size_t kSpareOverhead = 64;

void CloseAll(const std::vector<std::shared_ptr<Member>>& members) {
  for (const auto& member : members) member->close("too far behind to be told of the others", 0);
}

// Packet buffers that no queue or write holds any more, the most recently used last. Per
// thread: forwarding and writing take no lock for buffers, and a thread serves both readers
// and writers, so its list neither runs dry nor grows beyond the cap.
thread_local std::vector<std::shared_ptr<std::string>> spare_buffers;
thread_local size_t spare_bytes = 0;  // what spare_buffers holds, overhead included

size_t SpareCost(const std::string& buffer) { return buffer.capacity() + kSpareOverhead; }

// Keeps `buffer`, which nothing else holds, for a later packet if the pool has room.
void KeepSpare(std::shared_ptr<std::string> buffer) {
#if defined(__SANITIZE_THREAD__)
  // Whether nothing else holds a buffer is read from its use count and an acquire fence,
  // which ThreadSanitizer does not model: it would take the reuse for a race. Its builds
  // allocate every packet instead.
  return;
#endif
  const size_t cost = SpareCost(*buffer);
  if (buffer->capacity() > kMaxSpareBytes || spare_bytes + cost > kMaxSparePoolBytes) return;
  spare_bytes += cost;
  spare_buffers.push_back(std::move(buffer));
}

// A copy of `packet` for the send queues, in a recycled buffer when there is one.
std::shared_ptr<const std::string> CopyPacket(std::span<const uint8_t> packet) {
  std::shared_ptr<std::string> buffer;
  if (!spare_buffers.empty()) {
    buffer = std::move(spare_buffers.back());  // the most recently sent: still in the cache
    spare_buffers.pop_back();
    spare_bytes -= SpareCost(*buffer);
  } else {
    buffer = std::make_shared<std::string>();
  }
  // From a pointer and a length: assigning from byte iterators would build a temporary.
  buffer->assign(reinterpret_cast<const char*>(packet.data()), packet.size());
  return buffer;
}

}  // namespace

struct RoomState {
  std::mutex mu;                                        // guards everything below
  std::map<uint32_t, std::shared_ptr<Member>> members;  // by address
  std::vector<uint32_t> addresses;                      // the keys of `members`
  uint64_t forwarded = 0;
  uint64_t route_drops = 0;
  uint64_t queue_drops = 0;

  void SyncAddresses() {
    addresses.clear();
    for (const auto& [address, member] : members) addresses.push_back(address);
  }
};

RoomRegistry::~RoomRegistry() {
  for (auto& [id, room] : rooms_) {
    std::lock_guard lock(room->mu);
    room->members.clear();
  }
}

void RoomRegistry::TellAll(RoomState& room, const std::string& text,
                           std::vector<std::shared_ptr<Member>>* overflowed) {
  for (const auto& [address, member] : room.members) {
    if (!member->queue.PushText(text)) overflowed->push_back(member);
  }
}

void RoomRegistry::RetireRoom(const std::string& id, RoomState& room) {
  retired_.forwarded += room.forwarded;
  retired_.route_drops += room.route_drops;
  retired_.queue_drops += room.queue_drops;
  rooms_.erase(id);
}

RoomRegistry::JoinResult RoomRegistry::Join(std::shared_ptr<Member> member, int64_t capacity) {
  JoinResult result;
  std::vector<std::shared_ptr<Member>> overflowed;
  {
    std::lock_guard lock(mu_);
    auto& slot = rooms_[member->room];
    if (!slot) slot = std::make_shared<RoomState>();
    RoomState& room = *slot;
    std::lock_guard room_lock(room.mu);
    auto same = room.members.find(member->address.address);
    if (same != room.members.end() && same->second->user != member->user) {
      result.address_held = true;
      return result;
    }
    size_t others = room.members.size() - (same != room.members.end() ? 1 : 0);
    if (static_cast<int64_t>(others) >= capacity) {
      if (room.members.empty()) RetireRoom(member->room, room);
      result.full = true;
      return result;
    }
    if (same != room.members.end()) {
      result.replaced = std::move(same->second);
      room.members.erase(same);
      RemoveUser(result.replaced->user);
      TellAll(room, relay_protocol::EncodePeerLeft(member->ip), &overflowed);
    }

    std::vector<relay_protocol::PeerRecord> peers;
    for (const auto& [address, other] : room.members) peers.push_back({other->ip, other->user});
    member->queue.PushText(relay_protocol::EncodeReady());
    member->queue.PushText(relay_protocol::EncodePeers(peers));
    TellAll(room, relay_protocol::EncodePeerJoined(member->ip, member->user), &overflowed);
    ++users_[member->user];
    member->joined = slot;
    room.members.emplace(member->address.address, member);
    room.SyncAddresses();
  }
  CloseAll(overflowed);
  return result;
}

bool RoomRegistry::Leave(const std::shared_ptr<Member>& member) {
  std::vector<std::shared_ptr<Member>> overflowed;
  {
    std::lock_guard lock(mu_);
    auto found = rooms_.find(member->room);
    if (found == rooms_.end()) return false;
    RoomState& room = *found->second;
    std::lock_guard room_lock(room.mu);
    auto entry = room.members.find(member->address.address);
    if (entry == room.members.end() || entry->second != member) return false;
    room.members.erase(entry);
    RemoveUser(member->user);
    if (room.members.empty()) {
      RetireRoom(member->room, room);
    } else {
      room.SyncAddresses();
      TellAll(room, relay_protocol::EncodePeerLeft(member->ip), &overflowed);
    }
  }
  CloseAll(overflowed);
  return true;
}

DropReason RoomRegistry::Forward(const Member& sender, std::span<const uint8_t> packet) {
  // Kept per thread between packets, so that routing allocates nothing in the steady state.
  thread_local std::vector<uint32_t> recipients;
  if (!sender.joined) return DropReason::kNotMember;
  RoomState& room = *sender.joined;
  std::lock_guard lock(room.mu);
  auto self = room.members.find(sender.address.address);
  if (self == room.members.end() || self->second.get() != &sender) {
    ++room.route_drops;
    return DropReason::kNotMember;
  }
  DropReason drop = RoutePacket(packet, sender.address, room.addresses, &recipients);
  if (drop != DropReason::kNone) {
    ++room.route_drops;
    return drop;
  }
  auto data = CopyPacket(packet);  // recipients share this one copy
  for (uint32_t address : recipients) {
    if (room.members.at(address)->queue.PushPacket(data)) {
      ++room.forwarded;
    } else {
      ++room.queue_drops;
    }
  }
  // No queue took it: the copy goes back to the pool rather than to the allocator.
  if (data.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);  // a writer may have just sent it
    KeepSpare(std::const_pointer_cast<std::string>(std::move(data)));
  }
  return DropReason::kNone;
}

void RoomRegistry::Recycle(std::vector<OutMessage>& batch) {
  for (auto& message : batch) {
    // Only a buffer the batch alone holds: a copy sent to several members is recycled by
    // the writer that drops it last, or not at all when two drop it at once.
    if (message.text || message.data.use_count() != 1) continue;
    std::atomic_thread_fence(std::memory_order_acquire);  // after the other holders' release
    // Every packet buffer was made non-const by CopyPacket.
    KeepSpare(std::const_pointer_cast<std::string>(std::move(message.data)));
  }
  batch.clear();
}

void RoomRegistry::RemoveUser(const std::string& user) {
  auto entry = users_.find(user);
  if (entry != users_.end() && --entry->second == 0) users_.erase(entry);
}

bool RoomRegistry::UserOnline(const std::string& user) const {
  std::lock_guard lock(mu_);
  return users_.contains(user);
}

size_t RoomRegistry::MemberCount(const std::string& room) const {
  std::lock_guard lock(mu_);
  auto entry = rooms_.find(room);
  if (entry == rooms_.end()) return 0;
  std::lock_guard room_lock(entry->second->mu);
  return entry->second->members.size();
}

size_t RoomRegistry::CloseUser(const std::string& room, const std::string& user,
                               std::string_view reason, uint16_t close_code) {
  return CloseMatching(room, reason, close_code,
                       [&user](const Member& member) { return member.user == user; });
}

size_t RoomRegistry::CloseRoom(const std::string& room, std::string_view reason,
                               uint16_t close_code) {
  return CloseMatching(room, reason, close_code, [](const Member&) { return true; });
}

size_t RoomRegistry::CloseMatching(const std::string& room, std::string_view reason,
                                   uint16_t close_code,
                                   const std::function<bool(const Member&)>& match) {
  std::vector<std::shared_ptr<Member>> matching;
  {
    std::lock_guard lock(mu_);
    auto entry = rooms_.find(room);
    if (entry == rooms_.end()) return 0;
    std::lock_guard room_lock(entry->second->mu);
    for (const auto& [address, member] : entry->second->members) {
      if (match(*member)) matching.push_back(member);
    }
  }
  // Closing ends the connection, whose Leave takes the locks: call it without holding them.
  for (const auto& member : matching) member->close(reason, close_code);
  return matching.size();
}

RoomRegistry::Stats RoomRegistry::GetStats() const {
  std::lock_guard lock(mu_);
  Stats stats = retired_;
  stats.rooms = rooms_.size();
  for (const auto& [id, room] : rooms_) {
    std::lock_guard room_lock(room->mu);
    stats.members += room->members.size();
    stats.forwarded += room->forwarded;
    stats.route_drops += room->route_drops;
    stats.queue_drops += room->queue_drops;
  }
  return stats;
}

}  // namespace torvik::relay
