#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "service/storage/sql_connection.h"

namespace torvik::service {

// Connects to the PostgreSQL database that `url` names (a libpq connection URI).
Result<std::unique_ptr<SqlConnection>> OpenPostgresConnection(const std::string& url);

// Listens to `channel` of the database that `url` names, on a connection of its own that
// waits for the server's notifications (LISTEN).
Result<std::unique_ptr<SqlListener>> ListenPostgres(const std::string& url,
                                                    const std::string& channel);

// `sql` with its `?` placeholders numbered as PostgreSQL wants them ($1, $2, ...); question
// marks inside quoted texts, quoted names and comments are left alone.
std::string NumberPlaceholders(std::string_view sql);

}  // namespace torvik::service
