#include "server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/sync.h"
#include "base/testing/eventually.h"
#include "net/client_address.h"
#include "net/ws_frames.h"
#include "test_client.h"
#include "token.h"

namespace torvik::relay {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using torvik::relay::testing::MakePacket;
using torvik::relay::testing::PacketPayload;
using torvik::relay::testing::Received;
using torvik::relay::testing::TestClient;

constexpr char kSecret[] = "relay-test-secret-0123456789";
constexpr char kRoom[] = "room-1";
const WallTime kNow = WallTime(std::chrono::seconds(1'700'000'000));

std::string Text(const Result<Received>& r) {
  if (!r) return "read failed: " + r.error().Text();
  return r->text ? r->data : "binary message";
}

std::string Payload(const Result<Received>& r) {
  if (!r) return "read failed: " + r.error().Text();
  return r->text ? "text message " + r->data : PacketPayload(r->data);
}

namespace ws = net::ws;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One masked frame as a client makes it, with any first byte (FIN, opcode); the zero key
// leaves the payload as it is. Payloads below 126 bytes.
std::vector<uint8_t> ClientFrame(uint8_t first, std::string_view payload) {
  std::vector<uint8_t> frame = {first, static_cast<uint8_t>(0x80 | payload.size()), 0, 0, 0, 0};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

using torvik::test::Eventually;

// Refuses the users it is told to, before the join or right after it; Admit can be held
// until the test lets it go, as a service that looks the room up does.
class TestAdmission : public Admission {
 public:
  Awaitable<Error> Admit(RelayClaims claims, Context ctx) override {
    ++admits;
    if (hold) {
      if (auto err = co_await release.Wait(ctx)) co_return err;
    }
    co_return Refusal(refuse_at_admit, claims.user);
  }
  Error StillAdmitted(const RelayClaims& claims) override {
    ++still_admitted;
    return Refusal(refuse_after_join, claims.user);
  }

  // Set before the relay asks; read on connection threads.
  void RefuseAtAdmit(const std::string& user, const std::string& reason) {
    std::lock_guard lock(mu_);
    refuse_at_admit[user] = reason;
  }
  void RefuseAfterJoin(const std::string& user, const std::string& reason) {
    std::lock_guard lock(mu_);
    refuse_after_join[user] = reason;
  }

  std::atomic<int> admits = 0;
  std::atomic<int> still_admitted = 0;
  bool hold = false;  // set before the relay starts
  Event release;

 private:
  Error Refusal(const std::map<std::string, std::string>& refused, const std::string& user) {
    std::lock_guard lock(mu_);
    auto entry = refused.find(user);
    return entry == refused.end() ? Error() : Error::New(entry->second);
  }

  std::mutex mu_;
  std::map<std::string, std::string> refuse_at_admit;
  std::map<std::string, std::string> refuse_after_join;
};

class RelayServerTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_.SetWallTime(kNow); }
  void TearDown() override {
    if (server_) server_->Stop();
    // Tokens never reach the log.
    for (const auto& line : logger_.Lines()) {
      for (const auto& token : issued_) EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
  }

  void Start(RelayServerOptions options = {}) {
    options.listen = "127.0.0.1:0";
    options.secret = kSecret;
    options.threads = 2;
    server_ = std::make_unique<RelayServer>(options, clock_, logger_.Func());
    ASSERT_FALSE(server_->Start());
  }

  // Starts the relay with wss; Join then connects with TLS.
  void StartTls(RelayServerOptions options = {}) {
    auto cert = testing::MakeSelfSignedCert();
    auto dir = std::filesystem::temp_directory_path() /
               Format("relay-tls-%d", static_cast<int>(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "cert.pem") << cert.cert_pem;
    std::ofstream(dir / "key.pem") << cert.key_pem;
    options.tls_cert_file = dir / "cert.pem";
    options.tls_key_file = dir / "key.pem";
    Start(options);
    std::filesystem::remove_all(dir);
    tls_ca_pem_ = cert.cert_pem;
  }

  uint16_t port() const { return server_->endpoint().port(); }

  std::string Token(const std::string& user, int host, int64_t capacity = 8,
                    const std::string& room = kRoom, int64_t ttl = 3600,
                    int64_t bandwidth_bps = 0) {
    RelayClaims claims{.room = room,
                       .user = user,
                       .ip = Format("10.66.0.%d/24", host),
                       .capacity = capacity,
                       .expires = 1'700'000'000 + ttl,
                       .bandwidth_bps = bandwidth_bps};
    std::string token = *IssueRelayToken(claims, kSecret);
    issued_.push_back(token);
    return token;
  }

  static std::string Ip(int host) { return Format("10.66.0.%d", host); }

  // Connects, joins as `user` with the address 10.66.0.<host> and reads the set-up
  // replies; the client's other members are told.
  std::unique_ptr<TestClient> Join(const std::string& user, int host, int64_t capacity = 8,
                                   TestClient::Options options = {}, int64_t bandwidth_bps = 0) {
    if (options.tls_ca_pem.empty()) options.tls_ca_pem = tls_ca_pem_;
    auto client = TestClient::Connect(port(), options);
    EXPECT_TRUE(client) << client.error().Text();
    if (!client) return nullptr;
    EXPECT_FALSE((*client)->SendHelloAndJoin(
        Token(user, host, capacity, kRoom, 3600, bandwidth_bps), kRoom, Ip(host)));
    EXPECT_EQ(Text((*client)->Read()), Format(R"({"reason":"","status":"ok","user":"%s"})", user));
    EXPECT_EQ(Text((*client)->Read()), R"({"type":"ready"})");
    auto peers = (*client)->Read();
    EXPECT_THAT(Text(peers), HasSubstr(R"("type":"peers")"));
    return std::move(*client);
  }

  static std::string Joined(int host, const std::string& user) {
    return Format(R"({"ip":"10.66.0.%d","type":"peer_joined","user":"%s"})", host, user);
  }
  static std::string Left(int host) {
    return Format(R"({"ip":"10.66.0.%d","type":"peer_left"})", host);
  }

  // Whether a line logged since the last MarkLog holds `text`.
  bool LogHas(const std::string& text) {
    const auto lines = logger_.Lines();
    for (size_t i = log_mark_; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return true;
    }
    return false;
  }
  void MarkLog() { log_mark_ = logger_.Lines().size(); }

  // Lives as long as the fixture: the server may ask it until TearDown stops the server.
  TestAdmission& AddAdmission() {
    admissions_.push_back(std::make_unique<TestAdmission>());
    return *admissions_.back();
  }

  FakeClock clock_;
  Logger logger_{clock_, /*copy_to_stderr=*/false};
  std::vector<std::unique_ptr<TestAdmission>> admissions_;
  size_t log_mark_ = 0;  // a test logs fewer lines than the logger keeps
  std::unique_ptr<RelayServer> server_;
  std::vector<std::string> issued_;
  std::string tls_ca_pem_;  // set by StartTls
};

TEST_F(RelayServerTest, SetUpMessagesAndPeerNoticesAreExact) {
  Start();
  auto alice = TestClient::Connect(port());
  ASSERT_TRUE(alice);
  ASSERT_FALSE((*alice)->SendHelloAndJoin(Token("alice", 1), kRoom, Ip(1)));
  EXPECT_EQ(Text((*alice)->Read()), R"({"reason":"","status":"ok","user":"alice"})");
  EXPECT_EQ(Text((*alice)->Read()), R"({"type":"ready"})");
  EXPECT_EQ(Text((*alice)->Read()), R"({"peers":[],"type":"peers"})");

  auto bob = TestClient::Connect(port());
  ASSERT_TRUE(bob);
  ASSERT_FALSE((*bob)->SendHelloAndJoin(Token("bob", 2), kRoom, Ip(2)));
  EXPECT_EQ(Text((*bob)->Read()), R"({"reason":"","status":"ok","user":"bob"})");
  EXPECT_EQ(Text((*bob)->Read()), R"({"type":"ready"})");
  EXPECT_EQ(Text((*bob)->Read()),
            R"({"peers":[{"ip":"10.66.0.1","user":"alice"}],"type":"peers"})");
  EXPECT_EQ(Text((*alice)->Read()), R"({"ip":"10.66.0.2","type":"peer_joined","user":"bob"})");

  (*bob)->Close();
  EXPECT_EQ(Text((*alice)->Read()), R"({"ip":"10.66.0.2","type":"peer_left"})");
  EXPECT_TRUE(Eventually([&] { return LogHas(R"(relay: leave room="room-1" user="bob")"); }));
  EXPECT_TRUE(LogHas(R"(relay: join room="room-1" user="alice" ip=10.66.0.1 from 127.0.0.1:)"));
  EXPECT_EQ(server_->stats().members, 1u);
}

TEST_F(RelayServerTest, ForwardsUnicastAndBroadcastAndDropsWhatItMust) {
  Start();
  auto alice = Join("alice", 1);
  auto bob = Join("bob", 2);
  auto carol = Join("carol", 3);
  EXPECT_EQ(Text(alice->Read()), Joined(2, "bob"));
  EXPECT_EQ(Text(alice->Read()), Joined(3, "carol"));
  EXPECT_EQ(Text(bob->Read()), Joined(3, "carol"));

  // Dropped: spoofed source, not IPv4, too short, unknown destination. Each client's next
  // packet shows that nothing came before it.
  auto ipv6 = MakePacket(Ip(1), Ip(2), "v6");
  ipv6[0] = 0x60;
  for (const auto& bad : {MakePacket("10.66.0.9", Ip(2), "spoofed"), ipv6,
                          std::vector<uint8_t>(12, 0x45), MakePacket(Ip(1), Ip(7), "nobody")}) {
    ASSERT_FALSE(alice->SendBinary(bad));
  }
  ASSERT_FALSE(alice->SendBinary(MakePacket(Ip(1), Ip(2), "to bob")));
  EXPECT_EQ(Payload(bob->Read()), "to bob");

  const char* to_everyone[] = {"10.66.0.255", "255.255.255.255", "224.0.0.251"};
  for (const char* destination : to_everyone) {
    ASSERT_FALSE(alice->SendBinary(MakePacket(Ip(1), destination, destination)));
    EXPECT_EQ(Payload(bob->Read()), destination);
    EXPECT_EQ(Payload(carol->Read()), destination);  // and not "to bob" before it
  }
  ASSERT_FALSE(carol->SendBinary(MakePacket(Ip(3), Ip(1), "back")));
  auto back = alice->Read();
  EXPECT_EQ(Payload(back), "back");
  EXPECT_EQ(
      back->data,
      std::string(reinterpret_cast<const char*>(MakePacket(Ip(3), Ip(1), "back").data()), 24));

  auto stats = server_->stats();
  EXPECT_EQ(stats.route_drops, 4u);
  EXPECT_EQ(stats.forwarded, 8u);
}

TEST_F(RelayServerTest, AnswersPings) {
  Start();
  auto alice = Join("alice", 1);
  auto bob = Join("bob", 2);
  EXPECT_EQ(Text(alice->Read()), Joined(2, "bob"));
  // The relay answers alice's ping before it reads her next message, so the pong is on its
  // way before bob can answer that message.
  ASSERT_FALSE(alice->Ping("are you there"));
  ASSERT_FALSE(alice->SendBinary(MakePacket(Ip(1), Ip(2), "ping?")));
  EXPECT_EQ(Payload(bob->Read()), "ping?");
  ASSERT_FALSE(bob->SendBinary(MakePacket(Ip(2), Ip(1), "pong!")));
  EXPECT_EQ(Payload(alice->Read()), "pong!");
  EXPECT_THAT(alice->pong_payloads(), ElementsAre("are you there"));
}

TEST_F(RelayServerTest, RefusesBadTokensAndJoinsAndKeepsServingTheOthers) {
  Start();
  auto alice = Join("alice", 1);
  auto bob = Join("bob", 2);
  EXPECT_EQ(Text(alice->Read()), Joined(2, "bob"));

  RelayClaims claims{
      .room = kRoom, .user = "eve", .ip = "10.66.0.5/24", .capacity = 8, .expires = 1'700'003'600};
  std::string forged = *IssueRelayToken(claims, "some-other-secret-of-the-same-kind");
  issued_.push_back(forged);
  const std::string hello = R"({"capabilities":[],"token":"%s","version":%d})";
  const std::string join = R"({"ip":"%s","room":"%s","type":"join"})";
  struct Case {
    std::string name;
    std::vector<std::string> send;
    std::vector<std::string> replies;  // what the relay says before it closes
  };
  const Case cases[] = {
      {"expired token",
       {Format(hello, Token("eve", 5, 8, kRoom, -1), 1)},
       {R"({"reason":"token expired","status":"error","user":""})"}},
      {"token of another relay",
       {Format(hello, forged, 1)},
       {R"({"reason":"invalid token signature","status":"error","user":""})"}},
      {"garbage token",
       {Format(hello, "not-a-token", 1)},
       {R"({"reason":"invalid token","status":"error","user":""})"}},
      {"hello not JSON",
       {"hello?"},
       {R"({"reason":"invalid hello: hello is not JSON: syntax error","status":"error","user":""})"}},
      {"another protocol version",
       {Format(hello, Token("eve", 5), 2)},
       {R"({"reason":"unsupported protocol version 2","status":"error","user":""})"}},
      {"join of another room",
       {Format(hello, Token("eve", 5), 1), Format(join, Ip(5), "room-2")},
       {R"({"reason":"","status":"ok","user":"eve"})",
        R"({"reason":"the token is for another room","type":"error"})"}},
      {"join with another address",
       {Format(hello, Token("eve", 5), 1), Format(join, Ip(6), kRoom)},
       {R"({"reason":"","status":"ok","user":"eve"})",
        R"({"reason":"the token is for another address","type":"error"})"}},
      {"join with a prefix length",
       {Format(hello, Token("eve", 5), 1), Format(join, "10.66.0.5/24", kRoom)},
       {R"({"reason":"","status":"ok","user":"eve"})",
        R"({"reason":"the token is for another address","type":"error"})"}},
      {"join not JSON",
       {Format(hello, Token("eve", 5), 1), "{"},
       {R"({"reason":"","status":"ok","user":"eve"})",
        R"({"reason":"invalid join: join is not JSON: incomplete JSON","type":"error"})"}},
  };
  for (const auto& c : cases) {
    auto eve = TestClient::Connect(port());
    ASSERT_TRUE(eve) << c.name;
    for (const auto& message : c.send) ASSERT_FALSE((*eve)->SendText(message)) << c.name;
    std::vector<std::string> replies;
    for (const auto& r : (*eve)->ReadUntilClosed()) replies.push_back(r.text ? r.data : "binary");
    EXPECT_EQ(replies, c.replies) << c.name;
  }
  // A binary message where the hello belongs ends the connection without a word.
  auto mallory = TestClient::Connect(port());
  ASSERT_TRUE(mallory);
  ASSERT_FALSE((*mallory)->SendBinary(MakePacket(Ip(5), Ip(1), "early")));
  EXPECT_TRUE((*mallory)->ReadUntilClosed().empty());

  ASSERT_FALSE(alice->SendBinary(MakePacket(Ip(1), Ip(2), "still here")));
  EXPECT_EQ(Payload(bob->Read()), "still here");  // no notice of any refused one before it
  EXPECT_TRUE(LogHas("refused: token expired"));
  EXPECT_TRUE(LogHas(
      R"(refused join room="room-1" user="eve" ip=10.66.0.5: the token is for another room)"));
  EXPECT_TRUE(LogHas("closed during set-up: expected hello, got a binary message"));
}

TEST_F(RelayServerTest, RefusesAMemberBeyondCapacity) {
  Start();
  auto alice = Join("alice", 1, /*capacity=*/2);
  auto bob = Join("bob", 2, 2);
  EXPECT_EQ(Text(alice->Read()), Joined(2, "bob"));

  auto carol = TestClient::Connect(port());
  ASSERT_TRUE(carol);
  ASSERT_FALSE((*carol)->SendHelloAndJoin(Token("carol", 3, 2), kRoom, Ip(3)));
  std::vector<std::string> replies;
  for (const auto& r : (*carol)->ReadUntilClosed()) replies.push_back(r.data);
  EXPECT_THAT(replies, ElementsAre(R"({"reason":"","status":"ok","user":"carol"})",
                                   R"({"reason":"room is full","type":"error"})"));
  EXPECT_TRUE(LogHas(R"(refused join room="room-1" user="carol" ip=10.66.0.3: room is full)"));

  // A place that frees up can be taken; nobody heard of carol meanwhile.
  bob->Close();
  EXPECT_EQ(Text(alice->Read()), Left(2));
  auto dave = Join("dave", 4, 2);
  EXPECT_EQ(Text(alice->Read()), Joined(4, "dave"));
}

TEST_F(RelayServerTest, TellsWhoIsOnlineAndClosesAMemberOrARoomWithAReason) {
  Start();
  EXPECT_FALSE(server_->Online("alice"));
  auto alice = Join("alice", 1);
  auto bob = Join("bob", 2);
  auto carol = Join("carol", 3);
  EXPECT_EQ(Text(alice->Read()), Joined(2, "bob"));
  EXPECT_EQ(Text(alice->Read()), Joined(3, "carol"));
  EXPECT_EQ(Text(bob->Read()), Joined(3, "carol"));
  auto dave = TestClient::Connect(port());  // in a room of its own
  ASSERT_TRUE(dave);
  ASSERT_FALSE((*dave)->SendHelloAndJoin(Token("dave", 4, 8, "room-2"), "room-2", Ip(4)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*dave)->Read());  // auth, ready, peers
  EXPECT_TRUE(server_->Online("alice"));
  EXPECT_TRUE(server_->Online("bob"));
  EXPECT_FALSE(server_->Online("eve"));
  EXPECT_EQ(server_->MemberCount(kRoom), 3u);
  EXPECT_EQ(server_->MemberCount("other-room"), 0u);

  EXPECT_EQ(server_->CloseUser("other-room", "bob", "removed from the room"), 0u);
  EXPECT_EQ(server_->CloseRoom("other-room", "room deleted"), 0u);
  EXPECT_EQ(server_->CloseUser(kRoom, "bob", "removed from the room"), 1u);
  EXPECT_THAT(bob->ReadUntilClosed(), ::testing::IsEmpty());
  EXPECT_EQ(bob->close_code(), kCloseRevoked);
  EXPECT_EQ(bob->close_reason(), "removed from the room");
  EXPECT_EQ(Text(alice->Read()), Left(2));
  EXPECT_TRUE(Eventually([&] { return !server_->Online("bob"); }));
  EXPECT_EQ(server_->MemberCount(kRoom), 2u);
  // The leave line is written after the member is gone from the room.
  EXPECT_TRUE(Eventually([&] {
    return LogHas(R"(leave room="room-1" user="bob" ip=10.66.0.2: removed from the room ()");
  }));

  EXPECT_EQ(server_->CloseRoom(kRoom, "room is paused"), 2u);
  for (auto* member : {alice.get(), carol.get()}) {
    member->ReadUntilClosed();  // perhaps the other's "peer_left" first
    EXPECT_EQ(member->close_code(), kCloseRevoked);
    EXPECT_EQ(member->close_reason(), "room is paused");
  }
  EXPECT_TRUE(Eventually([&] { return server_->MemberCount(kRoom) == 0; }));
  for (const char* user : {"alice", "carol"}) {
    EXPECT_TRUE(Eventually([&] {
      return LogHas(Format(R"(leave room="room-1" user="%s" ip=10.66.0.)", user)) &&
             LogHas(Format(R"(user="%s" ip=10.66.0.%d: room is paused ()", user,
                           user == std::string("alice") ? 1 : 3));
    })) << user;
  }
  // Another room is not touched.
  EXPECT_TRUE(server_->Online("dave"));
  EXPECT_EQ(server_->MemberCount("room-2"), 1u);
}

TEST_F(RelayServerTest, TheAdmissionRefusesGoodTokensBeforeOrRightAfterTheJoin) {
  auto& admission = AddAdmission();
  admission.RefuseAtAdmit("mallory", "room is paused");
  admission.RefuseAfterJoin("trudy", "removed from the room");
  RelayServerOptions options;
  options.admission = &admission;
  Start(options);
  auto alice = Join("alice", 1);
  EXPECT_EQ(admission.admits, 1);  // before and after the join
  EXPECT_EQ(admission.still_admitted, 1);

  struct Case {
    const char* user;
    int host;
    std::vector<std::string> replies;  // what the relay says before it closes
    const char* log;
  };
  const Case cases[] = {
      {"mallory",
       3,
       {R"({"reason":"room is paused","status":"error","user":""})"},
       "refused: room is paused"},
      // Asked right after the join: the others saw it come and go.
      {"trudy",
       4,
       {R"({"reason":"","status":"ok","user":"trudy"})",
        R"({"reason":"removed from the room","type":"error"})"},
       R"(refused join room="room-1" user="trudy" ip=10.66.0.4: removed from the room)"},
  };
  for (const auto& c : cases) {
    auto client = TestClient::Connect(port());
    ASSERT_TRUE(client) << c.user;
    ASSERT_FALSE((*client)->SendHelloAndJoin(Token(c.user, c.host), kRoom, Ip(c.host)));
    std::vector<std::string> replies;
    for (const auto& r : (*client)->ReadUntilClosed()) replies.push_back(r.data);
    EXPECT_EQ(replies, c.replies) << c.user;
    EXPECT_TRUE(LogHas(c.log)) << c.user;
    EXPECT_FALSE(server_->Online(c.user)) << c.user;
  }
  EXPECT_EQ(admission.admits, 3);
  EXPECT_EQ(admission.still_admitted, 2);  // mallory never got that far

  EXPECT_EQ(Text(alice->Read()), Joined(4, "trudy"));
  EXPECT_EQ(Text(alice->Read()), Left(4));
  // Of mallory, alice heard nothing: the next thing she gets is bob.
  auto bob = Join("bob", 2);
  EXPECT_EQ(Text(alice->Read()), Joined(2, "bob"));
}

TEST_F(RelayServerTest, AnAdmissionThatWaitsIsAwaitedWithinTheSetUpTime) {
  auto& admission = AddAdmission();
  admission.hold = true;
  RelayServerOptions options;
  options.admission = &admission;
  Start(options);

  // The verdict comes after the relay asked: only an awaited answer can carry it.
  auto mallory = TestClient::Connect(port());
  ASSERT_TRUE(mallory);
  ASSERT_FALSE((*mallory)->SendHelloAndJoin(Token("mallory", 3), kRoom, Ip(3)));
  ASSERT_TRUE(Eventually([&] { return admission.admits == 1; }));
  admission.RefuseAtAdmit("mallory", "room deleted");
  admission.release.Set();
  EXPECT_EQ(Text((*mallory)->Read()), R"({"reason":"room deleted","status":"error","user":""})");
  auto alice = Join("alice", 1);
  EXPECT_EQ(admission.still_admitted, 1);

  // An answer that does not come before the set-up time runs out: the connection ends
  // without a verdict. The admission waits on the set-up's context.
  auto& slow = AddAdmission();
  slow.hold = true;
  server_->Stop();
  options.admission = &slow;
  Start(options);
  auto bob = TestClient::Connect(port());
  ASSERT_TRUE(bob);
  ASSERT_FALSE((*bob)->SendHelloAndJoin(Token("bob", 2), kRoom, Ip(2)));
  ASSERT_TRUE(Eventually([&] { return slow.admits == 1; }));
  clock_.Advance(std::chrono::seconds(20));
  EXPECT_TRUE((*bob)->ReadUntilClosed().empty());
  EXPECT_TRUE(
      Eventually([&] { return LogHas("closed during set-up: set-up took longer than 20s"); }));
  EXPECT_FALSE(server_->Online("bob"));
  EXPECT_EQ(slow.still_admitted, 0);
}

TEST_F(RelayServerTest, AnAddressHeldByAnotherUserIsNotTakenOver) {
  Start();
  auto alice = Join("alice", 1);
  auto bob = Join("bob", 2);
  EXPECT_EQ(Text(alice->Read()), Joined(2, "bob"));

  // Mallory's token names bob's address (say, one the service gave her before bob).
  auto mallory = TestClient::Connect(port());
  ASSERT_TRUE(mallory);
  ASSERT_FALSE((*mallory)->SendHelloAndJoin(Token("mallory", 2), kRoom, Ip(2)));
  std::vector<std::string> replies;
  for (const auto& r : (*mallory)->ReadUntilClosed()) replies.push_back(r.data);
  EXPECT_THAT(replies,
              ElementsAre(R"({"reason":"","status":"ok","user":"mallory"})",
                          R"({"reason":"address is held by another member","type":"error"})"));
  EXPECT_TRUE(LogHas(
      R"(refused join room="room-1" user="mallory" ip=10.66.0.2: address is held by another member)"));

  // Bob stays, and alice heard nothing of mallory.
  ASSERT_FALSE(alice->SendBinary(MakePacket(Ip(1), Ip(2), "still bob")));
  EXPECT_EQ(Payload(bob->Read()), "still bob");
  ASSERT_FALSE(bob->SendBinary(MakePacket(Ip(2), Ip(1), "yes")));
  EXPECT_EQ(Payload(alice->Read()), "yes");
  EXPECT_FALSE(server_->Online("mallory"));
}

TEST_F(RelayServerTest, ASecondConnectionForAnAddressReplacesTheFirst) {
  Start();
  auto alice = Join("alice", 1);
  auto bob = Join("bob", 2);
  EXPECT_EQ(Text(alice->Read()), Joined(2, "bob"));

  auto bob_again = TestClient::Connect(port());
  ASSERT_TRUE(bob_again);
  ASSERT_FALSE((*bob_again)->SendHelloAndJoin(Token("bob", 2), kRoom, Ip(2)));
  EXPECT_EQ(Text((*bob_again)->Read()), R"({"reason":"","status":"ok","user":"bob"})");
  EXPECT_EQ(Text((*bob_again)->Read()), R"({"type":"ready"})");
  EXPECT_EQ(Text((*bob_again)->Read()),
            R"({"peers":[{"ip":"10.66.0.1","user":"alice"}],"type":"peers"})");
  // The others' peer counts stay right: one left, one joined.
  EXPECT_EQ(Text(alice->Read()), Left(2));
  EXPECT_EQ(Text(alice->Read()), Joined(2, "bob"));
  // The old connection is told why it ends, in a close frame before the socket closes.
  EXPECT_THAT(bob->ReadUntilClosed(), ::testing::IsEmpty());
  EXPECT_EQ(bob->close_code(), kCloseReplaced);
  EXPECT_EQ(bob->close_reason(), "replaced by a newer connection");

  ASSERT_FALSE(alice->SendBinary(MakePacket(Ip(1), Ip(2), "to the new bob")));
  EXPECT_EQ(Payload((*bob_again)->Read()), "to the new bob");
  EXPECT_TRUE(Eventually([&] {
    return LogHas(
        "relay: leave room=\"room-1\" user=\"bob\" ip=10.66.0.2: replaced by a newer "
        "connection (");
  }));
  // The old connection's end did not tell anybody that bob left.
  ASSERT_FALSE((*bob_again)->SendBinary(MakePacket(Ip(2), Ip(1), "hi")));
  EXPECT_EQ(Payload(alice->Read()), "hi");
}

TEST_F(RelayServerTest, AReplacedMemberThatReadsNothingIsClosedWithoutItsCloseFrameInTime) {
  RelayServerOptions options;
  options.socket_send_buffer = 16 * 1024;
  Start(options);
  auto alice = Join("alice", 1);
  // Carol reads nothing, so that the relay's writes to her stall.
  auto carol = TestClient::Connect(port(), {.receive_buffer = 4096});
  ASSERT_TRUE(carol);
  ASSERT_FALSE((*carol)->SendHelloAndJoin(Token("carol", 3), kRoom, Ip(3)));
  EXPECT_EQ(Text(alice->Read()), Joined(3, "carol"));
  const std::string payload(1400, 'p');
  for (int sent = 0; server_->stats().queue_drops == 0 && sent < 20000; ++sent) {
    ASSERT_FALSE(alice->SendBinary(MakePacket(Ip(1), Ip(3), payload)));
  }
  ASSERT_GT(server_->stats().queue_drops, 0u);

  auto carol_again = Join("carol", 3);
  EXPECT_EQ(Text(alice->Read()), Left(3));
  EXPECT_EQ(Text(alice->Read()), Joined(3, "carol"));
  const std::string leave = "relay: leave room=\"room-1\" user=\"carol\" ip=10.66.0.3: replaced";
  EXPECT_FALSE(LogHas(leave));  // the close frame waits behind the stalled write
  clock_.Advance(WsStreamOptions{}.close_timeout);
  EXPECT_TRUE(Eventually([&] { return LogHas(leave); }));
}

TEST_F(RelayServerTest, WarnsOnceAMinuteAboutTwoConnectionsReplacingEachOther) {
  RelayServerOptions options;
  options.stream.idle_timeout = std::chrono::hours(1);  // the minute below closes no one
  Start(options);
  auto count_warnings = [&] {
    int lines = 0;
    for (const auto& line : logger_.Lines()) {
      if (line.find("relay: warning: room=\"room-1\" ip=10.66.0.2 is held by two connections "
                    "replacing each other (from 127.0.0.1:") != std::string::npos) {
        ++lines;
      }
    }
    return lines;
  };
  // Each takes bob's address from the one before, as two machines with one token do. The
  // warning is logged before the join's replies go out, so reading them is enough to wait.
  auto holder = Join("bob", 2);
  auto replace = [&] {
    auto next = Join("bob", 2);
    holder->ReadUntilClosed();
    EXPECT_EQ(holder->close_code(), kCloseReplaced);
    holder = std::move(next);
  };
  replace();
  replace();
  EXPECT_EQ(count_warnings(), 0);
  replace();
  EXPECT_EQ(count_warnings(), 1);
  for (int i = 0; i < 3; ++i) replace();
  EXPECT_EQ(count_warnings(), 1);  // once a minute

  clock_.Advance(std::chrono::seconds(61));
  for (int i = 0; i < 3; ++i) replace();
  EXPECT_EQ(count_warnings(), 2);
  // Another address of the room replaced as often is warned about on its own.
  auto carol = Join("carol", 3);
  for (int i = 0; i < 3; ++i) {
    auto next = Join("carol", 3);
    carol->ReadUntilClosed();
    carol = std::move(next);
  }
  EXPECT_TRUE(LogHas("relay: warning: room=\"room-1\" ip=10.66.0.3 is held"));
  EXPECT_EQ(count_warnings(), 2);
}

TEST_F(RelayServerTest, AMemberThatNeverReadsDoesNotStallTheOthers) {
  RelayServerOptions options;
  options.socket_send_buffer = 16 * 1024;  // so that carol's queue fills sooner
  Start(options);
  auto alice = Join("alice", 1);
  auto bob = Join("bob", 2);
  // Carol joins and then reads nothing at all.
  auto carol = TestClient::Connect(port(), {.receive_buffer = 4096});
  ASSERT_TRUE(carol);
  ASSERT_FALSE((*carol)->SendHelloAndJoin(Token("carol", 3), kRoom, Ip(3)));
  EXPECT_EQ(Text(alice->Read()), Joined(2, "bob"));
  EXPECT_EQ(Text(alice->Read()), Joined(3, "carol"));
  EXPECT_EQ(Text(bob->Read()), Joined(3, "carol"));

  // Alice broadcasts until carol's queue overflows; bob gets every packet meanwhile. Bursts
  // of 32 stay well below bob's queue of 256, so bob loses nothing.
  const std::string payload(1400, 'p');
  int sent = 0;
  while (server_->stats().queue_drops == 0 && sent < 20000) {
    for (int i = sent; i < sent + 32; ++i) {
      ASSERT_FALSE(alice->SendBinary(MakePacket(Ip(1), "10.66.0.255", Format("%d:", i) + payload)));
    }
    for (int i = sent; i < sent + 32; ++i) {
      ASSERT_EQ(Payload(bob->Read()), Format("%d:", i) + payload);
    }
    sent += 32;
  }
  EXPECT_GT(server_->stats().queue_drops, 0u) << "after " << sent << " packets";
  ASSERT_FALSE(alice->SendBinary(MakePacket(Ip(1), Ip(2), "and more")));
  EXPECT_EQ(Payload(bob->Read()), "and more");

  (*carol)->Close();
  EXPECT_EQ(Text(alice->Read()), Left(3));
  EXPECT_TRUE(Eventually([&] { return LogHas("dropped with the send queue full"); }));
}

TEST_F(RelayServerTest, AMemberIsHeldToItsBandwidthAndAnUnlimitedOneIsNot) {
  Start();
  // Alice's room allows 1000 bytes per second: her burst of 64 KiB passes, then nothing
  // until the clock moves. Bob has no limit.
  auto alice = Join("alice", 1, 8, {}, 1000);
  auto bob = Join("bob", 2);
  EXPECT_EQ(Text(alice->Read()), Joined(2, "bob"));
  const std::string payload(1024 - 20, 'p');  // 1 KiB packets

  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(bob->SendBinary(MakePacket(Ip(2), Ip(1), payload)));
  }
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Payload(alice->Read()), payload) << i;

  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(alice->SendBinary(MakePacket(Ip(1), Ip(2), payload)));
  }
  alice->Close();
  int received = 0;
  for (;;) {
    auto message = bob->Read();
    ASSERT_TRUE(message) << message.error().Text();
    if (message->text) {
      EXPECT_EQ(message->data, Left(1));
      break;
    }
    ASSERT_EQ(Payload(message), payload);
    ++received;
  }
  EXPECT_EQ(received, 64);
  EXPECT_TRUE(
      Eventually([&] { return LogHas("in: 100 packets, 0 unroutable, 36 over the rate limit"); }));
  bob->Close();
  EXPECT_TRUE(
      Eventually([&] { return LogHas("in: 100 packets, 0 unroutable, 0 over the rate limit"); }));
}

TEST_F(RelayServerTest, ClosesConnectionsBeyondTheSetUpCapsAtOnce) {
  RelayServerOptions options;
  options.max_setups_per_address = 2;
  Start(options);
  auto count_refusal_lines = [&] {
    int lines = 0;
    for (const auto& line : logger_.Lines()) {
      if (line.find("too many in set-up") != std::string::npos) ++lines;
    }
    return lines;
  };
  // Two sockets that upgrade and then say nothing hold both places of 127.0.0.1.
  auto first = TestClient::Connect(port());
  auto second = TestClient::Connect(port());
  ASSERT_TRUE(first && second);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(TestClient::Connect(port())) << i;
  EXPECT_EQ(count_refusal_lines(), 1);

  // A finished set-up gives its place back.
  ASSERT_FALSE((*first)->SendHelloAndJoin(Token("alice", 1), kRoom, Ip(1)));
  EXPECT_EQ(Text((*first)->Read()), R"({"reason":"","status":"ok","user":"alice"})");
  EXPECT_EQ(Text((*first)->Read()), R"({"type":"ready"})");
  EXPECT_TRUE((*first)->Read());  // peers
  auto third = TestClient::Connect(port());
  ASSERT_TRUE(third);
  EXPECT_FALSE(TestClient::Connect(port()));

  // The set-up deadline still ends the silent ones, which frees their places; a minute
  // later a refusal is logged again.
  clock_.Advance(std::chrono::seconds(61));
  (*second)->ReadUntilClosed();
  (*third)->ReadUntilClosed();
  std::vector<std::unique_ptr<TestClient>> idle;
  EXPECT_TRUE(Eventually([&] {
    if (auto client = TestClient::Connect(port())) idle.push_back(std::move(*client));
    return idle.size() == 2;
  }));
  EXPECT_FALSE(TestClient::Connect(port()));
  EXPECT_EQ(count_refusal_lines(), 2);
}

TEST_F(RelayServerTest, CountsSetUpsByTheClientThatATrustedProxyNames) {
  struct Attempt {
    const char* forwarded_for;  // X-Forwarded-For of the upgrade request; "" for none
    bool accepted;
  };
  struct Case {
    const char* name;
    const char* trusted;  // the relay's one trusted proxy range
    std::vector<Attempt> attempts;
    std::vector<const char*> refusal_logs;  // whose refusals are logged
  };
  const Case cases[] = {
      {"through a trusted proxy",
       "127.0.0.0/8",
       {{"192.0.2.1", true},
        {"192.0.2.1", true},
        {"192.0.2.1", false},
        {"192.0.2.2", true},
        {"198.51.100.7, 192.0.2.2", true},  // what the proxy appended counts, not the rest
        {"192.0.2.2, 127.0.0.9", false},    // a proxy of the chain is no client
        {"::ffff:192.0.2.3", true},
        {"192.0.2.3:4000", true},
        {"192.0.2.3", false},
        // IPv6 clients count by their /64.
        {"2001:db8:1:2::1", true},
        {"2001:db8:1:2::ffff", true},
        {"[2001:db8:1:2:aaaa::1]:4000", false},
        {"2001:db8:1:3::1", true},
        // Without a client named, the proxy is the client.
        {"", true},
        {"not an address", true},
        {"", false}},
       {"192.0.2.1", "192.0.2.2", "192.0.2.3", "2001:db8:1:2::/64", "127.0.0.1"}},
      {"from a peer that is no trusted proxy",
       "10.0.0.0/8",
       {{"192.0.2.1", true}, {"192.0.2.2", true}, {"192.0.2.3", false}},
       {"127.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayServerOptions options;
    options.max_setups_per_address = 2;
    options.trusted_proxies = {*net::ParseAddressRange(c.trusted)};
    Start(options);
    MarkLog();
    std::vector<std::unique_ptr<TestClient>> held;  // each holds its place until joined
    for (const auto& attempt : c.attempts) {
      auto client = TestClient::Connect(port(), {.forwarded_for = attempt.forwarded_for});
      EXPECT_EQ(static_cast<bool>(client), attempt.accepted) << attempt.forwarded_for;
      if (client) held.push_back(std::move(*client));
    }
    for (const char* key : c.refusal_logs) {
      EXPECT_TRUE(LogHas(Format("closing connections from %s: too many in set-up", key))) << key;
    }
    // The first client joins; its lines name it.
    ASSERT_FALSE(held[0]->SendHelloAndJoin(Token("alice", 1), kRoom, Ip(1)));
    EXPECT_EQ(Text(held[0]->Read()), R"({"reason":"","status":"ok","user":"alice"})");
    EXPECT_EQ(Text(held[0]->Read()), R"({"type":"ready"})");
    EXPECT_TRUE(held[0]->Read());
    const bool proxied = std::string_view(c.trusted) == "127.0.0.0/8";
    EXPECT_EQ(
        LogHas(R"(join room="room-1" user="alice" ip=10.66.0.1 from 192.0.2.1 via 127.0.0.1:)"),
        proxied);
    EXPECT_EQ(LogHas("connect from 192.0.2.1 via 127.0.0.1:"), proxied);
    // Its place is free again.
    EXPECT_TRUE(TestClient::Connect(port(), {.forwarded_for = "192.0.2.1"}));
    server_->Stop();
  }
  // A client over its cap gets an HTTP answer that says so, through the proxy.
  RelayServerOptions options;
  options.max_setups_per_address = 1;
  options.trusted_proxies = {*net::ParseAddressRange("127.0.0.1")};
  Start(options);
  auto first = TestClient::Connect(port(), {.forwarded_for = "192.0.2.1"});
  ASSERT_TRUE(first);
  auto response = testing::Exchange(
      port(), Format("GET /relay HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
                     "Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n"
                     "X-Forwarded-For: 192.0.2.1\r\n\r\n",
                     ws::NewHandshakeKey()));
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_THAT(*response, StartsWith("HTTP/1.1 429 Too Many Requests\r\n"));
  EXPECT_THAT(*response, HasSubstr("too many connections in set-up from 192.0.2.1\n"));
  // Turned away once a minute in the log, not once for every connection.
  server_->Stop();  // every connection's lines are written
  EXPECT_TRUE(LogHas("closing connections from 192.0.2.1: too many in set-up"));
  EXPECT_FALSE(LogHas("too many connections in set-up from"));
}

TEST_F(RelayServerTest, AMisbehavingMemberIsClosedAlone) {
  Start();
  auto alice = Join("alice", 1);
  auto bob = Join("bob", 2);
  EXPECT_EQ(Text(alice->Read()), Joined(2, "bob"));

  const std::vector<uint8_t> mask = {1, 2, 3, 4};
  auto frame = [&](std::vector<uint8_t> header, bool masked = true) {
    if (masked) header.insert(header.end(), mask.begin(), mask.end());
    return header;
  };
  struct Case {
    const char* name;
    bool text;
    std::string message;       // sent by the WebSocket client, unless `raw` is set
    std::vector<uint8_t> raw;  // bytes sent as they are
    const char* log;
    uint16_t close_code;  // 0: the close may be lost while the client still sends
  };
  const Case cases[] = {
      {"oversized packet",
       false,
       std::string(70 * 1024, 'x'),
       {},
       "message larger than 65536 bytes",
       0},
      {"oversized text",
       true,
       std::string(70 * 1024, ' '),
       {},
       "message larger than 65536 bytes",
       0},
      {"text after the join",
       true,
       R"({"type":"join"})",
       {},
       "protocol violation: a text message after the join",
       0},
      // A frame header announcing 70 KiB is refused before its payload comes.
      {"oversized frame header", false, "", frame({0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0x18, 0}),
       "message larger than 65536 bytes", 1009},
      {"unmasked frame",
       false,
       "",
       {0x82, 0x01, 'x'},
       "protocol error: unmasked frame from the client",
       1002},
      {"unknown opcode", false, "", frame({0x83, 0x80}), "protocol error: unknown opcode", 1002},
      {"stray continuation", false, "", frame({0x80, 0x80}),
       "protocol error: continuation without a message", 1002},
      {"fragmented ping", false, "", frame({0x09, 0x80}), "protocol error: bad control frame",
       1002},
      {"reserved bits", false, "", frame({0xC2, 0x80}), "protocol error: reserved bits set", 1002},
  };
  int sent = 0;
  for (const auto& c : cases) {
    auto dave = Join("dave", 4);
    EXPECT_EQ(Text(alice->Read()), Joined(4, "dave")) << c.name;
    EXPECT_EQ(Text(bob->Read()), Joined(4, "dave")) << c.name;
    // The relay may close the connection while the message is still being sent.
    if (!c.raw.empty()) {
      EXPECT_FALSE(dave->SendRaw(c.raw)) << c.name;
    } else if (c.text) {
      dave->SendText(c.message);
    } else {
      dave->SendBinary(std::vector<uint8_t>(c.message.begin(), c.message.end()));
    }
    // Alice's packets reach bob meanwhile.
    ASSERT_FALSE(alice->SendBinary(MakePacket(Ip(1), Ip(2), Format("%d", ++sent))));
    EXPECT_TRUE(dave->ReadUntilClosed().empty()) << c.name;
    if (c.close_code != 0) {
      EXPECT_EQ(dave->close_code(), c.close_code) << c.name;
    }
    EXPECT_EQ(Text(alice->Read()), Left(4)) << c.name;
    std::vector<std::string> to_bob = {Payload(bob->Read()), Payload(bob->Read())};
    EXPECT_THAT(to_bob, UnorderedElementsAre(Format("%d", sent), "text message " + Left(4)))
        << c.name;
    EXPECT_TRUE(Eventually([&] {
      return LogHas(Format(R"(leave room="room-1" user="dave" ip=10.66.0.4: %s)", c.log));
    })) << c.name
        << "\n"
        << ::testing::PrintToString(logger_.Lines());
  }
  ASSERT_FALSE(alice->SendBinary(MakePacket(Ip(1), Ip(2), "fine")));
  EXPECT_EQ(Payload(bob->Read()), "fine");
}

TEST_F(RelayServerTest, ASilentConnectionIsClosedWhenTheSetUpTimeRunsOut) {
  Start();
  auto silent = TestClient::Connect(port());
  ASSERT_TRUE(silent);
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 1; }));
  clock_.Advance(std::chrono::seconds(19));
  auto alice = Join("alice", 1);  // others are served meanwhile; its deadline ends at join
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE((*silent)->ReadUntilClosed().empty());
  EXPECT_TRUE(
      Eventually([&] { return LogHas("closed during set-up: set-up took longer than 20s"); }));
  EXPECT_EQ(clock_.PendingTimers(), 1u);  // no set-up deadline is left, only alice's idle check
  EXPECT_EQ(server_->stats().members, 1u);
}

TEST_F(RelayServerTest, ABurstOfPacketsArrivesWholeAndInOrder) {
  auto payload = [](int i) { return Format("%d:", i) + std::string(i * 37 % 1400, 'x'); };
  // A hundred packets written at once: the relay reads several at a time and writes them in
  // more than one batch. Two bursts stay within bob's queue even if he reads nothing.
  auto burst = [&](int first) {
    ws::FrameWriter frames(ws::Role::kClient);
    for (int i = first; i < first + 100; ++i) {
      frames.Append(ws::Opcode::kBinary, MakePacket(Ip(1), Ip(2), payload(i)));
    }
    return std::vector<uint8_t>(frames.data().begin(), frames.data().end());
  };
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    if (tls) {
      StartTls();
    } else {
      Start();
    }
    auto alice = Join("alice", 1);
    auto bob = Join("bob", 2);
    EXPECT_EQ(Text(alice->Read()), Joined(2, "bob"));
    ASSERT_FALSE(alice->SendRaw(burst(0)));
    ASSERT_TRUE(Eventually([&] { return server_->stats().forwarded == 100; }));
    // A notice queued between the bursts arrives between them.
    auto carol = Join("carol", 3);
    ASSERT_FALSE(alice->SendRaw(burst(100)));
    for (int i = 0; i < 200; ++i) {
      if (i == 100) {
        EXPECT_EQ(Text(bob->Read()), Joined(3, "carol"));
      }
      ASSERT_EQ(Payload(bob->Read()), payload(i)) << i;
    }
    EXPECT_EQ(server_->stats().queue_drops, 0u);
    server_->Stop();
  }
}

