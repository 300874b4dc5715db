/*
 * Drives Session through fakes of the room service, the billing service and the notifier, with a
 * fake clock and an io_context that only the test thread runs, so every timing rule can be checked
 * one second at a time. The fixture starts a session with a recording log function and a counter
 * of activation hooks. The tests then move the clock, call the peer and SetActive methods, and
 * assert the service calls, notices and log lines that follow. Standalone tests cover Stop with
 * the tasks on other threads, the validation in New, and the default logger.
 */
#include "session/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/task.h"

namespace torvik::session {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

// This is also the only ID that FakeRooms::Heartbeat accepts.
constexpr char kRoomID[] = "room-7";
// 2h0m0s is how kAutoPauseDelay appears in a log line.
const std::string kTimerStarted = "session: room empty, auto-pause timer started (fires in 2h0m0s)";
const std::string kTriggered = "session: auto-pause triggered for room=room-7 (empty for 2h0m0s)";

Error NotUsed() { return Error::New("not used by the session"); }

// The service's side of one room: its active flag follows SetActive, GetRoom reports it, and
// each call can be made to fail.
class FakeRooms : public api::RoomService {
 public:
  // Start builds this with the same flag as the room it passes to New, so the first status sync
  // agrees with the session.
  explicit FakeRooms(bool active) : active_(active) {}

  void SetServiceActive(bool active) {
    std::lock_guard lock(mu_);
    active_ = active;
  }
  void FailGetRoom(Error err) {
    std::lock_guard lock(mu_);
    get_room_error_ = std::move(err);
  }
  void FailHeartbeat(Error err) {
    std::lock_guard lock(mu_);
    heartbeat_error_ = std::move(err);
  }
  void FailSetActive(Error err) {
    std::lock_guard lock(mu_);
    set_active_error_ = std::move(err);
  }
  int Heartbeats() const {
    std::lock_guard lock(mu_);
    return heartbeats_;
  }
  std::vector<std::pair<std::string, bool>> SetActiveCalls() const {
    std::lock_guard lock(mu_);
    return set_active_calls_;
  }

  // Each call returns a fresh Room that carries the current flag, so a change made with
  // SetServiceActive shows up at the session's next sync.
  Awaitable<Result<api::RoomPtr>> GetRoom(Context, std::string room_id) override {
    std::lock_guard lock(mu_);
    if (get_room_error_) co_return get_room_error_;
    co_return std::make_shared<api::Room>(api::Room{.ID = room_id, .Active = active_});
  }
  // The call is counted before any planned failure is applied, so Heartbeats() includes failed
  // heartbeats.
  Awaitable<Result<api::Done>> Heartbeat(Context, std::string room_id) override {
    std::lock_guard lock(mu_);
    if (room_id != kRoomID) co_return Error::New("wrong room");
    ++heartbeats_;
    if (heartbeat_error_) co_return heartbeat_error_;
    co_return api::Done{};
  }
  // Every call is recorded, failed or not; the flag changes only on success, so a refused
  // deactivate leaves the service's room active.
  Awaitable<Result<api::Done>> SetActive(Context, std::string room_id, bool active) override {
    std::lock_guard lock(mu_);
    set_active_calls_.emplace_back(room_id, active);
    if (set_active_error_) co_return set_active_error_;
    active_ = active;
    co_return api::Done{};
  }

