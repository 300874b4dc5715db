#include "tunnel/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/task.h"
#include "base/testing/eventually.h"
#include "tunnel/device_fake.h"
#include "tunnel/relay_client.h"
#include "tunnel/testing/relay_test_server.h"

namespace torvik::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::AcceptSetup;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestRelay;
using testing::TestRelayPeer;

using torvik::test::Eventually;

// A FakeClock that knows which of its timers are live and how long each was set for, so
// that a test can tell the pause of a run from the deadline of a ping in flight.
class WatchedClock final : public Clock {
 public:
  explicit WatchedClock(FakeClock& inner) : inner_(inner) {}
  TimePoint Now() const override { return inner_.Now(); }
  WallTime WallNow() const override { return inner_.WallNow(); }
  std::shared_ptr<ClockTimer> AfterFunc(Duration delay, std::function<void()> fn) override {
    auto live = std::make_shared<Entry>(delay);
    auto timer = inner_.AfterFunc(delay, [live, fn = std::move(fn)] {
      live->done = true;
      fn();
    });
    // Listed only once the fake clock has it, so that a test that sees it can advance.
    {
      std::lock_guard lock(mu_);
      std::erase_if(entries_, [](const auto& e) { return e->done.load(); });
      entries_.push_back(live);
    }
    return std::make_shared<Timer>(std::move(timer), live);
  }
  // Live timers set for `delay` (all = any delay but that of a ping).
  size_t Live(std::optional<Duration> delay) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& e : entries_) {
      if (e->done) continue;
      if (delay ? e->delay == *delay : e->delay != kRelayPingDeadline) ++n;
    }
    return n;
  }

 private:
  struct Entry {
    explicit Entry(Duration d) : delay(d) {}
    const Duration delay;
    std::atomic<bool> done{false};
  };
  class Timer final : public ClockTimer {
   public:
    Timer(std::shared_ptr<ClockTimer> inner, std::shared_ptr<Entry> live)
        : inner_(std::move(inner)), live_(std::move(live)) {}
    bool Stop() override {
      bool stopped = inner_->Stop();
      if (stopped) live_->done = true;
      return stopped;
    }

   private:
    std::shared_ptr<ClockTimer> inner_;
    std::shared_ptr<Entry> live_;
  };

  FakeClock& inner_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

struct TrackedEvent {
  std::string name;
  telemetry::Attrs attrs;
};