TEST_F(RelayServerTest, JoinsFragmentedMessages) {
  Start();
  // Everything alice sends, the hello and the join among it, goes in 64-byte fragments.
  auto alice = Join("alice", 1, 8, {.fragment_size = 64});
  auto bob = Join("bob", 2);
  EXPECT_EQ(Text(alice->Read()), Joined(2, "bob"));
  std::string payload;
  for (int i = 0; i < 1400; ++i) payload += static_cast<char>('a' + i % 26);
  auto packet = MakePacket(Ip(1), Ip(2), payload);
  ASSERT_FALSE(alice->SendBinary(packet));
  auto received = bob->Read();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->data, std::string(packet.begin(), packet.end()));

  // Fragments by hand, with a ping between them, as RFC 6455 allows.
  auto small = MakePacket(Ip(1), Ip(2), "in three parts");
  std::string_view bytes(reinterpret_cast<const char*>(small.data()), small.size());
  std::vector<uint8_t> raw;
  for (const auto& frame :
       {ClientFrame(0x02, bytes.substr(0, 10)), ClientFrame(0x89, "mid"),
        ClientFrame(0x00, bytes.substr(10, 10)), ClientFrame(0x80, bytes.substr(20))}) {
    raw.insert(raw.end(), frame.begin(), frame.end());
  }
  ASSERT_FALSE(alice->SendRaw(raw));
  EXPECT_EQ(Payload(bob->Read()), "in three parts");
  ASSERT_FALSE(bob->SendBinary(MakePacket(Ip(2), Ip(1), "got it")));
  EXPECT_EQ(Payload(alice->Read()), "got it");
  EXPECT_THAT(alice->pong_payloads(), ElementsAre("mid"));
}