  // None of the rest of RoomService is used by the session; each of these returns an error if
  // called.
  Awaitable<Result<api::RoomPtr>> AcceptInvitation(Context, std::string) override {
    co_return NotUsed();
  }
  Awaitable<Result<api::RoomPtr>> ChangeRoomNode(Context, std::string, std::string) override {
    co_return NotUsed();
  }
  Awaitable<Result<api::RoomPtr>> CreateRoom(Context, std::string, std::string,
                                             std::string) override {
    co_return NotUsed();
  }
  Awaitable<Result<api::Done>> DeclineInvitation(Context, std::string) override {
    co_return NotUsed();
  }
  Awaitable<Result<api::Done>> DeleteRoom(Context, std::string) override { co_return NotUsed(); }
  Awaitable<Result<std::vector<api::InvitationPtr>>> GetInvitations(Context) override {
    co_return NotUsed();
  }
  Awaitable<Result<std::vector<api::NodePtr>>> GetNodes(Context) override { co_return NotUsed(); }
  Awaitable<Result<api::RoomInvitePtr>> GetRoomByInvite(Context, std::string) override {
    co_return NotUsed();
  }
  Awaitable<Result<std::vector<api::RoomMemberPtr>>> GetRoomMembers(Context, std::string) override {
    co_return NotUsed();
  }
  Awaitable<Result<std::vector<api::TariffPtr>>> GetTariffs(Context) override {
    co_return NotUsed();
  }
  Awaitable<Result<api::Done>> InviteUser(Context, std::string, std::string) override {
    co_return NotUsed();
  }
  Awaitable<Result<api::RoomPtr>> JoinRoomByInvite(Context, std::string) override {
    co_return NotUsed();
  }
  Awaitable<Result<api::Done>> KickMember(Context, std::string, std::string) override {
    co_return NotUsed();
  }
  Awaitable<Result<api::Done>> LeaveRoom(Context, std::string) override { co_return NotUsed(); }
  Awaitable<Result<std::vector<api::RoomPtr>>> ListRooms(Context, std::string) override {
    co_return NotUsed();
  }
  Awaitable<Result<api::RoomPtr>> ReplaceInviteCode(Context, std::string) override {
    co_return NotUsed();
  }
  Awaitable<Result<api::RoomPtr>> UpdateRoom(Context, std::string, std::string,
                                             std::string) override {
    co_return NotUsed();
  }

 private:
  mutable std::mutex mu_;
  bool active_;
  int heartbeats_ = 0;
  std::vector<std::pair<std::string, bool>> set_active_calls_;
  Error get_room_error_;
  Error heartbeat_error_;
  Error set_active_error_;
};

class FakeBilling : public api::BillingService {
 public:
  void FailPause(Error err) {
    std::lock_guard lock(mu_);
    pause_error_ = std::move(err);
  }
  std::vector<std::string> Paused() const {
    std::lock_guard lock(mu_);
    return paused_;
  }

  // PauseRoom then answers only when its caller's context ends.
  void HoldPause() { hold_ = true; }

  // The room is recorded before any failure or hold, so Paused() also lists a call that was
  // refused or is still under way.
  Awaitable<Result<api::Done>> PauseRoom(Context ctx, std::string room_id) override {
    {
      std::lock_guard lock(mu_);
      paused_.push_back(room_id);
      if (pause_error_) co_return pause_error_;
    }
    if (hold_) co_return co_await never_.Wait(ctx);
    co_return api::Done{};
  }
  Awaitable<Result<double>> GetBalance(Context, std::string) override { co_return NotUsed(); }
  Awaitable<Result<std::vector<api::Transaction>>> GetTransactions(Context) override {
    co_return NotUsed();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> paused_;
  Error pause_error_;
  std::atomic<bool> hold_ = false;
  Event never_;
};

class RecordingNotifier : public notify::Notifier {
 public:
  // Records every notice and answers with an error, which the session drops.
  Error Send(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mu_);
    notices_.emplace_back(title, body);
    return Error::New("the session ignores this");
  }
  std::vector<std::pair<std::string, std::string>> Notices() const {
    std::lock_guard lock(mu_);
    return notices_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> notices_;
};

// The session's tasks run on a loop that only the test thread drives, so every step is
// settled before the next one: advance the fake clock, then run what became ready.
class SessionTest : public ::testing::Test {
 protected:
  // Every test gets its own cancellable context; cancel_ ends the session's tasks.
  void SetUp() override { std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background()); }
  ~SessionTest() override { EndSession(); }

  // Ends the session's context and lets its tasks see it; Stop then returns at once.
  void EndSession() {
    // Cancel first, then drain the loop so the tasks see the end and finish; Stop is then called
    // from the test thread with nothing left to wait for.
    cancel_();
    RunReady();
    if (session_) session_->Stop();
    session_.reset();
  }

