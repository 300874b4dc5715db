#include "tunnel/relay_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <future>
#include <optional>

#include "base/format.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "net/testing/test_ca.h"
#include "net/testing/test_http_server.h"
#include "net/testing/test_proxy.h"
#include "tunnel/testing/relay_test_server.h"

namespace torvik::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::AcceptSetup;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TestRelay;
using testing::TestRelayPeer;

template <class T>
std::future<T> Start(IoThreads& io, Awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  SpawnThen<T>(io.executor(), std::move(task),
               [promise](T value) { promise->set_value(std::move(value)); });
  return future;
}

template <class T>
T Await(IoThreads& io, Awaitable<T> task) {
  auto future = Start(io, std::move(task));
  if (future.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    std::abort();  // the task still refers to the test's objects
  }
  return future.get();
}

// No proxy, so that the test does not depend on the environment it runs in.
RelayDialOptions Direct(Clock* clock = &SystemClock()) {
  RelayDialOptions options;
  options.clock = clock;
  options.proxy = nullptr;
  return options;
}

std::vector<uint8_t> Bytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::string Text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

using torvik::test::Eventually;

// Polls `done` (real time) for as long as it takes: for a condition that is sure to come,
// when only how soon depends on the machine.
template <class Pred>
void WaitUntil(Pred done) {
  while (!done()) std::this_thread::sleep_for(1ms);
}