TEST_F(RelayServerTest, PingsASilentMemberAndClosesItWhenItStaysSilent) {
  Start();  // idle timeout 60 s: a ping after 30 s without data, the end after 60 s
  auto alice = Join("alice", 1);
  auto bob = Join("bob", 2);
  ASSERT_EQ(clock_.PendingTimers(), 2u);  // each member's idle check
  clock_.Advance(30s);                    // both are pinged
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 2; }));
  // Bob sends something; alice does not (she does not even read, which would answer the ping).
  ASSERT_FALSE(bob->SendBinary(MakePacket(Ip(2), Ip(1), "still here")));
  ASSERT_TRUE(Eventually([&] { return server_->stats().forwarded == 1; }));
  clock_.Advance(30s);
  ASSERT_TRUE(Eventually([&] {
    return LogHas(
        R"(relay: leave room="room-1" user="alice" ip=10.66.0.1: no data from the client for 1m0s)");
  }));
  std::vector<std::string> to_alice;
  for (const auto& message : alice->ReadUntilClosed()) to_alice.push_back(Payload(message));
  EXPECT_THAT(to_alice, ElementsAre("text message " + Joined(2, "bob"), "still here"));
  EXPECT_EQ(alice->pings(), 1);
  // Bob, silent only since 30 s, is pinged again and stays: his check at 60 s armed the next.
  EXPECT_EQ(Text(bob->Read()), Left(1));
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 1; }));
  EXPECT_EQ(server_->stats().members, 1u);
  EXPECT_FALSE(LogHas(R"(relay: leave room="room-1" user="bob")"));
  // That ping went out before anything queued after the check.
  auto carol = Join("carol", 3);
  EXPECT_EQ(Text(bob->Read()), Joined(3, "carol"));
  EXPECT_EQ(bob->pings(), 2);
}

