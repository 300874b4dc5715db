#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/http/wire.h"
#include "api/services.h"
#include "base/clock.h"
#include "base/duration.h"
#include "base/log.h"
#include "net/http_client.h"

namespace torvik::api::http {

// The whole-request limit of the service client: from sending the request to the end of
// the reply, redirects included.
inline constexpr Duration kRequestTimeout = std::chrono::seconds(10);
// The largest service reply read: replies are small JSON documents, and a larger body (a
// broken or hostile server) is refused rather than held in memory. Downloads stream their
// bodies with a BodyWriter and are not bound by it.
inline constexpr uint64_t kMaxReplyBytes = 4ull << 20;

// The redirect rule of the service client. Refuses, in this order:
//   - a call that has already made 10 requests: "слишком много перенаправлений";
//   - a write (any method but GET and HEAD) turned into a GET, which is what 301, 302 and
//     303 do, typically an http→https redirect that would silently drop the body:
//     "сервер <host[:port] of the new URL> перенаправил запрос (возможно http→https) —
//     проверьте URL в настройках".
// Everything else is followed (a write answered by 307 or 308 keeps method and body).
net::RedirectPolicy ServiceRedirectPolicy();

// The transport the wiring gives the service client: kRequestTimeout, kMaxReplyBytes and
// ServiceRedirectPolicy(); everything else as net::HttpClientOptions defaults.
net::HttpClientOptions ServiceHttpOptions();

// The three services over the service's REST API, as one object with one bearer token.
//
// Every operation is one request through Do (GetRoom lists the rooms and picks one). Paths
// are the base URL followed by "/api/...", with arguments inserted as single
// percent-encoded segments.
//
// The sign-ins handle the token: Login, LoginGuest and Register go without one, put the
// previous token back when they fail and take the reply's "token" when they succeed;
// ValidateToken sends the token under test and keeps it only when it is accepted; Logout
// drops the token it revokes. No other operation changes the token.
//
// Safe for concurrent use: the token is guarded by `token_mu_`, held only while the text
// is copied; everything else is fixed at construction. An operation in flight keeps the
// client alive when the client is owned by a shared_ptr (as NewClient and NewHTTPServices
// make it), so the wiring may drop it at any time.
class Client final : public AuthService,
                     public RoomService,
                     public BillingService,
                     public TokenProvider,
                     public std::enable_shared_from_this<Client> {
 public:
  // Reads the reply's JSON value into the operation's result.
  using ReplyReader = std::function<Error(const boost::json::value& reply)>;
  template <class T>
  using ReadInto = std::function<Error(const boost::json::value& reply, T& out)>;

  // `base_url` is used as given: paths are appended without adding or removing slashes.
  // `logf` may be empty (nothing is logged). `options.timeout` limits each whole call of Do
  // (redirects included) and fails it with "timeout: no complete reply within <limit>"
  // (cause net::Timeout()). `options.clock` measures that limit and the logged times, and
  // must outlive the client.
  Client(std::string base_url, LogFunc logf, net::HttpClientOptions options);

  // Sets the log function; only before the client is shared with other tasks.
  Client& WithLogger(LogFunc logf);
  void SetToken(std::string token);
  // The current bearer token; "" when none.
  std::string Token() const override;

  // The one request routine. Sends `method` to base URL + `path` with the headers
  // "Content-Type" and "Accept" set to "application/json" and, when a token is held,
  // "Authorization: Bearer <token>"; `body`, if any, is sent as compact JSON. Logs
  // "http: <method> <path> → <status> (<time>)" or "http: <method> <path> → error
  // (<time>): <failure>", never a body or the token; an invite token in <path> (of
  // "/api/rooms/by-invite/<token>...") is shortened by ShortInviteToken there and in the
  // error texts below. Results:
  //   - no reply (network, time limit, refused redirect, ended context):
  //     "request <method> <path>: <failure>", the failure kept as the cause;
  //   - status below 400: success, after `read` took the body's first JSON value when
  //     given (its failure or a JSON error is returned unchanged);
  //   - status 400 and above: ErrorText of the error body;
  //   - a base URL + path that is no URL: "parse url ...", with nothing sent or logged.
  Awaitable<Error> Do(Context ctx, std::string method, std::string path,
                      std::optional<JsonFields> body, ReplyReader read);

  // AuthService.
  Awaitable<Result<identity::UserPtr>> Login(Context ctx, std::string login, std::string password,
                                             std::string hwid) override;
  Awaitable<Result<identity::UserPtr>> LoginGuest(Context ctx, std::string hwid) override;
  Awaitable<Result<identity::UserPtr>> Register(Context ctx, std::string name, std::string email,
                                                std::string password, std::string hwid,
                                                std::string referral_code) override;
  Awaitable<Result<identity::UserPtr>> ValidateToken(Context ctx, std::string token) override;
  // Drops the client's token at once when it is `token` (before the returned operation
  // runs), then sends "POST /api/auth/logout" with "Authorization: Bearer <token>".
  Awaitable<Result<Done>> Logout(Context ctx, std::string token) override;

  // RoomService.
  Awaitable<Result<RoomPtr>> AcceptInvitation(Context ctx, std::string invitation_id) override;
  Awaitable<Result<RoomPtr>> ChangeRoomNode(Context ctx, std::string room_id,
                                            std::string node_id) override;
  Awaitable<Result<RoomPtr>> CreateRoom(Context ctx, std::string name, std::string tariff_id,
                                        std::string node_id) override;
  Awaitable<Result<Done>> DeclineInvitation(Context ctx, std::string invitation_id) override;
  Awaitable<Result<Done>> DeleteRoom(Context ctx, std::string room_id) override;
  Awaitable<Result<std::vector<InvitationPtr>>> GetInvitations(Context ctx) override;
  Awaitable<Result<std::vector<NodePtr>>> GetNodes(Context ctx) override;
  // The first room of ListRooms with this ID; "room <id> not found" when there is none.
  Awaitable<Result<RoomPtr>> GetRoom(Context ctx, std::string room_id) override;
  Awaitable<Result<RoomInvitePtr>> GetRoomByInvite(Context ctx, std::string invite_token) override;
  Awaitable<Result<std::vector<RoomMemberPtr>>> GetRoomMembers(Context ctx,
                                                               std::string room_id) override;
  Awaitable<Result<std::vector<TariffPtr>>> GetTariffs(Context ctx) override;
  Awaitable<Result<Done>> Heartbeat(Context ctx, std::string room_id) override;
  Awaitable<Result<Done>> InviteUser(Context ctx, std::string room_id, std::string login) override;
  Awaitable<Result<RoomPtr>> JoinRoomByInvite(Context ctx, std::string invite_token) override;
  Awaitable<Result<Done>> KickMember(Context ctx, std::string room_id,
                                     std::string username) override;
  Awaitable<Result<Done>> LeaveRoom(Context ctx, std::string room_id) override;
  // `user_id` is not sent: the service knows the user by the token.
  Awaitable<Result<std::vector<RoomPtr>>> ListRooms(Context ctx, std::string user_id) override;
  // "POST /api/rooms/{room}/invite-code"; the reply is read as UpdateRoom's.
  Awaitable<Result<RoomPtr>> ReplaceInviteCode(Context ctx, std::string room_id) override;
  Awaitable<Result<Done>> SetActive(Context ctx, std::string room_id, bool active) override;
  Awaitable<Result<RoomPtr>> UpdateRoom(Context ctx, std::string room_id, std::string name,
                                        std::string tariff_id) override;

  // BillingService.
  // `user_id` is not sent: the service knows the user by the token.
  Awaitable<Result<double>> GetBalance(Context ctx, std::string user_id) override;
  Awaitable<Result<std::vector<Transaction>>> GetTransactions(Context ctx) override;
  // The same request as SetActive(room_id, false).
  Awaitable<Result<Done>> PauseRoom(Context ctx, std::string room_id) override;

 private:
  // Login, LoginGuest and Register: the request goes without a token; the previous one is
  // put back on failure and the reply's replaces it on success. `hwid` and `is_guest`, when
  // set, replace what the reply says.
  Awaitable<Result<identity::UserPtr>> SignIn(Context ctx, std::string path, JsonFields body,
                                              AccountShape shape, std::optional<std::string> hwid,
                                              std::optional<bool> is_guest);
  // Do with `bearer` in place of the held token ("" sends no Authorization header).
  Awaitable<Error> DoAs(Context ctx, std::string method, std::string path,
                        std::optional<JsonFields> body, ReplyReader read, std::string bearer);
  Awaitable<Result<Done>> Send(Context ctx, std::string method, std::string path,
                               std::optional<JsonFields> body);
  // The request of Logout, made with `token` whatever the client holds by then.
  Awaitable<Result<Done>> Revoke(Context ctx, std::string token);
  // Do with a reader that fills a T, which is the result.
  template <class T>
  Awaitable<Result<T>> Fetch(Context ctx, std::string method, std::string path,
                             std::optional<JsonFields> body, ReadInto<T> read);
  // Keeps this client alive for an operation in flight (empty when not shared).
  std::shared_ptr<Client> Keep() { return weak_from_this().lock(); }

  const std::string base_url_;
  LogFunc logf_;
  Clock* const clock_;
  const Duration limit_;  // whole-request limit; zero for none
  const std::shared_ptr<net::HttpClient> http_;

  mutable std::mutex token_mu_;  // guards token_; held only to copy it
  std::string token_;
};

std::shared_ptr<Client> NewClient(std::string base_url, LogFunc logf,
                                  net::HttpClientOptions options);

// One Client in all three fields. The service wiring asks the token with
// std::dynamic_pointer_cast<TokenProvider>(services.auth).
api::Services NewHTTPServices(std::string base_url, LogFunc logf, net::HttpClientOptions options);

}  // namespace torvik::api::http
