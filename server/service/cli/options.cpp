/*
 * Parses the server's command line into one of several command structs: the first word picks
 * serve, relay, credit, release-key or help, and serve is also taken when the first word is an
 * option or there are no arguments. Serve options are read with CommandLineScanner, checked one by
 * one as they come, then checked against each other. Relay takes only --db itself and passes every
 * other argument on untouched. Helpers for rouble amounts, the default data folder and the default
 * relay address sit beside them.
 */
#include "service/cli/options.h"

#include <charconv>

#include "base/command_line.h"
#include "base/format.h"
#include "net/client_address.h"
#include "relay/server.h"

namespace torvik::service {

const char kServerUsage[] =
    R"(Usage:
  torvik-server serve [options]      run the service (the default command)
  torvik-server relay --db URL [options]
                                     run only a relay node on the service's PostgreSQL
                                     database, whose rooms it follows (its other options:
                                     "torvik-server relay --help")
  torvik-server credit USER AMOUNT [--db DB]
                                     add AMOUNT roubles to USER's balance and print it
  torvik-server release-key FILE     make the key pair that signs release offers: the
                                     secret key goes to the new file FILE (mode 0600; name
                                     it in the settings as release_signing_key_file), the
                                     public key, which clients are built with, to stdout
  torvik-server --help               show this text

Options of serve:
  --listen HOST:PORT       the API's address (default 127.0.0.1:8080; port 0 picks a free
                           port); "listening on HOST:PORT" is the first line on stdout
  --db PATH|URL            a SQLite file, or a postgres:// or postgresql:// URL (default
                           $XDG_DATA_HOME/torvik.lan/torvik.db, ~/.local/share when unset)
  --config FILE            the settings file (JSON; see the README); defaults without it
  --relay-listen HOST:PORT the own relay's address (default the API's host and port + 1,
                           or port 0 when the API's port is 0)
  --no-relay               run no relay here: every node of the settings has a relay_url
  --insecure-http          allow plain HTTP and ws on an address that is not loopback
                           (passwords and tokens in the clear: private test networks only)
  --public-url URL         where users reach the service (invite links), e.g.
                           https://lan.example.org; overrides the settings file
  --secret-file FILE       the relay token secret shared with relay nodes (mode 0600);
                           else TORVIK_RELAY_SECRET, else a secret made on first start in
                           relay-secret beside the SQLite database (in the data folder for
                           PostgreSQL)
  --tls-cert FILE --tls-key FILE
                           HTTPS for the API and wss for the own relay (PEM files)
  --releases-dir DIR       serve the files of DIR at /downloads/NAME (plain names only), so
                           that a release's "url" may be "/downloads/NAME"
  --threads N              threads serving HTTP (default 2)
  --max-setups-per-address N
                           the own relay's connections from one address still in their
                           set-up at once (default 16); one more is closed at once
  --max-setups N           such connections from all addresses (default 1024)
  --trusted-proxy CIDR     a reverse proxy (repeatable): requests from it are counted under
                           the client its X-Forwarded-For names, not under the proxy
)";

namespace {

Error NotEmpty(const std::string& name, const std::string& value) {
  // Used for options whose value names a file, folder or database, where an empty value is the
  // only form refused here.
  if (value.empty()) return Errorf("%s needs a value", name);
  return Error();
}

// A cap on the own relay's connections in set-up: a whole number from 1 up.
Error ParseSetUpCap(const std::string& name, const std::string& value, std::optional<size_t>* out) {
  // 1 << 20 is 1'048'576, the largest cap accepted.
  constexpr size_t kMax = 1 << 20;
  size_t cap = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), cap);
  // from_chars must consume the whole value, so "16x", "+16" and "" are all refused.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || cap < 1 ||
      cap > kMax) {
    return Errorf("%s: %q is not a number from 1 to %d", name, value, kMax);
  }
  *out = cap;
  return Error();
}

