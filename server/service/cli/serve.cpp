/*
 * Carries out the service's commands: serving the API with or without its own relay, crediting an
 * account, and writing a release key pair. RunServe resolves the configuration, the database, the
 * relay secret and the listening addresses, then starts the relay, the API server and the charger
 * in that order. It blocks until SIGINT or SIGTERM and stops them afterwards. The database
 * defaults to a file in the data folder; the relay secret defaults to a file beside that database
 * or, for PostgreSQL, in the data folder. Errors are printed to stderr after the program name and
 * make the command return 1.
 */
#include "service/cli/serve.h"

#include <sys/stat.h>

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/clock.h"
#include "base/log.h"
#include "net/client_address.h"
#include "platform/blocking_pool.h"
#include "relay/options.h"
#include "service/api/api_server.h"
#include "service/api/release_signing.h"
#include "service/billing/charger.h"
#include "service/config/config.h"
#include "service/node/local_relay.h"
#include "service/node/relay_secret.h"
#include "service/storage/store.h"

namespace torvik::service {
namespace {

constexpr char kProgram[] = "torvik-server";

// Prints err after the program name and returns exit status 1, so callers can write return
// Fail(...).
int Fail(const Error& err) {
  std::fprintf(stderr, "%s: %s\n", kProgram, err.Text().c_str());
  return 1;
}

// Both URL schemes count as PostgreSQL; any other spec is treated as a file path.
bool IsPostgres(const std::string& db) {
  return db.starts_with("postgres://") || db.starts_with("postgresql://");
}

// Makes `folder` and its missing parents; a folder made here is open to its owner only.
Error MakeFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  // An existing folder is kept as it is, whatever its mode.
  if (std::filesystem::is_directory(folder, ec)) return Error();
  // The recursion stops at the root, whose parent is itself, and at the first part of a relative
  // path, which has no parent.
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto err = MakeFolder(folder.parent_path())) return err;
  }
  // EEXIST is tolerated, so a folder created in between by another process is not an error.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return Errorf("create folder %q: %s", folder.string(), std::strerror(errno));
  }
  return Error();
}

// The database named on the command line, or the default file in the data folder.
Result<std::string> DatabaseSpec(const std::string& db) {
  // A spec given on the command line is used as is, and no folder is made for it.
  if (!db.empty()) return db;
  auto folder = DefaultDataFolder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  if (!folder) return folder.error();
  // SQLite does not create missing folders, so the data folder must exist before torvik.db can be
  // created in it.
  if (auto err = MakeFolder(*folder)) return err;
  return *folder + "/torvik.db";
}

// --secret-file, else TORVIK_RELAY_SECRET, else the file beside the database.
Result<std::string> RelaySecret(const ServeCommand& command, const std::string& db) {
  if (!command.secret_file.empty()) return relay::LoadSecret(command.secret_file, nullptr);
  if (const char* env = std::getenv("TORVIK_RELAY_SECRET")) return relay::LoadSecret("", env);
  std::string folder;
  // A PostgreSQL URL has no folder of its own, so the secret goes into the data folder.
  if (IsPostgres(db)) {
    auto data = DefaultDataFolder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
    if (!data) return data.error();
    if (auto err = MakeFolder(*data)) return err;
    folder = *data;
  } else {
    // absolute() comes first so that a bare name like "torvik.db" yields the working folder rather
    // than an empty parent.
    folder = std::filesystem::absolute(db).parent_path().string();
  }
  return LoadOrCreateRelaySecret(folder + "/relay-secret");
}

