#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "service/storage/sql_connection.h"

namespace torvik::service {

// Opens (creating it when missing) the SQLite database file at `path` in WAL mode with
// foreign keys enforced and a busy timeout, so that connections of several threads and
// processes wait for each other instead of failing.
Result<std::unique_ptr<SqlConnection>> OpenSqliteConnection(const std::string& path);

}  // namespace torvik::service
