/*
 * Loads the service's JSON settings on top of built-in defaults and checks them before anything
 * uses them. LoadServiceConfig reads the file, refuses duplicate keys on the raw text, and parses
 * it with limits. ReadConfig then walks the top-level object through Members, which reads each key
 * with a type and range check and names the dotted path in any error; per-element readers fill the
 * tariff, node, flag and release lists. Cross-checks on the whole config follow, such as non-empty
 * lists, unique ids, URL schemes and the address pool. Last, the privacy page and release signing
 * key are read from files named relative to the config file; the first error ends the load and no
 * config is returned.
 */
#include "service/config/config.h"

#include <boost/json.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/format.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "relay/address.h"
#include "service/config/json_duplicates.h"

namespace torvik::service {
namespace json = boost::json;
namespace {

// Far beyond any sensible setting, yet small enough that seconds fit nanoseconds.
constexpr int64_t kMaxSeconds = int64_t(10) * 365 * 24 * 3600;
// A billion roubles: more than any price or starting balance, far below overflow.
constexpr int64_t kMaxMinor = int64_t(100'000'000'000);
// An operator's web page is kept in memory and sent whole with every request for it.
constexpr size_t kMaxPageBytes = 1 << 20;

// Builds the dotted paths used in errors: an empty path gives "tariffs", while "tariffs[0]" and
// "id" give "tariffs[0].id".
std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : Format("%s.%s", path, key);
}

// Reads the members of one JSON object, each at most once, naming the member in errors.
// Absent members leave their field as it was.
class Members {
 public:
  // Keeps a reference to the parsed object, so a Members must not outlive the json::value it
  // reads.
  Members(const json::object& object, std::string path) : object_(object), path_(std::move(path)) {}

  // Fails on the first member not named in `known`.
  Error OnlyKnown(std::initializer_list<std::string_view> known) const {
    // Reports only the first unknown key met in the object's iteration order, so a file with
    // several typos shows them one load at a time.
    for (const auto& member : object_) {
      std::string_view key = member.key();
      if (std::find(known.begin(), known.end(), key) == known.end()) {
        return Errorf("unknown key %q", Join(path_, key));
      }
    }
    return Error();
  }

  Error Text(std::string_view key, std::string* out) const {
    const json::value* v = object_.if_contains(key);
    if (!v) return Error();
    if (!v->is_string()) return TypeError(key, *v, "a string");
    *out = std::string(v->get_string());
    return Error();
  }

  Error Bool(std::string_view key, bool* out) const {
    const json::value* v = object_.if_contains(key);
    if (!v) return Error();
    if (!v->is_bool()) return TypeError(key, *v, "true or false");
    *out = v->get_bool();
    return Error();
  }

  Error Int(std::string_view key, int64_t min, int64_t max, int64_t* out) const {
    const json::value* v = object_.if_contains(key);
    if (!v) return Error();
    int64_t value = 0;
    if (v->is_int64()) {
      value = v->get_int64();
    } else if (v->is_uint64() || v->is_double()) {
      // Numbers beyond int64 parse as uint64 and fractions as double; both get the range message
      // rather than a type error, so 2.5 for max_peers reads "must be a whole number from 1 to
      // 254".
      return Errorf("%s: must be a whole number from %d to %d", Join(path_, key), min, max);
    } else {
      return TypeError(key, *v, "a number");
    }
    if (value < min || value > max) {
      return Errorf("%s: must be a whole number from %d to %d", Join(path_, key), min, max);
    }
    *out = value;
    return Error();
  }

  Error Seconds(std::string_view key, Duration* out) const {
    // Starts from the current value, so an absent key writes back the existing setting truncated
    // to whole seconds.
    int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(*out).count();
    // The upper bound is 10*365*24*3600 = 315,360,000 s; in nanoseconds that is about 3.2e17, well
    // under int64's 9.2e18.
    if (auto err = Int(key, 1, kMaxSeconds, &seconds)) return err;
    *out = std::chrono::seconds(seconds);
    return Error();
  }