  // rooms_ is replaced before Deps() copies it. The RunReady at the end settles the started line
  // and the first heartbeat before Start returns.
  std::shared_ptr<Session> Start(bool active) {
    rooms_ = std::make_shared<FakeRooms>(active);
    auto room = std::make_shared<api::Room>(api::Room{.ID = kRoomID, .Active = active});
    auto deps = Deps();
    deps.on_activated = [this] { ++activations_; };
    auto session = Session::New(ctx_, room, std::move(deps));
    EXPECT_TRUE(session.ok()) << session.error().Text();
    session_ = *session;
    RunReady();
    return session_;
  }

  // Built from the fakes the fixture holds at the time of the call, so a test that replaces rooms_
  // must do so before calling this.
  Session::Deps Deps() {
    return Session::Deps{
        .rooms = rooms_,
        .billing = billing_,
        .notifier = notifier_,
        .logf = LogFunc([this](const std::string& line) {
          std::lock_guard lock(log_mu_);
          lines_.push_back(line);
        }),
        .clock = &clock_,
        .executor = io_.get_executor(),
    };
  }

  void RunReady() {
    // restart is needed because an io_context that has run out of work stays stopped; polling
    // repeats until a pass runs no handler, so work queued by other work also runs.
    io_.restart();
    while (io_.poll() > 0) {
    }
  }

  // Lets `d` pass one second at a time, running the tasks after each step.
  void Pass(Duration d) {
    // One-second steps wake each ticker at its own time instead of all at the end; Pass(3h) takes
    // 10800 steps.
    for (Duration passed{}; passed < d; passed += 1s) {
      clock_.Advance(1s);
      RunReady();
    }
  }

  std::vector<std::string> TakeLines() {
    std::lock_guard lock(log_mu_);
    // Hands over the recorded lines and empties the list, so each assertion sees only what
    // happened since the last take.
    return std::exchange(lines_, {});
  }

  FakeClock clock_;
  asio::io_context io_;
  std::shared_ptr<FakeRooms> rooms_ = std::make_shared<FakeRooms>(false);
  std::shared_ptr<FakeBilling> billing_ = std::make_shared<FakeBilling>();
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<Session> session_;
  std::mutex log_mu_;
  std::vector<std::string> lines_;
  std::atomic<int> activations_{0};  // calls of the on_activated hook
};

TEST_F(SessionTest, ActiveRoomThatStaysEmptyIsPausedAtTwoHours) {
  auto session = Start(true);
  // The first heartbeat goes out during Start, so its line follows the started line.
  EXPECT_THAT(TakeLines(), ElementsAre("session: started room=room-7 active=true",
                                       "session: heartbeat ok room=room-7"));

  // The last check so far ran at 7140 s, 60 s short of the delay.
  Pass(2h - 1s);
  EXPECT_TRUE(session->Active());
  EXPECT_THAT(billing_->Paused(), IsEmpty());

  Pass(1s);  // the check at exactly two hours is due
  EXPECT_FALSE(session->Active());
  EXPECT_THAT(billing_->Paused(), ElementsAre(kRoomID));
  EXPECT_THAT(rooms_->SetActiveCalls(), ElementsAre(Pair(kRoomID, false)));
  EXPECT_THAT(notifier_->Notices(),
              ElementsAre(Pair("Автопауза",
                               "Комната приостановлена: нет игроков более 2 часов. "
                               "Баланс не списывается.")));
  auto lines = TakeLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kTriggered);

  // Paused: no second pause, no more heartbeats.
  const int heartbeats = rooms_->Heartbeats();
  // Paused both in the session and at the fake service, so for these 3 h the watcher never finds
  // the room due and the heartbeat task skips the call.
  Pass(3h);
  EXPECT_EQ(billing_->Paused().size(), 1u);
  EXPECT_EQ(rooms_->Heartbeats(), heartbeats);
}