// Collects everything the runner reports: log lines, telemetry, notices, interface events
// and, as the Session of the room's peer table, the peers that a lost connection took
// offline.
class Recorder : public telemetry::Tracker, public notify::Notifier, public room::SessionPeers {
 public:
  void Track(const std::string& name, const telemetry::Attrs& attrs) override {
    std::lock_guard lock(mu_);
    events_.push_back({name, attrs});
  }
  Error Send(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mu_);
    notices_.emplace_back(title, body);
    return {};
  }
  void Log(const std::string& line) {
    std::lock_guard lock(mu_);
    logs_.push_back(line);
  }
  void Emit(const std::string& name) {
    std::lock_guard lock(mu_);
    emitted_.push_back(name);
  }
  void OnPeerJoined() override {}
  void OnPeerLeft() override {
    std::lock_guard lock(mu_);
    ++disconnects_;
  }

  std::vector<std::string> logs() const {
    std::lock_guard lock(mu_);
    return logs_;
  }
  std::vector<TrackedEvent> events(const std::string& name = "") const {
    std::lock_guard lock(mu_);
    std::vector<TrackedEvent> out;
    for (const auto& e : events_) {
      if (name.empty() || e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::pair<std::string, std::string>> notices() const {
    std::lock_guard lock(mu_);
    return notices_;
  }
  std::vector<std::string> emitted() const {
    std::lock_guard lock(mu_);
    return emitted_;
  }
  // Peers that lost connections of the live room took offline: our own entry at the first
  // loss, and any peer that had come online since.
  int disconnects() const {
    std::lock_guard lock(mu_);
    return disconnects_;
  }
  bool HasLog(const std::string& line) const {
    auto all = logs();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  bool WaitLog(const std::string& line) const {
    return Eventually([&] { return HasLog(line); });
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<TrackedEvent> events_;
  std::vector<std::pair<std::string, std::string>> notices_;
  std::vector<std::string> emitted_;
  int disconnects_ = 0;
};

// The dials of a run, scripted: each call takes the next outcome. An empty error means
// "dial the relay for real"; past the end of the script every dial fails like the last.
struct DialScript {
  // The dials made so far; the run's dials count them on an I/O thread.
  int Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;  // guards the fields below
  std::vector<Error> outcomes;
  size_t next = 0;
  int calls = 0;
  std::vector<std::string> last_args;
  std::shared_ptr<Event> gate;  // when set, dials wait for it (or the context's end)
  Clock* clock = nullptr;
};

Awaitable<Result<RelayDialResult>> ScriptedDial(std::shared_ptr<DialScript> script, Context ctx,
                                                std::string url, std::string token,
                                                std::string room, std::string ip) {
  Error outcome;
  std::shared_ptr<Event> gate;
  {
    std::lock_guard lock(script->mu);
    ++script->calls;
    script->last_args = {url, token, room, ip};
    if (!script->outcomes.empty()) {
      outcome = script->outcomes[std::min(script->next, script->outcomes.size() - 1)];
      ++script->next;
    }
    gate = script->gate;
  }
  if (gate) {
    if (auto err = co_await gate->Wait(ctx)) co_return Errorf("dial relay: %w", err);
  }
  if (outcome) co_return outcome;
  RelayDialOptions options;
  options.clock = script->clock;
  options.proxy = nullptr;
  co_return co_await DialRelay(ctx, url, token, room, ip, options);
}

Awaitable<void> Complete(Awaitable<void> task, std::shared_ptr<std::promise<void>> done) {
  co_await std::move(task);
  done->set_value();
}

// An IPv4 packet of `size` bytes (at least 20) from `src` to `dst`, `tag` in its TOS byte.
Packet IPv4Packet(const char* src, const char* dst, size_t size = 28, uint8_t tag = 0) {
  Packet p(size, 0);
  p[0] = 0x45;
  p[1] = tag;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  p[8] = 64;
  p[9] = 17;
  for (auto [offset, text] : {std::pair{12, src}, std::pair{16, dst}}) {
    const uint32_t a = *room::ParseIPv4(text);
    for (int i = 0; i < 4; ++i) p[offset + i] = static_cast<uint8_t>(a >> (24 - 8 * i));
  }
  return p;
}

// A packet of the room (10.66.0.7/24) from a peer to us.
Packet NumberedPacket(int i, size_t size = 28) {
  return IPv4Packet("10.66.0.2", "10.66.0.7", size, static_cast<uint8_t>(i));
}

class RunnerTest : public ::testing::Test {
 protected:
  RunnerTest() {
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    script_->clock = &watched_;
    room_.ID = "room-1";
    room_.Token = "relay-token";
    room_.RelayURL = "ws://relay.test/ws";
    room_.VirtualIP = "10.66.0.7/24";
  }
  ~RunnerTest() override {
    cancel_();
    if (running_.valid()) {
      EXPECT_EQ(running_.wait_for(10s), std::future_status::ready);
    }
    // Once the runner is gone, every task of its runs has ended and let go of the
    // dependencies, and so of the recorder.
    runner_.reset();
    table_.reset();
    EXPECT_EQ(rec_.use_count(), 1);
  }

  TunnelDeps Deps() {
    TunnelDeps deps;
    deps.clock = &watched_;
    deps.logf = LogFunc([rec = rec_](const std::string& line) { rec->Log(line); });
    deps.adapter.new_tun = [this](asio::any_io_executor, std::string name) {
      tun_names_.push_back(name);
      return Result<std::shared_ptr<TunDevice>>(device_);
    };
    deps.adapter.setup = [this](const std::string& name, const std::string& cidr) {
      setups_.push_back(name + " " + cidr);
      return Error();
    };
    deps.dial = [script = script_](Context ctx, std::string url, std::string token,
                                   std::string room, std::string ip) {
      return ScriptedDial(script, std::move(ctx), std::move(url), std::move(token), std::move(room),
                          std::move(ip));
    };
    deps.notifier = rec_;
    deps.tracker = rec_.get();
    deps.emit = [rec = rec_](const std::string& name) { rec->Emit(name); };
    return deps;
  }

  std::shared_ptr<room::PeerTable> NewTable() {
    auto table = std::make_shared<room::PeerTable>(room::PeerTableHooks{});
    table->SetSession(rec_);
    table->AddSelf("10.66.0.7/24", "me");
    return table;
  }

  void Run(TunnelDeps deps) {
    runner_.emplace(io_.executor(), std::move(deps));
    auto done = std::make_shared<std::promise<void>>();
    running_ = done->get_future();
    Spawn(io_.executor(), Complete(runner_->RunTunnel(ctx_, room_, table_), done));
  }
  void Run() { Run(Deps()); }

  bool Finished(Duration limit = 10s) {
    return running_.wait_for(limit) == std::future_status::ready;
  }
  // Waits until exactly `n` timers are pending on the fake clock: the run sleeps.
  // No ping is in flight, and `n` other timers are live.
  bool Timers(size_t n) {
    return Eventually(
        [&] { return watched_.Live(kRelayPingDeadline) == 0 && watched_.Live(std::nullopt) == n; });
  }
  void Fail(std::initializer_list<const char*> texts) {
    for (const char* text : texts) script_->outcomes.push_back(Error::New(text));
  }
  // The relay's own "no" for `reason`, as DialRelay reports it ("auth failed: <reason>").
  void Refuse(std::string_view prefix, relay_protocol::Reason reason) {
    const std::string text(relay_protocol::ReasonText(reason));
    script_->outcomes.push_back(
        Error::WithCause(std::string(prefix) + text, Error::WithCause(text, RelayRefusal())));
  }

  FakeClock clock_;
  WatchedClock watched_{clock_};
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  api::Room room_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  // The room's peer table, holding our own entry; reports to rec_.
  std::shared_ptr<room::PeerTable> table_ = NewTable();
  std::shared_ptr<FakeTunDevice> device_ = std::make_shared<FakeTunDevice>("torvik7");
  std::shared_ptr<DialScript> script_ = std::make_shared<DialScript>();
  std::vector<std::string> tun_names_;
  std::vector<std::string> setups_;
  std::future<void> running_;
  std::optional<TunnelRunner> runner_;
  // Last, so that its threads have stopped before anything they use goes away.
  IoThreads io_{2};
};

TEST_F(RunnerTest, ARoomThatCannotBeTunnelledEndsTheRunAtOnce) {
  struct Case {
    const char* name;
    std::function<void(api::Room&, TunnelDeps&)> change;
    std::vector<std::string> logs;
    std::string failure_reason;  // "" when no "tun_setup_failed" is expected
    int closes;
  };
  const std::vector<Case> cases = {
      {"no relay",
       [](api::Room& r, TunnelDeps&) { r.RelayURL = ""; },
       {"tunnel: no relay URL in room, skipping TUN"},
       "",
       0},
      {"no address",
       [](api::Room& r, TunnelDeps&) { r.VirtualIP = ""; },
       {"tunnel: no virtual IP in room, skipping TUN"},
       "",
       0},
      {"no prefix length",
       [](api::Room& r, TunnelDeps&) { r.VirtualIP = "10.66.0.7"; },
       {"tunnel: parse IP 10.66.0.7: invalid CIDR address: 10.66.0.7"},
       "",
       0},
      {"adapter refused",
       [](api::Room&, TunnelDeps& d) {
         d.adapter.new_tun = [](asio::any_io_executor, std::string) {
           return Result<std::shared_ptr<TunDevice>>(
               Error::New("create TUN \"torvik7\": operation not permitted"));
         };
       },
       {"tunnel: create TUN: create TUN \"torvik7\": operation not permitted"},
       "create TUN \"torvik7\": operation not permitted",
       0},
      {"address refused",
       [](api::Room&, TunnelDeps& d) {
         d.adapter.setup = [](const std::string&, const std::string&) {
           return Error::New("netsh set address: exit status 1: busy");
         };
       },
       {"tunnel: setup torvik7 with 10.66.0.7/24: netsh set address: exit status 1: busy"},
       "netsh set address: exit status 1: busy",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec_ = std::make_shared<Recorder>();
    table_ = NewTable();
    device_ = std::make_shared<FakeTunDevice>("torvik7");
    room_.RelayURL = "ws://relay.test/ws";
    room_.VirtualIP = "10.66.0.7/24";
    auto deps = Deps();
    c.change(room_, deps);
    Run(std::move(deps));
    ASSERT_TRUE(Finished());
    EXPECT_EQ(rec_->logs(), c.logs);
    auto failures = rec_->events("tun_setup_failed");
    if (c.failure_reason.empty()) {
      EXPECT_TRUE(failures.empty());
    } else {
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0].attrs, (telemetry::Attrs{{"reason", c.failure_reason}}));
    }
    EXPECT_EQ(device_->CloseCalls(), c.closes);
    EXPECT_EQ(script_->Calls(), 0);
  }
}

TEST_F(RunnerTest, ARoomThatEndsWhileItsAdapterIsSetUpEndsAtOnceAndTheAdapterIsClosedOnce) {
  // Creating the adapter and setting its address block while system tools run: they run
  // off the loop, so the room's end does not wait for them.
  struct Gate {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::once_flag once;
    void Hold() {
      entered.set_value();
      released.wait();
    }
    void Release() {
      std::call_once(once, [this] { release.set_value(); });
    }
  };
  struct ReleaseOnExit {
    std::shared_ptr<Gate> gate;
    ~ReleaseOnExit() { gate->Release(); }
  };
  for (const bool in_creation : {true, false}) {
    SCOPED_TRACE(in_creation ? "creating the adapter" : "setting its address");
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    device_ = std::make_shared<FakeTunDevice>("torvik7");
    auto gate = std::make_shared<Gate>();
    ReleaseOnExit release{gate};
    auto deps = Deps();
    if (in_creation) {
      deps.adapter.new_tun = [this, gate](asio::any_io_executor, std::string) {
        gate->Hold();
        return Result<std::shared_ptr<TunDevice>>(device_);
      };
    } else {
      deps.adapter.setup = [gate](const std::string&, const std::string&) {
        gate->Hold();
        return Error();
      };
    }
    Run(std::move(deps));
    gate->entered.get_future().wait();
    cancel_();
    ASSERT_TRUE(Finished());
    // An adapter still being created is closed by whoever lets go of it last: here the
    // set-up thread, once the tool returns.
    EXPECT_EQ(device_->CloseCalls(), in_creation ? 0 : 1);
    gate->Release();
    runner_->Stop();  // waits for the set-up thread too
    EXPECT_EQ(device_->CloseCalls(), 1);
    EXPECT_EQ(device_.use_count(), 1);
    EXPECT_TRUE(rec_->logs().empty());
    EXPECT_TRUE(rec_->events("tun_setup_failed").empty());
    EXPECT_EQ(script_->Calls(), 0);
  }
}

// A dial that takes its time to notice that its room has ended.
Awaitable<Result<RelayDialResult>> SlowToEndDial(std::shared_ptr<Event> ended) {
  (void)co_await ended->Wait(Context::Background());
  co_return Error::New("dial relay: context canceled");
}

TEST_F(RunnerTest, ARoomEnteredAgainMakesItsAdapterOnceThePreviousOneIsClosed) {
  // The system refuses a second adapter of the same name while the first is open.
  std::mutex mu;
  std::vector<std::shared_ptr<FakeTunDevice>> made;
  auto deps = Deps();
  deps.adapter.new_tun = [&](asio::any_io_executor,
                             std::string name) -> Result<std::shared_ptr<TunDevice>> {
    std::lock_guard lock(mu);
    for (const auto& open : made) {
      if (!open->Closed()) return Error::New("TUNSETIFF: device or resource busy");
    }
    made.push_back(std::make_shared<FakeTunDevice>(name));
    return std::shared_ptr<TunDevice>(made.back());
  };
  auto first_ended = std::make_shared<Event>();
  auto scripted = deps.dial;
  std::atomic<int> dials{0};
  deps.dial = [&, first_ended](Context ctx, std::string url, std::string token, std::string room,
                               std::string ip) {
    if (++dials == 1) return SlowToEndDial(first_ended);
    return scripted(std::move(ctx), std::move(url), std::move(token), std::move(room),
                    std::move(ip));
  };
  script_->gate = std::make_shared<Event>();  // later dials wait until their room ends
  Run(std::move(deps));
  ASSERT_TRUE(Eventually([&] { return dials == 1; }));

  // The room is left and entered again at once, while the first run still holds its adapter.
  cancel_();
  auto [again, leave_again] = Context::WithCancel(Context::Background());
  auto second = std::make_shared<std::promise<void>>();
  auto second_done = second->get_future();
  Spawn(io_.executor(), Complete(runner_->RunTunnel(again, room_, table_), second));
  std::this_thread::sleep_for(50ms);  // time to ask for the adapter too early, were it to
  first_ended->Set();

  ASSERT_TRUE(Eventually([&] { return dials == 2; }));  // the second run is up and dials
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0]->CloseCalls(), 1);
    EXPECT_FALSE(made[1]->Closed());
  }
  EXPECT_TRUE(rec_->events("tun_setup_failed").empty());
  leave_again();
  EXPECT_EQ(second_done.wait_for(10s), std::future_status::ready);
}

