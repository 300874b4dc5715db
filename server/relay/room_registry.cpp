#include "room_registry.h"

#include "messages.h"

namespace torvik::relay {
namespace {

// Enough spare buffers for the packets that wait in a few members' full queues.
constexpr size_t kMaxSpareBuffers = 1024;
// Only buffers of ordinary packets are kept: a member sending the odd giant packet must not
// leave the relay holding megabytes.
constexpr size_t kMaxSpareBytes = 2048;

void CloseAll(const std::vector<std::shared_ptr<Member>>& members) {
  for (const auto& member : members) member->close("too far behind to be told of the others");
}

}  // namespace

void RoomRegistry::SyncAddresses(Room& room) {
  room.addresses.clear();
  for (const auto& [address, member] : room.members) room.addresses.push_back(address);
}

void RoomRegistry::TellAll(Room& room, const std::string& text,
                           std::vector<std::shared_ptr<Member>>* overflowed) {
  for (const auto& [address, member] : room.members) {
    if (!member->queue.PushText(text)) overflowed->push_back(member);
  }
}

RoomRegistry::JoinResult RoomRegistry::Join(std::shared_ptr<Member> member, int64_t capacity) {
  JoinResult result;
  std::vector<std::shared_ptr<Member>> overflowed;
  {
    std::lock_guard lock(mu_);
    Room& room = rooms_[member->room];
    auto same = room.members.find(member->address.address);
    size_t others = room.members.size() - (same != room.members.end() ? 1 : 0);
    if (static_cast<int64_t>(others) >= capacity) {
      if (room.members.empty()) rooms_.erase(member->room);
      result.full = true;
      return result;
    }
    if (same != room.members.end()) {
      result.replaced = std::move(same->second);
      room.members.erase(same);
      RemoveUser(result.replaced->user);
      TellAll(room, EncodePeerLeft(member->ip), &overflowed);
    }

    std::vector<PeerRecord> peers;
    for (const auto& [address, other] : room.members) peers.push_back({other->ip, other->user});
    member->queue.PushText(EncodeReady());
    member->queue.PushText(EncodePeers(peers));
    TellAll(room, EncodePeerJoined(member->ip, member->user), &overflowed);
    ++users_[member->user];
    room.members.emplace(member->address.address, member);
    SyncAddresses(room);
  }
  CloseAll(overflowed);
  return result;
}

bool RoomRegistry::Leave(const std::shared_ptr<Member>& member) {
  std::vector<std::shared_ptr<Member>> overflowed;
  {
    std::lock_guard lock(mu_);
    auto room = rooms_.find(member->room);
    if (room == rooms_.end()) return false;
    auto entry = room->second.members.find(member->address.address);
    if (entry == room->second.members.end() || entry->second != member) return false;
    room->second.members.erase(entry);
    RemoveUser(member->user);
    if (room->second.members.empty()) {
      rooms_.erase(room);
    } else {
      SyncAddresses(room->second);
      TellAll(room->second, EncodePeerLeft(member->ip), &overflowed);
    }
  }
  CloseAll(overflowed);
  return true;
}

DropReason RoomRegistry::Forward(const Member& sender, std::span<const uint8_t> packet) {
  // Kept per thread between packets, so that routing allocates nothing in the steady state.
  thread_local std::vector<uint32_t> recipients;
  std::lock_guard lock(mu_);
  auto room = rooms_.find(sender.room);
  if (room == rooms_.end()) {
    ++route_drops_;
    return DropReason::kNotMember;
  }
  auto self = room->second.members.find(sender.address.address);
  if (self == room->second.members.end() || self->second.get() != &sender) {
    ++route_drops_;
    return DropReason::kNotMember;
  }
  DropReason drop = RoutePacket(packet, sender.address, room->second.addresses, &recipients);
  if (drop != DropReason::kNone) {
    ++route_drops_;
    return drop;
  }
  auto data = CopyPacket(packet);  // recipients share this one copy
  for (uint32_t address : recipients) {
    if (room->second.members.at(address)->queue.PushPacket(data)) {
      ++forwarded_;
    } else {
      ++queue_drops_;
    }
  }
  return DropReason::kNone;
}

std::shared_ptr<const std::string> RoomRegistry::CopyPacket(std::span<const uint8_t> packet) {
  std::shared_ptr<std::string> buffer;
  {
    std::lock_guard lock(spare_mu_);
    if (!spare_.empty()) {
      buffer = std::move(spare_.back());  // the most recently sent: still in the cache
      spare_.pop_back();
    }
  }
  if (!buffer) buffer = std::make_shared<std::string>();
  // From a pointer and a length: assigning from byte iterators would build a temporary.
  buffer->assign(reinterpret_cast<const char*>(packet.data()), packet.size());
  return buffer;
}

void RoomRegistry::Recycle(std::vector<OutMessage>& batch) {
  {
    std::lock_guard lock(spare_mu_);
    for (auto& message : batch) {
      // Only a buffer the batch alone holds: a copy sent to several members is recycled by
      // the writer that drops it last, or not at all when two drop it at once.
      if (message.text || message.data.use_count() != 1 || spare_.size() >= kMaxSpareBuffers ||
          message.data->capacity() > kMaxSpareBytes) {
        continue;
      }
      std::atomic_thread_fence(std::memory_order_acquire);  // after the other holders' release
      // Every packet buffer was made non-const by CopyPacket.
      spare_.push_back(std::const_pointer_cast<std::string>(std::move(message.data)));
    }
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
  return entry == rooms_.end() ? 0 : entry->second.members.size();
}

size_t RoomRegistry::CloseUser(const std::string& room, const std::string& user,
                               std::string_view reason) {
  std::vector<std::shared_ptr<Member>> matching;
  {
    std::lock_guard lock(mu_);
    auto entry = rooms_.find(room);
    if (entry == rooms_.end()) return 0;
    for (const auto& [address, member] : entry->second.members) {
      if (member->user == user) matching.push_back(member);
    }
  }
  // Closing ends the connection, whose Leave takes the lock: call it without holding it.
  for (const auto& member : matching) member->close(reason);
  return matching.size();
}

RoomRegistry::Stats RoomRegistry::GetStats() const {
  Stats stats;
  {
    std::lock_guard lock(mu_);
    stats.rooms = rooms_.size();
    for (const auto& [id, room] : rooms_) stats.members += room.members.size();
  }
  stats.forwarded = forwarded_;
  stats.route_drops = route_drops_;
  stats.queue_drops = queue_drops_;
  return stats;
}

}  // namespace torvik::relay
