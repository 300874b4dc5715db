#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "service/storage/sql_connection.h"

namespace torvik::service {

struct Migration {
  int64_t version;
  const char* sql;  // statements without parameters, separated by semicolons
};

// The schema's history, oldest first. A released migration is never changed; a change to
// the schema is a new one at the end.
const std::vector<Migration>& SchemaMigrations();

// Runs every migration of `migrations` that the database has not recorded in its
// schema_version table yet, each in a transaction of its own together with its record.
// Two processes may do this at the same time on one database.
Error Migrate(SqlConnection& connection, const std::vector<Migration>& migrations);

}  // namespace torvik::service
