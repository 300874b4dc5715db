/*
 * Gives each parameterised storage test an empty database of the chosen engine. For SQLite this is
 * a file path in a new temporary folder, which the destructor deletes; for PostgreSQL it is the
 * URL of a fresh database on the shared server.
 */
#include "service/storage/testing/test_database.h"

#include <stdlib.h>

#include <filesystem>

#include "service/storage/testing/postgres_fixture.h"

namespace torvik::service {

// Becomes the test-name suffix gtest appends for each parameter value.
std::string EngineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::kSqlite ? "Sqlite" : "Postgres";
}

TestDatabase::~TestDatabase() {
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

void TestDatabase::Create(Engine engine) {
  if (engine == Engine::kSqlite) {
    std::string pattern = (std::filesystem::temp_directory_path() / "torvik-store-XXXXXX").string();
    // ASSERT_* only returns from this void function, so after a failure the calling test goes on
    // with spec() empty unless it checks for fatal failures.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    spec_ = folder_ + "/service.db";
    return;
  }
  auto server = PostgresFixture::Shared();
  ASSERT_TRUE(server) << server.error().Text();
  auto url = (*server)->NewDatabase();
  ASSERT_TRUE(url) << url.error().Text();
  spec_ = *url;
}

}  // namespace torvik::service