// The host part of an http(s):// URL ("lan.example.org" of https://lan.example.org:8443/x).
std::string UrlHost(const std::string& url) {
  size_t start = url.find("://");
  // Without "://" there is no host, and the result is empty.
  if (start == std::string::npos) return "";
  start += 3;
  size_t end = url.find_first_of(":/?#", start);
  if (end != std::string::npos && url[start] == '[') end = url.find(']', start) + 1;
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

// Returns 0 after a shutdown caused by a signal, and 1 on any failure before serving starts.
int RunServe(const ServeCommand& command) {
  Logger logger(SystemClock());
  LogFunc log = logger.Func();

  ServiceConfig config = DefaultServiceConfig();
  if (!command.config_file.empty()) {
    auto loaded = LoadServiceConfig(command.config_file);
    if (!loaded) return Fail(loaded.error());
    config = std::move(*loaded);
  }
  if (!command.public_url.empty()) config.public_url = command.public_url;
  // Checked up front: with no local relay, every node must be reachable through its relay_url.
  if (command.no_relay) {
    for (const auto& node : config.nodes) {
      if (node.relay_url.empty()) {
        return Fail(
            Errorf("node %q has no relay_url and --no-relay runs no relay here: give it the URL of "
                   "a relay node",
                   node.id));
      }
    }
  }

  // Releases without a key are still answered, unsigned: clients refuse to install them,
  // so an operator who has not made a key yet loses updates, not the service.
  if (!config.releases.empty() && config.release_signing_key.empty()) {
    log("releases: no release_signing_key_file: offers go out unsigned and clients will not "
        "install them");
  }

  std::string releases_dir;
  if (!command.releases_dir.empty()) {
    std::error_code ec;
    // Resolved to an absolute path once and checked to be a folder before anything is started.
    releases_dir = std::filesystem::absolute(command.releases_dir, ec).string();
    if (ec || !std::filesystem::is_directory(releases_dir, ec)) {
      return Fail(Errorf("--releases-dir: %q is not a folder", command.releases_dir));
    }
  }

  // Parsed once and shared, so the relay and the API apply the same proxy ranges.
  std::vector<net::AddressRange> trusted_proxies;
  for (const auto& text : command.trusted_proxies) {
    auto range = net::ParseAddressRange(text);
    if (!range) return Fail(Errorf("--trusted-proxy: %w", range.error()));
    trusted_proxies.push_back(*range);
  }

  auto db = DatabaseSpec(command.db);
  if (!db) return Fail(db.error());
  auto store = OpenStore(*db);
  if (!store) return Fail(Errorf("open database: %w", store.error()));
  // RelaySecret gets the resolved spec rather than command.db, so a default SQLite database keeps
  // its secret beside it in the data folder.
  auto secret = RelaySecret(command, *db);
  if (!secret) return Fail(secret.error());

  // Listening for the signals before serving leaves no moment in which they would kill the
  // process instead of stopping it cleanly.
  asio::io_context signals_io;
  asio::signal_set signals(signals_io, SIGINT, SIGTERM);
  // The handler only logs; once it has run, signals_io has no work left, so run() below returns
  // and shutdown begins.
  signals.async_wait([&logger](const boost::system::error_code& ec, int signal) {
    if (!ec) logger.Logf("server: signal %d, stopping", signal);
  });

  std::unique_ptr<LocalRelay> local_relay;
  std::unique_ptr<NoRelay> no_relay;
  // Exactly one of the two owners above is set, and relays points at it for the API.
  RelayDirectory* relays = nullptr;
  if (command.no_relay) {
    no_relay = std::make_unique<NoRelay>(*secret);
    relays = no_relay.get();
  } else {
    relay::RelayServerOptions options;
    if (command.relay_listen.empty()) {
      auto listen = DefaultRelayListen(command.listen);
      if (!listen) return Fail(listen.error());
      options.listen = *listen;
    } else {
      options.listen = command.relay_listen;
    }
    // The relay uses the same TLS certificate, key and thread count as the API.
    options.tls_cert_file = command.tls_cert_file;
    options.tls_key_file = command.tls_key_file;
    options.secret = *secret;
    options.threads = command.threads;
    if (command.relay_max_setups_per_address) {
      options.max_setups_per_address = *command.relay_max_setups_per_address;
    }
    if (command.relay_max_setups) options.max_setups = *command.relay_max_setups;
    options.trusted_proxies = trusted_proxies;
    local_relay = std::make_unique<LocalRelay>(options, **store, UrlHost(config.public_url),
                                               SystemClock(), log);
    if (auto err = local_relay->Start()) return Fail(err);
    relays = local_relay.get();
  }

  platform::BlockingPool pool(4, 256);
  HttpServerOptions http;
  http.listen = command.listen;
  http.tls_cert_file = command.tls_cert_file;
  http.tls_key_file = command.tls_key_file;
  http.threads = command.threads;
  ApiServer api(http, ApiDeps{.store = store->get(),
                              .config = &config,
                              .relays = relays,
                              .clock = &SystemClock(),
                              .log = log,
                              .pool = &pool,
                              .releases_dir = releases_dir,
                              .trusted_proxies = trusted_proxies});
  // If the API fails to start, the relay already running is stopped before returning.
  if (auto err = api.Start()) {
    if (local_relay) local_relay->Stop();
    return Fail(err);
  }

  ChargerDeps charger_deps{
      .store = store->get(), .config = &config, .clock = &SystemClock(), .log = log};
  if (local_relay) {
    LocalRelay* own = local_relay.get();
    // The charger can count members online only through a local relay; with --no-relay this
    // callback stays unset.
    charger_deps.members_online = [own](const std::string& room) { return own->MemberCount(room); };
  }
  Charger charger(charger_deps);
  charger.Start();

  std::printf("listening on %s\n", relay::FormatEndpoint(api.endpoint()).c_str());
  std::fflush(stdout);
  logger.Logf("server: API on %s, relay %s, database %s", api.BaseUrl(),
              local_relay ? local_relay->LocalRelayUrl() : "none here",
              IsPostgres(*db) ? "PostgreSQL" : *db);

  // Blocks until a signal arrives; the store is reset last, after everything that holds its
  // pointer has stopped.
  signals_io.run();
  api.Stop();
  charger.Stop();
  if (local_relay) local_relay->Stop();
  pool.Stop();
  store->reset();
  logger.Log("server: stopped");
  return 0;
}

int RunCredit(const CreditCommand& command) {
  auto db = DatabaseSpec(command.db);
  if (!db) return Fail(db.error());
  auto store = OpenStore(*db);
  if (!store) return Fail(Errorf("open database: %w", store.error()));
  // A failed query comes back as an error, and a missing account as an empty value, and each gets
  // its own message.
  auto account = (*store)->AccountByName(command.user);
  if (!account) return Fail(account.error());
  if (!*account) return Fail(Errorf("no account named %q", command.user));
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(SystemClock().WallNow().time_since_epoch())
          .count();
  auto balance = (*store)->Credit((*account)->id, command.amount_minor, "Пополнение баланса", now);
  if (!balance) return Fail(balance.error());
  // The absolute value is taken so a negative balance prints a single leading minus: -1250 prints
  // as "-12.50", while / and % alone would give -12 and -50.
  int64_t abs = *balance < 0 ? -*balance : *balance;
  std::printf("%s: %s%lld.%02lld ₽\n", (*account)->name.c_str(), *balance < 0 ? "-" : "",
              static_cast<long long>(abs / 100), static_cast<long long>(abs % 100));
  return 0;
}

int RunReleaseKey(const ReleaseKeyCommand& command) {
  auto pair = WriteReleaseKeyFile(command.file);
  if (!pair) return Fail(pair.error());
  // Only the public key is printed, in hex; the secret key is left in the file.
  std::printf("%s\n", pair->public_hex.c_str());
  return 0;
}

}  // namespace torvik::service
