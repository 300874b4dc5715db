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
    auto rows = Query(*connection_, "SELECT version FROM schema_version ORDER BY version");
    EXPECT_TRUE(rows) << rows.error().Text();
    std::vector<int64_t> versions;
    if (rows) {
      for (const SqlRow& row : *rows) versions.push_back(row.Int(0));
    }
    return versions;
  }

  bool TableExists(const char* table) {
    return Query(*connection_, std::string("SELECT COUNT(*) FROM ") + table).ok();
  }

  TestDatabase database_;
  std::unique_ptr<SqlConnection> connection_;
};

// A failing migration leaves nothing of itself behind; those before it stay, and the next
// run goes on from there without running any of them twice.
TEST_P(MigrationsTest, EachRunsOnceAndAFailedOneLeavesNoTrace) {
  const Migration first{1, "CREATE TABLE a (id BIGINT PRIMARY KEY)"};
  const Migration broken{2, "CREATE TABLE b (id BIGINT); INSERT INTO nowhere VALUES (1)"};
  const Migration fixed{2, "CREATE TABLE b (id BIGINT)"};

  Error error = Migrate(*connection_, {first, broken});
  ASSERT_TRUE(error);
  EXPECT_EQ(error.Text().rfind("migration 2: ", 0), 0u) << error.Text();
  EXPECT_EQ(Recorded(), (std::vector<int64_t>{1}));
  EXPECT_TRUE(TableExists("a"));
  EXPECT_FALSE(TableExists("b"));

  ASSERT_FALSE(Migrate(*connection_, {first, fixed}));
  ASSERT_FALSE(Migrate(*connection_, {first, fixed}));  // CREATE TABLE twice would fail
  EXPECT_EQ(Recorded(), (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(TableExists("b"));
  EXPECT_FALSE(connection_->Broken());
}

TEST_P(MigrationsTest, TheSchemaAppliesCleanly) {
  ASSERT_FALSE(Migrate(*connection_, SchemaMigrations()));
  EXPECT_EQ(Recorded().size(), SchemaMigrations().size());
  for (const char* table : {"accounts", "sessions", "rooms", "room_addresses", "room_members",
                            "invitations", "friendships", "transactions", "charges", "telemetry"}) {
    EXPECT_TRUE(TableExists(table)) << table;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, MigrationsTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres), EngineName);

}  // namespace
}  // namespace torvik::service
