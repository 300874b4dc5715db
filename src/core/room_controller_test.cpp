/*
 * Tests RoomController against a fixture whose hooks record every event and toast as one line of
 * text in `shown_`. They do this under the fixture's own mutex, because the race test emits from a
 * second thread. Each test drives the controller directly. Peer notices go through its bound calls
 * or through a table kept from before a switch, room changes go through Enter and Clear under a
 * guard of the fixture's transition mutex, and shutdown goes through Stop. Shown() drains the
 * recorded lines, so each check sees only what happened since the previous drain.
 */
#include "core/room_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/format.h"

namespace torvik::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RoomControllerTest : public ::testing::Test {
 protected:
  // Only emit, toast, window_visible and clock are set; tracker, logf, executor and pinger keep
  // their defaults.
  RoomController::Hooks Hooks() {
    return {
        .emit =
            [this](const std::string& name, const std::vector<std::string>& values) {
              std::lock_guard lock(mu_);
              // Counts every event that arrives once the race test has marked the switch as done;
              // that count must stay at zero.
              if (after_switch_) ++late_events_;
              // Keeps only the first JSON value, so an event reads as "name value", or "name "
              // when it has no values.
              shown_.push_back(name + " " + (values.empty() ? "" : values[0]));
            },
        .toast =
            [this](const std::string& title, const std::string& body) {
              std::lock_guard lock(mu_);
              shown_.push_back("toast " + title + " | " + body);
            },
        .window_visible = [this] { return visible_.load(); },
        .clock = &clock_,
    };
  }

  std::vector<std::string> Shown() {
    std::lock_guard lock(mu_);
    return std::exchange(shown_, {});
  }

  // Every test takes its guard in a block that ends before the next one, so the mutex is free here
  // and the optional that TryLock returns is set.
  AsyncMutex::Guard Transition() { return std::move(*transitions_.TryLock()); }

  // The entry test expects this record to show as PricePerHour 30, that is sixty times the
  // per-minute price of 0.5.
  static api::RoomPtr Room(std::string id) {
    return std::make_shared<api::Room>(
        api::Room{.ID = std::move(id), .Name = "Lan party", .PricePerMinute = 0.5});
  }

  FakeClock clock_;
  std::atomic<bool> visible_{true};
  AsyncMutex transitions_;
  std::mutex mu_;
  std::vector<std::string> shown_;
  bool after_switch_ = false;
  int late_events_ = 0;
  // Declared last, so it is built after everything its hooks and transition guard refer to and
  // destroyed before them; its destructor runs Stop.
  RoomController rooms_{Hooks(), transitions_, "invite-1"};
};

