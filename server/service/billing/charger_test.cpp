/*
 * Tests the charger against real SQLite and PostgreSQL databases, one instantiation per engine.
 * Each test gets a fresh database and store, a fake clock set to kStart, an in-memory logger and a
 * members-online map the charger reads through its deps. Most tests call ChargeAll at explicit
 * times and check debits, balances and room state through the store; one drives Start with clock
 * advances, and one runs two chargers on separate stores at once.
 */
#include "service/billing/charger.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/testing/eventually.h"
#include "service/storage/testing/test_database.h"

namespace torvik::service {
namespace {

// 1'700'000'020 mod 60 is 40, so adding 19 s stays in the same minute and adding 20 s starts the
// next one.
constexpr int64_t kStart = 1'700'000'020;  // 40 s into a minute

using torvik::test::Eventually;

class ChargerTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(database_.Create(GetParam()));
    store_ = Open();
    ASSERT_NE(store_, nullptr);
    clock_.SetWallTime(WallTime(std::chrono::seconds(kStart)));
  }

  std::unique_ptr<Store> Open() {
    auto store = OpenStore(database_.spec());
    EXPECT_TRUE(store) << store.error().Text();
    return store ? std::move(*store) : nullptr;
  }

  // The lookup runs under mu_ because it may be called from the charger's own thread; a room never
  // set reads 0, inserted by operator[].
  ChargerDeps Deps(Store* store) {
    return {.store = store,
            .config = &config_,
            .clock = &clock_,
            .log = logger_.Func(),
            .members_online = [this](const std::string& room) {
              std::lock_guard lock(mu_);
              return online_[room];
            }};
  }

