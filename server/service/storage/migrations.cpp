#include "service/storage/migrations.h"

#include <ctime>

#include "base/format.h"

namespace torvik::service {

// Flags are 0/1 BIGINTs and times BIGINT Unix seconds, so both engines read them alike.
// Names and e-mails are unique through their lower-cased keys, which the store computes.
// The `seq` columns keep the order of insertion for rows made within the same second.
static const char kSchemaV1[] = R"sql(
CREATE TABLE accounts (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  name_key TEXT NOT NULL UNIQUE,
  email TEXT NOT NULL,
  email_key TEXT UNIQUE,
  password_hash TEXT NOT NULL,
  is_guest BIGINT NOT NULL,
  hwid TEXT NOT NULL,
  balance_minor BIGINT NOT NULL,
  created_at BIGINT NOT NULL
);
CREATE INDEX accounts_hwid ON accounts (hwid);

CREATE TABLE sessions (
  token_hash TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  created_at BIGINT NOT NULL
);
CREATE INDEX sessions_account ON sessions (account_id);

CREATE TABLE rooms (
  id TEXT PRIMARY KEY,
  seq BIGINT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  owner_id TEXT NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  tariff_id TEXT NOT NULL,
  node_id TEXT NOT NULL,
  subnet_index BIGINT NOT NULL UNIQUE,
  invite_token TEXT NOT NULL UNIQUE,
  is_active BIGINT NOT NULL,
  created_at BIGINT NOT NULL,
  last_heartbeat BIGINT NOT NULL,
  active_since BIGINT NOT NULL
);
CREATE INDEX rooms_owner ON rooms (owner_id);
CREATE INDEX rooms_active ON rooms (is_active);

-- The address each account last had in each room; it outlives the membership so that a
-- member who comes back gets the same one.
CREATE TABLE room_addresses (
  room_id TEXT NOT NULL REFERENCES rooms (id) ON DELETE CASCADE,
  account_id TEXT NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  host_index BIGINT NOT NULL,
  PRIMARY KEY (room_id, account_id),
  UNIQUE (room_id, host_index)
);

CREATE TABLE room_members (
  room_id TEXT NOT NULL REFERENCES rooms (id) ON DELETE CASCADE,
  account_id TEXT NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  join_order BIGINT NOT NULL,
  joined_at BIGINT NOT NULL,
  PRIMARY KEY (room_id, account_id)
);
CREATE INDEX room_members_account ON room_members (account_id);

CREATE TABLE invitations (
  id TEXT PRIMARY KEY,
  seq BIGINT NOT NULL UNIQUE,
  room_id TEXT NOT NULL REFERENCES rooms (id) ON DELETE CASCADE,
  inviter_id TEXT NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  invitee_id TEXT NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  created_at BIGINT NOT NULL,
  UNIQUE (room_id, invitee_id)
);
CREATE INDEX invitations_invitee ON invitations (invitee_id);

-- pair_key names the two accounts in a fixed order, so that a request in either direction
-- collides with an existing one.
CREATE TABLE friendships (
  id TEXT PRIMARY KEY,
  seq BIGINT NOT NULL UNIQUE,
  from_id TEXT NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  to_id TEXT NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  pair_key TEXT NOT NULL UNIQUE,
  accepted BIGINT NOT NULL,
  created_at BIGINT NOT NULL
);
CREATE INDEX friendships_from ON friendships (from_id);
CREATE INDEX friendships_to ON friendships (to_id);

CREATE TABLE transactions (
  id TEXT PRIMARY KEY,
  seq BIGINT NOT NULL UNIQUE,
  account_id TEXT NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  type TEXT NOT NULL,
  amount_minor BIGINT NOT NULL,
  description TEXT NOT NULL,
  created_at BIGINT NOT NULL
);
CREATE INDEX transactions_account ON transactions (account_id, created_at);

-- One row per charged period of a room: what makes a charge happen once.
CREATE TABLE charges (
  room_id TEXT NOT NULL REFERENCES rooms (id) ON DELETE CASCADE,
  period_start BIGINT NOT NULL,
  charged_at BIGINT NOT NULL,
  PRIMARY KEY (room_id, period_start)
);

CREATE TABLE telemetry (
  seq BIGINT PRIMARY KEY,
  client_key TEXT NOT NULL,
  body TEXT NOT NULL,
  received_at BIGINT NOT NULL
);
CREATE INDEX telemetry_client ON telemetry (client_key);
)sql";

// Bans from rooms, sessions that end after a time unused, invite codes found by their key
// and the events that limits per client address count. ALTER TABLE ... ADD COLUMN takes a
// NOT NULL column only with a default on SQLite; the UPDATE then sets the real value.
// Both engines let a UNIQUE index hold any number of NULLs, which rooms from before keys
// have: their codes are found as issued.
static const char kSchemaV2[] = R"sql(
CREATE TABLE room_bans (
  room_id TEXT NOT NULL REFERENCES rooms (id) ON DELETE CASCADE,
  account_id TEXT NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,
  banned_at BIGINT NOT NULL,
  PRIMARY KEY (room_id, account_id)
);
-- For the cascade when an account goes.
CREATE INDEX room_bans_account ON room_bans (account_id);

ALTER TABLE sessions ADD COLUMN last_used_at BIGINT NOT NULL DEFAULT 0;
UPDATE sessions SET last_used_at = created_at;
CREATE INDEX IF NOT EXISTS sessions_account ON sessions (account_id);

ALTER TABLE rooms ADD COLUMN invite_key TEXT;
CREATE UNIQUE INDEX rooms_invite_key ON rooms (invite_key);

-- No key: the same address may have several events in one second.
CREATE TABLE address_events (
  kind TEXT NOT NULL,
  address_key TEXT NOT NULL,
  at BIGINT NOT NULL
);
CREATE INDEX address_events_address ON address_events (kind, address_key, at);
CREATE INDEX address_events_age ON address_events (kind, at);
)sql";

const std::vector<Migration>& SchemaMigrations() {
  static const std::vector<Migration> migrations = {
      {1, kSchemaV1},
      {2, kSchemaV2},
  };
  return migrations;
}

namespace {

Error ApplyOne(SqlConnection& connection, const Migration& migration) {
  if (Error error = connection.Begin()) return error;
  auto applied =
      Query(connection, "SELECT 1 FROM schema_version WHERE version = ?", {migration.version});
  Error error = applied.error();
  if (!error && applied->empty()) {
    error = connection.ExecuteScript(migration.sql);
    if (!error) {
      error = Exec(connection, "INSERT INTO schema_version (version, applied_at) VALUES (?, ?)",
                   {migration.version, static_cast<int64_t>(std::time(nullptr))});
    }
  }
  if (!error) error = connection.Commit();
  if (error) {
    connection.Rollback();
    return Errorf("migration %d: %w", migration.version, error);
  }
  return Error();
}

}  // namespace

Error Migrate(SqlConnection& connection, const std::vector<Migration>& migrations) {
  // The lock comes first: PostgreSQL's CREATE TABLE IF NOT EXISTS is not safe against a
  // concurrent one.
  if (Error error = connection.LockSchema()) return Errorf("lock schema: %w", error);
  Error error = connection.ExecuteScript(
      "CREATE TABLE IF NOT EXISTS schema_version ("
      "version BIGINT PRIMARY KEY, applied_at BIGINT NOT NULL)");
  for (const Migration& migration : migrations) {
    if (error) break;
    error = ApplyOne(connection, migration);
  }
  if (Error unlock = connection.UnlockSchema(); unlock && !error) {
    error = Errorf("unlock schema: %w", unlock);
  }
  return error;
}

}  // namespace torvik::service
