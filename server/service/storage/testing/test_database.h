#pragma once

#include <gtest/gtest.h>

#include <string>

namespace torvik::service {

// The engines every storage test runs on.
enum class Engine { kSqlite, kPostgres };

std::string EngineName(const ::testing::TestParamInfo<Engine>& info);

// An empty database of one engine for one test: a SQLite file in a temporary folder, or a
// new database on the program's PostgreSQL server. Removed when the object goes.
class TestDatabase {
 public:
  TestDatabase() = default;
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // Makes the database; a failure is reported to gtest and leaves spec() empty.
  void Create(Engine engine);
  // What OpenStore takes.
  const std::string& spec() const { return spec_; }

 private:
  std::string folder_;
  std::string spec_;
};

}  // namespace torvik::service
