/*
 * Tests ParseCommandLine and LoadSecret directly, without starting a server. The serve tests cover
 * defaults, both value forms, repeated proxies, and the plain ws rule across loopback, wildcard,
 * other and IPv4-mapped addresses. The issue-token tests check the parsed claims and ttl. A table
 * of bad command lines pins each error text exactly. The secret tests use a temporary file named
 * with the process id and check file against environment, trimming, the minimum length, a missing
 * file and a set of permission modes.
 */
#include "options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"

namespace torvik::relay {
namespace {

TEST(OptionsTest, ParsesServeCommandLines) {
  // An empty argument list is serve with every default.
  auto defaults = ParseCommandLine({});
  ASSERT_TRUE(defaults);
  const auto& serve = std::get<ServeCommand>(*defaults);
  EXPECT_EQ(serve.server.listen, "127.0.0.1:8080");
  EXPECT_TRUE(serve.server.tls_cert_file.empty());

  // Mixes the separate-argument and "=" forms of option values.
  auto full = ParseCommandLine({"serve", "--listen", "0.0.0.0:0", "--tls-cert=c.pem", "--tls-key",
                                "k.pem", "--threads", "4", "--secret-file", "s",
                                "--max-setups-per-address", "3", "--max-setups=100"});
  ASSERT_TRUE(full) << full.error().Text();
  const auto& s = std::get<ServeCommand>(*full);
  EXPECT_EQ(s.server.listen, "0.0.0.0:0");
  EXPECT_EQ(s.server.tls_cert_file, "c.pem");
  EXPECT_EQ(s.server.tls_key_file, "k.pem");
  EXPECT_EQ(s.server.threads, 4);
  EXPECT_EQ(s.secret_file, "s");
  EXPECT_EQ(s.server.max_setups_per_address, 3u);
  EXPECT_EQ(s.server.max_setups, 100u);
  // Unless told otherwise, the relay's own caps.
  EXPECT_EQ(serve.server.max_setups_per_address, RelayServerOptions{}.max_setups_per_address);
  EXPECT_EQ(serve.server.max_setups, RelayServerOptions{}.max_setups);

  EXPECT_TRUE(std::holds_alternative<HelpCommand>(*ParseCommandLine({"--help"})));
}

TEST(OptionsTest, TrustsTheProxiesGiven) {
  EXPECT_TRUE(std::get<ServeCommand>(*ParseCommandLine({})).server.trusted_proxies.empty());
  auto command = ParseCommandLine(
      {"--trusted-proxy", "10.0.0.0/8", "--trusted-proxy=::1", "--trusted-proxy", "2001:db8::/32"});
  ASSERT_TRUE(command) << command.error().Text();
  const auto& proxies = std::get<ServeCommand>(*command).server.trusted_proxies;
  std::vector<std::string> ranges;
  for (const auto& range : proxies) {
    // A bare address prints with its full length, so ::1 comes out as ::1/128.
    ranges.push_back(Format("%s/%d", range.network.to_string(), range.prefix));
  }
  EXPECT_EQ(ranges, (std::vector<std::string>{"10.0.0.0/8", "::1/128", "2001:db8::/32"}));
  EXPECT_TRUE(proxies[0].Contains(asio::ip::make_address("10.9.8.7")));
  EXPECT_FALSE(proxies[0].Contains(asio::ip::make_address("11.0.0.1")));
}

TEST(OptionsTest, PlainWsOnlyOnLoopbackUnlessInsecureWsIsGiven) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"--listen", "127.0.0.1:0"}, true},
      {{"--listen", "127.8.9.10:1"}, true},
      {{"--listen", "localhost:1"}, true},
      {{"--listen", "[::1]:1"}, true},
      {{"--listen", "[::ffff:127.0.0.1]:1"}, true},
      {{"--listen", "0.0.0.0:8080"}, false},
      {{"--listen", "[::]:8080"}, false},
      {{"--listen", "192.0.2.1:8080"}, false},
      {{"--listen", "[::ffff:192.0.2.1]:8080"}, false},
      {{"--listen", "0.0.0.0:8080", "--insecure-ws"}, true},
      {{"serve", "--insecure-ws", "--listen=[::]:1"}, true},
      {{"--listen", "0.0.0.0:8443", "--tls-cert", "c.pem", "--tls-key", "k.pem"}, true},
  };
  for (const auto& [args, ok] : cases) {
    // The last argument tells the cases apart in failure output.
    SCOPED_TRACE(args.back());
    auto command = ParseCommandLine(args);
    ASSERT_EQ(static_cast<bool>(command), ok);
    if (!ok) {
      // args[1] is the address in each refused case, since each one starts with --listen.
      EXPECT_EQ(command.error().Text(),
                "refusing plain ws on " + args[1] +
                    ": relay tokens would cross the network in the clear; give --tls-cert and "
                    "--tls-key, listen on a loopback address, or pass --insecure-ws");
    }
  }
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
  // Each error text must match in full, so changing a message means changing this table too.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--listen"}, "--listen needs a value"},
      {{"--listen", "somewhere"}, "listen address \"somewhere\": no port"},
      {{"--port", "1"}, "unknown option --port"},
      {{"extra"}, "unexpected argument \"extra\""},
      {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"--insecure-ws=yes"}, "--insecure-ws takes no value"},
      {{"--threads", "0"}, "--threads: \"0\" is not a number from 1 to 256"},
      {{"--max-setups-per-address", "0"},
       "--max-setups-per-address: \"0\" is not a number from 1 to 1048576"},
      {{"--max-setups=0"}, "--max-setups: \"0\" is not a number from 1 to 1048576"},
      {{"--max-setups", "lots"}, "--max-setups: \"lots\" is not a number from 1 to 1048576"},
      {{"--max-setups", "16k"}, "--max-setups: \"16k\" is not a number from 1 to 1048576"},
      {{"--max-setups", "-1"}, "--max-setups: \"-1\" is not a number from 1 to 1048576"},
      {{"--max-setups-per-address", "99999999999999999999"},
       "--max-setups-per-address: \"99999999999999999999\" is not a number from 1 to 1048576"},
      {{"--max-setups"}, "--max-setups needs a value"},
      {{"--trusted-proxy"}, "--trusted-proxy needs a value"},
      {{"--trusted-proxy", "10.0.0.0/33"},
       "--trusted-proxy: invalid address range \"10.0.0.0/33\": prefix exceeds 32"},
      {{"--trusted-proxy", "proxy.example"},
       "--trusted-proxy: invalid address range \"proxy.example\": not an IP address"},
      {{"issue-token", "--user", "u", "--ip", "10.66.0.7/24", "--capacity", "2"},
       "issue-token needs --room"},
      {{"issue-token", "--room", "r", "--user", "u", "--ip", "10.66.0.7/24"},
       "issue-token needs --capacity"},
      {{"issue-token", "--room", "r", "--user", "u", "--ip", "10.66.0.7", "--capacity", "2"},
       "invalid IPv4 prefix \"10.66.0.7\": no prefix length"},
      {{"issue-token", "--capacity", "-1"}, "--capacity: \"-1\" is not a number from 1 to 1048576"},
  };
  // A sign, a suffix and a value past int64 all end in the range message and give no detail about
  // the parse.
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
  // Owner read and write only, so the mode check passes.
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // When both are given, the file wins.
  EXPECT_EQ(*LoadSecret(path, "env-secret-0123456789"), "file-secret-0123456789");
  EXPECT_EQ(*LoadSecret("", "env-secret-0123456789"), "env-secret-0123456789");
  EXPECT_EQ(LoadSecret("", nullptr).error().Text(),
            "no relay token secret: pass --secret-file or set TORVIK_RELAY_SECRET");
  EXPECT_EQ(LoadSecret("", "short").error().Text(),
            "the relay token secret is too short: use at least 16 bytes");
  // A file holding only a newline is trimmed to empty and fails as too short, not as missing.
  std::ofstream(path) << "\n";
  EXPECT_EQ(LoadSecret(path, nullptr).error().Text(),
            "the relay token secret is too short: use at least 16 bytes");
  std::filesystem::remove(path);
  // Once the file is removed, opening it fails before anything else is checked.
  EXPECT_EQ(LoadSecret(path, nullptr).error().Text(),
            "read secret file \"" + path.string() + "\": cannot open it");
}

TEST(OptionsTest, RefusesASecretFileOthersCanReadOrWrite) {
  auto path =
      std::filesystem::temp_directory_path() / ("relay-secret-mode-" + std::to_string(::getpid()));
  std::ofstream(path) << "file-secret-0123456789\n";
  // Modes with any group or other bit are refused, whatever the owner bits are; only 0600, 0400
  // and 0700 here pass.
  for (unsigned mode : {0600u, 0400u, 0700u, 0640u, 0604u, 0620u, 0602u, 0644u, 0666u}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    auto secret = LoadSecret(path, nullptr);
    if ((mode & 077) == 0) {
      ASSERT_TRUE(secret) << secret.error().Text();
      EXPECT_EQ(*secret, "file-secret-0123456789");
    } else {
      ASSERT_FALSE(secret);
      EXPECT_EQ(secret.error().Text(),
                Format("secret file %q is open to other users (mode %03o): anyone who reads it "
                       "can mint tokens; run chmod 600 on it",
                       path.string(), mode));
    }
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace torvik::relay
