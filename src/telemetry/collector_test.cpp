/*
 * Tests Collector against a local HTTP test server, with a fake clock driving timestamps, the send
 * period and timers, and two IO threads running the sends. Each test builds collectors through
 * Make and records events with Track. It then sends them with Flush, through Run, or through the
 * batch send Track starts at kBatchSize, and checks the JSON the server received. TearDown waits
 * until every send has let go of its collector before the collectors and threads go.
 */
#include "telemetry/collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "base/testing/eventually.h"
#include "net/testing/test_http_server.h"

namespace torvik::telemetry {
namespace {

using net::testing::TestHttpServer;
using net::testing::TestReply;
using net::testing::TestRequest;
using ::testing::ElementsAre;

constexpr char kPath[] = "/api/telemetry";

using torvik::test::Eventually;

// Awaits the task, then fulfils the promise; the shared_ptr keeps the promise alive for the
// spawned coroutine after Start has returned.
Awaitable<void> AwaitThenSignal(Awaitable<void> task, std::shared_ptr<std::promise<void>> done) {
  co_await std::move(task);
  done->set_value();
}

// Starts `task` on `executor`; the future is ready once it has returned.
std::future<void> Start(asio::any_io_executor executor, Awaitable<void> task) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  Spawn(executor, AwaitThenSignal(std::move(task), done));
  return future;
}

bool Returns(std::future<void>& f) {
  // Five seconds of real time, not of the fake clock, bound the wait, so a task that never ends
  // fails the check instead of hanging the test.
  return f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

// The "event" names of one posted batch, in order.
std::vector<std::string> Names(const TestRequest& request) {
  std::vector<std::string> names;
  // Each posted body is one JSON array of event objects.
  const boost::json::value batch = boost::json::parse(request.body);
  for (const auto& event : batch.as_array()) {
    names.emplace_back(event.at("event").as_string());
  }
  return names;
}

// Holds a server's answer back until Open() or the end of the test, whichever comes first.
class Gate {
 public:
  // Opening on destruction releases a handler still waiting, so the server's thread is not left
  // blocked when a test ends early.
  ~Gate() { Open(); }
  void Open() {
    // call_once lets Open be called more than once, since a promise's value can be set only once.
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  std::shared_future<void> Opened() const { return opened_; }

 private:
  std::once_flag once_;
  std::promise<void> promise_;
  // Member order matters: opened_ is made from promise_, which must be constructed first.
  std::shared_future<void> opened_ = promise_.get_future().share();
};

class CollectorTest : public ::testing::Test {
 protected:
  CollectorTest() {
    // Wall time starts at 1,700,000,000 Unix seconds, so the timestamps in the bodies are known
    // exactly.
    clock_.SetWallTime(WallTime(std::chrono::seconds(1'700'000'000)));
    // By default the server answers kPath with status 204, which the collector counts as delivered
    // like any status.
    server_.Handle(kPath, TestReply{.status = 204});
  }

  std::shared_ptr<Collector> Make(std::string endpoint, bool enabled) {
    auto collector = Collector::New(
        std::move(endpoint), "0.7.5", enabled,
        CollectorOptions{.executor = io_.executor(), .clock = &clock_, .platform = "windows"});
    // Kept so TearDown can wait for each collector's sends to end.
    collectors_.push_back(collector);
    return collector;
  }

  // Every send a collector started has ended once nothing but the test holds it. Then the
  // collectors go, and with them their HTTP clients, whose threads finish handing results to
  // io_ just after a send resumes: the client asks that its caller's loop outlive it.
  void TearDown() override {
    for (const auto& collector : collectors_) {
      // Retries until use_count falls to 1, the test's own reference, meaning no send still holds
      // the collector.
      EXPECT_TRUE(Eventually([&] { return collector.use_count() == 1; }));
    }
    collectors_.clear();
  }

  FakeClock clock_;
  TestHttpServer server_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  IoThreads io_{2};  // last, so that its tasks end before the rest goes
};

TEST_F(CollectorTest, BatchIsOneCompactArrayInQueueOrder) {
  auto c = Make(server_.Url(kPath), true);
  c->Track("relay_error", {{"reason", "dial <relay> & co"}, {"delay_s", int64_t{8}}});
  // 1.5 s later the second event's timestamp floors to 1700000001.
  clock_.Advance(std::chrono::milliseconds(1500));  // timestamps drop the fraction
  c->Track("app_start");
  // The first Flush takes both events in one batch and runs to completion here.
  RunSync(c->Flush(Context::Background()));
  RunSync(c->Flush(Context::Background()));  // nothing is sent twice

  ASSERT_EQ(server_.RequestCount(), 1u);
  const TestRequest request = server_.Requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.Path(), kPath);
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  const std::string head =
      R"({"session_id":")" + c->SessionID() + R"(","app_version":"0.7.5","platform":"windows",)";
  EXPECT_EQ(request.body, "[" + head +
                              R"("ts":1700000000,"event":"relay_error","attrs":{"delay_s":8,)"
                              R"("reason":"dial \u003crelay\u003e \u0026 co"}},)" +
                              head + R"("ts":1700000001,"event":"app_start"}])");
}

TEST_F(CollectorTest, TenQueuedEventsArePostedAtOnce) {
  auto c = Make(server_.Url(kPath), true);
  // Nine events stay one short of kBatchSize, so nothing is posted yet.
  for (int64_t i = 1; i <= 9; ++i) c->Track("peer_joined", {{"peer_count", i}});
  EXPECT_EQ(c->Queued(), 9u);
  EXPECT_EQ(server_.RequestCount(), 0u);

  // The tenth brings the queue to kBatchSize, and Track spawns a send on io_ that takes all ten in
  // queue order.
  c->Track("peer_left", {{"peer_count", int64_t{9}}});
  ASSERT_TRUE(server_.WaitForRequests(1));
  auto batch = boost::json::parse(server_.Requests()[0].body).as_array();
  ASSERT_EQ(batch.size(), 10u);
  for (int64_t i = 0; i < 9; ++i) EXPECT_EQ(batch[i].at("attrs").at("peer_count"), i + 1);
  EXPECT_EQ(batch[9].at("event"), "peer_left");
  EXPECT_EQ(c->Queued(), 0u);
}

TEST_F(CollectorTest, RunSendsEveryPeriodAndOnceMoreWhenItsContextEnds) {
  auto c = Make(server_.Url(kPath), true);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto run = Start(io_.executor(), c->Run(ctx));
  // One pending timer means Run's ticker is waiting for its first period.
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 1; }));  // the ticker waits

  c->Track("app_start");
  c->Track("tunnel_connect");
  // A second short of kSendPeriod the ticker has not fired, so both events still wait in the
  // queue.
  clock_.Advance(kSendPeriod - std::chrono::seconds(1));
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  EXPECT_EQ(c->Queued(), 2u);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(server_.WaitForRequests(1));
  EXPECT_THAT(Names(server_.Requests()[0]), ElementsAre("app_start", "tunnel_connect"));

  c->Track("tunnel_disconnect", {{"duration_s", int64_t{90}}});
  // Cancelling ends the ticker's wait; Run then sends the event queued since the last tick and
  // returns, leaving no timer.
  cancel();
  ASSERT_TRUE(Returns(run));
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_THAT(Names(server_.Requests()[1]), ElementsAre("tunnel_disconnect"));
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(CollectorTest, OffRecordsNothingAndRunReturnsAtOnce) {
  struct Case {
    const char* name;
    std::string endpoint;
    bool enabled;
  };
  for (const Case& tc :
       {Case{"disabled", server_.Url(kPath), false}, Case{"no endpoint", "", true}}) {
    SCOPED_TRACE(tc.name);
    auto c = Make(tc.endpoint, tc.enabled);
    for (int i = 0; i < 12; ++i) c->Track("app_start");
    EXPECT_EQ(c->Queued(), 0u);
    // Run checks only the enabled flag, so when enabled with an empty endpoint it would keep
    // waiting on its ticker; only the disabled case expects it to return.
    if (!tc.enabled) {
      auto run = Start(io_.executor(), c->Run(Context::Background()));
      EXPECT_TRUE(Returns(run));
      EXPECT_EQ(clock_.PendingTimers(), 0u);
    }
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(CollectorTest, SwitchedOnDuringTheRunSendsInGroupsOfTen) {
  auto c = Make(server_.Url(kPath), false);
  c->Track("app_start");  // not kept for later
  // Nothing from the disabled time is kept, so exactly the next ten events make the first batch.
  c->Reconfigure(server_.Url(kPath), true);
  for (int i = 0; i < 10; ++i) c->Track("peer_joined", {{"peer_count", int64_t{i}}});
  ASSERT_TRUE(server_.WaitForRequests(1));
  EXPECT_EQ(boost::json::parse(server_.Requests()[0].body).as_array().size(), 10u);
}

TEST_F(CollectorTest, ReconfigureStartsANewSessionAndLeavesABatchInFlightAlone) {
  Gate gate;
  // The handler blocks until the gate opens, holding the first send in flight while the collector
  // is reconfigured.
  server_.Handle(kPath, [opened = gate.Opened()](const TestRequest&) {
    opened.wait();
    return TestReply{};
  });
  TestHttpServer other;
  other.Handle(kPath, TestReply{});

  auto c = Make(server_.Url(kPath), true);
  const std::string first = c->SessionID();
  c->Track("app_start");
  auto in_flight = Start(io_.executor(), c->Flush(Context::Background()));
  // Once the request has arrived, the send has already taken its batch, endpoint and client.
  ASSERT_TRUE(server_.WaitForRequests(1));
  c->Track("tunnel_connect");  // queued, then dropped by the switch

  // New batches now go to other and tunnel_connect is dropped, but the send in flight still
  // finishes against server_.
  c->Reconfigure(other.Url(kPath), true);
  EXPECT_EQ(c->Queued(), 0u);
  EXPECT_NE(c->SessionID(), first);
  gate.Open();
  ASSERT_TRUE(Returns(in_flight));

  c->Track("peer_joined", {{"peer_count", int64_t{2}}});
  // This batch uses the new client and endpoint, so server_ keeps its single request, which
  // carries the first session id.
  RunSync(c->Flush(Context::Background()));
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(boost::json::parse(server_.Requests()[0].body).at(0).at("session_id").as_string(),
            first);
  ASSERT_EQ(other.RequestCount(), 1u);
  auto batch = boost::json::parse(other.Requests()[0].body).as_array();
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].at("event"), "peer_joined");
  EXPECT_EQ(batch[0].at("session_id").as_string(), c->SessionID());

  // Once switched off, Track drops every further event.
  c->Reconfigure("", false);
  c->Track("app_start");
  EXPECT_EQ(c->Queued(), 0u);
}

TEST_F(CollectorTest, UnreachableEndpointLosesEventsWithoutFuss) {
  TestHttpServer closed;
  const std::string dead = closed.Url(kPath);
  closed.Stop();  // nothing listens on that loopback port any more

  auto c = Make(dead, true);
  for (int i = 0; i < 3; ++i) c->Track("relay_error", {{"reason", "x"}});
  // Flush returns even though the connection is refused; the taken events are not put back.
  RunSync(c->Flush(Context::Background()));
  EXPECT_EQ(c->Queued(), 0u);  // taken and lost, not put back

  for (int i = 0; i < 10; ++i) c->Track("reconnect", {{"attempt", int64_t{i + 1}}});
  // The tenth event spawns a send that takes the queue and fails unnoticed; Eventually waits for
  // that take.
  EXPECT_TRUE(Eventually([&] { return c->Queued() == 0; }));
  c->Track("app_start");  // recording goes on
  EXPECT_EQ(c->Queued(), 1u);
}

TEST(SessionIDTest, IsARandomVersion4UUID) {
  // The third group starts with the version digit 4 and the fourth with 8, 9, a or b, from the
  // bits NewSessionID sets.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string a = NewSessionID();
  const std::string b = NewSessionID();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
}

TEST(MakeAttrsTest, BuildsTheMapFromAlternatingKeysAndValues) {
  struct Case {
    const char* name;
    Result<Attrs> got;
    Attrs want;
  };
  // Integer values become int64_t. A later equal key replaces an earlier one whether it is given
  // as a literal or a std::string. A key that is not text becomes "", and 90,900 ms truncates to
  // 90 seconds.
  const Case cases[] = {
      {"none", MakeAttrs(), {}},
      {"text and integer",
       MakeAttrs("reason", "dial relay: refused", "delay_s", 8),
       {{"reason", "dial relay: refused"}, {"delay_s", int64_t{8}}}},
      {"later key wins",
       MakeAttrs("attempt", 1, std::string("attempt"), 3),
       {{"attempt", int64_t{3}}}},
      {"key not text", MakeAttrs(7, "x"), {{"", "x"}}},
      {"duration in whole seconds",
       MakeAttrs("duration_s", std::chrono::milliseconds(90'900)),
       {{"duration_s", int64_t{90}}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(tc.got.ok()) << tc.got.error().Text();
    EXPECT_EQ(*tc.got, tc.want);
  }
}

TEST(MakeAttrsTest, RefusesAnOddNumberOfArguments) {
  // The count in the message is the number of arguments given.
  EXPECT_EQ(MakeAttrs("reason").error().Text(), "telemetry.Attrs: odd number of args: 1");
  EXPECT_EQ(MakeAttrs("a", 1, "b").error().Text(), "telemetry.Attrs: odd number of args: 3");
}

}  // namespace
}  // namespace torvik::telemetry