TEST_F(RunnerTest, StopEndsTheRunAndWaitsForEveryTaskOfIt) {
  TestRelay relay([&](TestRelayPeer& peer) {
    AcceptSetup(peer);
    peer.WaitClosed();
  });
  room_.RelayURL = relay.Url();
  Run();
  ASSERT_TRUE(Eventually([&] { return rec_->events("tunnel_connect").size() == 1; }));
  runner_->Stop();  // the room itself goes on
  // By now the run, the adapter reader and the connection's pumps have all ended.
  EXPECT_EQ(device_->CloseCalls(), 1);
  EXPECT_EQ(device_.use_count(), 1);
  EXPECT_EQ(watched_.Live(std::nullopt) + watched_.Live(kRelayPingDeadline), 0u);
  EXPECT_EQ(rec_->disconnects(), 0);  // a stopped runner's room table is left alone
  EXPECT_TRUE(Finished());
  relay.Stop();
}

TEST_F(RunnerTest, FailedDialsBackOffTwoFourEightUpToAMinute) {
  Fail({"dial relay: dial tcp 10.0.0.1:443: connection refused"});
  Run();
  const std::vector<std::pair<Duration, const char*>> delays = {
      {2s, "2s"}, {4s, "4s"}, {8s, "8s"}, {16s, "16s"}, {32s, "32s"}, {60s, "1m0s"}, {60s, "1m0s"}};
  for (size_t i = 0; i < delays.size(); ++i) {
    const auto& [delay, text] = delays[i];
    SCOPED_TRACE(text);
    ASSERT_TRUE(rec_->WaitLog(Format(
        "tunnel: dial relay: dial relay: dial tcp 10.0.0.1:443: connection refused — retry in "
        "%s (attempt %d)",
        text, i + 1)));
    ASSERT_TRUE(Timers(1));
    clock_.Advance(delay - 1ms);
    EXPECT_EQ(clock_.PendingTimers(), 1u);  // still waiting
    EXPECT_EQ(script_->Calls(), static_cast<int>(i + 1));
    clock_.Advance(1ms);
  }
  ASSERT_TRUE(Eventually([&] { return script_->Calls() == 8; }));
  cancel_();
  ASSERT_TRUE(Finished());

  EXPECT_EQ(tun_names_, std::vector<std::string>{"torvik7"});
  EXPECT_EQ(setups_, std::vector<std::string>{"torvik7 10.66.0.7/24"});
  EXPECT_TRUE(rec_->HasLog("tunnel: TUN torvik7 configured with 10.66.0.7/24"));
  EXPECT_EQ(script_->last_args,
            (std::vector<std::string>{"ws://relay.test/ws", "relay-token", "room-1", "10.66.0.7"}));
  auto errors = rec_->events("relay_error");
  auto reconnects = rec_->events("reconnect");
  ASSERT_GE(errors.size(), 7u);
  ASSERT_GE(reconnects.size(), 7u);
  const int64_t want[] = {2, 4, 8, 16, 32, 60, 60};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(errors[i].attrs,
              (telemetry::Attrs{{"reason", "dial relay: dial tcp 10.0.0.1:443: connection refused"},
                                {"delay_s", want[i]}}));
    EXPECT_EQ(reconnects[i].attrs,
              (telemetry::Attrs{{"attempt", int64_t(i + 1)}, {"delay_s", want[i]}}));
  }
  EXPECT_EQ(device_->CloseCalls(), 1);
}

