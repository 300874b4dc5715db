// Floods in some rooms must not black out the others, even on a relay that cannot keep up.
#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "server.h"
#include "test_client.h"
#include "token.h"

namespace torvik::relay {
namespace {

using testing::MakePacket;
using testing::PacketPayload;
using testing::TestClient;

constexpr char kSecret[] = "relay-flood-test-secret-0123456789";
const WallTime kNow = WallTime(std::chrono::seconds(1'700'000'000));

// Real time sped up `factor` times: to the relay's age limits, every microsecond it is
// late counts as `factor` of them, which stands for a relay that much slower or busier.
class FastClock : public Clock {
 public:
  explicit FastClock(int factor) : factor_(factor), start_(SystemClock().Now()) {}
  TimePoint Now() const override { return start_ + (SystemClock().Now() - start_) * factor_; }
  WallTime WallNow() const override { return kNow; }
  std::shared_ptr<ClockTimer> AfterFunc(Duration delay, std::function<void()> fn) override {
    return SystemClock().AfterFunc(delay / factor_, std::move(fn));
  }

 private:
  const int factor_;
  const TimePoint start_;
};

std::unique_ptr<TestClient> JoinRoom(uint16_t port, const std::string& room, int host) {
  RelayClaims claims{.room = room,
                     .user = Format("user-%d", host),
                     .ip = Format("10.66.0.%d/24", host),
                     .capacity = 2,
                     .expires = 1'700'000'000 + 3600};
  auto client = TestClient::Connect(port);
  EXPECT_TRUE(client) << client.error().Text();
  if (!client) return nullptr;
  EXPECT_FALSE((*client)->SendHelloAndJoin(*IssueRelayToken(claims, kSecret), room,
                                           Format("10.66.0.%d", host)));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE((*client)->Read());  // auth, ready, peers
  return std::move(*client);
}

// 64 frames of 100-byte packets from 10.66.0.1 to 10.66.0.2, masked with a zero key as a
// client must, sent with one write.
std::vector<uint8_t> FloodBurst() {
  const auto packet = MakePacket("10.66.0.1", "10.66.0.2", std::string(80, 'f'));
  std::vector<uint8_t> burst;
  for (int i = 0; i < 64; ++i) {
    burst.insert(burst.end(), {0x82, static_cast<uint8_t>(0x80 | packet.size()), 0, 0, 0, 0});
    burst.insert(burst.end(), packet.begin(), packet.end());
  }
  return burst;
}

// One relay thread, four rooms flooding as fast as TCP allows and their receivers reading
// as fast as they can, and a quiet pair in a fifth room sending one packet at a time. The
// relay is late for every member; a packet of the quiet pair waits behind nothing of its
// own, so it is never dropped as too old: each one must arrive (a lost one ends the test
// with the client's read timeout).
TEST(RelayFloodTest, AQuietPairLosesNothingWhileOtherRoomsFlood) {
  FastClock clock(100);
  Logger logger(clock, /*copy_to_stderr=*/false);
  RelayServerOptions options;
  options.listen = "127.0.0.1:0";
  options.secret = kSecret;
  options.threads = 1;
  options.stream.idle_timeout = std::chrono::hours(100);
  options.setup_timeout = std::chrono::hours(100);
  RelayServer server(options, clock, logger.Func());
  ASSERT_FALSE(server.Start());
  const uint16_t port = server.endpoint().port();

  constexpr int kFloodRooms = 4;
  std::vector<std::unique_ptr<TestClient>> flooders, sinks;
  for (int i = 0; i < kFloodRooms; ++i) {
    flooders.push_back(JoinRoom(port, Format("flood-%d", i), 1));
    sinks.push_back(JoinRoom(port, Format("flood-%d", i), 2));
    ASSERT_TRUE(flooders.back() && sinks.back());
    ASSERT_TRUE(flooders.back()->Read());  // the sink's peer_joined
  }
  auto sender = JoinRoom(port, "quiet", 1);
  auto receiver = JoinRoom(port, "quiet", 2);
  ASSERT_TRUE(sender && receiver);
  ASSERT_TRUE(sender->Read());

  const auto burst = FloodBurst();  // outlives the threads that send it
  // The relay's stop ends every connection, which ends the flood threads' blocking calls;
  // it comes first on every way out of the test.
  std::vector<std::thread> threads;
  struct StopFirst {
    RelayServer& server;
    std::vector<std::thread>& threads;
    ~StopFirst() {
      server.Stop();
      for (auto& thread : threads) thread.join();
    }
  } stop_first{server, threads};
  for (int i = 0; i < kFloodRooms; ++i) {
    threads.emplace_back([&, i] {
      while (!flooders[i]->SendRaw(burst)) {
      }
    });
    threads.emplace_back([&, i] {
      while (sinks[i]->Read()) {
      }
    });
  }
  // Under way: the relay has queued a good many of the flood's packets.
  for (int i = 0; i < 10'000 && server.stats().forwarded < 10'000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  for (int i = 0; i < 200; ++i) {
    const std::string payload = Format("quiet %d", i);
    ASSERT_FALSE(sender->SendBinary(MakePacket("10.66.0.1", "10.66.0.2", payload)));
    auto got = receiver->Read();
    ASSERT_TRUE(got) << "packet " << i << " of the quiet pair: " << got.error().Text();
    ASSERT_EQ(PacketPayload(got->data), payload);
  }
  EXPECT_GT(server.stats().forwarded, 10'000u);
}

}  // namespace
}  // namespace torvik::relay