  // An account with `balance_minor` and an active room of `tariff` it owns.
  Room ActiveRoom(const std::string& owner_name, int64_t balance_minor,
                  const std::string& tariff = "standard") {
    Account owner{.id = NewId(), .name = owner_name, .created_at = kStart};
    EXPECT_FALSE(store_->CreateAccount(owner));
    if (balance_minor > 0) {
      EXPECT_TRUE(store_->Credit(owner.id, balance_minor, "top-up", kStart));
    }
    return ActiveRoomOf(owner.id, "LAN " + owner_name, tariff, kStart);
  }
  // Another active room of an existing account, made at `created_at`.
  Room ActiveRoomOf(const std::string& owner_id, const std::string& name, const std::string& tariff,
                    int64_t created_at) {
    Room room{.id = NewId(),
              .name = name,
              .owner_id = owner_id,
              .tariff_id = tariff,
              .node_id = "local",
              .invite_token = NewId(),
              .created_at = created_at};
    auto created = store_->CreateRoom(room, 256, 100);
    EXPECT_TRUE(created) << created.error().Text();
    // Activated at the fake clock's time, the age that PauseIfEmpty measures when a room has had
    // no heartbeat.
    EXPECT_FALSE(store_->SetRoomActive(room.id, true, Now()));
    // Falls back to the unsaved room only so that the test can go on after the failed expectation.
    return created ? *created : room;
  }

  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch())
        .count();
  }

  std::vector<Transaction> Debits(const std::string& account_id) {
    std::vector<Transaction> debits;
    auto all = store_->TransactionsOf(account_id, 1000);
    EXPECT_TRUE(all) << all.error().Text();
    if (!all) return debits;
    for (auto& t : *all) {
      if (t.type == "debit") debits.push_back(t);
    }
    return debits;
  }
  int64_t Balance(const std::string& account_id) {
    return (*store_->AccountById(account_id))->balance_minor;
  }
  bool Active(const std::string& room_id) { return (*store_->RoomById(room_id))->is_active; }
  bool LogHas(const std::string& text) {
    for (const auto& line : logger_.Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  TestDatabase database_;
  std::unique_ptr<Store> store_;
  ServiceConfig config_ = DefaultServiceConfig();
  FakeClock clock_;
  Logger logger_{clock_, /*copy_to_stderr=*/false};
  std::mutex mu_;  // guards online_
  std::map<std::string, size_t> online_;
};

TEST(ChargerPriceTest, PricePerPeriodAndDescription) {
  EXPECT_EQ(Charger::PeriodPrice(100, std::chrono::minutes(1)), 100);
  EXPECT_EQ(Charger::PeriodPrice(100, std::chrono::minutes(5)), 500);
  EXPECT_EQ(Charger::PeriodPrice(100, std::chrono::seconds(2)), 3);  // 3.33 to the kopeck
  EXPECT_EQ(Charger::PeriodPrice(0, std::chrono::minutes(1)), 0);
  EXPECT_EQ(Charger::Description("Вечер", std::chrono::minutes(1)), "Комната «Вечер»: 1 мин");
  // 90 s is not a whole number of minutes, so it is written in seconds.
  EXPECT_EQ(Charger::Description("x", std::chrono::seconds(90)), "Комната «x»: 90 с");
}

TEST_P(ChargerTest, ChargesEveryActivePaidRoomOncePerPeriod) {
  Room paid = ActiveRoom("alice", 1000);
  Room free = ActiveRoom("bob", 1000, "free");
  Charger charger(Deps(store_.get()));

  EXPECT_FALSE(charger.ChargeAll(Now()));
  // Both calls fall in the period starting at kStart - 40, so only one debit is made.
  EXPECT_FALSE(charger.ChargeAll(Now() + 19));  // the same minute
  ASSERT_EQ(Debits(paid.owner_id).size(), 1u);
  EXPECT_EQ(Debits(paid.owner_id)[0].amount_minor, 100);
  EXPECT_EQ(Debits(paid.owner_id)[0].description, "Комната «LAN alice»: 1 мин");
  // 1000 minus the 100 that one minute of the standard tariff costs leaves 900.
  EXPECT_EQ(Balance(paid.owner_id), 900);

  // kStart + 20 is a whole minute, the start of the next period.
  EXPECT_FALSE(charger.ChargeAll(Now() + 20));  // the next minute
  EXPECT_EQ(Debits(paid.owner_id).size(), 2u);
  EXPECT_EQ(Balance(paid.owner_id), 800);
  // A free room costs nothing and leaves no transactions.
  EXPECT_TRUE(Debits(free.owner_id).empty());
  EXPECT_EQ(Balance(free.owner_id), 1000);
  EXPECT_TRUE(Active(free.id));
}

TEST_P(ChargerTest, PausesTheRoomWhenTheMoneyRunsOut) {
  Room room = ActiveRoom("carol", 150);
  Charger charger(Deps(store_.get()));
  EXPECT_FALSE(charger.ChargeAll(Now()));
  EXPECT_TRUE(Active(room.id));
  EXPECT_EQ(Balance(room.owner_id), 50);

  // Less than a period's price left: what is left is charged, and not a kopeck more.
  EXPECT_FALSE(charger.ChargeAll(Now() + 60));
  EXPECT_FALSE(Active(room.id));
  EXPECT_EQ(Balance(room.owner_id), 0);
  ASSERT_EQ(Debits(room.owner_id).size(), 2u);
  EXPECT_EQ(Debits(room.owner_id)[0].amount_minor, 50);  // newest first
  EXPECT_TRUE(
      LogHas(Format("billing: room \"%s\" paused: the owner's balance is 0.00 ₽", room.id)));

  // A paused room is not charged again.
  EXPECT_FALSE(charger.ChargeAll(Now() + 120));
  // The paused room is no longer among the active rooms, so the count stays at 2.
  EXPECT_EQ(Debits(room.owner_id).size(), 2u);
}

// One owner's money for one period of one room, two rooms running: the older room is paid
// for, and both stop with the balance at zero.
TEST_P(ChargerTest, ChargesTheOwnersOlderRoomFirstAndNeverBelowZero) {
  Room older = ActiveRoom("erin", 100);
  // One second younger than the first room, so it is listed after it and charged second.
  Room newer = ActiveRoomOf(older.owner_id, "LAN erin 2", "standard", kStart + 1);
  Charger charger(Deps(store_.get()));
  EXPECT_FALSE(charger.ChargeAll(Now()));
  EXPECT_EQ(Balance(older.owner_id), 0);
  EXPECT_FALSE(Active(older.id));
  EXPECT_FALSE(Active(newer.id));
  int64_t paid = 0;
  // The newer room may leave a zero-amount debit once the balance is 0; only nonzero debits must
  // belong to the older room.
  for (const auto& debit : Debits(older.owner_id)) {
    EXPECT_GE(debit.amount_minor, 0);
    if (debit.amount_minor == 0) continue;
    EXPECT_EQ(debit.description, "Комната «LAN erin»: 1 мин");
    paid += debit.amount_minor;
  }
  EXPECT_EQ(paid, 100);
  // Both rooms are paused, so a later pass charges nothing more.
  EXPECT_FALSE(charger.ChargeAll(Now() + 60));
  EXPECT_EQ(Balance(older.owner_id), 0);
}

// The pass also ends the sign-in sessions past the config's limits.
TEST_P(ChargerTest, RemovesExpiredSessions) {
  config_.session_idle = std::chrono::hours(1);
  Account account{.id = NewId(), .name = "frank", .created_at = kStart};
  ASSERT_FALSE(store_->CreateAccount(account));
  // Limits far above the config's, so adding and looking up these sessions never expires them on
  // its own.
  const SessionPolicy lenient{.idle_seconds = 1'000'000, .absolute_seconds = 1'000'000};
  ASSERT_FALSE(store_->AddSession("old", account.id, Now(), lenient));
  ASSERT_FALSE(store_->AddSession("fresh", account.id, Now() + 3000, lenient));
  Charger charger(Deps(store_.get()));
  // At Now() + 3601, "old" has been idle 3601 s, past the one-hour limit, while "fresh" has been
  // idle only 601 s.
  EXPECT_FALSE(charger.ChargeAll(Now() + 3601));
  // Asked with lenient limits, only the one still within the config's is there.
  EXPECT_FALSE(*store_->AccountBySession("old", Now() + 3601, lenient));
  EXPECT_TRUE(*store_->AccountBySession("fresh", Now() + 3601, lenient));
  EXPECT_TRUE(LogHas("billing: removed 1 expired sign-in sessions"));
}

TEST_P(ChargerTest, PausesRoomsNobodyUses) {
  struct Case {
    const char* name;
    size_t online;
    int64_t heartbeat_age;  // seconds before the pass; -1 for none since activation
    bool paused;
  };
  const int64_t pause =
      std::chrono::duration_cast<std::chrono::seconds>(config_.empty_room_pause).count();
  // Heartbeat ages bracket empty_room_pause: pause - 1 stays active and exactly pause is paused,
  // since a room is paused once its age is not below the limit.
  const Case cases[] = {
      {"recent heartbeat", 0, pause - 1, false},
      {"old heartbeat", 0, pause, true},
      {"no heartbeat since an old activation", 0, -1, true},
      {"members online, old heartbeat", 2, pause + 100, false},
  };
  Charger charger(Deps(store_.get()));
  int64_t activated = Now();
  // 200 s past the pause limit after activation, so a room with no heartbeat counts as unused.
  int64_t pass = activated + pause + 200;
  std::vector<std::pair<Room, const Case*>> rooms;
  for (const auto& c : cases) {
    // Free-tariff rooms, so only pausing, not charging, can change their state.
    Room room = ActiveRoom(Format("owner%d", rooms.size()), 100000, "free");
    if (c.heartbeat_age >= 0) {
      EXPECT_FALSE(store_->Heartbeat(room.id, pass - c.heartbeat_age));
    }
    std::lock_guard lock(mu_);
    // The last case has members online, which keeps its room active despite an old heartbeat.
    online_[room.id] = c.online;
    rooms.emplace_back(room, &c);
  }
  EXPECT_FALSE(charger.ChargeAll(pass));
  for (const auto& [room, c] : rooms) {
    SCOPED_TRACE(c->name);
    EXPECT_EQ(Active(room.id), !c->paused);
    // The log line tells a pause for disuse apart from a pause for money.
    EXPECT_EQ(LogHas(Format("billing: room \"%s\" paused: nobody in it", room.id)), c->paused);
  }
}

TEST_P(ChargerTest, RunsAPassAtStartAndAtEveryPeriodOnTheClock) {
  Room room = ActiveRoom("dave", 1000);
  Charger charger(Deps(store_.get()));
  charger.Start();
  // The first pass comes at once; then the loop sleeps until the next minute begins.
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 1; }));
  EXPECT_EQ(Debits(room.owner_id).size(), 1u);
  clock_.Advance(std::chrono::seconds(19));
  // After 19 s the 20 s sleep has not ended.
  EXPECT_EQ(clock_.PendingTimers(), 1u);  // still the same minute
  clock_.Advance(std::chrono::seconds(1));
  // The timer fires at the minute boundary; the loop runs the second pass and sets the next 60 s
  // timer.
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 1; }));
  EXPECT_EQ(Debits(room.owner_id).size(), 2u);
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 1; }));
  charger.Stop();
  EXPECT_EQ(Debits(room.owner_id).size(), 3u);
  // Three passes at 100 each, taken from 1000.
  EXPECT_EQ(Balance(room.owner_id), 700);
  EXPECT_EQ(clock_.PendingTimers(), 0u);  // Stop left no timer behind
}