TEST_F(RunnerTest, AFullRoomIsAnnouncedAndAskedAgainEveryThirtySeconds) {
  Refuse("auth failed: ", relay_protocol::Reason::kRoomFull);
  Refuse("relay error: ", relay_protocol::Reason::kRoomFull);
  // Only the relay's reason tells a full room: the same words elsewhere are a failure.
  Fail({"dial relay: room is full"});
  Run();
  const std::vector<std::string> lines = {"tunnel: auth failed: room is full",
                                          "tunnel: relay error: room is full"};
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    ASSERT_TRUE(rec_->WaitLog(lines[i]));
    ASSERT_TRUE(Timers(1));
    EXPECT_EQ(rec_->notices().size(), i + 1);
    EXPECT_EQ(rec_->emitted().size(), i + 1);
    EXPECT_EQ(rec_->events("room_full").size(), i + 1);
    clock_.Advance(30s - 1ms);
    EXPECT_EQ(clock_.PendingTimers(), 1u);
    clock_.Advance(1ms);
  }
  // The backoff was not advanced by the full room.
  ASSERT_TRUE(
      rec_->WaitLog("tunnel: dial relay: dial relay: room is full — retry in 2s (attempt 1)"));
  cancel_();
  ASSERT_TRUE(Finished());
  EXPECT_THAT(rec_->notices(),
              Contains(std::pair<std::string, std::string>(
                  "Комната заполнена", "Все места заняты. Подождите пока кто-то выйдет.")));
  EXPECT_THAT(rec_->emitted(), ElementsAre("tunnel:room_full", "tunnel:room_full"));
  for (const auto& e : rec_->events("room_full")) EXPECT_TRUE(e.attrs.empty());
  EXPECT_TRUE(rec_->events("relay_error").size() == 1u);
}

