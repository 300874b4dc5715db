/*
 * Drives ConnectionPool with fake connections numbered 1, 2, and so on, in the order Connector
 * opens them, so a test can tell which connection a lease holds. The tests check that returned
 * connections are reused, that no more than the size are opened, that a waiter gets the one
 * released, and that a broken connection or a failed connect frees its place.
 */
#include "service/storage/connection_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace torvik::service {
namespace {

// A connection that does nothing; `broken` says whether the pool may lend it again.
class FakeConnection final : public SqlConnection {
 public:
  explicit FakeConnection(int number) : number(number) {}
  Result<std::unique_ptr<SqlStatement>> Prepare(std::string_view) override {
    return Error::New("fake");
  }
  Error ExecuteScript(std::string_view) override { return Error(); }
  Error Begin() override { return Error(); }
  Error Commit() override { return Error(); }
  Error Rollback() override { return Error(); }
  Error LockSchema() override { return Error(); }
  Error UnlockSchema() override { return Error(); }
  Error Notify(std::string_view, std::string_view) override { return Error(); }
  bool Broken() const override { return broken; }

  const int number;
  bool broken = false;
};

int NumberOf(const ConnectionPool::Lease& lease) {
  return static_cast<FakeConnection&>(*lease).number;
}

struct Connector {
  std::atomic<int> opened{0};
  std::atomic<bool> fail{false};
  ConnectionPool::Connect Function() {
    return [this]() -> Result<std::unique_ptr<SqlConnection>> {
      if (fail) return Error::New("cannot connect");
      return std::unique_ptr<SqlConnection>(std::make_unique<FakeConnection>(++opened));
    };
  }
};

TEST(ConnectionPoolTest, ReusesReturnedConnectionsAndOpensNoMoreThanItsSize) {
  Connector connector;
  ConnectionPool pool(connector.Function(), 2);
  auto first = pool.Acquire();
  ASSERT_TRUE(first);
  {
    auto second = pool.Acquire();
    ASSERT_TRUE(second);
    EXPECT_NE(NumberOf(*first), NumberOf(*second));
  }
  auto again = pool.Acquire();
  ASSERT_TRUE(again);
  // The second connection went back idle when its block ended, so it is reused rather than a third
  // being opened.
  EXPECT_EQ(NumberOf(*again), 2);

  // With both lent, a third user waits for one to come back and gets that one.
  std::atomic<int> got{0};
  std::thread waiter([&] {
    auto lease = pool.Acquire();
    got = lease ? NumberOf(*lease) : -1;
  });
  { ConnectionPool::Lease released = std::move(*first); }
  waiter.join();
  EXPECT_EQ(got, 1);
  EXPECT_EQ(connector.opened, 2);
}

TEST(ConnectionPoolTest, DropsBrokenConnectionsAndFailedConnectsFreeTheirPlace) {
  Connector connector;
  ConnectionPool pool(connector.Function(), 1);
  {
    auto lease = pool.Acquire();
    ASSERT_TRUE(lease);
    // Marked broken before the lease ends, so Release drops it and frees the only place.
    static_cast<FakeConnection&>(**lease).broken = true;
  }
  connector.fail = true;
  auto failed = pool.Acquire();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "cannot connect");
  connector.fail = false;
  auto lease = pool.Acquire();
  ASSERT_TRUE(lease);
  // Connection 1 was dropped and the failed connect opened none, so this is the second connection
  // made.
  EXPECT_EQ(NumberOf(*lease), 2);
}

}  // namespace
}  // namespace torvik::service