TEST_F(SessionTest, JoinBeforeTheDeadlineClearsTheClockAndTheLastLeaveStartsAFreshOne) {
  auto session = Start(true);
  // The join at 1h59m clears the clock a minute before it would have come due.
  Pass(2h - 1min);
  session->OnPeerJoined();
  Pass(10min);
  EXPECT_TRUE(session->Active());
  EXPECT_THAT(billing_->Paused(), IsEmpty());

  Pass(30s);  // 2h9m30s: the next check runs at 4h10m
  TakeLines();
  // The clock restarts at 7770 s and is due at 14970 s; the checks around that time fall at 14940
  // s and 15000 s.
  session->OnPeerLeft();
  EXPECT_THAT(TakeLines(), ElementsAre(kTimerStarted));

  // 7770 + 7229 = 14999 s: the check at 14940 s was 30 s short.
  Pass(2h + 30s - 1s);
  EXPECT_THAT(billing_->Paused(), IsEmpty());
  Pass(1s);
  EXPECT_THAT(billing_->Paused(), ElementsAre(kRoomID));
  // The configured delay is named, not the 2h0m30s that passed.
  EXPECT_THAT(TakeLines(), ::testing::Contains(kTriggered));
}

TEST_F(SessionTest, PeerCountNeverGoesBelowZero) {
  auto session = Start(true);
  TakeLines();
  session->OnPeerJoined();
  session->OnPeerJoined();
  session->OnPeerLeft();
  // The step down to zero logs the timer line in place of the count.
  session->OnPeerLeft();
  // The count is already 0 and stays there; the clock is already running, so only the plain line
  // is logged.
  session->OnPeerLeft();
  EXPECT_EQ(session->PeerCount(), 0);
  EXPECT_THAT(TakeLines(), ElementsAre("session: peer joined, total peers=1",
                                       "session: peer joined, total peers=2",
                                       "session: peer left, total peers=1", kTimerStarted,
                                       "session: peer left, total peers=0"));
  // The join counts up from 0, not from -1.
  session->OnPeerJoined();
  EXPECT_EQ(session->PeerCount(), 1);
}

TEST_F(SessionTest, LeavingAPausedRoomStartsNoClock) {
  // The leave finds the room paused, so no clock starts and 3 h pass with no pause.
  auto session = Start(false);
  session->OnPeerJoined();
  TakeLines();
  session->OnPeerLeft();
  EXPECT_THAT(TakeLines(), ElementsAre("session: peer left, total peers=0"));
  Pass(3h);
  EXPECT_THAT(billing_->Paused(), IsEmpty());
}

TEST_F(SessionTest, HeartbeatsGoOutAtOnceAndEveryFiveMinutesOnlyWhileActive) {
  struct Case {
    bool active;
    std::vector<int> counts;  // after creation, 299 s, 300 s, 600 s
  };
  // Active: one heartbeat at creation, none more by 299 s, one at 300 s and one at 600 s. Paused:
  // the room service is never called.
  for (const Case& c : {Case{true, {1, 1, 2, 3}}, Case{false, {0, 0, 0, 0}}}) {
    SCOPED_TRACE(c.active);
    // The first round cancels the context made in SetUp, so a fresh one is made right after.
    EndSession();  // the previous round's, if any
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    auto session = Start(c.active);
    session->OnPeerJoined();  // keeps the auto-pause out of the way
    std::vector<int> counts{rooms_->Heartbeats()};
    Pass(299s);
    counts.push_back(rooms_->Heartbeats());
    Pass(1s);
    counts.push_back(rooms_->Heartbeats());
    Pass(300s);
    counts.push_back(rooms_->Heartbeats());
    EXPECT_EQ(counts, c.counts);
  }
}

TEST_F(SessionTest, FailedHeartbeatIsLoggedAndTheNextOneStillGoesOut) {
  rooms_ = std::make_shared<FakeRooms>(true);
  rooms_->FailHeartbeat(Error::New("503 Service Unavailable"));
  auto room = std::make_shared<api::Room>(api::Room{.ID = kRoomID, .Active = true});
  // Built without Start so that the failure is in place before the first heartbeat, which goes out
  // during the RunReady below.
  auto session = *Session::New(ctx_, room, Deps());
  session_ = session;
  RunReady();
  EXPECT_THAT(TakeLines(), ElementsAre("session: started room=room-7 active=true",
                                       "session: heartbeat error: 503 Service Unavailable"));
  rooms_->FailHeartbeat(Error());
  Pass(300s);
  // Failed calls are counted too: the one at creation and the retry at 300 s.
  EXPECT_EQ(rooms_->Heartbeats(), 2);
  EXPECT_THAT(TakeLines(), ElementsAre("session: heartbeat ok room=room-7"));
}