TEST_F(RunnerTest, AConnectionIsPumpedPingedTimedAndReplacedWhenLost) {
  std::mutex mu;
  std::optional<TestRelayPeer> first;
  std::atomic<int> connections{0};
  TestRelay relay([&](TestRelayPeer& peer) {
    if (++connections > 1) {
      peer.ReadText();
      peer.WriteText(R"({"status":"no","reason":"bad token"})");
      peer.WaitClosed();
      return;
    }
    AcceptSetup(peer);
    {
      std::lock_guard lock(mu);
      first = peer;
    }
    peer.WriteText(R"({"type":"peer_joined","ip":"10.66.0.2","user":"bob"})");
    peer.WaitClosed();
  });
  // User information in the relay's URL stays out of the log.
  room_.RelayURL = Format("ws://user:relay-secret@127.0.0.1:%d/relay", relay.port());
  Run();
  ASSERT_TRUE(rec_->WaitLog(
      Format("tunnel: active (room=\"room-1\" relay=%s ip=10.66.0.7/24)", relay.Url())));
  for (const auto& line : rec_->logs()) EXPECT_THAT(line, Not(HasSubstr("relay-secret")));
  // The relay's announcement reached the room's table.
  ASSERT_TRUE(Eventually([&] { return table_->Find("10.66.0.2").has_value(); }));
  EXPECT_EQ(table_->Find("10.66.0.2")->info.Username, "bob");
  EXPECT_EQ(rec_->events("tunnel_connect").size(), 1u);
  auto pings = [&] {
    std::lock_guard lock(mu);
    return first ? first->PingsReceived() : -1;
  };

  // A ping every 25 s; the connection then lives 90.6 s in all.
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(Timers(1));
    clock_.Advance(25s);
    ASSERT_TRUE(Eventually([&] { return pings() == i; }));
  }
  ASSERT_TRUE(Timers(1));
  clock_.Advance(40600ms);
  ASSERT_TRUE(Eventually([&] { return pings() == 3; }));
  relay.DropConnections();

  ASSERT_TRUE(rec_->WaitLog("tunnel: reconnecting in 2s…"));
  EXPECT_TRUE(rec_->HasLog("tunnel: ws disconnected (session 1m31s)"));
  EXPECT_EQ(rec_->disconnects(), 2);  // our own entry and bob's went offline
  auto ended = rec_->events("tunnel_disconnect");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].attrs, (telemetry::Attrs{{"duration_s", int64_t{90}}}));

  // Only the pause is left (the keepalive ended with the connection); the first dial after
  // it comes at once. Waits for the pause itself: the keepalive's timer may still be on its
  // way out when the log line appears.
  ASSERT_TRUE(Eventually(
      [&] { return watched_.Live(kReconnectPause) == 1 && watched_.Live(std::nullopt) == 1; }));
  clock_.Advance(2s - 1ms);
  EXPECT_EQ(connections.load(), 1);
  clock_.Advance(1ms);
  ASSERT_TRUE(rec_->WaitLog("tunnel: relay refused: bad token — retry in 4s (attempt 1)"));
  EXPECT_EQ(connections.load(), 2);
  cancel_();
  ASSERT_TRUE(Finished());
  EXPECT_EQ(device_->CloseCalls(), 1);
  EXPECT_EQ(rec_->disconnects(), 2);
}