TEST_F(RelayServerTest, AnswersABadUpgradeRequestWithAnHttpError) {
  Start();
  auto request = [](std::string_view method, std::string_view headers) {
    return Format("%s /relay HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n", method, headers);
  };
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  const std::string v13 = "Sec-WebSocket-Version: 13\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
    const char* log;
  };
  const Case cases[] = {
      {"plain GET", request("GET", ""), "HTTP/1.1 426 Upgrade Required\r\n",
       "no \"Upgrade: websocket\" header"},
      {"POST", request("POST", upgrade + v13 + key), "HTTP/1.1 400 Bad Request\r\n",
       "not a GET request"},
      {"HTTP/1.0", "GET /relay HTTP/1.0\r\n" + upgrade + v13 + key + "\r\n",
       "HTTP/1.1 400 Bad Request\r\n", "not HTTP/1.1"},
      {"connection kept alive",
       request("GET", "Upgrade: websocket\r\nConnection: keep-alive\r\n" + v13 + key),
       "HTTP/1.1 400 Bad Request\r\n", "no \"upgrade\" in the Connection header"},
      {"another version", request("GET", upgrade + "Sec-WebSocket-Version: 8\r\n" + key),
       "HTTP/1.1 426 Upgrade Required\r\n", "unsupported Sec-WebSocket-Version"},
      {"no key", request("GET", upgrade + v13), "HTTP/1.1 400 Bad Request\r\n",
       "missing or malformed Sec-WebSocket-Key"},
      {"short key", request("GET", upgrade + v13 + "Sec-WebSocket-Key: c2hvcnQ=\r\n"),
       "HTTP/1.1 400 Bad Request\r\n", "missing or malformed Sec-WebSocket-Key"},
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "bad request: "},
      {"header too long", request("GET", "X-Filler: " + std::string(10000, 'a') + "\r\n"),
       "HTTP/1.1 400 Bad Request\r\n", "bad request: header limit exceeded"},
  };
  for (const auto& c : cases) {
    auto response = testing::Exchange(port(), c.request);
    ASSERT_TRUE(response) << c.name << ": " << response.error().Text();
    EXPECT_THAT(*response, StartsWith(c.status_line)) << c.name;
    if (std::string_view(c.status_line).find("426") != std::string_view::npos) {
      EXPECT_THAT(*response, HasSubstr("\r\nSec-WebSocket-Version: 13\r\n")) << c.name;
    }
    EXPECT_TRUE(Eventually([&] {
      return LogHas(Format("closed during set-up: websocket upgrade: %s", c.log));
    })) << c.name;
  }
  EXPECT_EQ(server_->stats().members, 0u);
}