Result<ServerCommand> ParseServe(const std::vector<std::string>& args, size_t start) {
  ServeCommand command;
  // --no-relay, --insecure-http and --help are the three names this loop handles without reading
  // value.
  CommandLineScanner reader(args, start, {"--no-relay", "--insecure-http", "--help"});
  std::string name, value;
  for (;;) {
    auto more = reader.Next(&name, &value);
    // A scanner error is returned as it is; false means the arguments are used up.
    if (!more) return more.error();
    if (!*more) break;
    Error err;
    // --help returns at once, so options after it are not checked.
    if (name == "--help") return ServerHelpCommand{};
    if (name == "--listen") {
      command.listen = value;
      // The value is stored before it is checked, but any error ends parsing at the return below,
      // so a bad value never leaves this function.
      if (auto address = relay::ParseListenAddress(value); !address) err = address.error();
    } else if (name == "--db") {
      command.db = value;
      err = NotEmpty(name, value);
    } else if (name == "--config") {
      command.config_file = value;
      err = NotEmpty(name, value);
    } else if (name == "--relay-listen") {
      command.relay_listen = value;
      if (auto address = relay::ParseListenAddress(value); !address) err = address.error();
    } else if (name == "--no-relay") {
      command.no_relay = true;
    } else if (name == "--insecure-http") {
      command.insecure_http = true;
    } else if (name == "--public-url") {
      command.public_url = value;
      if (!value.starts_with("http://") && !value.starts_with("https://")) {
        err = Errorf("--public-url: %q is not an http:// or https:// URL", value);
      }
    } else if (name == "--secret-file") {
      command.secret_file = value;
      err = NotEmpty(name, value);
    } else if (name == "--tls-cert") {
      command.tls_cert_file = value;
      err = NotEmpty(name, value);
    } else if (name == "--tls-key") {
      command.tls_key_file = value;
      err = NotEmpty(name, value);
    } else if (name == "--releases-dir") {
      command.releases_dir = value;
      err = NotEmpty(name, value);
    } else if (name == "--threads") {
      int threads = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), threads);
      // Accepts 1 to 64 only: "0", "65" and "8 " are refused.
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() || threads < 1 ||
          threads > 64) {
        err = Errorf("--threads: %q is not a number from 1 to 64", value);
      }
      command.threads = threads;
    } else if (name == "--max-setups-per-address") {
      err = ParseSetUpCap(name, value, &command.relay_max_setups_per_address);
    } else if (name == "--max-setups") {
      err = ParseSetUpCap(name, value, &command.relay_max_setups);
    } else if (name == "--trusted-proxy") {
      command.trusted_proxies.push_back(value);
      // Each trusted proxy is checked as a CIDR range; repeating the option adds more entries.
      if (auto range = net::ParseAddressRange(value); !range) {
        err = Errorf("--trusted-proxy: %w", range.error());
      }
    } else {
      err = UnknownOption(name);
    }
    if (err) return err;
  }
  // Giving either cap at all, whatever its value, clashes with --no-relay.
  if (command.no_relay && (command.relay_max_setups_per_address || command.relay_max_setups)) {
    return Error::New(
        "--max-setups-per-address and --max-setups are for the own relay: not with --no-relay");
  }
  // Exactly one of the two TLS files is an error; both or neither pass.
  if (command.tls_cert_file.empty() != command.tls_key_file.empty()) {
    return Error::New("--tls-cert and --tls-key go together");
  }
  if (command.no_relay && !command.relay_listen.empty()) {
    return Error::New("--relay-listen and --no-relay contradict each other");
  }
  // Sign-ins carry passwords and bearer tokens, rooms carry relay tokens: without TLS anyone
  // on the path could read them. On loopback there is no such path.
  if (command.tls_cert_file.empty() && !command.insecure_http) {
    // An address that does not parse is passed over here, and with TLS or --insecure-http the
    // whole check is skipped.
    for (const std::string& listen : {command.listen, command.relay_listen}) {
      auto endpoint = relay::ParseListenAddress(listen);
      if (endpoint && !relay::IsLoopback(endpoint->address())) {
        return Errorf(
            "refusing plain HTTP on %s: passwords and tokens would cross the network in the "
            "clear; give --tls-cert and --tls-key, listen on a loopback address, or pass "
            "--insecure-http",
            listen);
      }
    }
  }
  return command;
}

Result<ServerCommand> ParseRelay(const std::vector<std::string>& args, size_t start) {
  RelayCommand command;
  // serves stays true unless the relay is only asked for help or to issue a token, the two uses
  // that need no database.
  bool serves = true;
  for (size_t i = start; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // --db is taken in both "--db URL" and "--db=URL" forms and kept out of the arguments passed
    // on; a later --db replaces an earlier one.
    if (arg == "--db" || arg.starts_with("--db=")) {
      if (arg == "--db") {
        if (++i == args.size()) return Error::New("--db needs a value");
        command.db = args[i];
      } else {
        command.db = arg.substr(5);
      }
      continue;
    }
    // issue-token counts only as the first argument after "relay"; --help counts anywhere.
    if (arg == "--help" || (i == start && arg == "issue-token")) serves = false;
    command.args.push_back(arg);
  }
  // With no --db, db is empty and fails this test, so serving always needs a PostgreSQL URL.
  if (serves && !command.db.starts_with("postgres://") &&
      !command.db.starts_with("postgresql://")) {
    return Error::New(
        "relay: --db: a relay node follows the service's rooms through its PostgreSQL "
        "database; give its postgres:// URL");
  }
  return command;
}

