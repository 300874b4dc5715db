#include "service/billing/charger.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "service/storage/testing/test_database.h"

namespace torvik::service {
namespace {

constexpr int64_t kStart = 1'700'000'020;  // 40 s into a minute

// Waits for another thread to reach a state no event announces (the charger's loop asleep).
template <class F>
bool Eventually(F condition) {
  for (int i = 0; i < 4000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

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
    Room room{.id = NewId(),
              .name = "LAN " + owner_name,
              .owner_id = owner.id,
              .tariff_id = tariff,
              .node_id = "local",
              .invite_token = NewId(),
              .created_at = kStart};
    auto created = store_->CreateRoom(room, 256);
    EXPECT_TRUE(created) << created.error().Text();
    EXPECT_FALSE(store_->SetRoomActive(room.id, true, Now()));
    return *created;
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
  EXPECT_EQ(Charger::Description("x", std::chrono::seconds(90)), "Комната «x»: 90 с");
}

TEST_P(ChargerTest, ChargesEveryActivePaidRoomOncePerPeriod) {
  Room paid = ActiveRoom("alice", 1000);
  Room free = ActiveRoom("bob", 1000, "free");
  Charger charger(Deps(store_.get()));

  EXPECT_FALSE(charger.ChargeAll(Now()));
  EXPECT_FALSE(charger.ChargeAll(Now() + 19));  // the same minute
  ASSERT_EQ(Debits(paid.owner_id).size(), 1u);
  EXPECT_EQ(Debits(paid.owner_id)[0].amount_minor, 100);
  EXPECT_EQ(Debits(paid.owner_id)[0].description, "Комната «LAN alice»: 1 мин");
  EXPECT_EQ(Balance(paid.owner_id), 900);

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

  EXPECT_FALSE(charger.ChargeAll(Now() + 60));
  EXPECT_FALSE(Active(room.id));
  EXPECT_EQ(Balance(room.owner_id), -50);
  EXPECT_TRUE(
      LogHas(Format("billing: room \"%s\" paused: the owner's balance is -0.50 ₽", room.id)));

  // A paused room is not charged again.
  EXPECT_FALSE(charger.ChargeAll(Now() + 120));
  EXPECT_EQ(Debits(room.owner_id).size(), 2u);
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
  const Case cases[] = {
      {"recent heartbeat", 0, pause - 1, false},
      {"old heartbeat", 0, pause, true},
      {"no heartbeat since an old activation", 0, -1, true},
      {"members online, old heartbeat", 2, pause + 100, false},
  };
  Charger charger(Deps(store_.get()));
  int64_t activated = Now();
  int64_t pass = activated + pause + 200;
  std::vector<std::pair<Room, const Case*>> rooms;
  for (const auto& c : cases) {
    Room room = ActiveRoom(Format("owner%d", rooms.size()), 100000, "free");
    if (c.heartbeat_age >= 0) {
      EXPECT_FALSE(store_->Heartbeat(room.id, pass - c.heartbeat_age));
    }
    std::lock_guard lock(mu_);
    online_[room.id] = c.online;
    rooms.emplace_back(room, &c);
  }
  EXPECT_FALSE(charger.ChargeAll(pass));
  for (const auto& [room, c] : rooms) {
    SCOPED_TRACE(c->name);
    EXPECT_EQ(Active(room.id), !c->paused);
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
  EXPECT_EQ(clock_.PendingTimers(), 1u);  // still the same minute
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 1; }));
  EXPECT_EQ(Debits(room.owner_id).size(), 2u);
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 1; }));
  charger.Stop();
  EXPECT_EQ(Debits(room.owner_id).size(), 3u);
  EXPECT_EQ(Balance(room.owner_id), 700);
  EXPECT_EQ(clock_.PendingTimers(), 0u);  // Stop left no timer behind
}

// Two processes on one database: each has its own store (its own connections) and its own
// charger; over many periods each room is charged exactly once per period.
TEST_P(ChargerTest, TwoChargersOnOneDatabaseChargeOncePerPeriod) {
  std::vector<Room> rooms;
  for (int i = 0; i < 5; ++i) rooms.push_back(ActiveRoom(Format("user%d", i), 100000));
  auto other_store = Open();
  ASSERT_NE(other_store, nullptr);
  Charger first(Deps(store_.get()));
  Charger second(Deps(other_store.get()));
  constexpr int kPeriods = 6;
  auto run = [&](Charger* charger) {
    for (int p = 0; p < kPeriods; ++p) EXPECT_FALSE(charger->ChargeAll(kStart + 60 * p));
  };
  std::thread a(run, &first);
  std::thread b(run, &second);
  a.join();
  b.join();
  for (const auto& room : rooms) {
    EXPECT_EQ(Debits(room.owner_id).size(), size_t(kPeriods));
    EXPECT_EQ(Balance(room.owner_id), 100000 - 100 * kPeriods);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ChargerTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres), EngineName);

}  // namespace
}  // namespace torvik::service
