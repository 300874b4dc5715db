#include "room_registry.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/task.h"

namespace torvik::relay {
namespace {

std::shared_ptr<Member> NewMember(const std::string& ip, size_t max_packets,
                                  std::string user = "") {
  SendLimits limits;
  limits.max_packets = max_packets;
  limits.max_packet_bytes = 64 << 20;
  if (user.empty()) user = "user-" + ip;
  return std::make_shared<Member>("room", *ParseIpv4Prefix(ip + "/24"), user, limits,
                                  [](std::string_view, uint16_t) {});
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

TEST(RoomRegistryTest, OnlyTheSameUserReplacesTheHolderOfAnAddress) {
  struct Case {
    const char* name;
    const char* newcomer;  // user of a newcomer for alice's address 10.66.0.1
    int64_t capacity;
    bool address_held;
  };
  const Case cases[] = {
      {"same user", "alice", 8, false},
      {"same user in a full room", "alice", 2, false},  // its old connection makes room
      {"another user", "mallory", 8, true},
      {"another user in a full room", "mallory", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoomRegistry registry;
    auto alice = NewMember("10.66.0.1", 100, "alice");
    auto bob = NewMember("10.66.0.2", 100, "bob");
    ASSERT_FALSE(registry.Join(alice, 8).full);
    ASSERT_FALSE(registry.Join(bob, 8).full);
    auto newcomer = NewMember("10.66.0.1", 100, c.newcomer);
    auto joined = registry.Join(newcomer, c.capacity);
    EXPECT_FALSE(joined.full);
    EXPECT_EQ(joined.address_held, c.address_held);
    EXPECT_EQ(joined.replaced, c.address_held ? nullptr : alice);
    // Whoever holds the address now forwards; the other does not.
    const auto& holder = c.address_held ? alice : newcomer;
    const auto& other = c.address_held ? newcomer : alice;
    auto packet = Packet(0x0A420001, 0x0A420002, 1);
    EXPECT_EQ(registry.Forward(*holder, packet), DropReason::kNone);
    EXPECT_EQ(registry.Forward(*other, packet), DropReason::kNotMember);
    EXPECT_EQ(registry.MemberCount("room"), 2u);
    EXPECT_EQ(registry.UserOnline(c.newcomer), !c.address_held);
    EXPECT_FALSE(registry.Leave(other));
  }
}

TEST(RoomRegistryTest, ClosesOneUsersMembersOrAWholeRoomWithTheReasonAndCode) {
  RoomRegistry registry;
  std::vector<std::string> closed;
  auto member = [&](const std::string& room, const std::string& ip, const std::string& user) {
    return std::make_shared<Member>(room, *ParseIpv4Prefix(ip + "/24"), user, SendLimits{},
                                    [&closed, ip](std::string_view reason, uint16_t code) {
                                      closed.push_back(Format("%s %s %d", ip, reason, code));
                                    });
  };
  auto a1 = member("a", "10.66.0.1", "alice");
  auto a2 = member("a", "10.66.0.2", "bob");
  auto a3 = member("a", "10.66.0.3", "alice");  // a second machine of alice's
  auto b1 = member("b", "10.66.0.1", "alice");
  for (const auto& m : {a1, a2, a3, b1}) ASSERT_FALSE(registry.Join(m, 8).full);

  EXPECT_EQ(registry.CloseUser("a", "alice", "removed from the room", 4001), 2u);
  EXPECT_EQ(closed, (std::vector<std::string>{"10.66.0.1 removed from the room 4001",
                                              "10.66.0.3 removed from the room 4001"}));
  closed.clear();
  EXPECT_EQ(registry.CloseUser("c", "alice", "removed from the room", 4001), 0u);
  EXPECT_EQ(registry.CloseRoom("c", "room deleted", 4001), 0u);
  // The closes above did not take the members out: that is their connections' part.
  EXPECT_EQ(registry.CloseRoom("a", "room is paused", 4001), 3u);
  EXPECT_EQ(closed, (std::vector<std::string>{"10.66.0.1 room is paused 4001",
                                              "10.66.0.2 room is paused 4001",
                                              "10.66.0.3 room is paused 4001"}));
  EXPECT_EQ(registry.MemberCount("b"), 1u);  // alice's member in another room stays
}

}  // namespace
}  // namespace torvik::relay