TEST_F(SessionTest, PausingWhileTheClockRunsClearsIt) {
  auto session = Start(true);
  Pass(1h);
  TakeLines();
  // A set Error is true, so false here means success.
  EXPECT_FALSE(RunSync(session->SetActive(Context::Background(), false)));
  EXPECT_FALSE(session->Active());
  EXPECT_THAT(TakeLines(), ElementsAre("session: room=room-7 active=false"));
  EXPECT_THAT(rooms_->SetActiveCalls(), ElementsAre(Pair(kRoomID, false)));
  // empty_at_ was cleared, so none of the checks in these 3 h is due.
  Pass(3h);
  EXPECT_THAT(billing_->Paused(), IsEmpty());
  EXPECT_THAT(notifier_->Notices(), IsEmpty());

  // Activated again, the room gets a full two hours from now, not from the old clock.
  EXPECT_FALSE(RunSync(session->SetActive(Context::Background(), true)));
  // Reactivated at 4h, so the clock restarts there: the check at 5h59m is short and the one at 6h
  // is due.
  Pass(2h - 1min);
  EXPECT_THAT(billing_->Paused(), IsEmpty());
  Pass(1min);
  EXPECT_THAT(billing_->Paused(), ElementsAre(kRoomID));
}

TEST_F(SessionTest, FailedSetActiveIsReturnedUnchangedAndRecordsNothing) {
  auto session = Start(true);
  TakeLines();
  const Error refused = Error::New("недостаточно средств");
  rooms_->FailSetActive(refused);
  Error err = RunSync(session->SetActive(Context::Background(), false));
  // The exact error the service gave comes back.
  EXPECT_EQ(err, refused);
  EXPECT_TRUE(session->Active());
  // No state line, because a line is logged only after a recorded change.
  EXPECT_THAT(TakeLines(), IsEmpty());
  // The clock still runs.
  rooms_->FailSetActive(Error());
  Pass(2h);
  EXPECT_THAT(billing_->Paused(), ElementsAre(kRoomID));
}

TEST_F(SessionTest, ActivatingAnEmptyRoomStartsTheClock) {
  auto session = Start(false);
  Pass(1h);
  // Activated at 1h with no peers, so the clock starts there and is due at 3h.
  EXPECT_FALSE(RunSync(session->SetActive(Context::Background(), true)));
  EXPECT_TRUE(session->Active());
  Pass(2h - 1min);
  EXPECT_THAT(billing_->Paused(), IsEmpty());
  Pass(1min);
  EXPECT_THAT(billing_->Paused(), ElementsAre(kRoomID));
}

TEST_F(SessionTest, StatusSyncFollowsTheServiceEveryThreeSecondsAndIgnoresFailures) {
  auto session = Start(true);
  session->OnPeerJoined();
  TakeLines();

  // The sync ticks every 3 s from creation, so 2 s later the session still holds the old state and
  // the tick at 3 s reads the new one.
  rooms_->SetServiceActive(false);  // paused elsewhere
  Pass(2s);
  EXPECT_TRUE(session->Active());
  Pass(1s);
  EXPECT_FALSE(session->Active());

  rooms_->FailGetRoom(Error::New("connection refused"));
  rooms_->SetServiceActive(true);
  // GetRoom fails at all ten ticks; each failure is neither logged nor applied.
  Pass(30s);
  EXPECT_FALSE(session->Active());
  EXPECT_THAT(TakeLines(), IsEmpty());

  rooms_->FailGetRoom(Error());
  // The first tick after the failure is lifted, at 36 s, reads the room active.
  Pass(3s);
  EXPECT_TRUE(session->Active());
}