class Signal {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(Duration limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

TEST(DialRelayTest, SendsHelloAndJoinAndReturnsTheRelaysUserName) {
  IoThreads io(2);
  testing::SetupTexts seen;
  std::string target;
  TestRelay relay([&](TestRelayPeer& peer) {
    target = peer.Target();
    seen.hello = peer.ReadText();
    peer.WriteText(R"({"status":"ok","user":"alice#2","unknown":true})");
    seen.join = peer.ReadText();
    // Messages other than "ready" before it are dropped, a "peers" list included.
    peer.WriteText(R"({"type":"peers","peers":[{"ip":"10.66.0.2","user":"bob"}]})");
    peer.WriteText(R"({"type":"welcome"})");
    peer.WriteText(R"({})");
    peer.WriteText(R"({"type":"ready"})");
    peer.WaitClosed();  // until the client closes
  });
  auto dialed = Await(io, DialRelay(Context::Background(), relay.Url("/relay/eu?node=3"), "secret",
                                    "room-1", "10.66.0.7", Direct()));
  ASSERT_TRUE(dialed.ok()) << dialed.error().Text();
  EXPECT_EQ(dialed->user, "alice#2");
  dialed->conn->Close();
  relay.Stop();
  EXPECT_EQ(target, "/relay/eu?node=3");
  EXPECT_EQ(seen.hello, R"({"capabilities":[],"token":"secret","version":1})");
  EXPECT_EQ(seen.join, R"({"ip":"10.66.0.7","room":"room-1","type":"join"})");
}

struct RefusalCase {
  const char* name;
  std::function<void(TestRelayPeer&)> relay;
  std::string error;  // exact text, or a prefix when `prefix_only`
  bool prefix_only = false;
  bool hang_up = false;  // the relay closes the connection after its part
  // RelayReason of the error.
  std::optional<std::string> reason;
};

void Hello(TestRelayPeer& peer) { peer.ReadText(); }
void Auth(TestRelayPeer& peer) {
  peer.ReadText();
  peer.WriteText(R"({"status":"ok","user":"alice"})");
  peer.ReadText();
}

TEST(DialRelayTest, EveryRefusalAndBrokenReplyHasItsErrorText) {
  const std::vector<RefusalCase> cases = {
      {"status in other case",
       [](TestRelayPeer& p) {
         Hello(p);
         p.WriteText(R"({"status":"OK","reason":"bad token"})");
       },
       "auth failed: bad token", false, false, "bad token"},
      {"status missing",
       [](TestRelayPeer& p) {
         Hello(p);
         p.WriteText(R"({"user":"alice"})");
       },
       "auth failed: ", false, false, ""},
      {"full room at auth",
       [](TestRelayPeer& p) {
         Hello(p);
         p.WriteText(R"({"status":"denied","reason":"room is full"})");
       },
       "auth failed: room is full", false, false, "room is full"},
      {"paused room at auth",
       [](TestRelayPeer& p) {
         Hello(p);
         p.WriteText(R"({"reason":"room is paused","status":"error","user":""})");
         p.Close(4001, "room is paused");
       },
       "auth failed: room is paused", false, true, "room is paused"},
      {"auth not JSON",
       [](TestRelayPeer& p) {
         Hello(p);
         p.WriteText("hello there");
       },
       "read auth response: json: ", true},
      {"auth not an object",
       [](TestRelayPeer& p) {
         Hello(p);
         p.WriteText(R"(["ok"])");
       },
       "read auth response: json: cannot unmarshal array into an object"},
      {"relay hangs up before auth", [](TestRelayPeer& p) { Hello(p); },
       "read auth response: ", true, true},
      {"join refused",
       [](TestRelayPeer& p) {
         Auth(p);
         p.WriteText(R"({"type":"error","reason":"room is full"})");
       },
       "relay error: room is full", false, false, "room is full"},
      {"packet before ready",
       [](TestRelayPeer& p) {
         Auth(p);
         p.WriteBinary({0x45, 0x00, 0x00, 0x14});
       },
       "wait for ready: json: ", true},
      {"relay hangs up before ready", [](TestRelayPeer& p) { Auth(p); }, "wait for ready: ", true,
       true},
  };
  IoThreads io(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay([&](TestRelayPeer& peer) {
      c.relay(peer);
      if (!c.hang_up) peer.WaitClosed();  // until the client has closed the connection
    });
    auto dialed =
        Await(io, DialRelay(Context::Background(), relay.Url(), "t", "r", "10.66.0.7", Direct()));
    ASSERT_FALSE(dialed.ok());
    if (c.prefix_only) {
      EXPECT_THAT(dialed.error().Text(), StartsWith(c.error));
    } else {
      EXPECT_EQ(dialed.error().Text(), c.error);
    }
    EXPECT_EQ(RelayReason(dialed.error()), c.reason);
    EXPECT_EQ(dialed.error().Is(RelayRefusal()), c.reason.has_value());
    relay.Stop();  // returns only because the client closed its side
  }
}

TEST(DialRelayTest, ConnectAndUpgradeFailuresAreDialErrors) {
  IoThreads io(1);
  net::testing::TestHttpServer http;
  http.Handle("*", net::testing::TestReply{.status = 403, .body = "go away"});
  uint16_t closed_port;
  {
    asio::io_context scratch;
    asio::ip::tcp::acceptor acceptor(scratch, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:1/relay", "dial relay: malformed ws or wss URL"},
      {"ws://", "dial relay: malformed ws or wss URL"},
      {Format("ws://127.0.0.1:%d/relay", http.port()), "dial relay: bad handshake: status 403"},
      {Format("ws://127.0.0.1:%d/", closed_port),
       Format("dial relay: dial tcp 127.0.0.1:%d: Connection refused", closed_port)},
  };
  for (const auto& [url, error] : cases) {
    auto dialed = Await(io, DialRelay(Context::Background(), url, "t", "r", "10.66.0.7", Direct()));
    ASSERT_FALSE(dialed.ok()) << url;
    EXPECT_EQ(dialed.error().Text(), error) << url;
  }
}

TEST(DialRelayTest, SetUpIsBoundedByTwentySecondsAndEndsAtOnceOnCancel) {
  IoThreads io(2);
  Signal hello_read;
  TestRelay relay([&](TestRelayPeer& peer) {
    peer.ReadText();
    hello_read.Set();
    peer.WaitClosed();  // never answers
  });
  {
    FakeClock clock;
    auto future = Start(
        io, DialRelay(Context::Background(), relay.Url(), "t", "r", "10.66.0.7", Direct(&clock)));
    ASSERT_TRUE(hello_read.Wait());
    clock.Advance(19s);
    EXPECT_EQ(future.wait_for(100ms), std::future_status::timeout);
    clock.Advance(1s);
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto dialed = future.get();
    ASSERT_FALSE(dialed.ok());
    // The hello may still be completing on the client's side when the relay has read it.
    EXPECT_THAT(dialed.error().Text(), AnyOf("read auth response: context deadline exceeded",
                                             "send handshake: context deadline exceeded"));
  }
  {
    Signal second_hello;
    FakeClock clock;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    TestRelay silent([&](TestRelayPeer& peer) {
      peer.ReadText();
      second_hello.Set();
      peer.WaitClosed();
    });
    auto future = Start(io, DialRelay(ctx, silent.Url(), "t", "r", "10.66.0.7", Direct(&clock)));
    ASSERT_TRUE(second_hello.Wait());
    cancel();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto dialed = future.get();
    ASSERT_FALSE(dialed.ok());
    EXPECT_THAT(dialed.error().Text(),
                AnyOf("read auth response: context canceled", "send handshake: context canceled"));
    EXPECT_EQ(clock.PendingTimers(), 0u);  // the set-up bound was released
  }
}

TEST(DialRelayTest, AListenerThatNeverUpgradesTimesOutAsADialError) {
  IoThreads io(1);
  FakeClock clock;
  // Accepts TCP connections in the kernel's backlog but never speaks.
  asio::io_context scratch;
  asio::ip::tcp::acceptor mute(scratch, {asio::ip::make_address("127.0.0.1"), 0});
  auto future = Start(io, DialRelay(Context::Background(),
                                    Format("ws://127.0.0.1:%d/", mute.local_endpoint().port()), "t",
                                    "r", "10.66.0.7", Direct(&clock)));
  // Waits until the dial has started its timer, then lets the bound pass.
  for (int i = 0; i < 1000 && clock.PendingTimers() == 0; ++i) std::this_thread::sleep_for(1ms);
  clock.Advance(20s);
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto dialed = future.get();
  ASSERT_FALSE(dialed.ok());
  EXPECT_EQ(dialed.error().Text(), "dial relay: context deadline exceeded");
}

TEST(DialRelayTest, WssVerifiesTheCertificateAgainstTheTrustedAuthorities) {
  IoThreads io(2);
  net::testing::TestCa ca;
  net::testing::TestCa stranger("someone else");
  struct Case {
    const char* name;
    net::testing::TestCert cert;
    std::string url_host;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"trusted name", ca.Issue({"localhost"}, {}), "localhost", true},
      {"trusted address", ca.Issue({}, {"127.0.0.1"}), "127.0.0.1", true},
      {"untrusted authority", stranger.Issue(), "localhost", false},
      {"other name", ca.Issue({"relay.example"}, {}), "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay(
        [](TestRelayPeer& peer) {
          AcceptSetup(peer);
          peer.WaitClosed();
        },
        c.cert);
    auto options = Direct();
    options.extra_ca_pem = ca.cert_pem();
    auto url = Format("wss://%s:%d/relay", c.url_host, relay.port());
    auto dialed = Await(io, DialRelay(Context::Background(), url, "t", "r", "10.66.0.7", options));
    if (c.ok) {
      ASSERT_TRUE(dialed.ok()) << dialed.error().Text();
      dialed->conn->Close();
    } else {
      ASSERT_FALSE(dialed.ok());
      EXPECT_THAT(dialed.error().Text(),
                  StartsWith("dial relay: tls handshake: certificate verify failed: "));
    }
  }
}

TEST(DialRelayTest, GoesThroughTheHttpProxyWithConnect) {
  IoThreads io(2);
  net::testing::TestProxy proxy;
  TestRelay relay([](TestRelayPeer& peer) {
    AcceptSetup(peer, "via-proxy");
    peer.WaitClosed();
  });
  auto options = Direct();
  options.proxy = [&](std::string_view scheme, std::string_view, uint16_t) {
    EXPECT_EQ(scheme, "http");
    return proxy.Url();
  };
  auto dialed =
      Await(io, DialRelay(Context::Background(), relay.Url(), "t", "r", "10.66.0.7", options));
  ASSERT_TRUE(dialed.ok()) << dialed.error().Text();
  EXPECT_EQ(dialed->user, "via-proxy");
  dialed->conn->Close();
  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_EQ(requests[0].target, Format("127.0.0.1:%d", relay.port()));

  options.proxy = [](std::string_view, std::string_view, uint16_t) {
    return std::string("socks5://127.0.0.1:1080");
  };
  auto refused =
      Await(io, DialRelay(Context::Background(), relay.Url(), "t", "r", "10.66.0.7", options));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "dial relay: proxy: unsupported proxy scheme \"socks5\"");
}

// Neither a proxy's password nor the relay URL's user information may reach an error text.
TEST(DialRelayTest, CredentialsStayOutOfErrors) {
  IoThreads io(1);
  net::testing::TestHttpServer refusing;  // answers CONNECT with 407
  refusing.Handle("*", net::testing::TestReply{.status = 407});
  uint16_t closed_port;
  {
    net::testing::TestHttpServer gone;
    closed_port = gone.port();
  }
  struct Case {
    std::string name, relay_url, proxy_url, want;  // want: the start of the error text
  } cases[] = {
      {"refusing proxy", "ws://127.0.0.1:9/relay",
       Format("http://user:secret@127.0.0.1:%d", refusing.port()),
       "dial relay: proxy CONNECT 127.0.0.1:9: status 407"},
      {"proxy URL that does not parse", "ws://127.0.0.1:9/relay", "http://user:secret@bad host:1",
       R"(dial relay: proxy: parse url "http://bad host:1": )"},
      {"relay URL with user information", Format("ws://user:secret@127.0.0.1:%d/", closed_port), "",
       Format("dial relay: dial tcp 127.0.0.1:%d: Connection refused", closed_port)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = Direct();
    options.proxy = [proxy_url = c.proxy_url](std::string_view, std::string_view, uint16_t) {
      return proxy_url;
    };
    auto dialed = Await(io, DialRelay(Context::Background(), c.relay_url, "t", "r", "10.66.0.7",
                                      std::move(options)));
    ASSERT_FALSE(dialed.ok());
    EXPECT_THAT(dialed.error().Text(), StartsWith(c.want));
    EXPECT_THAT(dialed.error().Text(), Not(HasSubstr("secret")));
  }
}

class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy"}) {
      if (const char* old = std::getenv(name)) saved_.emplace_back(name, old);
      unsetenv(name);
    }
    for (const auto& [name, value] : values) setenv(name, value, 1);
  }
  ~ScopedEnv() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy"}) {
      unsetenv(name);
    }
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(RelayProxyTest, EnvironmentChoosesTheProxyPerScheme) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    const char* scheme;
    const char* host;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"none", {}, "https", "relay.example", ""},
      {"https for wss",
       {{"HTTPS_PROXY", "http://p:3128"}},
       "https",
       "relay.example",
       "http://p:3128"},
      {"http for ws", {{"http_proxy", "p:8080"}}, "http", "relay.example", "http://p:8080"},
      {"all as fallback",
       {{"ALL_PROXY", "http://all:1"}},
       "https",
       "relay.example",
       "http://all:1"},
      {"specific wins",
       {{"ALL_PROXY", "http://all:1"}, {"HTTPS_PROXY", "http://s:2"}},
       "https",
       "relay.example",
       "http://s:2"},
      {"socks all ignored", {{"ALL_PROXY", "socks5://all:1"}}, "https", "relay.example", ""},
      {"no_proxy",
       {{"ALL_PROXY", "http://all:1"}, {"NO_PROXY", "example"}},
       "https",
       "relay.example",
       ""},
      {"loopback direct", {{"ALL_PROXY", "http://all:1"}}, "http", "127.0.0.1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    {
      ScopedEnv env({});
      for (const auto& [name, value] : c.env) setenv(name, value, 1);
      got = RelayDialOptions::RelayProxyFromEnvironment()(c.scheme, c.host, 443);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(RelayConnectionTest, CarriesTextAndBinaryBothWaysWithPings) {
  IoThreads io(2);
  std::vector<RelayMessage> received;
  int pings = 0;
  TestRelay relay([&](TestRelayPeer& peer) {
    AcceptSetup(peer);
    peer.WriteText(R"({"type":"peer_joined","ip":"10.66.0.2","user":"bob"})");
    peer.WriteBinary(std::vector<uint8_t>(1500, 0xab));
    for (;;) {
      auto message = peer.Read();
      if (!message) break;
      received.push_back(std::move(*message));
    }
    pings = peer.PingsReceived();
  });
  auto dialed =
      Await(io, DialRelay(Context::Background(), relay.Url(), "t", "r", "10.66.0.7", Direct()));
  ASSERT_TRUE(dialed.ok()) << dialed.error().Text();
  auto conn = dialed->conn;

  auto text = Await(io, conn->Read());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->kind, MessageKind::kText);
  EXPECT_EQ(Text(text->payload), R"({"type":"peer_joined","ip":"10.66.0.2","user":"bob"})");
  auto packet = Await(io, conn->Read());
  ASSERT_TRUE(packet.ok());
  EXPECT_EQ(packet->kind, MessageKind::kBinary);
  EXPECT_EQ(packet->payload, std::vector<uint8_t>(1500, 0xab));

  EXPECT_FALSE(Await(io, conn->WriteBinary(std::vector<uint8_t>(1500, 0x45))));
  EXPECT_FALSE(Await(io, conn->WritePing(5s)));
  EXPECT_FALSE(Await(io, conn->WriteText("late")));
  EXPECT_FALSE(Await(io, conn->WriteBinary(Bytes("\x45\x01"))));

  // A pending read fails once the connection is closed; closing again changes nothing.
  auto pending = Start(io, conn->Read());
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  conn->Close();
  conn->Close();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(pending.get().error().Text(), "use of closed network connection");
  EXPECT_EQ(Await(io, conn->WriteBinary(Bytes("x"))).Text(), "use of closed network connection");
  relay.Stop();

  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].kind, MessageKind::kBinary);
  EXPECT_EQ(received[0].payload, std::vector<uint8_t>(1500, 0x45));
  EXPECT_EQ(received[1].kind, MessageKind::kText);
  EXPECT_EQ(Text(received[1].payload), "late");
  EXPECT_EQ(Text(received[2].payload), "\x45\x01");
  EXPECT_EQ(pings, 1);
}

