/*
 * Tests the SQL layer on each engine. Placeholder numbering is checked as a pure function. A
 * fixture parameterized over SQLite and PostgreSQL binds and reads values, classifies errors,
 * rolls back, and checks that notifications follow commit. Two tests run on one engine only: one
 * for PostgreSQL's serializable conflict surfacing as SqlRetryable, and one for the SQLite
 * notification hub dropping an overlong backlog.
 */
#include "service/storage/sql_connection.h"

#include <gtest/gtest.h>

#include "service/storage/postgres_connection.h"
#include "service/storage/sql_store.h"
#include "service/storage/sqlite_connection.h"
#include "service/storage/testing/test_database.h"

namespace torvik::service {
namespace {

TEST(NumberPlaceholdersTest, NumbersOnlyPlaceholdersOutsideQuotesAndComments) {
  struct Case {
    const char* sql;
    const char* want;
  };
  // Each case pins one scanner rule: quotes and comments are copied untouched, and numbering
  // continues past them. An unterminated quote or block comment swallows the rest of the text
  // rather than numbering inside it.
  const Case cases[] = {
      {"SELECT 1", "SELECT 1"},
      {"SELECT ?, ? FROM t WHERE a = ?", "SELECT $1, $2 FROM t WHERE a = $3"},
      {"SELECT '?', ?", "SELECT '?', $1"},
      {"SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1"},
      {"SELECT \"odd?name\" FROM t WHERE x = ?", "SELECT \"odd?name\" FROM t WHERE x = $1"},
      {"SELECT ? -- why?\n, ?", "SELECT $1 -- why?\n, $2"},
      {"SELECT /* ? */ ?", "SELECT /* ? */ $1"},
      {"SELECT 'unterminated ?", "SELECT 'unterminated ?"},
      {"SELECT ? /* open", "SELECT $1 /* open"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(NumberPlaceholders(c.sql), c.want);
  }
}

class SqlConnectionTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    // Create may fail with a fatal assertion of its own; wrapping it stops SetUp there instead of
    // going on with no database.
    ASSERT_NO_FATAL_FAILURE(database_.Create(GetParam()));
    auto engine = SqlEngineFor(database_.spec());
    ASSERT_TRUE(engine);
    engine_ = *engine;
    auto connection = engine_.connect();
    ASSERT_TRUE(connection) << connection.error().Text();
    connection_ = std::move(*connection);
    // An Error tests as false on success, so ASSERT_FALSE means the script ran; each test of the
    // fixture gets a fresh table t.
    ASSERT_FALSE(connection_->ExecuteScript(
        "CREATE TABLE t (id BIGINT PRIMARY KEY, label TEXT, note TEXT)"));
  }

  TestDatabase database_;
  SqlEngine engine_;
  std::unique_ptr<SqlConnection> connection_;
};

TEST_P(SqlConnectionTest, BindsAndReadsTextsNumbersAndNulls) {
  // The label holds quotes, a quoted question mark, a literal $1 and a -- sequence, plus multibyte
  // and four-byte UTF-8. It must therefore come back byte for byte through binding, never by being
  // spliced into SQL text.
  const std::string label = "it's \"?\" $1 -- 日本語 🎮";
  ASSERT_FALSE(Exec(*connection_, "INSERT INTO t (id, label, note) VALUES (?, ?, ?)",
                    {int64_t{-9007199254740993}, label, nullptr}));
  auto rows = Query(*connection_, "SELECT id, label, note FROM t WHERE label = ?", {label});
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().Int(0), -9007199254740993);
  EXPECT_EQ(rows->front().Text(1), label);
  EXPECT_TRUE(rows->front().IsNull(2));
  EXPECT_FALSE(rows->front().IsNull(1));
}

TEST_P(SqlConnectionTest, ReportsUniqueViolationsAndBadSqlClearly) {
  ASSERT_FALSE(Exec(*connection_, "INSERT INTO t (id) VALUES (?)", {int64_t{1}}));
  // Inserting id 1 a second time hits the primary key; on PostgreSQL, SQLSTATE 23505 is what marks
  // the error with SqlUniqueViolation.
  Error duplicate = Exec(*connection_, "INSERT INTO t (id) VALUES (?)", {int64_t{1}});
  EXPECT_TRUE(duplicate.Is(SqlUniqueViolation())) << duplicate.Text();

  Error bad = Exec(*connection_, "SELEC nonsense");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad.Is(SqlUniqueViolation()));
  EXPECT_FALSE(bad.Is(SqlRetryable()));
  // A syntax error must carry neither sentinel and must keep the server's message in its text.
  EXPECT_NE(bad.Text().find("syntax"), std::string::npos) << bad.Text();
}

TEST_P(SqlConnectionTest, RollbackUndoesTheTransaction) {
  ASSERT_FALSE(connection_->Begin());
  ASSERT_FALSE(Exec(*connection_, "INSERT INTO t (id) VALUES (?)", {int64_t{7}}));
  // Rollback must leave the connection idle; a connection left inside a transaction would report
  // Broken below.
  ASSERT_FALSE(connection_->Rollback());
  auto rows = Query(*connection_, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->front().Int(0), 0);
  EXPECT_FALSE(connection_->Broken());
}