TEST_F(SessionTest, TheHookHearsOfEveryActivationAndOfTheSyncFindingThePausedRoomActive) {
  struct Step {
    std::string name;
    std::function<void(Session&)> act;
    bool active_after;
    int activations;  // so far
  };
  // The steps run in order on one session that starts paused; each is checked against the state
  // and the number of hook calls so far.
  const Step steps[] = {
      {"the sync finds the room still paused", [this](Session&) { Pass(3s); }, false, 0},
      {"the sync finds it active",
       [this](Session&) {
         rooms_->SetServiceActive(true);
         Pass(3s);
       },
       true, 1},
      {"and again", [this](Session&) { Pass(3s); }, true, 1},
      {"paused by the user",
       [](Session& s) { EXPECT_FALSE(RunSync(s.SetActive(Context::Background(), false))); }, false,
       1},
      {"activated by the user",
       [](Session& s) { EXPECT_FALSE(RunSync(s.SetActive(Context::Background(), true))); }, true,
       2},
      {"activated again while active",
       [](Session& s) { EXPECT_FALSE(RunSync(s.SetActive(Context::Background(), true))); }, true,
       3},
      {"activation refused",
       [this](Session& s) {
         // The refusal comes back as a set error, and the hook count stays at 3.
         rooms_->FailSetActive(Error::New("недостаточно средств"));
         EXPECT_TRUE(RunSync(s.SetActive(Context::Background(), true)));
       },
       true, 3},
      {"paused elsewhere, then active again",
       [this](Session&) {
         // The sync sees the pause at one tick and the activation at the next, a change from
         // paused to active, so the hook fires.
         rooms_->SetServiceActive(false);
         Pass(3s);
         rooms_->SetServiceActive(true);
         Pass(3s);
       },
       true, 4},
  };
  auto session = Start(false);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act(*session);
    EXPECT_EQ(session->Active(), step.active_after);
    EXPECT_EQ(activations_.load(), step.activations);
  }
}

TEST_F(SessionTest, FailedPauseCallsStillPauseLocallyAndTheSyncReadsTheServiceBack) {
  auto session = Start(true);
  billing_->FailPause(Error::New("pause refused"));
  rooms_->FailSetActive(Error::New("deactivate refused"));
  rooms_->FailGetRoom(Error::New("timeout"));  // keeps the sync from reading the room back yet
  // Both pause calls fail and are logged, yet the room is marked paused and one notice is sent.
  Pass(2h);
  EXPECT_FALSE(session->Active());
  EXPECT_THAT(TakeLines(), ::testing::IsSupersetOf({
                               kTriggered,
                               std::string("session: billing.PauseRoom error: pause refused"),
                               std::string("session: rooms.SetActive error: deactivate refused"),
                           }));
  EXPECT_EQ(notifier_->Notices().size(), 1u);

  // The service still has the room active: the next sync says so, and the clock runs again.
  rooms_->FailGetRoom(Error());
  // The tick at 7203 s reads the room active; AutoPause had cleared the old clock and the room is
  // empty, so a new one starts at 7203 s.
  Pass(3s);
  EXPECT_TRUE(session->Active());
  rooms_->FailSetActive(Error());
  // At 14343 s the last check, at 14340 s, is 7137 s in, short of 7200.
  Pass(2h - 1min);
  EXPECT_EQ(billing_->Paused().size(), 1u);  // a fresh two hours, not the old clock
  // The check at 14400 s is 3 s short; the one at 14460 s is due.
  Pass(2min);
  EXPECT_FALSE(session->Active());
  EXPECT_EQ(billing_->Paused().size(), 2u);
}

TEST_F(SessionTest, TasksEndWithTheContextAndStopTheirTimers) {
  auto session = Start(true);
  // After the first heartbeat, all three tasks are waiting on their tickers.
  EXPECT_EQ(clock_.PendingTimers(), 3u);  // one sleeping ticker per task
  cancel_();
  RunReady();
  // Once the context ends, each waiting ticker's timer is gone along with its task.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  const int heartbeats = rooms_->Heartbeats();
  Pass(3h);
  EXPECT_EQ(rooms_->Heartbeats(), heartbeats);
  EXPECT_THAT(billing_->Paused(), IsEmpty());
  // Ended tasks change nothing: the room stays active in the session though it has been empty for
  // 3 h.
  EXPECT_TRUE(session->Active());
}

