/*
 * Implements the REST client of the auth, room and billing services over one net::HttpClient and
 * one bearer token. Each public operation builds a path from PathSegment-encoded arguments and
 * passes it to Send (no reply value) or Fetch (reply read into a T); both go through Do. Do takes
 * a snapshot of the token and calls DoAs, which builds the request, applies the whole-call time
 * limit on its own context, logs the outcome and turns status codes into errors. The sign-ins swap
 * the token around their request through SignIn, while Logout and ValidateToken change it
 * directly.
 */
#include "api/http/client.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <tuple>
#include <utility>

#include "api/invite_text.h"
#include "base/format.h"
#include "net/url.h"

namespace torvik::api::http {
namespace {

namespace json = boost::json;

// Counts requests, not redirects: the first request plus nine redirects are allowed, and a tenth
// redirect is refused because previous already holds ten requests.
constexpr size_t kMaxRequestsPerCall = 10;

// host[:port] of `url` as written there; the URL itself when it does not parse.
std::string HostPort(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return url;
  return std::string(parsed->encoded_host_and_port());
}

constexpr std::string_view kInvitePath = "/api/rooms/by-invite/";

// `path` as log lines and error texts show it: an invite token in it is shortened.
std::string ShownPath(const std::string& path) {
  // For "/api/rooms/by-invite/T/join" the result is the prefix, then ShortInviteToken("T"), then
  // "/join". With no slash after the token, find returns npos, min turns it into the path's size,
  // and the whole rest is taken as the token.
  if (!path.starts_with(kInvitePath)) return path;
  const size_t start = kInvitePath.size();
  const size_t end = std::min(path.find('/', start), path.size());
  return path.substr(0, start) +
         ShortInviteToken(std::string_view(path).substr(start, end - start)) + path.substr(end);
}

// Copies the reply's account fields into a new User; the reply's token is not copied.
identity::UserPtr MakeUser(const AccountReply& reply) {
  return std::make_shared<identity::User>(identity::User{
      .ID = reply.ID,
      .Username = reply.Name,
      .HWID = reply.HWID,
      .IsGuest = reply.IsGuest,
      .Balance = reply.Balance,
  });
}

}  // namespace

net::RedirectPolicy ServiceRedirectPolicy() {
  // The policy sees the request about to be sent and the ones already sent in this call, the first
  // request included.
  return [](const net::HttpRequest& next, const std::vector<net::HttpRequest>& previous) -> Error {
    if (previous.size() >= kMaxRequestsPerCall) return Error::New("слишком много перенаправлений");
    // Judges by the call's original method, not the last hop's; when previous is empty, next is
    // itself the first request.
    const std::string& first = previous.empty() ? next.method : previous.front().method;
    if (first != "GET" && first != "HEAD" && next.method == "GET") {
      return Errorf(
          "сервер %s перенаправил запрос (возможно http→https) — проверьте URL в настройках",
          HostPort(next.url));
    }
    return {};
  };
}

net::HttpClientOptions ServiceHttpOptions() {
  net::HttpClientOptions options;
  options.timeout = kRequestTimeout;
  options.check_redirect = ServiceRedirectPolicy();
  options.max_body_bytes = kMaxReplyBytes;
  return options;
}

namespace {

// The transport without its own time limit: Client::Do applies it (see there).
net::HttpClientOptions WithoutLimit(net::HttpClientOptions options) {
  // The constructor copies the original timeout into limit_ before this copy clears it.
  options.timeout = Duration::zero();
  return options;
}

}  // namespace

// Members are initialised in declaration order, and http_ is declared last, so clock_ and limit_
// read options before it is moved into WithoutLimit.
Client::Client(std::string base_url, LogFunc logf, net::HttpClientOptions options)
    : base_url_(std::move(base_url)),
      logf_(std::move(logf)),
      clock_(options.clock),
      limit_(options.timeout),
      http_(std::make_shared<net::HttpClient>(WithoutLimit(std::move(options)))) {}

Client& Client::WithLogger(LogFunc logf) {
  logf_ = std::move(logf);
  return *this;
}

void Client::SetToken(std::string token) {
  std::lock_guard lock(token_mu_);
  token_ = std::move(token);
}

// Returns a copy so the text stays valid after the lock is released.
std::string Client::Token() const {
  std::lock_guard lock(token_mu_);
  return token_;
}

Awaitable<Error> Client::Do(Context ctx, std::string method, std::string path,
                            std::optional<JsonFields> body, ReplyReader read) {
  // Held across the co_await, so a shared client outlives the suspended call.
  auto keep = Keep();
  // The token held when the request goes out, not when it was asked for.
  std::string bearer = Token();
  co_return co_await DoAs(std::move(ctx), std::move(method), std::move(path), std::move(body),
                          std::move(read), std::move(bearer));
}

Awaitable<Error> Client::DoAs(Context ctx, std::string method, std::string path,
                              std::optional<JsonFields> body, ReplyReader read,
                              std::string bearer) {
  // DoAs takes its own hold because Revoke awaits it directly, without Do.
  auto keep = Keep();
  net::HttpRequest req;
  req.method = method;
  req.url = base_url_ + path;
  // From here on, shown stands in for path in every log line and error text, so even a URL parse
  // error does not print a full invite token.
  const std::string shown = ShownPath(path);
  if (auto parsed = boost::urls::parse_uri(req.url); !parsed) {
    co_return Errorf("parse url %q: %s", net::RedactURL(base_url_ + shown),
                     parsed.error().message());
  }
  if (body) req.body = EncodeBody(*body);
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  // An empty bearer sends no Authorization header; this is how SignIn's request goes out without a
  // token.
  if (!bearer.empty()) req.headers.push_back({"Authorization", "Bearer " + bearer});

  // The limit runs on a context of its own rather than in the transport, so that a failure
  // that merely ends the exchange early (a refused redirect, a refused connection) keeps its
  // own text instead of reading as a timeout.
  Context call = ctx;
  CancelFunc end_call;
  if (limit_ > Duration::zero()) {
    std::tie(call, end_call) = Context::WithTimeout(ctx, *clock_, limit_);
  }
  const TimePoint start = clock_->Now();
  Result<net::HttpResponse> reply = co_await http_->Do(call, std::move(req));
  const std::string elapsed =
      FormatDuration(RoundDuration(clock_->Now() - start, std::chrono::milliseconds(1)));
  // Cancels only the call's own context once the exchange is over; the caller's ctx is untouched.
  end_call();
  // Only a deadline from limit_ is rewritten as the timeout error. When ctx itself is done, its
  // own cancellation or deadline is reported unchanged.
  if (!reply.ok() && !ctx.Done() && reply.error().Is(DeadlineExceeded())) {
    reply =
        Error::WithCause(Format("timeout: no complete reply within %s", limit_), net::Timeout());
  }

  if (!reply.ok()) {
    logf_("http: %s %s → error (%s): %v", method, shown, elapsed, reply.error());
    co_return Errorf("request %s %s: %w", method, shown, reply.error());
  }
  const int status = reply->status;
  // Any status under 400 is success. With no reader the body is never parsed, so an empty reply to
  // a Send succeeds.
  if (status < 400) {
    logf_("http: %s %s → %d (%s)", method, shown, status, elapsed);
    if (!read) co_return Error();
    auto value = ParseReply(reply->body);
    if (!value.ok()) co_return value.error();
    co_return read(*value);
  }
  // The error body goes only into the returned text through ErrorText; the log line carries just
  // the status and the time.
  ErrorBody error_body = ParseErrorBody(reply->body);
  logf_("http: %s %s → %d (%s)", method, shown, status, elapsed);
  co_return Error::New(ErrorText(status, error_body));
}

// Every co_await below takes named values only: GCC 12 can destroy a temporary made inside
// a co_await expression twice (seen with a lambda turned into a std::function).

Awaitable<Result<Done>> Client::Send(Context ctx, std::string method, std::string path,
                                     std::optional<JsonFields> body) {
  // An empty reader tells DoAs not to parse the body.
  ReplyReader none;
  Error err = co_await Do(std::move(ctx), std::move(method), std::move(path), std::move(body),
                          std::move(none));
  if (err) co_return err;
  co_return Done{};
}

template <class T>
Awaitable<Result<T>> Client::Fetch(Context ctx, std::string method, std::string path,
                                   std::optional<JsonFields> body, ReadInto<T> read) {
  // The shared_ptr lets the reader, copied into a std::function, fill the same T that is returned
  // after the await.
  auto out = std::make_shared<T>();
  ReplyReader reader = [out, read](const json::value& v) { return read(v, *out); };
  Error err = co_await Do(std::move(ctx), std::move(method), std::move(path), std::move(body),
                          std::move(reader));
  if (err) co_return err;
  // When the reader or the request fails, Do returns that error and the partly filled T is
  // dropped.
  co_return std::move(*out);
}

namespace {

// Allocates a new Room for each reply and reads it in the given shape.
Client::ReadInto<RoomPtr> RoomReader(RoomShape shape) {
  return [shape](const json::value& v, RoomPtr& out) {
    out = std::make_shared<Room>();
    return ReadRoom(v, shape, *out);
  };
}

// Wraps a per-item reader into one that reads a JSON list into a vector of shared_ptr<T> through
// ReadList.
template <class T>
Client::ReadInto<std::vector<std::shared_ptr<T>>> ListReader(Error (*read)(const json::value&,
                                                                           T&)) {
  return [read](const json::value& v, std::vector<std::shared_ptr<T>>& out) {
    return ReadList(v, out, read);
  };
}

}  // namespace

// ---- AuthService ----

Awaitable<Result<identity::UserPtr>> Client::SignIn(Context ctx, std::string path, JsonFields body,
                                                    AccountShape shape,
                                                    std::optional<std::string> hwid,
                                                    std::optional<bool> is_guest) {
  auto keep = Keep();
  std::string previous;
  {
    std::lock_guard lock(token_mu_);
    // Clearing token_ rather than just not sending it means that other calls made during the
    // sign-in also go without a token. The old value is kept in previous so it can be put back on
    // failure.
    previous = std::exchange(token_, std::string());
  }
  std::string method = "POST";
  std::optional<JsonFields> sent = std::move(body);
  ReadInto<AccountReply> read = [shape](const json::value& v, AccountReply& out) {
    return ReadAccount(v, shape, out);
  };
  Result<AccountReply> reply = co_await Fetch<AccountReply>(
      std::move(ctx), std::move(method), std::move(path), std::move(sent), std::move(read));
  if (!reply.ok()) {
    SetToken(std::move(previous));
    co_return reply.error();
  }
  // On success the reply's token replaces the previous one, even when it is empty.
  SetToken(reply->Token);
  // The overrides are applied after the token is stored and change only the returned User.
  if (hwid) reply->HWID = std::move(*hwid);
  if (is_guest) reply->IsGuest = *is_guest;
  co_return MakeUser(*reply);
}

Awaitable<Result<identity::UserPtr>> Client::Login(Context ctx, std::string login,
                                                   std::string password, std::string hwid) {
  // Login passes no overrides, so HWID and IsGuest are whatever the reply says.
  return SignIn(std::move(ctx), "/api/auth/login",
                JsonFields{{"hwid", std::move(hwid)},
                           {"login", std::move(login)},
                           {"password", std::move(password)}},
                AccountShape::kAccount, std::nullopt, std::nullopt);
}

// hwid is copied into the body rather than moved because it is passed again as the override.
Awaitable<Result<identity::UserPtr>> Client::LoginGuest(Context ctx, std::string hwid) {
  // The machine's own identifier, whatever the reply says.
  return SignIn(std::move(ctx), "/api/auth/guest", JsonFields{{"hwid", hwid}},
                AccountShape::kNewAccount, hwid, true);
}

Awaitable<Result<identity::UserPtr>> Client::Register(Context ctx, std::string name,
                                                      std::string email, std::string password,
                                                      std::string hwid, std::string referral_code) {
  JsonFields body{{"consent_accepted", true},
                  {"email", std::move(email)},
                  {"hwid", hwid},
                  {"name", std::move(name)},
                  {"password", std::move(password)}};
  // An empty referral code is left out of the body; hwid above is copied for the same reason as in
  // LoginGuest.
  if (!referral_code.empty()) body.emplace("referral_code", std::move(referral_code));
  return SignIn(std::move(ctx), "/api/auth/register", std::move(body), AccountShape::kNewAccount,
                hwid, false);
}

// The token under test is stored before the request so that Do sends it. On any failure, including
// a network error, the client is left with no token at all, not the one it held before.
Awaitable<Result<identity::UserPtr>> Client::ValidateToken(Context ctx, std::string token) {
  auto keep = Keep();
  SetToken(std::move(token));
  std::string method = "GET";
  std::string path = "/api/me";
  std::optional<JsonFields> none;
  ReadInto<AccountReply> read = [](const json::value& v, AccountReply& out) {
    return ReadAccount(v, AccountShape::kMe, out);
  };
  Result<AccountReply> reply = co_await Fetch<AccountReply>(
      std::move(ctx), std::move(method), std::move(path), std::move(none), std::move(read));
  if (!reply.ok()) {
    SetToken("");
    co_return reply.error();
  }
  co_return MakeUser(*reply);
}

// Not a coroutine: the check and clear run under the lock before Revoke is even created, so later
// calls no longer send the revoked token, while a different held token is kept.
Awaitable<Result<Done>> Client::Logout(Context ctx, std::string token) {
  {
    std::lock_guard lock(token_mu_);
    if (token_ == token) token_.clear();
  }
  return Revoke(std::move(ctx), std::move(token));
}

Awaitable<Result<Done>> Client::Revoke(Context ctx, std::string token) {
  auto keep = Keep();
  std::string method = "POST";
  std::string path = "/api/auth/logout";
  std::optional<JsonFields> none;
  ReplyReader ignore;
  Error err = co_await DoAs(std::move(ctx), std::move(method), std::move(path), std::move(none),
                            std::move(ignore), std::move(token));
  if (err) co_return err;
  co_return Done{};
}

// ---- RoomService ----

Awaitable<Result<RoomPtr>> Client::AcceptInvitation(Context ctx, std::string invitation_id) {
  // These wrappers are plain functions returning the Fetch or Send coroutine, so their literal and
  // temporary arguments are built before any co_await.
  return Fetch<RoomPtr>(std::move(ctx), "POST",
                        "/api/invitations/" + PathSegment(invitation_id) + "/accept", std::nullopt,
                        RoomReader(RoomShape::kJoined));
}

Awaitable<Result<RoomPtr>> Client::ChangeRoomNode(Context ctx, std::string room_id,
                                                  std::string node_id) {
  return Fetch<RoomPtr>(std::move(ctx), "PATCH", "/api/rooms/" + PathSegment(room_id) + "/node",
                        JsonFields{{"node_id", std::move(node_id)}},
                        RoomReader(RoomShape::kJoined));
}

Awaitable<Result<RoomPtr>> Client::CreateRoom(Context ctx, std::string name, std::string tariff_id,
                                              std::string node_id) {
  // The name is always sent; node_id and tariff_id only when non-empty.
  JsonFields body{{"name", std::move(name)}};
  if (!node_id.empty()) body.emplace("node_id", std::move(node_id));
  if (!tariff_id.empty()) body.emplace("tariff_id", std::move(tariff_id));
  return Fetch<RoomPtr>(std::move(ctx), "POST", "/api/rooms", std::move(body),
                        RoomReader(RoomShape::kCreated));
}

Awaitable<Result<Done>> Client::DeclineInvitation(Context ctx, std::string invitation_id) {
  return Send(std::move(ctx), "DELETE", "/api/invitations/" + PathSegment(invitation_id),
              std::nullopt);
}

Awaitable<Result<Done>> Client::DeleteRoom(Context ctx, std::string room_id) {
  return Send(std::move(ctx), "DELETE", "/api/rooms/" + PathSegment(room_id), std::nullopt);
}

Awaitable<Result<std::vector<InvitationPtr>>> Client::GetInvitations(Context ctx) {
  return Fetch<std::vector<InvitationPtr>>(std::move(ctx), "GET", "/api/invitations", std::nullopt,
                                           ListReader(ReadInvitation));
}

Awaitable<Result<std::vector<NodePtr>>> Client::GetNodes(Context ctx) {
  return Fetch<std::vector<NodePtr>>(std::move(ctx), "GET", "/api/nodes", std::nullopt,
                                     ListReader(ReadNode));
}

Awaitable<Result<RoomPtr>> Client::GetRoom(Context ctx, std::string room_id) {
  auto keep = Keep();
  std::string user_id;  // not sent
  Result<std::vector<RoomPtr>> rooms = co_await ListRooms(std::move(ctx), std::move(user_id));
  if (!rooms.ok()) co_return rooms.error();
  // The matching pointer is moved out of the local list, which is dropped on return.
  for (RoomPtr& room : *rooms) {
    if (room->ID == room_id) co_return std::move(room);
  }
  co_return Errorf("room %s not found", room_id);
}

Awaitable<Result<RoomInvitePtr>> Client::GetRoomByInvite(Context ctx, std::string invite_token) {
  // The token travels in the path, so ShownPath shortens it in the log and in error texts.
  return Fetch<RoomInvitePtr>(std::move(ctx), "GET",
                              "/api/rooms/by-invite/" + PathSegment(invite_token), std::nullopt,
                              [](const json::value& v, RoomInvitePtr& out) {
                                out = std::make_shared<RoomInvite>();
                                return ReadRoomInvite(v, *out);
                              });
}

Awaitable<Result<std::vector<RoomMemberPtr>>> Client::GetRoomMembers(Context ctx,
                                                                     std::string room_id) {
  return Fetch<std::vector<RoomMemberPtr>>(std::move(ctx), "GET",
                                           "/api/rooms/" + PathSegment(room_id) + "/members",
                                           std::nullopt, ListReader(ReadMember));
}

Awaitable<Result<std::vector<TariffPtr>>> Client::GetTariffs(Context ctx) {
  return Fetch<std::vector<TariffPtr>>(std::move(ctx), "GET", "/api/tariffs", std::nullopt,
                                       ListReader(ReadTariff));
}

Awaitable<Result<Done>> Client::Heartbeat(Context ctx, std::string room_id) {
  return Send(std::move(ctx), "POST", "/api/rooms/" + PathSegment(room_id) + "/heartbeat",
              std::nullopt);
}

Awaitable<Result<Done>> Client::InviteUser(Context ctx, std::string room_id, std::string login) {
  return Send(std::move(ctx), "POST", "/api/rooms/" + PathSegment(room_id) + "/invite",
              JsonFields{{"login", std::move(login)}});
}

Awaitable<Result<RoomPtr>> Client::JoinRoomByInvite(Context ctx, std::string invite_token) {
  // Logged as the by-invite prefix, the shortened token, then "/join".
  return Fetch<RoomPtr>(std::move(ctx), "POST",
                        "/api/rooms/by-invite/" + PathSegment(invite_token) + "/join", std::nullopt,
                        RoomReader(RoomShape::kJoined));
}

Awaitable<Result<Done>> Client::KickMember(Context ctx, std::string room_id, std::string username) {
  // The room ID and the username are each encoded as a single path segment.
  return Send(std::move(ctx), "DELETE",
              "/api/rooms/" + PathSegment(room_id) + "/members/" + PathSegment(username),
              std::nullopt);
}

Awaitable<Result<Done>> Client::LeaveRoom(Context ctx, std::string room_id) {
  return Send(std::move(ctx), "POST", "/api/rooms/" + PathSegment(room_id) + "/leave",
              std::nullopt);
}

// The unnamed parameter is the user ID, which is not sent; rooms are read in the kFull shape,
// unlike the single-room replies.
Awaitable<Result<std::vector<RoomPtr>>> Client::ListRooms(Context ctx, std::string) {
  return Fetch<std::vector<RoomPtr>>(std::move(ctx), "GET", "/api/rooms", std::nullopt,
                                     [](const json::value& v, std::vector<RoomPtr>& out) {
                                       return ReadList(
                                           v, out, [](const json::value& item, Room& room) {
                                             return ReadRoom(item, RoomShape::kFull, room);
                                           });
                                     });
}

Awaitable<Result<RoomPtr>> Client::ReplaceInviteCode(Context ctx, std::string room_id) {
  return Fetch<RoomPtr>(std::move(ctx), "POST",
                        "/api/rooms/" + PathSegment(room_id) + "/invite-code", std::nullopt,
                        RoomReader(RoomShape::kChanged));
}

Awaitable<Result<Done>> Client::SetActive(Context ctx, std::string room_id, bool active) {
  return Send(std::move(ctx), "PUT", "/api/rooms/" + PathSegment(room_id) + "/active",
              JsonFields{{"active", active}});
}

Awaitable<Result<RoomPtr>> Client::UpdateRoom(Context ctx, std::string room_id, std::string name,
                                              std::string tariff_id) {
  JsonFields body;
  // Each field is sent only when non-empty, so a call with both empty sends a PATCH carrying
  // neither.
  if (!name.empty()) body.emplace("name", std::move(name));
  if (!tariff_id.empty()) body.emplace("tariff_id", std::move(tariff_id));
  return Fetch<RoomPtr>(std::move(ctx), "PATCH", "/api/rooms/" + PathSegment(room_id),
                        std::move(body), RoomReader(RoomShape::kChanged));
}

// ---- BillingService ----

Awaitable<Result<double>> Client::GetBalance(Context ctx, std::string) {
  return Fetch<double>(std::move(ctx), "GET", "/api/balance", std::nullopt, ReadBalance);
}

Awaitable<Result<std::vector<Transaction>>> Client::GetTransactions(Context ctx) {
  return Fetch<std::vector<Transaction>>(std::move(ctx), "GET", "/api/transactions", std::nullopt,
                                         [](const json::value& v, std::vector<Transaction>& out) {
                                           return ReadList(v, out, ReadTransaction);
                                         });
}

Awaitable<Result<Done>> Client::PauseRoom(Context ctx, std::string room_id) {
  return SetActive(std::move(ctx), std::move(room_id), false);
}

std::shared_ptr<Client> NewClient(std::string base_url, LogFunc logf,
                                  net::HttpClientOptions options) {
  // Created under a shared_ptr so that Keep() finds the client and calls in flight hold it.
  return std::make_shared<Client>(std::move(base_url), std::move(logf), std::move(options));
}

api::Services NewHTTPServices(std::string base_url, LogFunc logf, net::HttpClientOptions options) {
  auto client = NewClient(std::move(base_url), std::move(logf), std::move(options));
  // All three service fields share one Client, and so one token.
  return {client, client, client};
}

}  // namespace torvik::api::http
