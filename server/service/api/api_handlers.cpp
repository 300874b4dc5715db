/*
 * Provides the shared helpers behind the API endpoints: who a request comes from, store calls,
 * refusals and the JSON of a room. Authenticate hashes the bearer token and looks the session up
 * in the store. EnterRoom builds on Authenticate to check that the caller is a member or the owner
 * of a room. JoinRoom adds a member and answers with RoomJson. Each store call goes through Call
 * with copies of the values it needs, and each failing outcome becomes a ready response: a refusal
 * for the user or, through Failure, a logged 500.
 */
#include "api_handlers.h"

#include <sodium.h>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "credentials.h"
#include "relay/token.h"

namespace torvik::service {
namespace {

// "a.b.c.d/len" as the address and prefix length; the default pool when it does not parse.
std::pair<uint32_t, int> ParsePool(const std::string& text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  int len = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%u.%u.%u.%u/%d%c", &a, &b, &c, &d, &len, &tail) == 5 && a < 256 &&
      b < 256 && c < 256 && d < 256 && len >= 8 && len <= 24) {
    uint32_t base = (a << 24) | (b << 16) | (c << 8) | d;
    base &= ~((uint32_t{1} << (32 - len)) - 1);
    return {base, len};
  }
  return {(10u << 24) | (66u << 16), 16};
}

}  // namespace

// throttle_ is declared after deps_, so deps_ already holds the moved dependencies when the
// throttle reads its clock; the parameter `deps` has been moved from by then.
ApiHandlers::ApiHandlers(ApiDeps deps) : deps_(std::move(deps)), throttle_(*deps_.clock) {
  // A failed start of libsodium is logged, and construction goes on.
  if (sodium_init() < 0) deps_.log("api: libsodium did not start");
  // Made now rather than by the first sign-in of an unknown account, which would take
  // longer than the rest and tell so.
  if (DummyPasswordHash().empty()) deps_.log("api: the stand-in password hash was not made");
  // ParsePool accepts only prefixes from 8 to 24, so SubnetCount stays between 1 and 65536.
  std::tie(pool_base_, pool_prefix_) = ParsePool(deps_.config->address_pool);
}

SessionPolicy ApiHandlers::Sessions() const {
  const ServiceConfig& config = *deps_.config;
  // Durations are truncated to whole seconds, the same unit that Now() returns.
  return SessionPolicy{
      .idle_seconds = std::chrono::duration_cast<std::chrono::seconds>(config.session_idle).count(),
      .absolute_seconds =
          std::chrono::duration_cast<std::chrono::seconds>(config.session_max).count(),
      .max_per_account = config.sessions_per_account};
}

asio::ip::address ApiHandlers::ClientOf(const ServerRequest& req) const {
  // Without trusted proxies the forwarded headers have no effect on the address.
  if (deps_.trusted_proxies.empty()) return req.peer_address;
  // Several X-Forwarded-For headers make one list, in the order they came.
  std::string forwarded;
  for (const auto& header : req.headers) {
    // Header names match without regard to case.
    if (!EqualFoldASCII(header.name, "X-Forwarded-For")) continue;
    if (!forwarded.empty()) forwarded += ",";
    forwarded += header.value;
  }
  return net::ClientAddress(req.peer_address, forwarded, deps_.trusted_proxies);
}

Awaitable<std::optional<ServerResponse>> ApiHandlers::TakeAllowance(ServerRequest req,
                                                                    std::string kind,
                                                                    int64_t per_hour,
                                                                    std::string_view message) {
  // A zero or negative limit means no limit, and the store is not consulted.
  if (per_hour <= 0) co_return std::nullopt;
  constexpr int64_t kHour = 3600;
  Store* store = deps_.store;
  // The lambda holds its own copies of the key, the time and the limit, since Call may run it on
  // the pool while this coroutine is suspended.
  auto task =
      Call(req.scope, [store, kind, key = net::AddressKey(ClientOf(req)), now = Now(), per_hour] {
        return store->TakeAddressAllowance(kind, key, now, kHour, per_hour);
      });
  auto allowed = co_await std::move(task);
  if (!allowed) co_return Failure(req, allowed.error());
  // True means the event was counted within the hour's limit.
  if (*allowed) co_return std::nullopt;
  // The oldest event counted may be up to an hour old: an hour is the longest wait.
  ServerResponse refusal = ErrorReply(429, message);
  refusal.headers.push_back({"Retry-After", std::to_string(kHour)});
  co_return refusal;
}