TEST_F(SessionTest, AutoPauseCutShortByTheEndOfTheRoomRecordsAndTellsNothing) {
  auto session = Start(true);
  billing_->HoldPause();
  Pass(2h);
  ASSERT_THAT(billing_->Paused(), ElementsAre(kRoomID));  // the call is under way
  // Ending the context lets PauseRoom return. AutoPause still calls the room service, then finds
  // the context done and returns before it changes state or sends the notice.
  cancel_();
  RunReady();
  EXPECT_TRUE(session->Active());
  EXPECT_THAT(notifier_->Notices(), IsEmpty());
}

TEST(SessionStopTest, StopWaitsForTheTasksOnAnotherThread) {
  FakeClock clock;
  // Two threads run the tasks while Stop is called from the test thread, so Stop itself must wait
  // for them to end.
  IoThreads io(2);
  auto rooms = std::make_shared<FakeRooms>(true);
  auto room = std::make_shared<api::Room>(api::Room{.ID = kRoomID, .Active = true});
  // A background context never ends, so only Stop ends these tasks.
  auto session = *Session::New(Context::Background(), room,
                               {.rooms = rooms,
                                .billing = std::make_shared<FakeBilling>(),
                                .notifier = std::make_shared<RecordingNotifier>(),
                                .logf = LogFunc([](const std::string&) {}),
                                .clock = &clock,
                                .executor = io.executor()});
  session->Stop();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  const int heartbeats = rooms->Heartbeats();
  clock.Advance(3h);
  EXPECT_EQ(rooms->Heartbeats(), heartbeats);
  session->Stop();  // idempotent
}

TEST(SessionNewTest, MissingPartsAreReportedAndNothingStarts) {
  FakeClock clock;
  asio::io_context io;
  // There is no log function: New must fail before it fills in the default logger.
  const Session::Deps full{
      .rooms = std::make_shared<FakeRooms>(true),
      .billing = std::make_shared<FakeBilling>(),
      .notifier = std::make_shared<RecordingNotifier>(),
      .clock = &clock,
      .executor = io.get_executor(),
  };
  auto room = std::make_shared<api::Room>(api::Room{.ID = kRoomID, .Active = true});
  struct Case {
    std::string error;
    api::RoomPtr room;
    Session::Deps deps;
  };
  std::vector<Case> cases{
      {"new session: no room", nullptr, full},         {"new session: no room service", room, full},
      {"new session: no billing service", room, full}, {"new session: no notifier", room, full},
      {"new session: no clock", room, full},           {"new session: no executor", room, full},
  };
  // Each case clears exactly one part in its own copy of full.
  cases[1].deps.rooms = nullptr;
  cases[2].deps.billing = nullptr;
  cases[3].deps.notifier = nullptr;
  cases[4].deps.clock = nullptr;
  cases[5].deps.executor = {};
  for (const auto& c : cases) {
    auto session = Session::New(Context::Background(), c.room, c.deps);
    ASSERT_FALSE(session.ok());
    EXPECT_EQ(session.error().Text(), c.error);
  }
  // No ticker timer and no queued handler, so nothing was spawned in any failed case.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_EQ(io.poll(), 0u);
}

TEST(SessionLogTest, WithoutALogFunctionLinesGoToStandardError) {
  FakeClock clock;
  asio::io_context io;
  auto room = std::make_shared<api::Room>(api::Room{.ID = kRoomID, .Active = false});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ::testing::internal::CaptureStderr();
  auto session = *Session::New(ctx, room,
                               {.rooms = std::make_shared<FakeRooms>(false),
                                .billing = std::make_shared<FakeBilling>(),
                                .notifier = std::make_shared<RecordingNotifier>(),
                                .clock = &clock,
                                .executor = io.get_executor()});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("session: started room=room-7 active=false\n"));
  // Cancel and drain so that Stop finds the tasks already finished.
  cancel();
  while (io.poll() > 0) {
  }
  session->Stop();
}

}  // namespace
}  // namespace torvik::session
