#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace torvik::service {

// The command lines of torvik-server (kServerUsage spells them out for users).
extern const char kServerUsage[];

struct ServeCommand {
  std::string listen = "127.0.0.1:8080";
  std::string db;  // a SQLite file or a postgres:// URL; "" for DefaultDatabasePath()
  std::string config_file;
  // The own relay's address; "" for the API's host with the API's port + 1 (port 0 when the
  // API's is 0).
  std::string relay_listen;
  bool no_relay = false;
  std::string public_url;  // overrides the config file's public_url
  std::string secret_file;
  std::string tls_cert_file;
  std::string tls_key_file;
  // The folder served at /downloads/ (release packages and installers); "" serves none.
  std::string releases_dir;
  // Plain HTTP and ws on an address that is not loopback: bearer and relay tokens then cross
  // the network in the clear, so it takes this explicit opt-in (tests in private networks).
  bool insecure_http = false;
  int threads = 2;
  // The own relay's caps on connections still in their set-up, from one address and in all
  // (RelayServerOptions); unset: the relay's defaults.
  std::optional<size_t> relay_max_setups_per_address;
  std::optional<size_t> relay_max_setups;
  // Proxies (CIDR ranges) whose X-Forwarded-For names the client, for the API's and the own
  // relay's per-address limits.
  std::vector<std::string> trusted_proxies;
};

// `torvik-server relay ...`: the arguments after "relay" but --db, as torvik-relay takes
// them, and the service's database, whose rooms the node follows (a postgres:// URL; ""
// only for --help and issue-token, which need none).
struct RelayCommand {
  std::vector<std::string> args;
  std::string db;
};

struct CreditCommand {
  std::string user;  // the account's name
  int64_t amount_minor = 0;
  std::string db;
};

// `torvik-server release-key FILE`: a new key pair for signing release offers, the secret
// key written to FILE.
struct ReleaseKeyCommand {
  std::string file;
};

struct ServerHelpCommand {};

using ServerCommand =
    std::variant<ServeCommand, RelayCommand, CreditCommand, ReleaseKeyCommand, ServerHelpCommand>;

// `args` without the program name. Options take their value as the next argument or after
// "=" (--listen=127.0.0.1:0); --no-relay and --insecure-http take none.
Result<ServerCommand> ParseServerCommandLine(const std::vector<std::string>& args);

// An amount of roubles as users type it ("150", "99.9", "12.50") in kopecks; more than 0,
// at most two decimals.
Result<int64_t> ParseRoubles(std::string_view text);

// Where the service keeps its data by default: $XDG_DATA_HOME/torvik.lan, or
// $HOME/.local/share/torvik.lan when XDG_DATA_HOME is unset or not absolute. Null for an
// unset variable.
Result<std::string> DefaultDataFolder(const char* xdg_data_home, const char* home);

// The relay's address for an API listening on `api_listen` (see ServeCommand::relay_listen).
Result<std::string> DefaultRelayListen(const std::string& api_listen);

}  // namespace torvik::service