TEST(RelayConnectionTest, ACloseFrameEndsTheReadWithItsCodeAndReason) {
  struct Case {
    uint16_t code;
    std::string reason;
    std::string error;
    std::optional<std::string> relay_reason;
  };
  const Case cases[] = {
      {4001, "room is paused", "websocket: close 4001 room is paused", "room is paused"},
      {4001, "removed from the room", "websocket: close 4001 removed from the room",
       "removed from the room"},
      {1000, "", "websocket: close 1000", std::nullopt},
  };
  IoThreads io(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    TestRelay relay([&](TestRelayPeer& peer) {
      AcceptSetup(peer);
      peer.Close(c.code, c.reason);
    });
    auto dialed =
        Await(io, DialRelay(Context::Background(), relay.Url(), "t", "r", "10.66.0.7", Direct()));
    ASSERT_TRUE(dialed.ok()) << dialed.error().Text();
    auto read = Await(io, dialed->conn->Read());
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().Text(), c.error);
    EXPECT_EQ(RelayReason(read.error()), c.relay_reason);
    relay.Stop();
  }
  EXPECT_EQ(RelayReason(Error::New("room is paused")), std::nullopt);
}

TEST(RelayConnectionTest, APingThatCannotLeaveWithinItsDeadlineClosesTheConnection) {
  IoThreads io(2);
  FakeClock clock;
  Signal stop;
  TestRelay relay([&](TestRelayPeer& peer) {
    AcceptSetup(peer);
    // Reads nothing more, however long the test takes: the client's sends pile up.
    while (!stop.Wait()) continue;
  });
  struct StopOnExit {
    Signal& stop;
    ~StopOnExit() { stop.Set(); }  // also when an assertion ends the test early
  } stop_on_exit{stop};
  auto dialed = Await(
      io, DialRelay(Context::Background(), relay.Url(), "t", "r", "10.66.0.7", Direct(&clock)));
  ASSERT_TRUE(dialed.ok()) << dialed.error().Text();
  auto conn = dialed->conn;
  // A message far larger than the socket buffers stalls the stream sooner or later; until
  // then pings slip out between its fragments. Each ping gets its full deadline on the fake
  // clock, and the test waits for what the ping then does, however long that takes: one
  // that left meanwhile succeeds, one that could not leave closes the connection. Nothing
  // here depends on how fast the machine is.
  auto stuck = Start(io, conn->WriteBinary(std::vector<uint8_t>(64 << 20, 0x45)));
  auto ready = [](const auto& future) { return future.wait_for(0s) == std::future_status::ready; };
  Error ping_error;
  for (int i = 0; !ping_error; ++i) {
    ASSERT_LT(i, 2000) << "the connection never stalled";
    auto ping = Start(io, conn->WritePing(5s));
    // Its deadline counts once its timer is set (unless it is over before that).
    WaitUntil([&] { return clock.PendingTimers() == 1 || ready(ping); });
    clock.Advance(5s - 1ms);
    if (ready(ping)) {
      const Error early = ping.get();
      ASSERT_FALSE(early) << "failed before its deadline: " << early.Text();
      continue;
    }
    clock.Advance(1ms);
    ping_error = ping.get();  // it left just in time, or the deadline closed the connection
  }
  EXPECT_EQ(ping_error.Text(), "write timeout");
  EXPECT_EQ(stuck.get().Text(), "use of closed network connection");
}

