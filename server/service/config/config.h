#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/result.h"

namespace torvik::service {

struct TariffConfig {
  std::string id;
  std::string name;
  int64_t max_peers = 2;               // the most members a room of this tariff holds
  int64_t bandwidth_bps = 0;           // per member, bytes per second; 0 for no limit
  int64_t price_per_minute_minor = 0;  // kopecks per minute of an active room
};

// A relay a room can run on.
struct NodeConfig {
  std::string id;
  std::string name;
  std::string location;
  // The relay's ws:// or wss:// URL. "" names this process's own relay, whose URL is known
  // once it listens.
  std::string relay_url;
  // What clients measure the node's latency with; "" gives this service's own ping URL.
  std::string ping_url;
};

// The newest release for one platform (the release check).
struct ReleaseConfig {
  std::string platform;  // "windows", "linux"
  std::string version;   // dotted numbers, "0.7.6"
  std::string url;
  std::string sha256;  // 64 hexadecimal digits
  std::string notes;
  bool mandatory = false;
};

// The service's settings that operators change without rebuilding: a JSON file given by
// --config, every key optional (the defaults below and in DefaultServiceConfig()).
struct ServiceConfig {
  std::vector<TariffConfig> tariffs;  // the first one is the default for new rooms
  std::vector<NodeConfig> nodes;      // the first one is the default for new rooms
  std::vector<std::string> feature_flags;
  std::vector<ReleaseConfig> releases;
  // Where users reach this service, for invite links ("https://lan.example.org"); "" uses
  // the listening address.
  std::string public_url;
  std::string address_pool = "10.66.0.0/16";  // each room gets one /24 of it
  Duration charge_period = std::chrono::minutes(1);
  Duration relay_token_ttl = std::chrono::hours(12);
  // A room that is active, has no member on a relay and no heartbeat for this long pauses
  // itself (the client pauses it after the same time; this covers clients that are gone).
  Duration empty_room_pause = std::chrono::hours(2);
  int64_t new_account_balance_minor = 0;
  int64_t telemetry_per_client_limit = 1000;  // stored batches per client
  int64_t telemetry_total_limit = 100000;     // stored batches in all
  // Shown by the /topup page: how users top up on this server.
  std::string topup_text =
      "Пополнение баланса на этом сервере выполняет администратор: сообщите ему имя "
      "пользователя и сумму.";

  // A sign-in ends this long after its last use, or this long after it was made, whichever
  // comes first; an account keeps at most sessions_per_account of them (a new sign-in ends
  // the least recently used one beyond that).
  Duration session_idle = std::chrono::hours(30 * 24);
  Duration session_max = std::chrono::hours(180 * 24);
  int64_t sessions_per_account = 20;
  // The most rooms one account may own at a time.
  int64_t max_rooms_per_account = 10;
  // New accounts and new guests per client address (an IPv6 client by its /64) in any
  // hour, counted across every process on the database; 0 for no limit.
  int64_t registrations_per_address_per_hour = 10;
  int64_t guests_per_address_per_hour = 20;
  // The operator's own /privacy page: the file's path as given ("" for the built-in page)
  // and its HTML, read when the settings are loaded.
  std::string privacy_page_file;
  std::string privacy_page_html;
  // The key that signs the release offers: the file's path as given ("" for none; the
  // offers then go out unsigned and clients install none of them) and its secret key, read
  // when the settings are loaded (libsodium's 64-byte Ed25519 secret key; the file holds it
  // as 128 hexadecimal digits and may be readable by its owner only, as
  // "torvik-server release-key" writes it).
  std::string release_signing_key_file;
  std::string release_signing_key;
};

// A free tariff for two players and a paid one; one node, this process's own relay.
ServiceConfig DefaultServiceConfig();

// The defaults with the file's keys laid over them. Fails with a message naming the key on
// a malformed file, an unknown key, a duplicate id, a value out of range or a
// privacy_page_file or release_signing_key_file that cannot be read (a relative path is
// taken from the settings file's folder), or a signing key file that others may read.
Result<ServiceConfig> LoadServiceConfig(const std::string& path);

}  // namespace torvik::service
