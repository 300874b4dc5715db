/*
 * Table-driven tests of the command-line parser and its helpers: each case is an argument list
 * paired with either a check on the parsed command or a fragment that the error text must contain.
 * The accepted cases pin the defaults of a bare command line, both ways of giving a value (next
 * argument and after "="), repeated options, and the routing of "relay", "credit" and
 * "release-key" to their own command types. The refused cases match by substring, so they pin the
 * wording of each error. Separate tests cover rouble amounts, the default data folder taken from
 * environment variables, and the relay address derived from the API's.
 */
#include "service/cli/options.h"

#include <gtest/gtest.h>

#include <functional>

namespace torvik::service {
namespace {

// The first, second, fourth and fifth cases carry no command word yet parse as serve, so "serve"
// is the default command and may be left out.
TEST(ServerCommandLineTest, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    // Each check receives the parsed command; a std::get inside throws std::bad_variant_access if
    // the parser chose another alternative, and gtest reports that as a failure of the test.
    std::function<void(const ServerCommand&)> check;
  };
  // Copies out the ServeCommand so each check can read plain fields.
  auto serve = [](const ServerCommand& c) { return std::get<ServeCommand>(c); };
  const Case cases[] = {
      {{},
       [&](const ServerCommand& c) {
         ServeCommand s = serve(c);
         EXPECT_EQ(s.listen, "127.0.0.1:8080");
         EXPECT_EQ(s.db, "");
         EXPECT_EQ(s.relay_listen, "");
         EXPECT_FALSE(s.no_relay);
         EXPECT_EQ(s.threads, 2);
         // Unset caps stay nullopt, so the relay keeps its own defaults; RunServe copies them into
         // RelayServerOptions only when they are set.
         EXPECT_FALSE(s.relay_max_setups_per_address);
         EXPECT_FALSE(s.relay_max_setups);
       }},
      {{"--max-setups-per-address", "4", "--max-setups=64"},
       [&](const ServerCommand& c) {
         // A value given as the next argument and one given after "=" land in the same kind of
         // optional size_t field.
         EXPECT_EQ(serve(c).relay_max_setups_per_address, 4u);
         EXPECT_EQ(serve(c).relay_max_setups, 64u);
       }},
      {{"serve", "--listen", "0.0.0.0:0", "--db=postgres://u@h/db", "--config", "c.json",
        "--relay-listen", "[::1]:9000", "--public-url", "https://lan.example.org", "--secret-file",
        "/etc/s", "--tls-cert", "c.pem", "--tls-key=k.pem", "--threads", "4", "--releases-dir",
        "/srv/releases"},
       [&](const ServerCommand& c) {
         ServeCommand s = serve(c);
         EXPECT_EQ(s.listen, "0.0.0.0:0");
         EXPECT_EQ(s.db, "postgres://u@h/db");
         EXPECT_EQ(s.config_file, "c.json");
         EXPECT_EQ(s.relay_listen, "[::1]:9000");
         EXPECT_EQ(s.public_url, "https://lan.example.org");
         EXPECT_EQ(s.secret_file, "/etc/s");
         EXPECT_EQ(s.tls_cert_file, "c.pem");
         EXPECT_EQ(s.tls_key_file, "k.pem");
         EXPECT_EQ(s.threads, 4);
         EXPECT_EQ(s.releases_dir, "/srv/releases");
       }},
      {{"--listen", "10.66.200.1:80", "--insecure-http"},
       [&](const ServerCommand& c) { EXPECT_TRUE(serve(c).insecure_http); }},
      {{"--no-relay", "--listen=localhost:1"},
       [&](const ServerCommand& c) {
         EXPECT_TRUE(serve(c).no_relay);
         EXPECT_EQ(serve(c).listen, "localhost:1");
       }},
      {{"relay", "--listen", "127.0.0.1:0", "--db", "postgresql://db/t", "--secret-file", "s"},
       [](const ServerCommand& c) {
         // The --db pair is taken out of args and moved into db; the remaining arguments pass
         // through to torvik-relay in their original order.
         EXPECT_EQ(std::get<RelayCommand>(c).args,
                   (std::vector<std::string>{"--listen", "127.0.0.1:0", "--secret-file", "s"}));
         EXPECT_EQ(std::get<RelayCommand>(c).db, "postgresql://db/t");
       }},
      {{"relay", "--help"},
       [](const ServerCommand& c) {
         // --help needs no database, so a relay command without --db is accepted here.
         EXPECT_EQ(std::get<RelayCommand>(c).args, (std::vector<std::string>{"--help"}));
       }},
      {{"--trusted-proxy", "127.0.0.1/32", "--trusted-proxy=::1"},
       [&](const ServerCommand& c) {
         // A repeated --trusted-proxy appends rather than replaces, keeping command-line order,
         // and "::1" is accepted without a prefix length.
         EXPECT_EQ(serve(c).trusted_proxies, (std::vector<std::string>{"127.0.0.1/32", "::1"}));
       }},
      {{"credit", "alice", "12.5", "--db", "x.db"},
       [](const ServerCommand& c) {
         // "12.5" roubles becomes 1250 kopecks; the next case shows that --db may also come before
         // the user and the amount.
         auto credit = std::get<CreditCommand>(c);
         EXPECT_EQ(credit.user, "alice");
         EXPECT_EQ(credit.amount_minor, 1250);
         EXPECT_EQ(credit.db, "x.db");
       }},
      {{"credit", "--db=x.db", "bob", "100"},
       [](const ServerCommand& c) { EXPECT_EQ(std::get<CreditCommand>(c).amount_minor, 10000); }},
      {{"release-key", "/etc/torvik/release.key"},
       [](const ServerCommand& c) {
         EXPECT_EQ(std::get<ReleaseKeyCommand>(c).file, "/etc/torvik/release.key");
       }},
      {{"--help"}, [](const ServerCommand& c) { std::get<ServerHelpCommand>(c); }},
      {{"serve", "--help"}, [](const ServerCommand& c) { std::get<ServerHelpCommand>(c); }},
  };
  // SCOPED_TRACE prints the case's arguments with any failure, since the table rows carry no
  // names.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto command = ParseServerCommandLine(c.args);
    // ASSERT inside the loop ends the whole test at the first refused command line, printing why
    // it was refused.
    ASSERT_TRUE(command) << command.error().Text();
    c.check(*command);
  }
}

