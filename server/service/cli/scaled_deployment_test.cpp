// A scaled deployment on one machine: two service processes and a relay-only node on one
// PostgreSQL database, all real processes on loopback. What the owner changes through one
// service process reaches the node, which ends and refuses the sessions concerned.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/http/client.h"
#include "base/format.h"
#include "base/task.h"
#include "relay/test_client.h"
#include "service/cli/server_process.h"
#include "service/storage/testing/test_database.h"

namespace torvik::service {
namespace {

namespace fs = std::filesystem;
using relay::testing::TestClient;
using testing::ServerProcess;
using Client = std::shared_ptr<api::http::Client>;

// How soon a change must reach the node.
constexpr auto kReach = std::chrono::seconds(2);

constexpr char kOk[] = R"({"reason":"","status":"ok","user":"%s"})";
constexpr char kRefused[] = R"({"reason":"%s","status":"error","user":""})";

class ScaledDeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/torvik_scaled_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_NO_FATAL_FAILURE(database_.Create(Engine::kPostgres));
    secret_file_ = dir_ + "/relay-secret";
    std::ofstream(secret_file_) << "scaled-deployment-test-secret-0123456789\n";
    ASSERT_EQ(chmod(secret_file_.c_str(), 0600), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The relay-only node on `port` (0: any).
  std::unique_ptr<ServerProcess> StartNode(uint16_t port) {
    auto node = testing::Spawn(TORVIK_SERVER_BINARY,
                               {"relay", "--listen", Format("127.0.0.1:%d", port), "--db",
                                database_.spec(), "--secret-file", secret_file_},
                               dir_);
    if (node && !node->ReadPort()) return nullptr;
    return node;
  }

  // A service process without a relay of its own: its rooms are on `node`.
  std::unique_ptr<ServerProcess> StartService(const ServerProcess& node) {
    std::string config = dir_ + "/config.json";
    std::ofstream(config) << Format(
        R"({"nodes":[{"id":"edge","name":"Edge","relay_url":"ws://127.0.0.1:%d/ws"}]})", node.port);
    auto service =
        testing::Spawn(TORVIK_SERVER_BINARY,
                       {"serve", "--listen", "127.0.0.1:0", "--no-relay", "--db", database_.spec(),
                        "--config", config, "--secret-file", secret_file_},
                       dir_);
    if (service && !service->ReadPort()) return nullptr;
    return service;
  }

  static Client ClientOf(const ServerProcess& service) {
    return api::http::NewClient(Format("http://127.0.0.1:%d", service.port), LogFunc(),
                                net::HttpClientOptions{});
  }

  // Connects with `room`'s token to the node; the client and the relay's answer.
  static std::pair<std::unique_ptr<TestClient>, std::string> Connect(const ServerProcess& node,
                                                                     const api::Room& room) {
    auto client = TestClient::Connect(node.port);
    if (!client) return {nullptr, client.error().Text()};
    std::string ip = room.VirtualIP.substr(0, room.VirtualIP.find('/'));
    if (auto err = (*client)->SendHelloAndJoin(room.Token, room.ID, ip))
      return {nullptr, err.Text()};
    auto reply = (*client)->Read();
    return {std::move(*client), reply ? reply->data : reply.error().Text()};
  }

  // Connects until the node admits `room`'s member, for at most kReach.
  static std::unique_ptr<TestClient> ConnectOnceAdmitted(const ServerProcess& node,
                                                         const api::Room& room,
                                                         const std::string& user) {
    auto deadline = std::chrono::steady_clock::now() + kReach;
    std::string last;
    for (;;) {
      auto [client, reply] = Connect(node, room);
      if (reply == Format(kOk, user)) return std::move(client);
      last = reply;
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << user << " not admitted within " << kReach.count() << " s; last: " << last;
    return nullptr;
  }

  // The node ends `client`'s session for `reason` within kReach of the change.
  static void ExpectEnded(TestClient& client, std::string_view reason) {
    auto start = std::chrono::steady_clock::now();
    client.ReadUntilClosed();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kReach) << reason;
    EXPECT_EQ(client.close_reason(), reason);
  }

  std::string dir_;
  std::string secret_file_;
  TestDatabase database_;
};

TEST_F(ScaledDeploymentTest, ChangesThroughOneProcessReachTheNode) {
  auto node = StartNode(0);
  ASSERT_TRUE(node);
  auto a = StartService(*node);
  auto b = StartService(*node);
  ASSERT_TRUE(a && b);
  Context bg = Context::Background();

  // The owner works through B, the member through A.
  Client owner = ClientOf(*b);
  ASSERT_TRUE(RunSync(
      owner->Register(bg, "owner", "owner@example.org", "owner-password-1", "hwid-owner", "")));
  auto created = RunSync(owner->CreateRoom(bg, "Вечер", "", ""));
  ASSERT_TRUE(created) << created.error().Text();
  const api::Room room = **created;
  ASSERT_EQ(room.RelayURL, Format("ws://127.0.0.1:%d/ws", node->port));
  Client member = ClientOf(*a);
  ASSERT_TRUE(RunSync(member->Register(bg, "member", "member@example.org", "member-password-1",
                                       "hwid-member", "")));
  auto listed = RunSync(owner->ListRooms(bg, ""));
  ASSERT_TRUE(listed && listed->size() == 1u);
  const std::string& link = (*listed)[0]->InviteURL;
  std::string invite = link.substr(link.rfind('/') + 1);
  auto joined = RunSync(member->JoinRoomByInvite(bg, invite));
  ASSERT_TRUE(joined) << joined.error().Text();
  api::Room seat = **joined;

  auto session = ConnectOnceAdmitted(*node, seat, "member");
  ASSERT_TRUE(session);

  // A pause ends the session and refuses new ones; resuming admits again.
  ASSERT_TRUE(RunSync(owner->SetActive(bg, room.ID, false)));
  ExpectEnded(*session, "room is paused");
  EXPECT_EQ(Connect(*node, seat).second, Format(kRefused, "room is paused"));
  ASSERT_TRUE(RunSync(owner->SetActive(bg, room.ID, true)));
  session = ConnectOnceAdmitted(*node, seat, "member");
  ASSERT_TRUE(session);

  // A kick ends the member's session; its token, however long it lasts, is refused.
  ASSERT_TRUE(RunSync(owner->KickMember(bg, room.ID, "member")));
  ExpectEnded(*session, "removed from the room");
  EXPECT_EQ(Connect(*node, seat).second, Format(kRefused, "removed from the room"));

  // While the node is down the owner invites the member back and pauses the room: the node
  // started again knows both.
  uint16_t port = node->port;
  EXPECT_EQ(node->Terminate(), 0);
  ASSERT_TRUE(RunSync(owner->InviteUser(bg, room.ID, "member")));
  auto invitations = RunSync(member->GetInvitations(bg));
  ASSERT_TRUE(invitations && invitations->size() == 1u);
  auto back = RunSync(member->AcceptInvitation(bg, (*invitations)[0]->ID));
  ASSERT_TRUE(back) << back.error().Text();
  seat = **back;
  ASSERT_TRUE(RunSync(owner->SetActive(bg, room.ID, false)));
  node = StartNode(port);
  ASSERT_TRUE(node);
  EXPECT_EQ(Connect(*node, seat).second, Format(kRefused, "room is paused"));
  ASSERT_TRUE(RunSync(owner->SetActive(bg, room.ID, true)));
  session = ConnectOnceAdmitted(*node, seat, "member");
  auto owner_session = ConnectOnceAdmitted(*node, room, "owner");
  ASSERT_TRUE(session && owner_session);

  // Deleting the room ends every session in it.
  ASSERT_TRUE(RunSync(owner->DeleteRoom(bg, room.ID)));
  ExpectEnded(*session, "room deleted");
  ExpectEnded(*owner_session, "room deleted");
  EXPECT_EQ(Connect(*node, seat).second, Format(kRefused, "room deleted"));

  EXPECT_EQ(node->Terminate(), 0);
  EXPECT_EQ(a->Terminate(), 0);
  EXPECT_EQ(b->Terminate(), 0);
}

}  // namespace
}  // namespace torvik::service