  // Roubles in the file, kopecks in memory: at most two decimals, not negative.
  Error Money(std::string_view key, int64_t* out_minor) const {
    const json::value* v = object_.if_contains(key);
    if (!v) return Error();
    if (!v->is_number()) return TypeError(key, *v, "a number of roubles");
    // Integers and fractions are both taken, so 150 and 150.5 are both valid amounts.
    double roubles = v->to_number<double>();
    // Kopecks are found by scaling and rounding: 150.5 gives 15050, and 0.1 gives
    // 10.000000000000002, which rounds to 10 within the 1e-6 tolerance.
    double minor = roubles * 100;
    double rounded = std::round(minor);
    // Written as a negation so a NaN fails as well as a negative amount; the upper bound is
    // checked on the rounded kopecks.
    if (!(roubles >= 0) || rounded > double(kMaxMinor)) {
      return Errorf("%s: must be from 0 to %d roubles", Join(path_, key), kMaxMinor / 100);
    }
    // 1.005 scales to 100.49999999999999 and rounds to 100; the gap of about 0.5 is far over 1e-6,
    // so it is refused as having more than two decimals.
    if (std::fabs(minor - rounded) > 1e-6) {
      return Errorf("%s: %s has more than two decimals", Join(path_, key), json::serialize(*v));
    }
    *out_minor = static_cast<int64_t>(rounded);
    return Error();
  }

  // Calls `read(element, path)` for every element of the array `key`; a present array
  // replaces the defaults, so `out` is emptied first.
  template <class T, class Read>
  Error List(std::string_view key, std::vector<T>* out, Read read) const {
    const json::value* v = object_.if_contains(key);
    if (!v) return Error();
    if (!v->is_array()) return TypeError(key, *v, "an array");
    // Cleared only when the key is present, so an absent list keeps the defaults; an empty array
    // leaves it empty, and ReadConfig refuses that for tariffs and nodes.
    out->clear();
    const json::array& array = v->get_array();
    for (size_t i = 0; i < array.size(); ++i) {
      // Each element starts from T{} rather than from a default entry, so members left out of an
      // element stay empty or zero.
      T item{};
      // The element's path, such as "tariffs[2]", is handed to the reader so its errors name the
      // element.
      if (auto err = read(array[i], Format("%s[%d]", Join(path_, key), i), &item)) return err;
      out->push_back(std::move(item));
    }
    return Error();
  }

  std::string PathOf(std::string_view key) const { return Join(path_, key); }

 private:
  Error TypeError(std::string_view key, const json::value& v, std::string_view expected) const {
    return Errorf("%s: expected %s, got %s", Join(path_, key), expected, JsonKind(v));
  }