// Each expected error is a substring of the full text, so a message may grow around its fragment,
// but the fragment itself must stay as written.
TEST(ServerCommandLineTest, RefusedCommandLinesSayWhy) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // The plain-HTTP cases show that, without TLS or --insecure-http, a non-loopback address is
  // refused for the API and for the relay alike; "8080" alone fails earlier because it has no
  // port.
  const Case cases[] = {
      {{"start"}, "unknown command \"start\""},
      {{"--listen"}, "--listen needs a value"},
      {{"--listen", "8080"}, "listen address \"8080\": no port"},
      {{"--relay-listen", "host:1"}, "invalid host"},
      {{"--bogus", "1"}, "unknown option --bogus"},
      {{"serve", "extra"}, "unexpected argument \"extra\""},
      {{"--no-relay=yes"}, "--no-relay takes no value"},
      {{"--threads", "0"}, "--threads: \"0\" is not a number from 1 to 64"},
      {{"--threads", "2x"}, "--threads"},
      {{"--max-setups-per-address", "0"},
       "--max-setups-per-address: \"0\" is not a number from 1 to 1048576"},
      {{"--max-setups", "many"}, "--max-setups: \"many\" is not a number from 1 to 1048576"},
      {{"--max-setups=-3"}, "--max-setups: \"-3\" is not a number from 1 to 1048576"},
      {{"--max-setups", "2000000"}, "--max-setups: \"2000000\" is not a number from 1"},
      {{"--no-relay", "--max-setups", "8"}, "are for the own relay: not with --no-relay"},
      {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"--no-relay", "--relay-listen", "127.0.0.1:1"}, "contradict"},
      {{"--public-url", "lan.example.org"}, "--public-url"},
      {{"--db="}, "--db needs a value"},
      {{"--releases-dir="}, "--releases-dir needs a value"},
      // Passwords and tokens in the clear need an explicit opt-in off loopback.
      {{"--listen", "0.0.0.0:8080"}, "refusing plain HTTP on 0.0.0.0:8080"},
      {{"--relay-listen", "192.168.1.2:9000"}, "refusing plain HTTP on 192.168.1.2:9000"},
      {{"--trusted-proxy", "10.0.0.0/33"}, "--trusted-proxy"},
      {{"relay", "--listen", "127.0.0.1:0"}, "relay: --db: a relay node follows"},
      {{"relay", "--db", "/var/lib/torvik.db"}, "give its postgres:// URL"},
      {{"relay", "--db"}, "--db needs a value"},
      {{"credit", "alice"}, "credit needs a user and an amount"},
      {{"credit", "alice", "1", "2"}, "credit needs a user and an amount"},
      {{"credit", "alice", "-5"}, "credit: \"-5\" is not an amount"},
      {{"credit", "alice", "0"}, "must be more than 0"},
      {{"credit", "alice", "1", "--listen", "x"}, "unknown option --listen"},
      {{"release-key"}, "release-key needs the file to write the secret key to"},
      {{"release-key", "a", "b"}, "release-key needs the file to write the secret key to"},
      {{"release-key", "a", "--force=yes"}, "unknown option --force"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto command = ParseServerCommandLine(c.args);
    // ASSERT_FALSE stops this case before error() is read from a result that succeeded.
    ASSERT_FALSE(command);
    EXPECT_NE(command.error().Text().find(c.error), std::string::npos) << command.error().Text();
  }
}