// Notifications of a transaction reach a listener of their channel when it commits, never
// when it rolls back; outside a transaction at once.
TEST_P(SqlConnectionTest, NotificationsArriveWhenTheirTransactionCommits) {
  auto listener = engine_.listen("changes");
  ASSERT_TRUE(listener) << listener.error().Text();
  ASSERT_FALSE(connection_->Begin());
  ASSERT_FALSE(connection_->Notify("changes", "undone"));
  ASSERT_FALSE(connection_->Rollback());
  ASSERT_FALSE(connection_->Begin());
  ASSERT_FALSE(connection_->Notify("elsewhere", "not for this listener"));
  ASSERT_FALSE(connection_->Notify("changes", "kept"));
  // A zero timeout polls once; the kept notification is still inside an open transaction, so
  // nothing may have arrived yet.
  auto early = (*listener)->Wait(std::chrono::seconds(0));
  ASSERT_TRUE(early) << early.error().Text();
  EXPECT_TRUE(early->payloads.empty());
  ASSERT_FALSE(connection_->Commit());
  ASSERT_FALSE(connection_->Notify("changes", "alone"));

  // Delivery is in commit order, so whatever came wrongly would come first.
  std::vector<std::string> heard;
  // Notifications can arrive split over several batches, so they are collected until both are
  // heard; an empty batch here means the 30 s wait ran out.
  while (heard.size() < 2) {
    auto batch = (*listener)->Wait(std::chrono::seconds(30));
    ASSERT_TRUE(batch) << batch.error().Text();
    ASSERT_FALSE(batch->payloads.empty()) << "no notification within 30 s";
    EXPECT_FALSE(batch->missed);
    heard.insert(heard.end(), batch->payloads.begin(), batch->payloads.end());
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"kept", "alone"}));
}

// Two transactions that each read what the other writes cannot both commit; the loser is
// told it may run again.
TEST(SqlConnectionPostgresTest, ConflictingTransactionsFailAsRetryable) {
  TestDatabase database;
  ASSERT_NO_FATAL_FAILURE(database.Create(Engine::kPostgres));
  auto first = OpenPostgresConnection(database.spec());
  auto second = OpenPostgresConnection(database.spec());
  ASSERT_TRUE(first && second);
  ASSERT_FALSE((*first)->ExecuteScript("CREATE TABLE t (id BIGINT PRIMARY KEY, n BIGINT)"));
  ASSERT_FALSE(Exec(**first, "INSERT INTO t VALUES (1, 0), (2, 0)"));
  ASSERT_FALSE((*first)->Begin());
  ASSERT_FALSE((*second)->Begin());
  // Both transactions read the sum of both rows, and then each updates a row the other read; under
  // serializable isolation they cannot both commit.
  ASSERT_TRUE(Query(**first, "SELECT SUM(n) FROM t"));
  ASSERT_TRUE(Query(**second, "SELECT SUM(n) FROM t"));
  ASSERT_FALSE(Exec(**first, "UPDATE t SET n = 1 WHERE id = 1"));
  ASSERT_FALSE(Exec(**second, "UPDATE t SET n = 1 WHERE id = 2"));
  ASSERT_FALSE((*first)->Commit());
  // The conflict may be reported on the second transaction's next statement or only at its commit,
  // so the check accepts either.
  Error error = Exec(**second, "SELECT 1");
  if (!error) error = (*second)->Commit();
  EXPECT_TRUE(error.Is(SqlRetryable())) << error.Text();
  (*second)->Rollback();
  EXPECT_FALSE((*second)->Broken());
}

// A listener that falls too far behind is told it missed notifications instead of keeping
// an unbounded backlog, and hears what comes after it caught up.
TEST(SqliteNotificationsTest, ATooLongBacklogIsDroppedAndReportedMissed) {
  auto hub = SqliteNotifications::Create();
  auto listener = hub->Listen("changes");
  // kMaxPending + 1 messages on the channel is one more than the hub keeps for a listener, so the
  // listener gets missed with no payloads.
  std::vector<std::pair<std::string, std::string>> flood(SqliteNotifications::kMaxPending + 1,
                                                         {"changes", "room"});
  hub->Publish(flood);
  auto dropped = listener->Wait(std::chrono::seconds(0));
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->missed);
  EXPECT_TRUE(dropped->payloads.empty());

  // After the drop the listener has caught up, so a new message arrives normally with missed
  // cleared.
  hub->Publish({{"changes", "next"}});
  auto next = listener->Wait(std::chrono::seconds(0));
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->missed);
  EXPECT_EQ(next->payloads, (std::vector<std::string>{"next"}));
}

// Runs every SqlConnectionTest once per engine, with test names made by EngineName.
INSTANTIATE_TEST_SUITE_P(Engines, SqlConnectionTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres), EngineName);

}  // namespace
}  // namespace torvik::service