TEST(RelayConnectionTest, AReaderAndAWriterRunAtTheSameTime) {
  IoThreads io(2);
  constexpr int kPackets = 200;
  int echoed = 0;
  TestRelay relay([&](TestRelayPeer& peer) {
    AcceptSetup(peer);
    for (;;) {
      auto message = peer.Read();
      if (!message) break;
      peer.WriteBinary(message->payload);
      ++echoed;
    }
  });
  auto dialed =
      Await(io, DialRelay(Context::Background(), relay.Url(), "t", "r", "10.66.0.7", Direct()));
  ASSERT_TRUE(dialed.ok()) << dialed.error().Text();
  auto conn = dialed->conn;
  auto reader = Start(io, [](RelayConnectionPtr conn) -> Awaitable<int> {
    int n = 0;
    for (int i = 0; i < kPackets; ++i) {
      auto message = co_await conn->Read();
      if (!message || message->payload.size() != 2 || message->payload[1] != i % 256) break;
      ++n;
    }
    co_return n;
  }(conn));
  auto writer = Start(io, [](RelayConnectionPtr conn) -> Awaitable<int> {
    int n = 0;
    for (int i = 0; i < kPackets; ++i) {
      std::vector<uint8_t> packet = {0x45, static_cast<uint8_t>(i)};
      if (co_await conn->WriteBinary(std::move(packet))) break;
      if (i % 50 == 0) {
        // Awaited into a local: GCC 12 miscompiles co_await inside &&.
        Error ping = co_await conn->WritePing(5s);
        if (ping) break;
      }
      ++n;
    }
    co_return n;
  }(conn));
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(writer.get(), kPackets);
  EXPECT_EQ(reader.get(), kPackets);
  conn->Close();
  relay.Stop();
  EXPECT_EQ(echoed, kPackets);
}

}  // namespace
}  // namespace torvik::tunnel
