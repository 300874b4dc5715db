/*
 * Checks ParseOptions through Parse, which puts a program name in front of the given arguments.
 * One test covers accepted command lines and their fields; the other matches the exact error text
 * of each refused one.
 */
#include "desktop/options.h"

#include <gtest/gtest.h>

namespace torvik::desktop {
namespace {

Result<Options> Parse(std::vector<const char*> args) {
  // The program name fills argv[0], so the first listed argument is the one where a deep link is
  // recognised.
  args.insert(args.begin(), "torvik");
  return ParseOptions(static_cast<int>(args.size()), args.data());
}

TEST(OptionsTest, DeepLinkHeadlessAndListen) {
  auto options = Parse({"torvik://join/abc123", "--headless", "--listen", "127.0.0.1:4567"});
  ASSERT_TRUE(options.ok()) << options.error().Text();
  EXPECT_EQ(options->pending_invite, "abc123");
  EXPECT_TRUE(options->headless);
  EXPECT_EQ(options->listen_port, 4567);
  EXPECT_FALSE(options->test_automation);
  EXPECT_TRUE(Parse({"--test-automation"})->test_automation);

  // Given after --headless, the deep link is ignored and no invite is set.
  EXPECT_EQ(Parse({"--headless", "torvik://join/abc"})->pending_invite, "");  // first only
  // The "=" form works too; brackets are stripped and port 0 is kept.
  EXPECT_EQ(Parse({"--listen=[::1]:0"})->listen_address.to_string(), "::1");
  // Arguments that are not options are left alone, as is a deep link anywhere but first.
  auto loose = Parse({"stray", "--listen", "[::1]:7", "torvik://join/x", "-v"});
  ASSERT_TRUE(loose.ok()) << loose.error().Text();
  EXPECT_EQ(loose->listen_port, 7);
  EXPECT_EQ(loose->pending_invite, "");
}

TEST(OptionsTest, RefusesBadOptions) {
  struct Case {
    std::vector<const char*> args;
    const char* error;
  } cases[] = {
      {{"--frobnicate"}, "unknown option \"--frobnicate\""},
      {{"--listen"}, "--listen needs HOST:PORT"},
      {{"--listen", "0.0.0.0:80"}, "--listen \"0.0.0.0:80\": the bridge listens on loopback only"},
      {{"--listen", "127.0.0.1:99999"}, "--listen \"127.0.0.1:99999\": bad port"},
      {{"--listen", "localhost"}, "--listen \"localhost\": expected HOST:PORT"},
      {{"--listen=", "--headless"}, "--listen \"\": expected HOST:PORT"},
      {{"--frobnicate=1"}, "unknown option \"--frobnicate\""},
      {{"--frobnicate", "value"}, "unknown option \"--frobnicate\""},
      {{"--"}, "unknown option \"--\""},
      {{"--headless=yes"}, "--headless takes no value"},
      {{"--test-automation=1"}, "--test-automation takes no value"},
  };
  for (auto& c : cases) EXPECT_EQ(Parse(c.args).error().Text(), c.error);
}

}  // namespace
}  // namespace torvik::desktop
