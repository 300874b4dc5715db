// The torvik-server binary against the client's own HTTP API client and a relay client,
// all on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/http/client.h"
#include "base/format.h"
#include "base/task.h"
#include "relay/test_client.h"
#include "relay/token.h"
#include "service/cli/server_process.h"

namespace torvik::service {
namespace {

namespace fs = std::filesystem;
using relay::testing::TestClient;

using testing::ReadAll;
using testing::ServerProcess;

// Starts the binary named by TORVIK_SERVER_BINARY with `data_home` as its data directory.
std::unique_ptr<ServerProcess> Spawn(const std::vector<std::string>& args,
                                     const std::string& data_home) {
  return testing::Spawn(TORVIK_SERVER_BINARY, args, data_home);
}

// For commands that finish on their own, such as credit and help.
std::pair<int, std::string> RunToEnd(const std::vector<std::string>& args,
                                     const std::string& data_home) {
  return testing::RunToEnd(TORVIK_SERVER_BINARY, args, data_home);
}

// Each test gets a new temporary directory as XDG_DATA_HOME, so servers within one test share a
// database and relay secret while tests share nothing.
class ServerMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/torvik_server_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Port 0 lets the system choose; the real port is known only from the first output line, so
  // ReadPort runs before any client is made. A failed spawn is recorded and null returned.
  std::unique_ptr<ServerProcess> Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"serve", "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto server = Spawn(args, dir_);
    EXPECT_NE(server, nullptr);
    if (server) server->ReadPort();
    return server;
  }

  std::shared_ptr<api::http::Client> ClientOf(const ServerProcess& server) {
    return api::http::NewClient(Format("http://127.0.0.1:%d", server.port), LogFunc(),
                                net::HttpClientOptions{});
  }

  std::string dir_;
};

uint16_t PortOf(const std::string& url) {
  size_t colon = url.rfind(':');
  return static_cast<uint16_t>(std::stoi(url.substr(colon + 1)));
}