// Accepted amounts are digits with an optional point followed by one or two digits, and must be
// above zero: "99.9" is 9990 kopecks and "0.01" is 1. A bare point on either side, three decimals,
// exponents, signs, commas, empty text and an amount as long as 9999999999999 are all refused.
TEST(ParseRoublesTest, Amounts) {
  struct Case {
    const char* text;
    int64_t minor;  // -1: refused
  };
  const Case cases[] = {
      {"150", 15000}, {"99.9", 9990}, {"12.05", 1205}, {"0.01", 1},           {"0", -1},
      {"0.00", -1},   {"1.", -1},     {".5", -1},      {"1.005", -1},         {"1e3", -1},
      {"-1", -1},     {"", -1},       {"1,5", -1},     {"9999999999999", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto minor = ParseRoubles(c.text);
    // A refusal maps to -1, which no accepted amount can equal because accepted amounts are above
    // 0.
    EXPECT_EQ(minor ? *minor : -1, c.minor);
  }
}

// The data folder comes from XDG_DATA_HOME only when it is absolute, otherwise from HOME.
TEST(DefaultsTest, DataFolderAndRelayAddress) {
  EXPECT_EQ(*DefaultDataFolder("/data", "/home/u"), "/data/torvik.lan");
  EXPECT_EQ(*DefaultDataFolder(nullptr, "/home/u"), "/home/u/.local/share/torvik.lan");
  EXPECT_EQ(*DefaultDataFolder("relative", "/home/u"), "/home/u/.local/share/torvik.lan");
  // With both variables unset there is no folder to name, so the result is an error rather than a
  // relative path.
  EXPECT_FALSE(DefaultDataFolder(nullptr, nullptr));

  // The relay takes the API's port plus one: 8080 gives 8081.
  EXPECT_EQ(*DefaultRelayListen("127.0.0.1:8080"), "127.0.0.1:8081");
  // Port 0 stays 0, so the API and the relay each get a free port.
  EXPECT_EQ(*DefaultRelayListen("127.0.0.1:0"), "127.0.0.1:0");
  EXPECT_EQ(*DefaultRelayListen("[::]:443"), "[::]:444");
  EXPECT_EQ(*DefaultRelayListen("localhost:80"), "127.0.0.1:81");
  // 65535 + 1 does not fit in a port, so deriving the relay address fails.
  EXPECT_FALSE(DefaultRelayListen("127.0.0.1:65535"));
}

}  // namespace
}  // namespace torvik::service
