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

// The packets waiting in `member`'s queue, without waiting for more.
std::vector<std::string> Drain(Member& member) {
  return RunSync([](Member* member) -> Awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    std::vector<OutMessage> batch;
    while (!co_await member->queue.PopBatch(ctx, &batch, 1 << 20, 1 << 30)) {
      for (auto& message : batch) {
        if (!message.text) out.push_back(*message.data);
      }
      batch.clear();
    }
    co_return out;
  }(&member));
}

// Copies of forwarded packets are recycled; one still waiting in a queue must never be
// overwritten, however many packets pass meanwhile.
TEST(RoomRegistryTest, RecycledCopiesNeverChangeAPacketStillQueued) {
  RoomRegistry registry;
  auto a = NewMember("10.66.0.1", 100000);
  auto b = NewMember("10.66.0.2", 100000);
  ASSERT_FALSE(registry.Join(a, 8).full);
  ASSERT_FALSE(registry.Join(b, 8).full);
  Drain(*b);  // "ready", "peers", "peer_joined"

  const uint32_t from = 0x0A420001, to = 0x0A420002;
  uint32_t number = 0;
  for (size_t round : {3000u, 700u, 5000u}) {
    SCOPED_TRACE(round);
    std::vector<std::string> sent;
    for (size_t i = 0; i < round; ++i, ++number) {
      auto packet = Packet(from, to, number);
      ASSERT_EQ(registry.Forward(*a, packet), DropReason::kNone);
      sent.emplace_back(packet.begin(), packet.end());
    }
    EXPECT_EQ(Drain(*b), sent);
  }
}

}  // namespace
}  // namespace torvik::relay