int64_t ApiHandlers::Now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(deps_.clock->WallNow().time_since_epoch())
      .count();
}

std::string ApiHandlers::PublicUrl() const {
  // Trailing slashes are dropped so that appended paths such as "/join/..." get a single slash;
  // the result is empty while neither URL is known.
  std::string url = deps_.config->public_url.empty() ? listening_url_ : deps_.config->public_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The number of /24 subnets in the pool: a /16 holds 1 << 8 = 256.
int64_t ApiHandlers::SubnetCount() const { return int64_t{1} << (24 - pool_prefix_); }

std::string ApiHandlers::VirtualIp(int64_t subnet_index, int64_t host_index) const {
  uint32_t address =
      pool_base_ + static_cast<uint32_t>(subnet_index) * 256 + static_cast<uint32_t>(host_index);
  return Format("%d.%d.%d.%d/24", address >> 24, (address >> 16) & 255, (address >> 8) & 255,
                address & 255);
}

const TariffConfig* ApiHandlers::FindTariff(const std::string& id) const {
  // A linear search; null for an unknown id, which callers answer with defaults.
  for (const auto& tariff : deps_.config->tariffs) {
    if (tariff.id == id) return &tariff;
  }
  return nullptr;
}

const NodeConfig* ApiHandlers::FindNode(const std::string& id) const {
  for (const auto& node : deps_.config->nodes) {
    if (node.id == id) return &node;
  }
  return nullptr;
}

ServerResponse ApiHandlers::Failure(const ServerRequest& req, const Error& err) const {
  // The error's detail goes only to the log; the client gets the same general text for every
  // cause.
  deps_.log("api: %s %s: %v", req.method, req.pattern, err);
  return ErrorReply(500, "Внутренняя ошибка сервера, попробуйте позже");
}

Awaitable<ApiHandlers::Caller> ApiHandlers::Authenticate(ServerRequest req) {
  Caller caller;
  std::string token = req.BearerToken();
  // A request with no token is refused without touching the store.
  if (token.empty()) {
    caller.refusal = ErrorReply(401, "Требуется вход в аккаунт");
    co_return caller;
  }
  Store* store = deps_.store;
  // The store gets only a hash of the token, together with the current time and the session policy
  // it must check.
  auto task = Call(req.scope, [store, hash = TokenHash(token), now = Now(), policy = Sessions()] {
    return store->AccountBySession(hash, now, policy);
  });
  auto found = co_await std::move(task);
  if (!found) {
    caller.refusal = Failure(req, found.error());
  } else if (!*found) {
    // Unknown, ended by sign-out or past its limits: the same answer for all.
    caller.refusal = ErrorReply(401, "Сессия истекла, войдите снова");
  } else {
    caller.account = std::move(**found);
  }
  co_return caller;
}

Result<std::string> ApiHandlers::RoomJson(const MemberRoom& member_room,
                                          const Account& account) const {
  const Room& room = member_room.room;
  const TariffConfig* tariff = FindTariff(room.tariff_id);
  const NodeConfig* node = FindNode(room.node_id);
  std::string virtual_ip = VirtualIp(room.subnet_index, member_room.host_index);
  // An unknown node, or a node without its own relay URL, sends the client to the local relay.
  std::string relay_url =
      node && !node->relay_url.empty() ? node->relay_url : deps_.relays->LocalRelayUrl();
  relay::RelayClaims claims;
  claims.room = room.id;
  claims.user = account.name;
  claims.ip = virtual_ip;
  // Without a known tariff the token allows 2 peers and a bandwidth of 0; 2 is also the member cap
  // that JoinRoom applies.
  claims.capacity = tariff ? tariff->max_peers : 2;
  claims.bandwidth_bps = tariff ? tariff->bandwidth_bps : 0;
  claims.issued = Now();
  // Example: a relay_token_ttl of one hour gives expires = issued + 3600.
  claims.expires =
      claims.issued +
      std::chrono::duration_cast<std::chrono::seconds>(deps_.config->relay_token_ttl).count();
  auto token = relay::IssueRelayToken(claims, deps_.relays->Secret());
  if (!token) return Error::Wrap("issue relay token", token.error());

  JsonWriter w;
  w.BeginObject();
  w.Member("id", room.id);
  w.Member("name", room.name);
  w.Member("is_active", room.is_active);
  w.Member("is_owner", room.owner_id == account.id);
  w.Member("relay_token", *token);
  w.Member("relay_url", relay_url);
  w.Member("virtual_ip", virtual_ip);
  w.Member("invite_url", PublicUrl() + "/join/" + room.invite_token);
  w.Member("deep_link", "torvik://join/" + room.invite_token);
  w.Member("tariff_id", room.tariff_id);
  w.Member("node_id", room.node_id);
  w.Key("tariff");
  if (tariff) {
    w.BeginObject();
    w.Member("name", tariff->name);
    w.Member("bandwidth_bps", tariff->bandwidth_bps);
    // Prices are kept in minor units: 150 is sent as 1.5.
    w.Member("price_per_minute", static_cast<double>(tariff->price_per_minute_minor) / 100.0);
    w.EndObject();
  } else {
    // For an unknown tariff the key is still written, with the value null.
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

Awaitable<ApiHandlers::RoomCall> ApiHandlers::EnterRoom(
    ServerRequest req, RoomRole role, std::function<std::optional<ServerResponse>()> check) {
  RoomCall out;
  auto auth = Authenticate(req);
  Caller caller = co_await std::move(auth);
  if (!caller.account) {
    out.refusal = std::move(caller.refusal);
    co_return out;
  }
  // `check` runs after authentication and before the store lookup, so a bad body is refused
  // without a store call, and only for a signed-in caller.
  if (check) {
    if (auto refused = check()) {
      out.refusal = std::move(*refused);
      co_return out;
    }
  }
  Store* store = deps_.store;
  auto task =
      Call(req.scope, [store, room_id = req.Param("room"), account_id = caller.account->id] {
        return store->RoomOf(room_id, account_id);
      });
  auto found = co_await std::move(task);
  if (!found) {
    out.refusal = Failure(req, found.error());
  } else if (!*found) {
    out.refusal = ErrorReply(404, "Комната не найдена");
  } else if (role == RoomRole::kOwner && (*found)->room.owner_id != caller.account->id) {
    out.refusal = ErrorReply(403, "Недостаточно прав: это может только владелец комнаты");
  } else {
    out.room = std::move(**found);
    out.account = std::move(caller.account);
  }
  co_return out;
}

Awaitable<ServerResponse> ApiHandlers::JoinRoom(ServerRequest req, Account account, Room room) {
  const TariffConfig* tariff = FindTariff(room.tariff_id);
  // This cap matches the capacity that RoomJson writes into the relay token.
  int64_t max_members = tariff ? tariff->max_peers : 2;
  Store* store = deps_.store;
  auto task = Call(req.scope,
                   [store, room_id = room.id, account_id = account.id, max_members, now = Now()] {
                     return store->AddMember(room_id, account_id, max_members, now);
                   });
  auto host = co_await std::move(task);
  if (!host) {
    // A full room and a ban come back as distinct errors; any other error is answered with 500.
    if (host.error().Is(RoomFull())) co_return ErrorReply(409, "Комната заполнена");
    if (host.error().Is(Banned())) {
      co_return ErrorReply(
          403, "Владелец исключил вас из этой комнаты. Вернуться можно только по его приглашению");
    }
    co_return Failure(req, host.error());
  }
  // *host is the member's host index, which sets the last octet of its virtual IP.
  auto json = RoomJson(MemberRoom{room, *host}, account);
  if (!json) co_return Failure(req, json.error());
  co_return JsonReply(200, std::move(*json));
}

}  // namespace torvik::service
