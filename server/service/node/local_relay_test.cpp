/*
 * Tests RelayUrlFor's naming and the in-process relay over a real database, once for each storage
 * engine. Each fixture creates an owner and bob, one active room, and a relay on an OS-chosen
 * port. It then waits until admission follows the store. Tests join with tokens signed by the same
 * secret, change the store, and check which sessions end and which joins are refused. NoRelay is
 * checked separately.
 */
#include "service/node/local_relay.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "base/testing/eventually.h"
#include "relay/test_client.h"
#include "relay/token.h"
#include "service/storage/testing/test_database.h"

namespace torvik::service {
namespace {

using relay::testing::TestClient;
namespace ip = boost::asio::ip;

constexpr char kSecret[] = "local-relay-test-secret-0123456789";

TEST(RelayUrlForTest, NamesTheBoundEndpoint) {
  struct Case {
    const char* address;
    bool tls;
    const char* advertised;
    const char* url;
  };
  // The advertised host replaces only an unspecified address. With a specific address, as in the
  // second case, it is ignored.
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

using torvik::test::Eventually;

// The first reply a refused join reads: an error status with the reason and an empty user.
std::string Refusal(std::string_view reason) {
  return Format(R"({"reason":"%s","status":"error","user":""})", reason);
}

// The own relay over a real store: it admits what the store says and ends what a change in
// the store revokes.
class LocalRelayTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(database_.Create(GetParam()));
    auto store = OpenStore(database_.spec());
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
    owner_ = NewAccount("owner");
    bob_ = NewAccount("bob");
    room_ = NewRoom(owner_);
    // The value returned is the host number bob later joins at. The owner joins at 1, and carol,
    // added later, gets 3.
    ASSERT_EQ(*store_->AddMember(room_.id, bob_.id, 8, Now()), 2);

    relay::RelayServerOptions options;
    // Port 0 lets the system pick a free port, which Join reads back from the server's endpoint.
    options.listen = "127.0.0.1:0";
    options.secret = kSecret;
    relay_ = std::make_unique<LocalRelay>(options, *store_, "", SystemClock(), logger_.Func());
    ASSERT_FALSE(relay_->Start());
    // The tests' store changes come only after the admission follows the store, so each change
    // reaches it through the feed.
    ASSERT_TRUE(Eventually([&] { return relay_->admission().Following(); }));
  }

  void TearDown() override {
    if (relay_) relay_->Stop();
  }

  static int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               SystemClock().WallNow().time_since_epoch())
        .count();
  }

  Account NewAccount(const std::string& name) {
    Account account{.id = NewId(), .name = name, .created_at = Now()};
    EXPECT_FALSE(store_->CreateAccount(account));
    return account;
  }

  Room NewRoom(const Account& owner) {
    Room room{.id = NewId(),
              .name = "LAN",
              .owner_id = owner.id,
              .tariff_id = "free",
              .node_id = "local",
              .invite_token = NewId(),
              .is_active = true,
              .created_at = Now()};
    auto created = store_->CreateRoom(room, 256, 10);
    EXPECT_TRUE(created) << created.error().Text();
    // If creation fails, the test has already failed, and the unstored room is returned so the
    // fixture can go on.
    return created ? *created : room;
  }

  // A token as the service issues it now.
  std::string Token(const Room& room, const std::string& user, int host) {
    relay::RelayClaims claims{.room = room.id,
                              .user = user,
                              .ip = Format("10.66.%d.%d/24", room.subnet_index, host),
                              .capacity = 8,
                              .expires = Now() + 3600,
                              .issued = Now()};
    return *relay::IssueRelayToken(claims, kSecret);
  }

  // Joins and returns the client with the first reply read ("ok" or the refusal).
  std::pair<std::unique_ptr<TestClient>, std::string> Join(const Room& room,
                                                           const std::string& user, int host) {
    auto client = TestClient::Connect(relay_->server().endpoint().port());
    EXPECT_TRUE(client);
    if (!client) return {};
    EXPECT_FALSE((*client)->SendHelloAndJoin(Token(room, user, host), room.id,
                                             Format("10.66.%d.%d", room.subnet_index, host)));
    auto reply = (*client)->Read();
    // The reply's text on success, or the read error's text, so a failed read shows up in the
    // comparison.
    return {std::move(*client), reply ? reply->data : reply.error().Text()};
  }

  // The relay ends `client`'s session, telling it why.
  static void ExpectEnded(TestClient& client, std::string_view reason) {
    // Reads until the relay closes the connection, so the close reason is set by the time it is
    // compared.
    client.ReadUntilClosed();
    EXPECT_EQ(client.close_reason(), reason);
  }

  TestDatabase database_;
  std::unique_ptr<Store> store_;
  Logger logger_{SystemClock(), /*copy_to_stderr=*/false};
  Account owner_, bob_;
  Room room_;
  std::unique_ptr<LocalRelay> relay_;
};

