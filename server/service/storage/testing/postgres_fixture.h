#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace torvik::service {

// A PostgreSQL server of the test program's own: a fresh cluster (initdb) in a temporary
// folder, reachable only through a Unix socket in that folder, run as `nobody` when the
// tests run as root (the server refuses root). It starts on the first call of Shared() and
// is stopped and removed after the last test of the program.
class PostgresFixture {
 public:
  // The program's server, started on the first call. Fails with a message naming what is
  // missing when the PostgreSQL programs are not installed.
  static Result<PostgresFixture*> Shared();

  // Creates an empty database and returns its "postgresql://" URL.
  Result<std::string> NewDatabase();

  // The folder of the server's socket (and its data).
  const std::string& folder() const { return folder_; }

  // Stops the server and removes its folder; the gtest environment does this at the end.
  void Stop();

 private:
  PostgresFixture() = default;
  Error Start();
  std::string UrlFor(const std::string& database) const;

  std::string bin_;
  std::string folder_;
  bool running_ = false;
  int64_t databases_ = 0;
};

}  // namespace torvik::service
