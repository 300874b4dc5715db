#include "service/node/local_relay.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "relay/test_client.h"
#include "relay/token.h"

namespace torvik::service {
namespace {

using relay::testing::TestClient;
namespace ip = boost::asio::ip;

constexpr char kSecret[] = "local-relay-test-secret-0123456789";
constexpr int64_t kStart = 1'700'000'000;
constexpr auto kTtl = std::chrono::hours(12);

TEST(RelayUrlForTest, NamesTheBoundEndpoint) {
  struct Case {
    const char* address;
    bool tls;
    const char* advertised;
    const char* url;
  };
  const Case cases[] = {
      {"127.0.0.1", false, "", "ws://127.0.0.1:5000/ws"},
      {"127.0.0.1", true, "lan.example.org", "wss://127.0.0.1:5000/ws"},
      {"::1", true, "", "wss://[::1]:5000/ws"},
      {"0.0.0.0", false, "lan.example.org", "ws://lan.example.org:5000/ws"},
      {"::", true, "", "wss://127.0.0.1:5000/ws"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(
        RelayUrlFor(ip::tcp::endpoint(ip::make_address(c.address), 5000), c.tls, c.advertised),
        c.url);
  }
}

// Polls a state that another thread changes (a connection's end reaching the registry).
template <class F>
bool Eventually(F condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

class LocalRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.SetWallTime(WallTime(std::chrono::seconds(kStart)));
    relay::RelayServerOptions options;
    options.listen = "127.0.0.1:0";
    options.secret = kSecret;
    relay_ = std::make_unique<LocalRelay>(options, kTtl, "", clock_, logger_.Func());
    ASSERT_FALSE(relay_->Start());
  }

  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch())
        .count();
  }

  // A token as the service issues it now.
  std::string Token(const std::string& room, const std::string& user, int host) {
    relay::RelayClaims claims{.room = room,
                              .user = user,
                              .ip = Format("10.66.0.%d/24", host),
                              .capacity = 8,
                              .expires = Now() + std::chrono::seconds(kTtl).count()};
    return *relay::IssueRelayToken(claims, kSecret);
  }

  // Joins and returns the client with the first reply read ("ok" or the refusal).
  std::pair<std::unique_ptr<TestClient>, std::string> Join(const std::string& token,
                                                           const std::string& room, int host) {
    auto client = TestClient::Connect(relay_->server().endpoint().port());
    EXPECT_TRUE(client);
    if (!client) return {};
    EXPECT_FALSE((*client)->SendHelloAndJoin(token, room, Format("10.66.0.%d", host)));
    auto reply = (*client)->Read();
    return {std::move(*client), reply ? reply->data : reply.error().Text()};
  }

  FakeClock clock_;
  Logger logger_{clock_, /*copy_to_stderr=*/false};
  std::unique_ptr<LocalRelay> relay_;
};

TEST_F(LocalRelayTest, EvictionClosesTheMemberAndRefusesItsEarlierTokens) {
  EXPECT_EQ(relay_->LocalRelayUrl(),
            Format("ws://127.0.0.1:%d/ws", relay_->server().endpoint().port()));
  EXPECT_EQ(relay_->Secret(), kSecret);

  std::string bob_token = Token("room-a", "bob", 2);
  std::string bob_other_room = Token("room-b", "bob", 2);
  auto [bob, reply] = Join(bob_token, "room-a", 2);
  EXPECT_EQ(reply, R"({"reason":"","status":"ok","user":"bob"})");
  EXPECT_TRUE(Eventually([&] { return relay_->Online("bob"); }));
  EXPECT_EQ(relay_->MemberCount("room-a"), 1u);

  clock_.Advance(std::chrono::minutes(5));
  clock_.SetWallTime(WallTime(std::chrono::seconds(kStart + 300)));
  relay_->Evict("room-a", "bob");
  bob->ReadUntilClosed();
  EXPECT_TRUE(Eventually([&] { return !relay_->Online("bob"); }));

  // Tokens from before the eviction, however long they still last, are refused; a token
  // issued in the eviction's second too.
  for (const std::string& token : {bob_token, Token("room-a", "bob", 2)}) {
    auto [again, refusal] = Join(token, "room-a", 2);
    EXPECT_EQ(refusal, R"({"reason":"removed from the room","status":"error","user":""})");
  }
  // Another room, and another member of the room, are not affected.
  auto [elsewhere, elsewhere_reply] = Join(bob_other_room, "room-b", 2);
  EXPECT_EQ(elsewhere_reply, R"({"reason":"","status":"ok","user":"bob"})");
  auto [carol, carol_reply] = Join(Token("room-a", "carol", 3), "room-a", 3);
  EXPECT_EQ(carol_reply, R"({"reason":"","status":"ok","user":"carol"})");

  // A token issued after the eviction is good.
  clock_.SetWallTime(WallTime(std::chrono::seconds(kStart + 301)));
  auto [back, back_reply] = Join(Token("room-a", "bob", 2), "room-a", 2);
  EXPECT_EQ(back_reply, R"({"reason":"","status":"ok","user":"bob"})");

  // Invited back in the eviction's own second: joining the room again lifts the refusal.
  relay_->Evict("room-a", "carol");
  carol->ReadUntilClosed();
  relay_->Readmit("room-a", "carol");
  auto [carol_back, carol_back_reply] = Join(Token("room-a", "carol", 3), "room-a", 3);
  EXPECT_EQ(carol_back_reply, R"({"reason":"","status":"ok","user":"carol"})");
}

TEST(NoRelayTest, KnowsNobody) {
  NoRelay none("no-relay-secret-0123456789");
  EXPECT_EQ(none.LocalRelayUrl(), "");
  EXPECT_EQ(none.Secret(), "no-relay-secret-0123456789");
  none.Evict("room", "bob");
  EXPECT_FALSE(none.Online("bob"));
}

}  // namespace
}  // namespace torvik::service