TEST_F(ServerMainTest, ServesTheClientAndItsRelayAndKeepsDataAcrossARestart) {
  auto server = Start();
  auto client = ClientOf(*server);
  auto user = RunSync(client->Register(Context::Background(), "alice", "alice@example.org",
                                       "correct horse 1", "hwid-1", ""));
  ASSERT_TRUE(user) << user.error().Text();
  auto created = RunSync(client->CreateRoom(Context::Background(), "Вечер", "", ""));
  ASSERT_TRUE(created) << created.error().Text();
  auto rooms = RunSync(client->ListRooms(Context::Background(), ""));
  ASSERT_TRUE(rooms) << rooms.error().Text();
  ASSERT_EQ(rooms->size(), 1u);
  EXPECT_EQ((*rooms)[0]->Name, "Вечер");
  auto balance = RunSync(client->GetBalance(Context::Background(), ""));
  ASSERT_TRUE(balance) << balance.error().Text();
  EXPECT_EQ(*balance, 0.0);

  // The room's relay token is good on the server's own relay.
  const auto& room = **created;
  // rfind with position 0 is a prefix test: the relay must be on loopback.
  ASSERT_EQ(room.RelayURL.rfind("ws://127.0.0.1:", 0), 0u) << room.RelayURL;
  uint16_t relay_port = PortOf(room.RelayURL.substr(0, room.RelayURL.rfind('/')));
  // The virtual IP carries a prefix length, which the join message does not take.
  std::string ip = room.VirtualIP.substr(0, room.VirtualIP.find('/'));
  {
    auto member = TestClient::Connect(relay_port);
    ASSERT_TRUE(member);
    // Success here is an empty (false) result, so the assertion requires the hello and join to be
    // sent.
    ASSERT_FALSE((*member)->SendHelloAndJoin(room.Token, room.ID, ip));
    auto reply = (*member)->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, R"({"reason":"","status":"ok","user":"alice"})");
  }
  // A token signed with another secret, and an expired one with the right secret, are not.
  std::string secret;
  // The server keeps its relay secret under the data directory; the test reads it to sign tokens
  // of its own.
  std::ifstream(dir_ + "/torvik.lan/relay-secret") >> secret;
  ASSERT_EQ(secret.size(), 64u);
  // expires is in Unix seconds: 4,000,000,000 lies far ahead and 1,000,000,000 long past, so only
  // the signature or the expiry differs between the two refused tokens.
  relay::RelayClaims claims{.room = room.ID,
                            .user = "alice",
                            .ip = room.VirtualIP,
                            .capacity = 2,
                            .expires = 4'000'000'000};
  relay::RelayClaims expired = claims;
  expired.expires = 1'000'000'000;
  // Each token is paired with the reason the relay must give when refusing it.
  const std::pair<std::string, const char*> refused[] = {
      {*relay::IssueRelayToken(claims, "some-other-secret-0123456789"), "invalid token signature"},
      {*relay::IssueRelayToken(expired, secret), "token expired"},
  };
  for (const auto& [token, reason] : refused) {
    SCOPED_TRACE(reason);
    auto member = TestClient::Connect(relay_port);
    ASSERT_TRUE(member);
    ASSERT_FALSE((*member)->SendHelloAndJoin(token, room.ID, ip));
    auto reply = (*member)->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, Format(R"({"reason":"%s","status":"error","user":""})", reason));
  }

  // SIGTERM must bring a clean exit with status 0.
  EXPECT_EQ(server->Terminate(), 0);
  // ReadAll returns at end of file, which comes once the exited server's stderr pipe has closed.
  std::string log = ReadAll(server->err);
  EXPECT_NE(log.find("server: stopped"), std::string::npos) << log;

  // The operator credits alice while the server is down; a new server knows all of it.
  auto [status, output] = RunToEnd({"credit", "alice", "150.5"}, dir_);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(output, "alice: 150.50 ₽\n");
  // Crediting an unknown account exits with status 1.
  EXPECT_EQ(RunToEnd({"credit", "nobody", "1"}, dir_).first, 1);

  // A second server on the same directory must know the account, its room and the credited
  // balance.
  auto again = Start();
  auto client_again = ClientOf(*again);
  ASSERT_TRUE(
      RunSync(client_again->Login(Context::Background(), "alice", "correct horse 1", "hwid-1")));
  auto rooms_again = RunSync(client_again->ListRooms(Context::Background(), ""));
  ASSERT_TRUE(rooms_again);
  ASSERT_EQ(rooms_again->size(), 1u);
  EXPECT_EQ((*rooms_again)[0]->ID, room.ID);
  auto balance_again = RunSync(client_again->GetBalance(Context::Background(), ""));
  ASSERT_TRUE(balance_again);
  EXPECT_DOUBLE_EQ(*balance_again, 150.5);
  EXPECT_EQ(again->Terminate(), 0);
}

TEST_F(ServerMainTest, RefusesBadCommandLinesAndSettings) {
  // Help exits 0 and must mention every serve option.
  auto [help_status, help] = RunToEnd({"--help"}, dir_);
  EXPECT_EQ(help_status, 0);
  for (const char* option :
       {"--listen", "--db", "--config", "--relay-listen", "--no-relay", "--public-url",
        "--secret-file", "--tls-cert", "--insecure-http", "--threads", "--releases-dir"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
  // An unknown option exits 2, apart from the 1 given for bad settings.
  EXPECT_EQ(RunToEnd({"serve", "--bogus"}, dir_).first, 2);
  // A tariff with an id but no name fails validation, so serve exits 1.
  std::ofstream(dir_ + "/bad.json") << R"({"tariffs":[{"id":"x"}]})";
  EXPECT_EQ(
      RunToEnd({"serve", "--listen", "127.0.0.1:0", "--config", dir_ + "/bad.json"}, dir_).first,
      1);
  // --no-relay on its own is refused with status 1, as is a releases directory that does not
  // exist.
  EXPECT_EQ(RunToEnd({"serve", "--listen", "127.0.0.1:0", "--no-relay"}, dir_).first, 1);
  EXPECT_EQ(
      RunToEnd({"serve", "--listen", "127.0.0.1:0", "--releases-dir", dir_ + "/none"}, dir_).first,
      1);
}

}  // namespace
}  // namespace torvik::service