TEST_F(RoomControllerTest, PeersComeAndGoAsEventsOnScreenAndAsToastsOtherwise) {
  // One notice per step: whether the window shows, join or leave, the address, the name (joins
  // only), and exactly the lines expected after it.
  struct Step {
    bool visible;
    bool join;
    const char* address;
    const char* username;
    std::vector<std::string> shown;
  } steps[] = {
      {true,
       true,
       "10.66.0.3",
       "<b>&co</b>",
       {R"(peer:joined {"ip":"10.66.0.3","username":"\u003cb\u003e\u0026co\u003c/b\u003e"})"}},
      {true,
       false,
       "10.66.0.3",
       "",
       {R"(peer:left {"ip":"10.66.0.3","username":"\u003cb\u003e\u0026co\u003c/b\u003e"})"}},
      {false, true, "10.66.0.2", "anna", {"toast anna подключился | Зашёл в комнату · 10.66.0.2"}},
      {false, false, "10.66.0.2", "", {"toast anna отключился | Покинул комнату"}},
      // Nobody by that name: nothing to say.
      {false, false, "10.66.0.9", "", {}},
      {true, false, "10.66.0.9", "", {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(Format("%s %s", s.join ? "join" : "leave", s.address));
    visible_ = s.visible;
    if (s.join) {
      rooms_.PeerJoinedEvent(s.address, s.username);
    } else {
      rooms_.PeerLeftEvent(s.address);
    }
    // Draining at each step makes every expectation cover that step's notice alone.
    EXPECT_EQ(Shown(), s.shown);
  }
}

TEST_F(RoomControllerTest, EnteringARoomReplacesTheTableAndSilencesTheOldOne) {
  rooms_.PeerJoinedEvent("10.66.0.5", "old");
  // The table the controller holds before any room is entered; it stands for the old room after
  // the switch below.
  auto old_table = rooms_.Peers();
  Shown();
  bool tunnel_a_stopped = false, tunnel_b_stopped = false;
  CancelFunc stop_a, stop_b;
  // Two cancellable contexts stand for two tunnels; their OnDone flags show which cancel function
  // a transition has called.
  Context tunnel_a, tunnel_b;
  std::tie(tunnel_a, stop_a) = Context::WithCancel(Context::Background());
  std::tie(tunnel_b, stop_b) = Context::WithCancel(Context::Background());
  auto watch_a = tunnel_a.OnDone([&] { tunnel_a_stopped = true; });
  auto watch_b = tunnel_b.OnDone([&] { tunnel_b_stopped = true; });

  {
    auto transition = Transition();
    auto table = rooms_.Enter(transition, Room("r1"), true, stop_a, std::nullopt).table;
    EXPECT_EQ(table, rooms_.Peers());
    EXPECT_NE(table, old_table);
  }
  EXPECT_THAT(rooms_.CollectPeers(), IsEmpty());
  EXPECT_TRUE(rooms_.IsOwner());
  auto info = rooms_.GetCurrentRoom();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->ID, "r1");
  EXPECT_EQ(info->PricePerHour, 30);

  // The old room's table still works for its tasks, but nothing of it is shown.
  old_table->PeerJoinedEvent("10.66.0.6", "late");
  // Events of a replaced table carry an old generation and are dropped before they reach emit.
  old_table->PeerLeftEvent("10.66.0.5");
  EXPECT_THAT(Shown(), IsEmpty());
  rooms_.PeerJoinedEvent("10.66.0.2", "anna");
  EXPECT_THAT(Shown(), ElementsAre(R"(peer:joined {"ip":"10.66.0.2","username":"anna"})"));

  {
    auto transition = Transition();
    // With nullopt for the session, only the room, the owner flag, the tunnel and the table
    // change.
    rooms_.Enter(transition, Room("r2"), false, stop_b, std::nullopt);
  }
  EXPECT_TRUE(tunnel_a_stopped);  // the previous room's tunnel ends with the switch
  EXPECT_FALSE(tunnel_b_stopped);
  EXPECT_FALSE(rooms_.IsOwner());

  // Signing out ends the tunnel and forgets the room; the table stays on screen.
  rooms_.PeerJoinedEvent("10.66.0.3", "boris");
  {
    auto transition = Transition();
    rooms_.Clear(transition);
  }
  EXPECT_TRUE(tunnel_b_stopped);
  EXPECT_EQ(rooms_.CurrentRoom(), nullptr);
  EXPECT_EQ(rooms_.GetCurrentRoom(), nullptr);
  // The single entry is boris: anna was in r1's table, which the entry of r2 replaced, and Clear
  // leaves r2's table in place.
  EXPECT_EQ(rooms_.CollectPeers().size(), 1u);
}

// A join that races a room switch: once Enter has returned, nothing of the old table
// reaches the interface, however its events interleave with the switch.
TEST_F(RoomControllerTest, AJoinRacingARoomSwitchIsNotShownForTheOldRoom) {
  // Fifty rounds of a relay thread flooding the current table with joins while the main thread
  // switches rooms. The loop waits for the first join, so the switch overlaps the flood.
  for (int round = 0; round < 50; ++round) {
    auto old_table = rooms_.Peers();
    std::atomic<bool> started{false};
    std::thread relay([&] {
      for (int i = 0; i < 200; ++i) {
        old_table->PeerJoinedEvent(Format("10.66.1.%d", i % 250), "x");
        started = true;
      }
    });
    while (!started) std::this_thread::yield();
    {
      auto transition = Transition();
      // When this returns, the old table's generation is stale; a join already being delivered
      // held table_mu_ shared, and the switch waited for it.
      rooms_.Enter(transition, Room(Format("r%d", round)), false, std::nullopt, std::nullopt);
    }
    {
      std::lock_guard lock(mu_);
      // Set only after Enter has returned, so any event counted from here on came from the old
      // table after the switch.
      after_switch_ = true;
    }
    relay.join();
    {
      std::lock_guard lock(mu_);
      EXPECT_EQ(late_events_, 0) << "round " << round;
      after_switch_ = false;
    }
    // Drains this round's lines; the next round's old table is the one this round installed.
    Shown();
  }
}

TEST_F(RoomControllerTest, StopEndsTheTunnelAndThePendingInviteIsHandedOutOnce) {
  bool stopped = false;
  auto [tunnel, stop] = Context::WithCancel(Context::Background());
  auto watch = tunnel.OnDone([&] { stopped = true; });
  {
    auto transition = Transition();
    // The room's tunnel is `stop`; Stop must call it.
    rooms_.Enter(transition, Room("r1"), false, stop, std::nullopt);
  }
  rooms_.Stop();
  EXPECT_TRUE(stopped);
  // A second Stop must return without blocking or failing.
  rooms_.Stop();  // idempotent

  // The invite given to the constructor comes out once; the next call gets "".
  EXPECT_EQ(rooms_.TakePendingInvite(), "invite-1");
  EXPECT_EQ(rooms_.TakePendingInvite(), "");
}

}  // namespace
}  // namespace torvik::core