TEST_P(LocalRelayTest, PauseAndResumeEndAndReadmitTheRoom) {
  EXPECT_EQ(relay_->LocalRelayUrl(),
            Format("ws://127.0.0.1:%d/ws", relay_->server().endpoint().port()));
  // Bob's token and address use host 2, the number AddMember gave him.
  auto [bob, reply] = Join(room_, "bob", 2);
  EXPECT_EQ(reply, R"({"reason":"","status":"ok","user":"bob"})");
  // Online is polled, because the join reply does not prove the server already counts the user.
  EXPECT_TRUE(Eventually([&] { return relay_->Online("bob"); }));

  // The pause alone must end bob's session, since nothing else in the test reaches the relay.
  ASSERT_FALSE(store_->SetRoomActive(room_.id, false, Now()));
  ExpectEnded(*bob, kRoomPaused);
  EXPECT_EQ(Join(room_, "bob", 2).second, Refusal(kRoomPaused));

  // Resuming the room admits the same token and address again.
  ASSERT_FALSE(store_->SetRoomActive(room_.id, true, Now()));
  EXPECT_EQ(Join(room_, "bob", 2).second, R"({"reason":"","status":"ok","user":"bob"})");
}

TEST_P(LocalRelayTest, OnlyMembersAtTheirOwnAddressesGetIn) {
  auto [owner, owner_reply] = Join(room_, "owner", 1);
  auto [bob, bob_reply] = Join(room_, "bob", 2);
  EXPECT_EQ(bob_reply, R"({"reason":"","status":"ok","user":"bob"})");

  // A kicked member is closed and stays out; the others stay.
  ASSERT_TRUE(*store_->KickMember(room_.id, bob_.id, Now()));
  // Kicking bob ends only his session. The owner's session stays, which MemberCount confirms.
  ExpectEnded(*bob, kNotMember);
  EXPECT_EQ(Join(room_, "bob", 2).second, Refusal(kNotMember));
  EXPECT_TRUE(Eventually([&] { return relay_->MemberCount(room_.id) == 1; }));

  // A member who joined after the relay last looked at the room gets in at its address only.
  Account carol = NewAccount("carol");
  ASSERT_EQ(*store_->AddMember(room_.id, carol.id, 8, Now()), 3);
  // Carol has address 3 in the store, so a token for host 7 is refused as an old address.
  EXPECT_EQ(Join(room_, "carol", 7).second, Refusal(kOldAddress));
  EXPECT_EQ(Join(room_, "carol", 3).second, R"({"reason":"","status":"ok","user":"carol"})");

  // Deleting the room ends everyone's session.
  ASSERT_FALSE(store_->DeleteRoom(room_.id));
  // Deleting the room ends the owner's session, which was still open from the start of the test.
  ExpectEnded(*owner, kRoomGone);
  EXPECT_EQ(Join(room_, "owner", 1).second, Refusal(kRoomGone));
}

TEST_P(LocalRelayTest, AnotherRoomIsNotAffected) {
  Room other = NewRoom(owner_);
  auto [elsewhere, reply] = Join(other, "owner", 1);
  EXPECT_EQ(reply, R"({"reason":"","status":"ok","user":"owner"})");
  auto [here, here_reply] = Join(room_, "owner", 1);
  ASSERT_FALSE(store_->SetRoomActive(room_.id, false, Now()));
  // The pause reaches the relay through the change feed; its session's end shows it has.
  ExpectEnded(*here, kRoomPaused);
  auto [paused, refusal] = Join(room_, "owner", 1);
  EXPECT_EQ(refusal, Refusal(kRoomPaused));
  // The session in the other room outlives this room's pause.
  EXPECT_EQ(relay_->MemberCount(other.id), 1u);
}

// Each fixture test runs once on SQLite and once on PostgreSQL, and the test names come from
// EngineName.
INSTANTIATE_TEST_SUITE_P(Engines, LocalRelayTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres), EngineName);

// With no local relay, the URL is empty and nobody counts as online, but the secret is kept.
TEST(NoRelayTest, KnowsNobody) {
  NoRelay none("no-relay-secret-0123456789");
  EXPECT_EQ(none.LocalRelayUrl(), "");
  EXPECT_EQ(none.Secret(), "no-relay-secret-0123456789");
  EXPECT_FALSE(none.Online("bob"));
}

}  // namespace
}  // namespace torvik::service