  const json::object& object_;
  const std::string path_;
};

// The pointer refers into `v` and is valid only while that value lives.
Result<const json::object*> AsObject(const json::value& v, const std::string& path) {
  if (!v.is_object()) return Errorf("%s: expected an object, got %s", path, JsonKind(v));
  return &v.get_object();
}

bool HasScheme(std::string_view url, std::initializer_list<std::string_view> schemes) {
  for (auto scheme : schemes) {
    if (url.size() > scheme.size() && url.substr(0, scheme.size()) == scheme) return true;
  }
  return false;
}

// Accepts digits in groups split by single dots: "1.10.3" and "7" pass; "", ".1", "1.", "1..2" and
// "1.a" fail.
bool IsDottedVersion(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  char previous = '.';
  for (char c : text) {
    if (c == '.' && previous == '.') return false;
    if (c != '.' && (c < '0' || c > '9')) return false;
    previous = c;
  }
  return true;
}

// Upper and lower case digits are both accepted, and the length must match exactly.
bool IsHex(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

Error NotEmpty(const Members& m, std::string_view key, const std::string& value) {
  if (value.empty()) return Errorf("%s: must not be empty", m.PathOf(key));
  return Error();
}

// Types and ranges are read first and emptiness checked last, so a non-string id reports a type
// error, not "must not be empty"; max_peers stops at 254, the hosts of a /24 room network.
Error ReadTariff(const json::value& v, const std::string& path, TariffConfig* tariff) {
  auto object = AsObject(v, path);
  if (!object) return object.error();
  Members m(**object, path);
  Error err = m.OnlyKnown({"id", "name", "max_peers", "bandwidth_bps", "price_per_minute"});
  if (!err) err = m.Text("id", &tariff->id);
  if (!err) err = m.Text("name", &tariff->name);
  if (!err) err = m.Int("max_peers", 1, 254, &tariff->max_peers);  // hosts of a /24
  if (!err) err = m.Int("bandwidth_bps", 0, int64_t(1) << 40, &tariff->bandwidth_bps);
  if (!err) err = m.Money("price_per_minute", &tariff->price_per_minute_minor);
  // With each element starting from T{}, a missing id or name is empty and is refused here.
  if (!err) err = NotEmpty(m, "id", tariff->id);
  if (!err) err = NotEmpty(m, "name", tariff->name);
  return err;
}

Error ReadNode(const json::value& v, const std::string& path, NodeConfig* node) {
  auto object = AsObject(v, path);
  if (!object) return object.error();
  Members m(**object, path);
  Error err = m.OnlyKnown({"id", "name", "location", "relay_url", "ping_url"});
  if (!err) err = m.Text("id", &node->id);
  if (!err) err = m.Text("name", &node->name);
  if (!err) err = m.Text("location", &node->location);
  if (!err) err = m.Text("relay_url", &node->relay_url);
  if (!err) err = m.Text("ping_url", &node->ping_url);
  if (!err) err = NotEmpty(m, "id", node->id);
  // A node without a name is shown under its id.
  if (!err && node->name.empty()) node->name = node->id;
  // Relay and ping URLs may be left empty; only ones that are set must carry the right scheme.
  if (!err && !node->relay_url.empty() && !HasScheme(node->relay_url, {"ws://", "wss://"})) {
    err = Errorf("%s: %q is not a ws:// or wss:// URL", m.PathOf("relay_url"), node->relay_url);
  }
  if (!err && !node->ping_url.empty() && !HasScheme(node->ping_url, {"http://", "https://"})) {
    err = Errorf("%s: %q is not an http:// or https:// URL", m.PathOf("ping_url"), node->ping_url);
  }
  return err;
}

Error ReadRelease(const json::value& v, const std::string& path, ReleaseConfig* release) {
  auto object = AsObject(v, path);
  if (!object) return object.error();
  Members m(**object, path);
  Error err = m.OnlyKnown({"platform", "version", "url", "sha256", "notes", "mandatory"});
  if (!err) err = m.Text("platform", &release->platform);
  if (!err) err = m.Text("version", &release->version);
  if (!err) err = m.Text("url", &release->url);
  if (!err) err = m.Text("sha256", &release->sha256);
  if (!err) err = m.Text("notes", &release->notes);
  if (!err) err = m.Bool("mandatory", &release->mandatory);
  if (!err && release->platform != "windows" && release->platform != "linux") {
    err = Errorf("%s: must be \"windows\" or \"linux\"", m.PathOf("platform"));
  }
  if (!err && !IsDottedVersion(release->version)) {
    err =
        Errorf("%s: %q is not a version of dotted numbers", m.PathOf("version"), release->version);
  }
  // A path ("/downloads/NAME") names a file of this service's, answered with the public URL
  // in front; "//" would be a URL of another host.
  const bool own_path = release->url.starts_with("/") && !release->url.starts_with("//");
  if (!err && !own_path && !HasScheme(release->url, {"http://", "https://"})) {
    err = Errorf("%s: %q is not an http:// or https:// URL, nor a path on this service",
                 m.PathOf("url"), release->url);
  }
  // 64 hex digits are the 32 bytes of a SHA-256 digest.
  if (!err && !IsHex(release->sha256, 64)) {
    err = Errorf("%s: must be 64 hexadecimal digits", m.PathOf("sha256"));
  }
  return err;
}

Error ReadFlag(const json::value& v, const std::string& path, std::string* flag) {
  if (!v.is_string()) return Errorf("%s: expected a string, got %s", path, JsonKind(v));
  *flag = std::string(v.get_string());
  if (flag->empty()) return Errorf("%s: must not be empty", path);
  return Error();
}

// The first value that `key_of` gives twice, named with the list's key.
template <class T, class KeyOf>
Error Unique(const std::vector<T>& items, std::string_view list, std::string_view what,
             KeyOf key_of) {
  // The set only detects repeats; the first repeated key in list order is reported, and key_of is
  // called again to name it.
  std::set<std::string> seen;
  for (const auto& item : items) {
    if (!seen.insert(key_of(item)).second) {
      return Errorf("%s: duplicate %s %q", list, what, key_of(item));
    }
  }
  return Error();
}

Error ReadConfig(const json::value& root, ServiceConfig* config) {
  auto object = AsObject(root, "the file");
  if (!object) return object.error();
  Members m(**object, "");
  // Any top-level key outside this list is refused, so a misspelt setting fails the load instead
  // of being ignored.
  Error err = m.OnlyKnown({"tariffs",
                           "nodes",
                           "feature_flags",
                           "releases",
                           "public_url",
                           "address_pool",
                           "charge_period_seconds",
                           "relay_token_ttl_seconds",
                           "empty_room_pause_seconds",
                           "new_account_balance",
                           "telemetry_per_client_limit",
                           "telemetry_total_limit",
                           "topup_text",
                           "session_idle_seconds",
                           "session_max_seconds",
                           "sessions_per_account",
                           "max_rooms_per_account",
                           "registrations_per_address_per_hour",
                           "guests_per_address_per_hour",
                           "privacy_page_file",
                           "release_signing_key_file"});
  // Reads stop at the first error, so this order decides which of several problems is reported.
  if (!err) err = m.List("tariffs", &config->tariffs, ReadTariff);
  if (!err) err = m.List("nodes", &config->nodes, ReadNode);
  if (!err) err = m.List("feature_flags", &config->feature_flags, ReadFlag);
  if (!err) err = m.List("releases", &config->releases, ReadRelease);
  if (!err) err = m.Text("public_url", &config->public_url);
  if (!err) err = m.Text("address_pool", &config->address_pool);
  if (!err) err = m.Seconds("charge_period_seconds", &config->charge_period);
  if (!err) err = m.Seconds("relay_token_ttl_seconds", &config->relay_token_ttl);
  if (!err) err = m.Seconds("empty_room_pause_seconds", &config->empty_room_pause);
  if (!err) err = m.Money("new_account_balance", &config->new_account_balance_minor);
  if (!err) {
    err = m.Int("telemetry_per_client_limit", 0, int64_t(1) << 40,
                &config->telemetry_per_client_limit);
  }
  if (!err) {
    err = m.Int("telemetry_total_limit", 0, int64_t(1) << 40, &config->telemetry_total_limit);
  }
  if (!err) err = m.Text("topup_text", &config->topup_text);
  if (!err) err = m.Seconds("session_idle_seconds", &config->session_idle);
  if (!err) err = m.Seconds("session_max_seconds", &config->session_max);
  if (!err) err = m.Int("sessions_per_account", 1, 10000, &config->sessions_per_account);
  if (!err) err = m.Int("max_rooms_per_account", 1, 100000, &config->max_rooms_per_account);
  if (!err) {
    err = m.Int("registrations_per_address_per_hour", 0, 1000000,
                &config->registrations_per_address_per_hour);
  }
  if (!err) {
    err = m.Int("guests_per_address_per_hour", 0, 1000000, &config->guests_per_address_per_hour);
  }
  if (!err) err = m.Text("privacy_page_file", &config->privacy_page_file);
  if (!err) err = m.Text("release_signing_key_file", &config->release_signing_key_file);
  // The whole-config checks below run only after every field has been read without error.
  if (err) return err;

  // Absent lists keep the defaults, so these fire only for an explicit empty array.
  if (config->tariffs.empty()) return Error::New("tariffs: must name at least one tariff");
  if (config->nodes.empty()) return Error::New("nodes: must name at least one node");
  auto id = [](const auto& item) { return item.id; };
  if (auto e = Unique(config->tariffs, "tariffs", "id", id)) return e;
  if (auto e = Unique(config->nodes, "nodes", "id", id)) return e;
  if (auto e = Unique(config->feature_flags, "feature_flags", "flag",
                      [](const std::string& flag) { return flag; })) {
    return e;
  }
  // Releases are unique by platform, and platform is limited to windows and linux, so at most two
  // releases can be set.
  if (auto e = Unique(config->releases, "releases", "platform",
                      [](const ReleaseConfig& r) { return r.platform; })) {
    return e;
  }
  if (!config->public_url.empty() && !HasScheme(config->public_url, {"http://", "https://"})) {
    return Errorf("public_url: %q is not an http:// or https:// URL", config->public_url);
  }
  // A network of whole /24s: each room gets one.
  auto pool = relay::ParseIpv4Prefix(config->address_pool);
  if (!pool || pool->length > 24 || pool->length < 8 ||
      (pool->address & ~(~uint32_t(0) << (32 - pool->length))) != 0) {
    return Errorf("address_pool: %q is not a network from /8 to /24 (such as 10.66.0.0/16)",
                  config->address_pool);
  }
  return Error();
}

// The operator's privacy page: the whole file, which must be a page (not empty) of sane size.
Error ReadPrivacyPage(const std::string& config_path, ServiceConfig* config) {
  if (config->privacy_page_file.empty()) return Error();
  std::filesystem::path file(config->privacy_page_file);
  // A relative file name is taken from the config file's directory, not from the working
  // directory.
  if (file.is_relative()) file = std::filesystem::path(config_path).parent_path() / file;
  std::error_code status_error;
  // The non-throwing overload is used so a missing file or refused access becomes an error
  // carrying the system's message.
  auto status = std::filesystem::status(file, status_error);
  if (status_error) {
    return Errorf("privacy_page_file: cannot open %q: %s", file.string(), status_error.message());
  }
  // Directories and devices are refused before any open.
  if (!std::filesystem::is_regular_file(status)) {
    return Errorf("privacy_page_file: %q is not a regular file", file.string());
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return Errorf("privacy_page_file: cannot open %q: %s", file.string(), std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Errorf("privacy_page_file: cannot read %q", file.string());
  if (text.str().empty()) return Errorf("privacy_page_file: %q is empty", file.string());
  // The limit is kMaxPageBytes, 1,048,576 bytes.
  if (text.str().size() > kMaxPageBytes) {
    return Errorf("privacy_page_file: %q is larger than %d bytes", file.string(), kMaxPageBytes);
  }
  // Moves the buffer out of the stream rather than copying it.
  config->privacy_page_html = std::move(text).str();
  return Error();
}

// The secret key that signs release offers: 128 hexadecimal digits (white space around
// them ignored) in a file that only its owner may read or write.
Error ReadReleaseSigningKey(const std::string& config_path, ServiceConfig* config) {
  if (config->release_signing_key_file.empty()) return Error();
  std::filesystem::path file(config->release_signing_key_file);
  if (file.is_relative()) file = std::filesystem::path(config_path).parent_path() / file;
  const std::string name = file.string();
  std::error_code status_error;
  auto status = std::filesystem::status(file, status_error);
  if (status_error) {
    return Errorf("release_signing_key_file: cannot open %q: %s", name, status_error.message());
  }
  if (!std::filesystem::is_regular_file(status)) {
    return Errorf("release_signing_key_file: %q is not a regular file", name);
  }
  using std::filesystem::perms;
  // Any group or other permission bit, read, write or execute, refuses the file: 0640 and 0604
  // fail, 0600 and 0400 pass.
  if ((status.permissions() & (perms::group_all | perms::others_all)) != perms::none) {
    return Errorf("release_signing_key_file: %q may be read or written by other users (chmod 600)",
                  name);
  }
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return Errorf("release_signing_key_file: cannot open %q: %s", name, std::strerror(errno));
  // Only the first 1024 bytes are read; after trimming white space they must be exactly 128 hex
  // digits.
  std::string text(1024, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  const std::string hex(TrimAsciiSpace(text));
  if (!IsHex(hex, 128)) {
    return Errorf(
        "release_signing_key_file: %q does not hold a secret key (128 hexadecimal digits)", name);
  }
  // Each pair of digits becomes one byte, "0aFF" giving 0x0a then 0xff, so 128 digits make a
  // 64-byte key; stoi cannot throw, as IsHex has already vetted every digit.
  std::string key(64, '\0');
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  config->release_signing_key = std::move(key);
  return Error();
}

}  // namespace

// Lists named in the file replace these whole; fields not set here keep ServiceConfig's own
// initial values.
ServiceConfig DefaultServiceConfig() {
  ServiceConfig config;
  config.tariffs = {
      {.id = "free",
       .name = "Бесплатный",
       .max_peers = 2,
       .bandwidth_bps = 1 << 20,
       .price_per_minute_minor = 0},
      {.id = "standard",
       .name = "Стандарт",
       .max_peers = 8,
       .bandwidth_bps = 0,
       .price_per_minute_minor = 100},
  };
  config.nodes = {
      {.id = "local", .name = "Этот сервер", .location = "", .relay_url = "", .ping_url = ""}};
  config.feature_flags = {"friends"};
  return config;
}

Result<ServiceConfig> LoadServiceConfig(const std::string& path) {
  // Opened in binary mode so the text reaches the parsers byte for byte.
  std::ifstream file(path, std::ios::binary);
  if (!file) return Errorf("config %q: cannot open", path);
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return Errorf("config %q: read failed", path);

  // Duplicate keys are refused on the raw text before parsing.
  if (auto err = CheckDuplicateKeys(text.str())) return Errorf("config %q: %w", path, err);
  boost::system::error_code ec;
  json::value root = ParseJsonLimited(text.str(), ec);
  if (ec) return Errorf("config %q: not valid JSON: %s", path, ec.message());
  // The file is applied on top of the defaults, so keys it leaves out keep their default values.
  ServiceConfig config = DefaultServiceConfig();
  if (auto err = ReadConfig(root, &config)) return Errorf("config %q: %w", path, err);
  // The page and key are read after ReadConfig because their file names come from it; the config's
  // own path is passed to resolve relative names.
  if (auto err = ReadPrivacyPage(path, &config)) return Errorf("config %q: %w", path, err);
  if (auto err = ReadReleaseSigningKey(path, &config)) return Errorf("config %q: %w", path, err);
  return config;
}

}  // namespace torvik::service
