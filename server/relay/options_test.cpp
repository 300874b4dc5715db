#include "options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace torvik::relay {
namespace {

TEST(OptionsTest, ParsesServeCommandLines) {
  auto defaults = ParseCommandLine({});
  ASSERT_TRUE(defaults);
  const auto& serve = std::get<ServeCommand>(*defaults);
  EXPECT_EQ(serve.server.listen, "127.0.0.1:8080");
  EXPECT_TRUE(serve.server.tls_cert_file.empty());

  auto full = ParseCommandLine({"serve", "--listen", "0.0.0.0:0", "--tls-cert=c.pem", "--tls-key",
                                "k.pem", "--threads", "4", "--secret-file", "s"});
  ASSERT_TRUE(full) << full.error().Text();
  const auto& s = std::get<ServeCommand>(*full);
  EXPECT_EQ(s.server.listen, "0.0.0.0:0");
  EXPECT_EQ(s.server.tls_cert_file, "c.pem");
  EXPECT_EQ(s.server.tls_key_file, "k.pem");
  EXPECT_EQ(s.server.threads, 4);
  EXPECT_EQ(s.secret_file, "s");

  EXPECT_TRUE(std::holds_alternative<HelpCommand>(*ParseCommandLine({"--help"})));
}

TEST(OptionsTest, ParsesIssueToken) {
  auto command = ParseCommandLine({"issue-token", "--room", "r1", "--user", "alice", "--ip",
                                   "10.66.0.7/24", "--capacity", "2", "--ttl", "60"});
  ASSERT_TRUE(command) << command.error().Text();
  const auto& issue = std::get<IssueTokenCommand>(*command);
  EXPECT_EQ(issue.claims.room, "r1");
  EXPECT_EQ(issue.claims.user, "alice");
  EXPECT_EQ(issue.claims.ip, "10.66.0.7/24");
  EXPECT_EQ(issue.claims.capacity, 2);
  EXPECT_EQ(issue.ttl_seconds, 60);
}

TEST(OptionsTest, RefusesBadCommandLines) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--listen"}, "--listen needs a value"},
      {{"--listen", "somewhere"}, "listen address \"somewhere\": no port"},
      {{"--port", "1"}, "unknown option --port"},
      {{"extra"}, "unexpected argument \"extra\""},
      {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"--threads", "0"}, "--threads: \"0\" is not a number from 1 to 256"},
      {{"issue-token", "--user", "u", "--ip", "10.66.0.7/24", "--capacity", "2"},
       "issue-token needs --room"},
      {{"issue-token", "--room", "r", "--user", "u", "--ip", "10.66.0.7/24"},
       "issue-token needs --capacity"},
      {{"issue-token", "--room", "r", "--user", "u", "--ip", "10.66.0.7", "--capacity", "2"},
       "invalid IPv4 prefix \"10.66.0.7\": no prefix length"},
      {{"issue-token", "--capacity", "-1"}, "--capacity: \"-1\" is not a number from 1 to 1048576"},
  };
  for (const auto& [args, error] : cases) {
    auto command = ParseCommandLine(args);
    ASSERT_FALSE(command) << error;
    EXPECT_EQ(command.error().Text(), error);
  }
}

TEST(OptionsTest, LoadsTheSecretFromFileOrEnvironmentAndNeverDefaults) {
  auto path =
      std::filesystem::temp_directory_path() / ("relay-secret-" + std::to_string(::getpid()));
  std::ofstream(path) << "file-secret-0123456789\n";

  EXPECT_EQ(*LoadSecret(path, "env-secret-0123456789"), "file-secret-0123456789");
  EXPECT_EQ(*LoadSecret("", "env-secret-0123456789"), "env-secret-0123456789");
  EXPECT_EQ(LoadSecret("", nullptr).error().Text(),
            "no relay token secret: pass --secret-file or set TORVIK_RELAY_SECRET");
  EXPECT_EQ(LoadSecret("", "short").error().Text(),
            "the relay token secret is too short: use at least 16 bytes");
  std::ofstream(path) << "\n";
  EXPECT_FALSE(LoadSecret(path, nullptr));
  std::filesystem::remove(path);
  EXPECT_EQ(LoadSecret(path, nullptr).error().Text(),
            "read secret file \"" + path.string() + "\": cannot open it");
}

}  // namespace
}  // namespace torvik::relay
