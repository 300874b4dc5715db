#include "desktop/headless_shell.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <thread>

#include "base/sync.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "ui_bundle/testing_bundles.h"

namespace torvik::desktop {
namespace {

using namespace std::chrono_literals;

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using torvik::test::Eventually;

// A call that takes an hour of the fake clock and ignores cancellation.
Awaitable<std::string> Hold(FakeClock* clock, std::atomic<bool>* entered,
                            std::atomic<bool>* finished) {
  *entered = true;
  (void)co_await Sleep(Context::Background(), clock, 1h);
  *finished = true;
  // The sleep runs under Context::Background(), so dropping the client does not cut it short;
  // finished turns true only after the fake clock moves a full hour, which is how the Stop test
  // tells whether Stop waited.
  co_return "held";
}

class HeadlessShellTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port; the port read back here is the one every client
  // connects to.
  void SetUp() override {
    core::Bind(bridge_, "Echo", [](std::string text) { return text; });
    // The non-ASCII error text checks that the answer carries it as it is, as the first test
    // expects.
    core::Bind(bridge_, "Fail", [] { return Error::New("нет активной комнаты"); });
    auto endpoint = shell_.Listen(asio::ip::make_address("127.0.0.1"), 0);
    ASSERT_TRUE(endpoint.ok()) << endpoint.error().Text();
    port_ = endpoint->port();
  }

  // A blocking client on the test's own loop.
  std::unique_ptr<websocket::stream<tcp::socket>> Connect(const std::string& token) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(client_io_);
    ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    // The token goes second, after torvik-bridge, the only form SubprotocolToken accepts; any
    // other count of entries is refused with 401.
    ws->set_option(websocket::stream_base::decorator([token](websocket::request_type& request) {
      request.set(beast::http::field::sec_websocket_protocol, "torvik-bridge, " + token);
    }));
    websocket::response_type response;
    // The Host is the listener's own address and port, which IsOwnHost must accept; a refused
    // handshake throws here, which RefusesAWrongToken relies on.
    ws->handshake(response, "127.0.0.1:" + std::to_string(port_), "/bridge");
    // The shell's decorator answers with kSubprotocol alone and never echoes the token.
    EXPECT_EQ(response[beast::http::field::sec_websocket_protocol], "torvik-bridge");
    return ws;
  }
  // Takes the next message as the answer, which holds only while a test sends one call at a time
  // and emits nothing in between.
  static std::string Exchange(websocket::stream<tcp::socket>& ws, const std::string& text) {
    ws.write(asio::buffer(text));
    return Read(ws);
  }
  static std::string Read(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return beast::buffers_to_string(buffer.data());
  }

  // Declared before shell_, so they are built first and destroyed after it: the shell's destructor
  // calls Stop, which still needs the executor and the bridge.
  IoThreads io_{2};
  asio::io_context client_io_;
  FakeClock clock_;
  core::Bridge bridge_;
  std::vector<bool> visibility_;
  std::mutex visibility_mu_;
  ui_bundle::Bundle page_{ui_bundle::FixtureFiles()};
  HeadlessShell shell_{io_.executor(),
                       bridge_,
                       page_,
                       "secret-token",
                       [this](bool any) {
                         std::lock_guard lock(visibility_mu_);
                         visibility_.push_back(any);
                       },
                       clock_};
  uint16_t port_ = 0;
};

TEST_F(HeadlessShellTest, AnswersCallsAndRelaysEvents) {
  auto ws = Connect("secret-token");
  EXPECT_EQ(Exchange(*ws, R"({"id":1,"method":"Echo","args":["a<b"]})"),
            R"({"id":1,"result":"a\u003cb"})");
  EXPECT_EQ(Exchange(*ws, R"({"id":"x","method":"Fail","args":[]})"),
            R"({"id":"x","error":"нет активной комнаты"})");
  EXPECT_EQ(Exchange(*ws, R"({"id":2,"method":"Nope"})"),
            R"({"id":2,"error":"unknown method \"Nope\""})");
  // Text that is not a JSON object has no id to echo, so the answer carries id null.
  EXPECT_EQ(Exchange(*ws, "not json"),
            R"({"id":null,"error":"bad request: expected a JSON object"})");
  EXPECT_EQ(Exchange(*ws, R"({"id":3,"method":"Echo","args":{}})"),
            R"({"id":3,"error":"bad request: \"args\" must be an array"})");

  // Emit sends to every attached client; values are JSON texts, so "42" arrives as the number 42.
  shell_.Emit("tunnel:room_full", {});
  EXPECT_EQ(Read(*ws), R"({"event":"tunnel:room_full","data":[]})");
  shell_.Emit("update:progress", {"42"});
  EXPECT_EQ(Read(*ws), R"({"event":"update:progress","data":[42]})");

  // Detach runs on the shell's side after the close, so the test polls for up to about a second
  // for the second entry.
  ws->close(websocket::close_code::normal);
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(visibility_mu_);
      if (visibility_.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // poll with a deadline
  }
  std::lock_guard lock(visibility_mu_);
  // The first Attach and the last Detach each report once: one true, then one false.
  EXPECT_EQ(visibility_, (std::vector<bool>{true, false}));
}

