/*
 * Runs Migrate against a fresh database of each engine, SQLite and PostgreSQL, through one
 * connection per test. The tests cover partial failures and reruns with made-up migrations, the
 * real schema applied from nothing, and rows written under version 1 that are read after version 2
 * is applied.
 */
#include "service/storage/migrations.h"

#include <gtest/gtest.h>

#include "service/storage/sql_store.h"
#include "service/storage/testing/test_database.h"

namespace torvik::service {
namespace {

class MigrationsTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(database_.Create(GetParam()));
    auto engine = SqlEngineFor(database_.spec());
    ASSERT_TRUE(engine);
    auto connection = engine->connect();
    ASSERT_TRUE(connection) << connection.error().Text();
    connection_ = std::move(*connection);
  }

  std::vector<int64_t> Recorded() {
    // Reads schema_version, which Migrate creates; a failed query records a test failure and
    // returns no versions.
    auto rows = Query(*connection_, "SELECT version FROM schema_version ORDER BY version");
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<int64_t> versions;
    if (rows) {
      for (const SqlRow& row : *rows) versions.push_back(row.Int(0));
    }
    return versions;
  }

  bool TableExists(const char* table) {
    // A table counts as existing when counting its rows succeeds; any query error, not only a
    // missing table, reads as absent.
    return Query(*connection_, std::string("SELECT COUNT(*) FROM ") + table).ok();
  }

  TestDatabase database_;
  std::unique_ptr<SqlConnection> connection_;
};

// A failing migration leaves nothing of itself behind; those before it stay, and the next
// run goes on from there without running any of them twice.
TEST_P(MigrationsTest, EachRunsOnceAndAFailedOneLeavesNoTrace) {
  const Migration first{1, "CREATE TABLE a (id BIGINT PRIMARY KEY)"};
  // Table b is made before the insert fails, so its absence afterwards shows that the whole
  // migration was rolled back.
  const Migration broken{2, "CREATE TABLE b (id BIGINT); INSERT INTO nowhere VALUES (1)"};
  const Migration fixed{2, "CREATE TABLE b (id BIGINT)"};

  Error error = Migrate(*connection_, {first, broken});
  ASSERT_TRUE(error);
  // rfind at position 0 asks whether the text starts with the prefix that ApplyOne adds.
  EXPECT_EQ(error.Text().rfind("migration 2: ", 0), 0u) << error.Text();
  EXPECT_EQ(Recorded(), (std::vector<int64_t>{1}));
  EXPECT_TRUE(TableExists("a"));
  EXPECT_FALSE(TableExists("b"));

  // This is the same version 2 as the broken one; it was never recorded, so this run executes it.
  ASSERT_FALSE(Migrate(*connection_, {first, fixed}));
  ASSERT_FALSE(Migrate(*connection_, {first, fixed}));  // CREATE TABLE twice would fail
  EXPECT_EQ(Recorded(), (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(TableExists("b"));
  // The failed migration's rollback left the connection usable for the runs after it.
  EXPECT_FALSE(connection_->Broken());
}

TEST_P(MigrationsTest, TheSchemaAppliesCleanly) {
  ASSERT_FALSE(Migrate(*connection_, SchemaMigrations()));
  EXPECT_EQ(Recorded().size(), SchemaMigrations().size());
  for (const char* table :
       {"accounts", "sessions", "rooms", "room_addresses", "room_members", "invitations",
        "friendships", "transactions", "charges", "telemetry", "room_bans", "address_events"}) {
    EXPECT_TRUE(TableExists(table)) << table;
  }
}

// Rows from before migration 2 go on working: a session counts as last used when it was
// made, and a room's invite code is found exactly as it was issued.
TEST_P(MigrationsTest, RowsFromBeforeSessionUseAndInviteKeysCarryOver) {
  // Only version 1 is applied, so the rows below are written before last_used_at and invite_key
  // exist.
  ASSERT_FALSE(Migrate(*connection_, {SchemaMigrations().front()}));
  ASSERT_FALSE(
      Exec(*connection_,
           "INSERT INTO accounts (id, name, name_key, email, password_hash, is_guest, "
           "hwid, balance_minor, created_at) VALUES ('a', 'A', 'a', '', '', 1, '', 0, 5)"));
  ASSERT_FALSE(
      Exec(*connection_,
           "INSERT INTO sessions (token_hash, account_id, created_at) VALUES ('h', 'a', 7)"));
  ASSERT_FALSE(Exec(*connection_,
                    "INSERT INTO rooms (id, seq, name, owner_id, tariff_id, node_id, subnet_index, "
                    "invite_token, is_active, created_at, last_heartbeat, active_since) "
                    "VALUES ('r', 1, 'R', 'a', 't', 'n', 0, 'aB-cd_Ef', 0, 5, 0, 0)"));
  ASSERT_FALSE(Migrate(*connection_, SchemaMigrations()));

  auto session = Query(*connection_, "SELECT last_used_at FROM sessions WHERE token_hash = 'h'");
  ASSERT_TRUE(session) << session.error().Text();
  // The value 7 is created_at, copied by migration 2's UPDATE over the column default of 0.
  EXPECT_EQ(session->front().Int(0), 7);
  auto store = OpenStore(database_.spec());
  ASSERT_TRUE(store) << store.error().Text();
  // This room's invite_key is NULL, yet its code is still found; the differently cased lookup is
  // not found, so the code is matched exactly as issued.
  EXPECT_TRUE((*store)->RoomByInvite("aB-cd_Ef")->has_value());
  EXPECT_FALSE((*store)->RoomByInvite("AB-CD_EF")->has_value());
}

INSTANTIATE_TEST_SUITE_P(Engines, MigrationsTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres), EngineName);

}  // namespace
}  // namespace torvik::service