TEST_F(RunnerTest, APausedRoomIsDialedAgainAtOnceWhenItTurnsActiveAndItsEndIsLogged) {
  std::atomic<bool> paused{true};
  std::promise<void> pause_again;
  std::shared_future<void> paused_again = pause_again.get_future().share();
  TestRelay relay([&](TestRelayPeer& peer) {
    if (paused) {
      peer.ReadText();
      peer.WriteText(R"({"reason":"room is paused","status":"error","user":""})");
      peer.WaitClosed();
      return;
    }
    AcceptSetup(peer);
    paused_again.wait();
    peer.Close(4001, "room is paused");
  });
  room_.RelayURL = relay.Url();
  Run();
  ASSERT_TRUE(rec_->WaitLog("tunnel: relay refused: room is paused — retry in 2s (attempt 1)"));
  ASSERT_TRUE(Timers(1));
  clock_.Advance(2s);
  ASSERT_TRUE(rec_->WaitLog("tunnel: relay refused: room is paused — retry in 4s (attempt 2)"));
  ASSERT_TRUE(Timers(1));

  // The room turns active: the next dial comes now, not in 4 s.
  paused = false;
  runner_->RetryNow();
  ASSERT_TRUE(Eventually([&] { return rec_->events("tunnel_connect").size() == 1; }));
  EXPECT_TRUE(rec_->HasLog("tunnel: retrying at once"));
  EXPECT_EQ(relay.Connections(), 3);

  // Paused again: the relay ends the session and says why.
  pause_again.set_value();
  ASSERT_TRUE(rec_->WaitLog("tunnel: relay closed the connection: room is paused"));
  ASSERT_TRUE(rec_->WaitLog("tunnel: reconnecting in 2s…"));
  EXPECT_EQ(rec_->events("relay_error")[0].attrs,
            (telemetry::Attrs{{"reason", "auth failed: room is paused"}, {"delay_s", int64_t{2}}}));
}

TEST_F(RunnerTest, ARetryAskedForDuringADialSkipsTheBackOffOfItsFailureOnly) {
  Fail({"dial relay: refused"});
  script_->gate = std::make_shared<Event>();
  Run();
  ASSERT_TRUE(Eventually([&] { return script_->Calls() == 1; }));
  runner_->RetryNow();
  script_->gate->Set();
  ASSERT_TRUE(Eventually([&] { return script_->Calls() == 2; }));
  // The second failure waits its delay again, which starts afresh.
  ASSERT_TRUE(Timers(1));
  EXPECT_EQ(rec_->logs(), (std::vector<std::string>{
                              "tunnel: TUN torvik7 configured with 10.66.0.7/24",
                              "tunnel: dial relay: dial relay: refused — retry in 2s (attempt 1)",
                              "tunnel: retrying at once",
                              "tunnel: dial relay: dial relay: refused — retry in 2s (attempt 1)",
                          }));
  clock_.Advance(2s - 1ms);
  EXPECT_EQ(script_->Calls(), 2);
  clock_.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return script_->Calls() == 3; }));
}

// Counts the packets the runner took from the adapter.
class CountingDevice final : public TunDevice {
 public:
  explicit CountingDevice(std::shared_ptr<FakeTunDevice> inner) : inner_(std::move(inner)) {}
  Error Close() override { return inner_->Close(); }
  Result<std::string> Name() const override { return inner_->Name(); }
  Awaitable<Result<size_t>> Read(Context ctx, std::span<uint8_t> buffer) override {
    auto n = co_await inner_->Read(ctx, buffer);
    if (n) ++reads_;
    co_return n;
  }
  Error Write(std::span<const uint8_t> packet) override { return inner_->Write(packet); }
  int reads() const { return reads_.load(); }

 private:
  std::shared_ptr<FakeTunDevice> inner_;
  std::atomic<int> reads_{0};
};

