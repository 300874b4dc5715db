#include "base/command_line.h"

#include <gtest/gtest.h>

namespace torvik {
namespace {

// Everything a scan of `args` (from 0, with --verbose as the one flag) yields: "name=value"
// per option, "+arg" per positional argument, "!error" for the error that ends it.
std::vector<std::string> Scan(std::vector<std::string> args, bool take_positional) {
  CommandLineScanner scanner(args, 0, {"--verbose"});
  std::vector<std::string> seen;
  std::vector<std::string> positional;
  std::string name, value;
  for (;;) {
    auto more = scanner.Next(&name, &value, take_positional ? &positional : nullptr);
    for (auto& arg : positional) seen.push_back("+" + arg);
    positional.clear();
    if (!more) {
      seen.push_back("!" + more.error().Text());
      break;
    }
    if (!*more) break;
    seen.push_back(name + "=" + value);
  }
  return seen;
}

TEST(CommandLineTest, ScansOptionsFlagsAndPositionalArguments) {
  struct Case {
    std::vector<std::string> args;
    bool take_positional;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, false, {}},
      {{"--listen", "127.0.0.1:0"}, false, {"--listen=127.0.0.1:0"}},
      {{"--listen=127.0.0.1:0"}, false, {"--listen=127.0.0.1:0"}},
      // The first "=" splits; the value may be empty, hold "=" or look like an option.
      {{"--db=a=b", "--name="}, false, {"--db=a=b", "--name="}},
      {{"--room", "--user"}, false, {"--room=--user"}},
      {{"--verbose", "--ttl", "5"}, false, {"--verbose=", "--ttl=5"}},
      {{"alice", "--db", "x", "10"}, true, {"+alice", "--db=x", "+10"}},
      {{"-h"}, true, {"+-h"}},
      // Errors end the scan, after what came before.
      {{"--ttl", "5", "alice"}, false, {"--ttl=5", "!unexpected argument \"alice\""}},
      {{"--verbose=yes"}, false, {"!--verbose takes no value"}},
      {{"--room", "r1", "--user"}, false, {"--room=r1", "!--user needs a value"}},
      {{"-"}, false, {"!unexpected argument \"-\""}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(Scan(c.args, c.take_positional), c.want);
  }
}

TEST(CommandLineTest, StartsWhereToldAndNamesUnknownOptions) {
  const std::vector<std::string> args = {"issue-token", "--room", "r1"};
  CommandLineScanner scanner(args, 1);
  std::string name, value;
  auto more = scanner.Next(&name, &value);
  ASSERT_TRUE(more && *more);
  EXPECT_EQ(name, "--room");
  EXPECT_EQ(value, "r1");
  more = scanner.Next(&name, &value);
  ASSERT_TRUE(more);
  EXPECT_FALSE(*more);
  EXPECT_EQ(UnknownOption("--colour").Text(), "unknown option --colour");

  const char* argv[] = {"torvik-relay", "serve", "--listen=[::1]:0"};
  EXPECT_EQ(ArgumentsOf(3, argv), (std::vector<std::string>{"serve", "--listen=[::1]:0"}));
  EXPECT_TRUE(ArgumentsOf(0, nullptr).empty());
}

}  // namespace
}  // namespace torvik
