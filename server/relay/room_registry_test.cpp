#include "room_registry.h"

#include <gtest/gtest.h>

#include "base/task.h"

namespace torvik::relay {
namespace {

std::shared_ptr<Member> NewMember(const std::string& ip, size_t max_packets) {
  SendLimits limits;
  limits.max_packets = max_packets;
  limits.max_packet_bytes = 64 << 20;
  return std::make_shared<Member>("room", *ParseIpv4Prefix(ip + "/24"), "user-" + ip, limits,
                                  [](std::string_view) {});
}

// An IPv4 header from `from` to `to` whose payload numbers the packet.
std::vector<uint8_t> Packet(uint32_t from, uint32_t to, uint32_t number) {
  std::vector<uint8_t> packet(20 + 200, 0);
  packet[0] = 0x45;
  packet[3] = static_cast<uint8_t>(packet.size());
  packet[2] = static_cast<uint8_t>(packet.size() >> 8);
  for (int i = 0; i < 4; ++i) {
    packet[12 + i] = static_cast<uint8_t>(from >> (24 - 8 * i));
    packet[16 + i] = static_cast<uint8_t>(to >> (24 - 8 * i));
  }
  for (size_t i = 20; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(number + i);
  packet[20] = static_cast<uint8_t>(number >> 8);
  packet[21] = static_cast<uint8_t>(number);
  return packet;
}

// The packets waiting in `member`'s queue, without waiting for more; the batches go back to
// the registry as a writer gives them back.
std::vector<std::string> Drain(RoomRegistry& registry, Member& member) {
  return RunSync([](RoomRegistry* registry, Member* member) -> Awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    std::vector<OutMessage> batch;
    while (!co_await member->queue.PopBatch(ctx, &batch, 64, 1 << 30)) {
      for (auto& message : batch) {
        if (!message.text) out.push_back(*message.data);
      }
      registry->Recycle(batch);
    }
    co_return out;
  }(&registry, &member));
}

std::vector<std::string> Forward(RoomRegistry& registry, Member& from, uint32_t to, size_t count,
                                 uint32_t& number) {
  std::vector<std::string> sent;
  for (size_t i = 0; i < count; ++i, ++number) {
    auto packet = Packet(from.address.address, to, number);
    EXPECT_EQ(registry.Forward(from, packet), DropReason::kNone);
    sent.emplace_back(packet.begin(), packet.end());
  }
  return sent;
}

// Buffers of forwarded packets are reused once sent; one that a member still waits to
// receive must never be overwritten, however many packets pass meanwhile. Broadcast packets
// share one buffer between members, so one member's writer must not give it back while
// another's queue still holds it.
TEST(RoomRegistryTest, RecycledBuffersNeverChangeAPacketStillQueued) {
  RoomRegistry registry;
  auto a = NewMember("10.66.0.1", 100000);
  auto b = NewMember("10.66.0.2", 100000);
  auto c = NewMember("10.66.0.3", 100000);
  for (const auto& member : {a, b, c}) ASSERT_FALSE(registry.Join(member, 8).full);
  Drain(registry, *b);  // "ready", "peers", "peer_joined"
  Drain(registry, *c);

  uint32_t number = 0;
  for (size_t round : {3000u, 700u}) {
    SCOPED_TRACE(round);
    auto broadcast = Forward(registry, *a, 0x0A4200FF, round, number);
    EXPECT_EQ(Drain(registry, *b), broadcast);
    // Enough unicast traffic to reuse every buffer that came back.
    auto unicast = Forward(registry, *a, b->address.address, 2 * round, number);
    EXPECT_EQ(Drain(registry, *c), broadcast);
    EXPECT_EQ(Drain(registry, *b), unicast);
  }
}

}  // namespace
}  // namespace torvik::relay