TEST_F(RunnerTest, PacketsWaitInTheQueueUntilAConnectionOpensThenLeaveInOrder) {
  constexpr int kPackets = 70;
  std::vector<Packet> at_relay;
  TestRelay relay([&](TestRelayPeer& peer) {
    AcceptSetup(peer);
    for (int i = 0; i < kPackets; ++i) {
      auto message = peer.Read();
      if (!message) return;
      at_relay.push_back(std::move(message->payload));
    }
    peer.WriteBinary(NumberedPacket(200, 1500));
    peer.WaitClosed();
  });
  room_.RelayURL = relay.Url();
  script_->gate = std::make_shared<Event>();
  auto counting = std::make_shared<CountingDevice>(device_);
  auto deps = Deps();
  deps.adapter.new_tun = [counting](asio::any_io_executor, std::string) {
    return Result<std::shared_ptr<TunDevice>>(counting);
  };
  Run(std::move(deps));
  ASSERT_TRUE(Eventually([&] { return script_->Calls() == 1; }));
  for (int i = 0; i < kPackets; ++i) device_->Inject(NumberedPacket(i));

  // 64 wait in the queue and one in the reader, which then stops reading.
  ASSERT_TRUE(Eventually([&] { return counting->reads() == 65; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counting->reads(), 65);

  script_->gate->Set();
  ASSERT_TRUE(Eventually([&] { return device_->Written().size() == 1; }));
  relay.Stop();
  // The hook has seen the loss before the room ends with the test.
  ASSERT_TRUE(Eventually([&] { return rec_->disconnects() == 1; }));
  ASSERT_EQ(at_relay.size(), static_cast<size_t>(kPackets));
  for (int i = 0; i < kPackets; ++i) EXPECT_EQ(at_relay[i], NumberedPacket(i)) << i;
  EXPECT_EQ(device_->Written()[0], NumberedPacket(200, 1500));
}

TEST_F(RunnerTest, APacketTheAdapterRefusesEndsTheConnectionAndARedialFollows) {
  std::atomic<int> connections{0};
  TestRelay relay([&](TestRelayPeer& peer) {
    ++connections;
    AcceptSetup(peer);
    peer.WriteBinary(NumberedPacket(1));
    peer.WaitClosed();
  });
  room_.RelayURL = relay.Url();
  device_->FailWrites(Error::New("no buffer space available"));
  Run();
  ASSERT_TRUE(rec_->WaitLog("tunnel: reconnecting in 2s…"));
  EXPECT_TRUE(rec_->HasLog("tunnel: TUN write error: no buffer space available"));
  EXPECT_TRUE(rec_->HasLog("tunnel: ws disconnected (session 0s)"));
  EXPECT_EQ(rec_->disconnects(), 1);
  // The pause's own timer: the ended connection's ping timer may still be on its way out.
  ASSERT_TRUE(Eventually(
      [&] { return watched_.Live(kReconnectPause) == 1 && watched_.Live(std::nullopt) == 1; }));
  clock_.Advance(2s);
  ASSERT_TRUE(relay.WaitForConnections(2));
  ASSERT_TRUE(Eventually([&] { return rec_->events("tunnel_connect").size() == 2; }));
}

TEST_F(RunnerTest, OnlyPacketsOfTheRoomReachTheAdapterAndEachConnectionCountsItsDrops) {
  // The room is 10.66.0.7/24.
  auto truncated = IPv4Packet("10.66.0.2", "10.66.0.7");
  truncated.resize(19);
  Packet ipv6(48, 0);
  ipv6[0] = 0x60;
  struct Case {
    const char* name;
    Packet packet;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"our address", IPv4Packet("10.66.0.2", "10.66.0.7"), true},
      {"room broadcast", IPv4Packet("10.66.0.3", "10.66.0.255"), true},
      {"limited broadcast", IPv4Packet("10.66.0.4", "255.255.255.255"), true},
      {"multicast", IPv4Packet("10.66.0.5", "239.255.255.250"), true},
      {"foreign destination", IPv4Packet("10.66.0.2", "192.168.1.10"), false},
      {"another member", IPv4Packet("10.66.0.2", "10.66.0.3"), false},
      {"foreign source", IPv4Packet("192.168.1.10", "10.66.0.7"), false},
      {"our own source", IPv4Packet("10.66.0.7", "10.66.0.255"), false},
      {"IPv6", ipv6, false},
      {"truncated", truncated, false},
      {"empty", {}, false},
  };
  std::vector<Packet> want;
  size_t dropped = 0;
  for (const auto& c : cases) {
    if (c.admitted) {
      want.push_back(c.packet);
    } else {
      ++dropped;
    }
  }
  // Comes last on each connection: once it is written, everything before it was handled.
  const Packet marker = NumberedPacket(99);
  std::atomic<int> connections{0};
  TestRelay relay([&](TestRelayPeer& peer) {
    const int n = ++connections;
    AcceptSetup(peer);
    if (n == 1) {
      for (const auto& c : cases) peer.WriteBinary(c.packet);
    } else {
      peer.WriteBinary(IPv4Packet("10.66.0.2", "10.66.0.3"));
    }
    peer.WriteBinary(marker);
    peer.WaitClosed();
  });
  room_.RelayURL = relay.Url();
  Run();

  want.push_back(marker);
  ASSERT_TRUE(Eventually([&] { return device_->Written().size() == want.size(); }));
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(device_->Written()[i], want[i]) << i;
  relay.DropConnections();
  ASSERT_TRUE(rec_->WaitLog(Format(
      "tunnel: ws disconnected (session 0s), dropped %d packets from outside the room", dropped)));

  ASSERT_TRUE(Eventually(
      [&] { return watched_.Live(kReconnectPause) == 1 && watched_.Live(std::nullopt) == 1; }));
  clock_.Advance(kReconnectPause);
  ASSERT_TRUE(Eventually([&] { return device_->Written().size() == want.size() + 1; }));
  EXPECT_EQ(device_->Written().back(), marker);
  relay.DropConnections();
  ASSERT_TRUE(rec_->WaitLog(
      "tunnel: ws disconnected (session 0s), dropped 1 packet from outside the room"));
}

TEST_F(RunnerTest, ARoomNetworkThatIsNotUsableIsRefusedBeforeTheAdapterIsMade) {
  for (const char* ip : {"10.66.0.7/31", "10.66.0.7/32", "10.66.0.7/8", "10.66.0.0/24"}) {
    SCOPED_TRACE(ip);
    rec_ = std::make_shared<Recorder>();
    table_ = NewTable();
    room_.VirtualIP = ip;
    Run();
    ASSERT_TRUE(Finished());
    const auto logs = rec_->logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_THAT(logs[0], HasSubstr(Format("tunnel: parse IP %s: room ", ip)));
    EXPECT_THAT(logs[0], HasSubstr(" is not usable: "));
    EXPECT_TRUE(tun_names_.empty());
    EXPECT_EQ(script_->Calls(), 0);
  }
}

// Where the run is when its room is left.
enum class WaitPoint { kDial, kBackoff, kRoomFull, kConnected, kReconnectPause };

TEST_F(RunnerTest, LeavingTheRoomEndsEveryWaitAtOnce) {
  for (auto point : {WaitPoint::kDial, WaitPoint::kBackoff, WaitPoint::kRoomFull,
                     WaitPoint::kConnected, WaitPoint::kReconnectPause}) {
    SCOPED_TRACE(static_cast<int>(point));
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    rec_ = std::make_shared<Recorder>();
    table_ = NewTable();
    device_ = std::make_shared<FakeTunDevice>("torvik7");
    script_ = std::make_shared<DialScript>();
    script_->clock = &watched_;
    TestRelay relay([&](TestRelayPeer& peer) {
      AcceptSetup(peer);
      if (point == WaitPoint::kReconnectPause) return;  // drops the connection
      peer.WaitClosed();
    });
    room_.RelayURL = relay.Url();
    switch (point) {
      case WaitPoint::kDial:
        script_->gate = std::make_shared<Event>();  // never opens
        break;
      case WaitPoint::kBackoff:
        Fail({"dial relay: refused"});
        break;
      case WaitPoint::kRoomFull:
        Refuse("auth failed: ", relay_protocol::Reason::kRoomFull);
        break;
      default:
        break;
    }
    Run();
    // Packets keep the adapter reader waiting for room in the queue meanwhile.
    for (int i = 0; i < 70; ++i) device_->Inject(NumberedPacket(i));
    switch (point) {
      case WaitPoint::kDial:
        ASSERT_TRUE(Eventually([&] { return script_->Calls() == 1; }));
        break;
      case WaitPoint::kBackoff:
        ASSERT_TRUE(
            rec_->WaitLog("tunnel: dial relay: dial relay: refused — retry in 2s "
                          "(attempt 1)"));
        break;
      case WaitPoint::kRoomFull:
        ASSERT_TRUE(rec_->WaitLog("tunnel: auth failed: room is full"));
        break;
      case WaitPoint::kConnected:
        ASSERT_TRUE(Eventually([&] { return rec_->events("tunnel_connect").size() == 1; }));
        break;
      case WaitPoint::kReconnectPause:
        ASSERT_TRUE(rec_->WaitLog("tunnel: reconnecting in 2s…"));
        break;
    }
    const int disconnects = rec_->disconnects();
    cancel_();
    ASSERT_TRUE(Finished());
    relay.Stop();  // returns once the client has closed its side
    EXPECT_EQ(device_->CloseCalls(), 1);
    EXPECT_EQ(rec_->disconnects(), disconnects);  // the room's table is left alone
    int pauses = 0;
    for (const auto& line : rec_->logs()) {
      EXPECT_THAT(line, Not(HasSubstr("TUN read error")));
      if (line.find("reconnecting") != std::string::npos) ++pauses;
    }
    EXPECT_EQ(pauses, point == WaitPoint::kReconnectPause ? 1 : 0);
    if (point == WaitPoint::kConnected) {
      EXPECT_EQ(rec_->events("tunnel_disconnect").size(), 1u);
    }
    // Every task of the run has let go of the adapter once the runner has stopped.
    runner_->Stop();
    EXPECT_EQ(device_.use_count(), 1);
    // No sleep of the run is left behind.
    EXPECT_TRUE(Timers(0));
  }
}

}  // namespace
}  // namespace torvik::tunnel