TEST_F(HeadlessShellTest, ADeeplyNestedMessageGetsAnErrorAndTheConnectionGoesOn) {
  auto ws = Connect("secret-token");
  // 100 levels of arrays, over the limit of 64 named in the answer.
  const std::string nested = std::string(100, '[') + std::string(100, ']');
  EXPECT_EQ(Exchange(*ws, nested),
            R"({"id":null,"error":"bad request: JSON nested deeper than 64 levels"})");
  EXPECT_EQ(Exchange(*ws, R"({"id":1,"method":"Echo","args":["still here"]})"),
            R"({"id":1,"result":"still here"})");
}

TEST_F(HeadlessShellTest, RefusesAWrongToken) {
  try {
    Connect("wrong");
    FAIL() << "the handshake should have been refused";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), websocket::error::upgrade_declined);
  }
  std::lock_guard lock(visibility_mu_);
  // A refused handshake never reaches Attach, so on_clients is never called.
  EXPECT_TRUE(visibility_.empty());
}

TEST_F(HeadlessShellTest, DropsAClientThatDoesNotFinishItsUpgradeInTime) {
  const struct {
    const char* name;
    std::string sent;
  } cases[] = {
      {"nothing sent", ""},
      {"half a request", "GET /bridge HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket socket(client_io_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    if (!c.sent.empty()) asio::write(socket, asio::buffer(c.sent));
    // The deadline is set once the connection's task has started.
    ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 1; }));
    // One millisecond short of the deadline leaves the timer pending; the last millisecond fires
    // it, and the shell cancels the connection and closes its socket.
    clock_.Advance(HeadlessShell::kHandshakeTimeout - 1ms);
    EXPECT_EQ(clock_.PendingTimers(), 1u);
    clock_.Advance(1ms);
    char byte;
    boost::system::error_code error;
    socket.read_some(asio::buffer(&byte, 1), error);
    // Dropped: a close with the half request still unread reaches the client as a reset.
    EXPECT_TRUE(error == asio::error::eof || error == asio::error::connection_reset)
        << error.message();
  }
}

TEST_F(HeadlessShellTest, AnUpgradedClientOutlivesTheUpgradeDeadline) {
  auto ws = Connect("secret-token");
  EXPECT_EQ(Exchange(*ws, R"({"id":1,"method":"Echo","args":["a"]})"), R"({"id":1,"result":"a"})");
  // After the upgrade the request deadline has been ended, so no timer remains and an hour later
  // the socket still answers.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(1h);
  EXPECT_EQ(Exchange(*ws, R"({"id":2,"method":"Echo","args":["b"]})"), R"({"id":2,"result":"b"})");
}

TEST_F(HeadlessShellTest, StopDropsClientsAndWaitsForTheCallsInProgress) {
  std::atomic<bool> entered{false}, finished{false};
  core::Bind(bridge_, "Hold",
             [this, &entered, &finished] { return Hold(&clock_, &entered, &finished); });
  auto ws = Connect("secret-token");
  ws->write(asio::buffer(std::string(R"({"id":1,"method":"Hold"})")));
  // The call has started and its one-hour sleep is the only timer, so Stop below finds it in
  // flight.
  ASSERT_TRUE(Eventually([&] { return entered && clock_.PendingTimers() == 1; }));

  bool finished_when_stop_returned = false;
  // Stop blocks until the held call ends, so it runs on its own thread while this one advances the
  // clock.
  std::thread stopper([&] {
    shell_.Stop();
    finished_when_stop_returned = finished;
  });
  // The client is dropped at once; the call goes on until it ends by itself.
  beast::flat_buffer buffer;
  boost::system::error_code error;
  ws->read(buffer, error);
  EXPECT_TRUE(error);
  // Ends the held call, which lets Stop return.
  clock_.Advance(1h);
  stopper.join();
  EXPECT_TRUE(finished_when_stop_returned);
  // A stopped shell accepts nobody.
  tcp::socket socket(client_io_);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), error);
  EXPECT_EQ(error, asio::error::connection_refused);
}

TEST(HeadlessShellTokenTest, TokensAreRandomHex) {
  std::string a = HeadlessShell::NewToken(), b = HeadlessShell::NewToken();
  // 32 bytes at two hex digits each give 64 characters.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace torvik::desktop