// Two processes on one database: each has its own store (its own connections) and its own
// charger; over many periods each room is charged exactly once per period.
TEST_P(ChargerTest, TwoChargersOnOneDatabaseChargeOncePerPeriod) {
  std::vector<Room> rooms;
  // Balances large enough that no room pauses over the six periods.
  for (int i = 0; i < 5; ++i) rooms.push_back(ActiveRoom(Format("user%d", i), 100000));
  auto other_store = Open();
  ASSERT_NE(other_store, nullptr);
  Charger first(Deps(store_.get()));
  Charger second(Deps(other_store.get()));
  constexpr int kPeriods = 6;
  auto run = [&](Charger* charger) {
    // Passes are one minute apart from kStart, so each lands in its own period, and both threads
    // race over the same periods.
    for (int p = 0; p < kPeriods; ++p) EXPECT_FALSE(charger->ChargeAll(kStart + 60 * p));
  };
  std::thread a(run, &first);
  std::thread b(run, &second);
  a.join();
  b.join();
  for (const auto& room : rooms) {
    // Exactly one debit per period per room, whichever charger made it.
    EXPECT_EQ(Debits(room.owner_id).size(), size_t(kPeriods));
    EXPECT_EQ(Balance(room.owner_id), 100000 - 100 * kPeriods);
  }
}

// EngineName gives each instantiation its name.
INSTANTIATE_TEST_SUITE_P(Engines, ChargerTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres), EngineName);

}  // namespace
}  // namespace torvik::service