Result<ServerCommand> ParseCredit(const std::vector<std::string>& args, size_t start) {
  CreditCommand command;
  std::vector<std::string> positional;
  CommandLineScanner reader(args, start, {"--help"});
  std::string name, value;
  for (;;) {
    auto more = reader.Next(&name, &value, &positional);
    if (!more) return more.error();
    if (!*more) break;
    if (name == "--help") return ServerHelpCommand{};
    // --db is the only option credit takes; anything else is refused before positional arguments
    // are checked.
    if (name != "--db") return UnknownOption(name);
    if (auto err = NotEmpty(name, value)) return err;
    command.db = value;
  }
  // Exactly two positional arguments: "credit alice 150" gives user "alice" and 15000 kopecks.
  if (positional.size() != 2) return Error::New("credit needs a user and an amount");
  command.user = positional[0];
  auto amount = ParseRoubles(positional[1]);
  if (!amount) return Errorf("credit: %w", amount.error());
  command.amount_minor = *amount;
  return command;
}

Result<ServerCommand> ParseReleaseKey(const std::vector<std::string>& args, size_t start) {
  std::vector<std::string> positional;
  CommandLineScanner reader(args, start, {"--help"});
  std::string name, value;
  for (;;) {
    auto more = reader.Next(&name, &value, &positional);
    if (!more) return more.error();
    if (!*more) break;
    if (name == "--help") return ServerHelpCommand{};
    return UnknownOption(name);
  }
  // An empty file name is refused as well as a wrong count.
  if (positional.size() != 1 || positional[0].empty()) {
    return Error::New("release-key needs the file to write the secret key to");
  }
  return ReleaseKeyCommand{.file = positional[0]};
}

}  // namespace

Result<int64_t> ParseRoubles(std::string_view text) {
  // Splits at the first point: "99.90" gives whole "99" and fraction "90"; with no point the whole
  // text is the whole part.
  std::string_view whole = text.substr(0, text.find('.'));
  std::string_view fraction =
      whole.size() < text.size() ? text.substr(whole.size() + 1) : std::string_view();
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  bool has_point = whole.size() < text.size();
  // A trailing point ("5."), a leading one (".5"), a second one ("1.2.3", whose fraction holds a
  // point) and more than two decimals are refused; at most 12 whole digits keep minor * 100 well
  // inside int64.
  if (whole.empty() || !digits(whole) || !digits(fraction) || fraction.size() > 2 ||
      (has_point && fraction.empty()) || whole.size() > 12) {
    return Errorf("%q is not an amount of roubles (such as 150 or 99.90)", text);
  }
  int64_t minor = 0;
  // Cannot fail: whole is 1 to 12 digits, checked above.
  std::from_chars(whole.data(), whole.data() + whole.size(), minor);
  minor *= 100;
  if (!fraction.empty()) {
    int64_t part = 0;
    std::from_chars(fraction.data(), fraction.data() + fraction.size(), part);
    // One decimal counts tens of kopecks: "99.9" gives 9900 + 90 = 9990.
    minor += fraction.size() == 1 ? part * 10 : part;
  }
  // "0", "0.00" and "00" parse but are refused here.
  if (minor <= 0) return Errorf("%q: the amount must be more than 0", text);
  return minor;
}

Result<std::string> DefaultDataFolder(const char* xdg_data_home, const char* home) {
  // Only an absolute path counts; a relative XDG_DATA_HOME falls through to HOME, which gives
  // HOME/.local/share/torvik.lan.
  if (xdg_data_home && xdg_data_home[0] == '/') {
    return std::string(xdg_data_home) + "/torvik.lan";
  }
  if (home && home[0] == '/') return std::string(home) + "/.local/share/torvik.lan";
  return Error::New("no data folder: set XDG_DATA_HOME or HOME, or pass --db");
}

Result<std::string> DefaultRelayListen(const std::string& api_listen) {
  auto api = relay::ParseListenAddress(api_listen);
  if (!api) return api.error();
  // 65535 has no next port; port 0 is handled separately below.
  if (api->port() == 65535) {
    return Errorf("the API's port is 65535: no port above it for the relay; pass --relay-listen");
  }
  uint16_t port = api->port() == 0 ? 0 : api->port() + 1;
  return relay::FormatEndpoint(asio::ip::tcp::endpoint(api->address(), port));
}

Result<ServerCommand> ParseServerCommandLine(const std::vector<std::string>& args) {
  // With no arguments the service runs with all serve defaults.
  if (args.empty()) return ParseServe(args, 0);
  const std::string& first = args[0];
  // -h and help are recognised only as the first word; among serve options only --help is.
  if (first == "--help" || first == "-h" || first == "help") return ServerHelpCommand{};
  if (first == "serve") return ParseServe(args, 1);
  if (first == "relay") return ParseRelay(args, 1);
  if (first == "credit") return ParseCredit(args, 1);
  if (first == "release-key") return ParseReleaseKey(args, 1);
  // A leading option means serve without its command word, as in "--db x.db".
  if (first.starts_with("--")) return ParseServe(args, 0);
  return Errorf("unknown command %q", first);
}

}  // namespace torvik::service