TEST_F(RelayServerTest, ReadsFramesSentRightBehindTheUpgradeRequest) {
  Start();
  const std::string key = ws::NewHandshakeKey();
  std::string request = Format(
      "GET /relay HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n\r\n",
      key);
  ws::FrameWriter hello(ws::Role::kClient);
  hello.Append(ws::Opcode::kText, Bytes(R"({"capabilities":[],"token":"junk","version":1})"));
  request.append(reinterpret_cast<const char*>(hello.data().data()), hello.size());

  auto response = testing::Exchange(port(), request);
  ASSERT_TRUE(response) << response.error().Text();
  const size_t head_end = response->find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << *response;
  const std::string head = response->substr(0, head_end + 2);
  EXPECT_THAT(head, StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  EXPECT_THAT(head, HasSubstr("\r\nSec-WebSocket-Accept: " + ws::AcceptKey(key) + "\r\n"));
  ws::FrameReader reader(ws::Role::kClient, 1 << 16);
  reader.Feed(Bytes(std::string_view(*response).substr(head_end + 4)));
  auto reply = reader.Next();
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ((*reply)->opcode, ws::Opcode::kText);
  EXPECT_EQ(std::string((*reply)->payload.begin(), (*reply)->payload.end()),
            R"({"reason":"invalid token","status":"error","user":""})");
}

TEST_F(RelayServerTest, StopClosesEveryConnection) {
  Start();
  auto alice = Join("alice", 1);
  auto half = TestClient::Connect(port());
  ASSERT_TRUE(half);
  server_->Stop();
  EXPECT_TRUE(alice->ReadUntilClosed().empty());
  EXPECT_TRUE((*half)->ReadUntilClosed().empty());
  EXPECT_TRUE(LogHas(R"(relay: leave room="room-1" user="alice" ip=10.66.0.1: relay stopping)"));
  EXPECT_FALSE(TestClient::Connect(port()));
  // Neither the member's idle check nor the set-up deadline of the other outlives the stop:
  // nothing is left to post to the loop that is gone (the sanitizer would tell).
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(1h);
}

TEST_F(RelayServerTest, SpeaksWssWithTheGivenCertificate) {
  StartTls();
  EXPECT_TRUE(server_->tls());

  auto alice = TestClient::Connect(port(), {.tls_ca_pem = tls_ca_pem_});
  ASSERT_TRUE(alice) << alice.error().Text();
  ASSERT_FALSE((*alice)->SendHelloAndJoin(Token("alice", 1), kRoom, Ip(1)));
  EXPECT_EQ(Text((*alice)->Read()), R"({"reason":"","status":"ok","user":"alice"})");
  EXPECT_EQ(Text((*alice)->Read()), R"({"type":"ready"})");
  EXPECT_EQ(Text((*alice)->Read()), R"({"peers":[],"type":"peers"})");
  // A plain client does not get in.
  auto plain = TestClient::Connect(port());
  EXPECT_FALSE(plain);
}

TEST(RelayServerStartTest, RefusesToStartWithoutWhatItNeeds) {
  FakeClock clock;
  struct Case {
    const char* name;
    RelayServerOptions options;
    const char* error;
  };
  auto with = [](auto change) {
    RelayServerOptions options;
    options.listen = "127.0.0.1:0";
    options.secret = kSecret;
    change(options);
    return options;
  };
  const Case cases[] = {
      {"no secret", with([](auto& o) { o.secret.clear(); }), "relay: no token secret"},
      {"no set-ups per address", with([](auto& o) { o.max_setups_per_address = 0; }),
       "relay: max_setups_per_address must be at least 1"},
      {"no set-ups at all", with([](auto& o) { o.max_setups = 0; }),
       "relay: max_setups must be at least 1"},
      {"bad address", with([](auto& o) { o.listen = "nowhere"; }),
       "listen address \"nowhere\": no port"},
      {"cert without key", with([](auto& o) { o.tls_cert_file = "/nonexistent/cert.pem"; }),
       "relay: TLS needs both a certificate and a key file"},
      {"missing cert", with([](auto& o) {
         o.tls_cert_file = "/nonexistent/cert.pem";
         o.tls_key_file = "/nonexistent/key.pem";
       }),
       "relay: load TLS certificate \"/nonexistent/cert.pem\""},
  };
  for (const auto& c : cases) {
    RelayServer server(c.options, clock, LogFunc());
    Error err = server.Start();
    EXPECT_THAT(err.Text(), HasSubstr(c.error)) << c.name;
  }
}

TEST(ListenAddressTest, ParsesHostAndPort) {
  struct Case {
    const char* text;
    const char* formatted;  // null: refused
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"localhost:80", "127.0.0.1:80"},
      {"[::1]:443", "[::1]:443"},
      {"::1:443", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:", nullptr},
      {"example.com:80", nullptr},
      {"127.0.0.1:8x", nullptr},
  };
  for (const auto& c : cases) {
    auto endpoint = ParseListenAddress(c.text);
    EXPECT_EQ(endpoint.ok(), c.formatted != nullptr) << c.text;
    if (endpoint && c.formatted) {
      EXPECT_EQ(FormatEndpoint(*endpoint), c.formatted);
    }
  }
}

}  // namespace
}  // namespace torvik::relay
