/*
 * Tests NodePinger against a local HTTP server and a fake clock, so the measured time is exactly
 * what the handler moves the clock by. The tests check that any status counts as an answer, that
 * unusable addresses give -1, and that the time limit is run on the fake clock.
 */
#include "core/node_ping.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <future>
#include <thread>

#include "base/task.h"
#include "net/testing/test_http_server.h"

namespace torvik::core {
namespace {

using namespace std::chrono_literals;

class NodePingTest : public ::testing::Test {
 protected:
  IoThreads io_{1};
  FakeClock clock_;
  net::testing::TestHttpServer server_;
  NodePinger pinger_{&clock_};

  int64_t Ping(std::string url) { return RunSync(pinger_.Ping(Context::Background(), url)); }
};

TEST_F(NodePingTest, AnyAnswerCountsWithTheTimeItTook) {
  struct Case {
    int status;
    std::string body;
    Duration took;
  };
  // The 200 case carries a 1 MiB body, yet must still report the handler's 7 ms. The 0 ms case
  // must report 0, not -1.
  const Case cases[] = {{404, "", 40ms}, {200, std::string(1 << 20, 'x'), 7ms}, {503, "", 0ms}};
  for (const auto& c : cases) {
    // The handler is registered again for each case and captures c by reference.
    server_.Handle("/ping", [&](const net::testing::TestRequest&) {
      clock_.Advance(c.took);  // the node takes its time to answer
      return net::testing::TestReply{.status = c.status, .body = c.body};
    });
    EXPECT_EQ(Ping(server_.Url("/ping")),
              std::chrono::duration_cast<std::chrono::milliseconds>(c.took).count());
  }
}

TEST_F(NodePingTest, NoAnswerGivesMinusOne) {
  // Nothing listens on a port that was just closed.
  uint16_t closed_port;
  {
    // Binding port 0 lets the system choose a free port. Leaving the block closes the acceptor, so
    // nothing should listen there afterwards.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  for (const std::string& url :
       {std::string(""), std::string("not a url"), std::string("ftp://127.0.0.1/"),
        "http://127.0.0.1:" + std::to_string(closed_port) + "/"}) {
    // The addresses are, in order, empty, without a scheme, with an ftp scheme, and on the closed
    // port. Each must give -1.
    EXPECT_EQ(Ping(url), -1) << url;
  }
}

TEST_F(NodePingTest, ANodeSilentForFiveSecondsGivesMinusOne) {
  std::promise<void> release;
  auto released = release.get_future().share();
  server_.Handle("/ping", [released](const net::testing::TestRequest&) {
    released.wait();
    return net::testing::TestReply{};
  });
  std::future<int64_t> result =
      std::async(std::launch::async, [this] { return Ping(server_.Url("/ping")); });
  // The call's time limit is the one timer of the clock.
  while (server_.RequestCount() == 0 || clock_.PendingTimers() == 0) {
    std::this_thread::sleep_for(1ms);
  }
  // At 1 ms short of the limit the ping must still be running. The final millisecond reaches
  // kNodePingLimit and must give -1.
  clock_.Advance(kNodePingLimit - 1ms);
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  clock_.Advance(1ms);
  EXPECT_EQ(result.get(), -1);
  // Releases the handler blocked in wait().
  release.set_value();
}

}  // namespace
}  // namespace torvik::core
