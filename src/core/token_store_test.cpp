#include "core/token_store.h"

#include <gtest/gtest.h>

#include "base/task.h"
#include "core/app_bindings.h"

namespace torvik::core {
namespace {

class TokenStoreBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override { BindTokenStore(bridge_, store_); }

  Result<std::string> Call(std::string method, boost::json::array args = {}) {
    return RunSync(bridge_.Call(Context::Background(), std::move(method), std::move(args)));
  }

  MemoryTokenStore store_;
  Bridge bridge_;
};

TEST_F(TokenStoreBindingsTest, StoresReplacesAndForgetsTheToken) {
  EXPECT_EQ(*Call("GetStoredToken"), R"("")");
  EXPECT_EQ(*Call("StoreToken", {"t-1"}), "null");
  EXPECT_EQ(*Call("GetStoredToken"), R"("t-1")");
  EXPECT_EQ(*Call("StoreToken", {"t-2"}), "null");
  EXPECT_EQ(*Call("GetStoredToken"), R"("t-2")");
  EXPECT_EQ(*Call("ForgetStoredToken"), "null");
  EXPECT_EQ(*Call("GetStoredToken"), R"("")");
  // Forgetting twice, and storing "" after a token, both leave nothing stored.
  EXPECT_EQ(*Call("ForgetStoredToken"), "null");
  ASSERT_TRUE(Call("StoreToken", {"t-3"}).ok());
  ASSERT_TRUE(Call("StoreToken", {""}).ok());
  EXPECT_EQ(store_.Load(), "");
}

TEST_F(TokenStoreBindingsTest, RefusesBadInputAndKeepsTheStoredToken) {
  ASSERT_TRUE(Call("StoreToken", {"kept"}).ok());
  const struct {
    const char* name;
    boost::json::array args;
    const char* error;
  } cases[] = {
      {"no argument", {}, "StoreToken: expected 1 arguments, got 0"},
      {"a number", {42}, "StoreToken: argument 1: expected a string, got number"},
      {"too long",
       {boost::json::string(kMaxStoredTokenBytes + 1, 'x')},
       "store token: longer than 8192 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = Call("StoreToken", c.args);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Text(), c.error);
  }
  EXPECT_EQ(store_.Load(), "kept");
  // The longest token allowed is kept whole.
  ASSERT_TRUE(Call("StoreToken", {boost::json::string(kMaxStoredTokenBytes, 'y')}).ok());
  EXPECT_EQ(store_.Load().size(), kMaxStoredTokenBytes);
}

}  // namespace
}  // namespace torvik::core
