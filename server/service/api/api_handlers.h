#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/format.h"
#include "login_throttle.h"
#include "service/api/api_server.h"
#include "service/http/exchange.h"

namespace torvik::service {

// The rules of every endpoint, between HTTP (a request in, a response out) and the store.
// Every handler answers each outcome with a response: refusals carry Russian messages for
// the user, a store failure is logged and answered with 500.
class ApiHandlers {
 public:
  explicit ApiHandlers(ApiDeps deps);

  // The service's own address for links ("/join/..." and the ping URL): the configured
  // public URL, or else the listening address once known.
  void SetListeningUrl(std::string url) { listening_url_ = std::move(url); }

  // Accounts.
  Awaitable<ServerResponse> Login(ServerRequest req);
  Awaitable<ServerResponse> Guest(ServerRequest req);
  Awaitable<ServerResponse> Register(ServerRequest req);
  Awaitable<ServerResponse> Me(ServerRequest req);
  Awaitable<ServerResponse> Logout(ServerRequest req);

  // Rooms.
  Awaitable<ServerResponse> ListRooms(ServerRequest req);
  Awaitable<ServerResponse> CreateRoom(ServerRequest req);
  Awaitable<ServerResponse> UpdateRoom(ServerRequest req);
  Awaitable<ServerResponse> ChangeNode(ServerRequest req);
  Awaitable<ServerResponse> SetActive(ServerRequest req);
  Awaitable<ServerResponse> DeleteRoom(ServerRequest req);
  Awaitable<ServerResponse> Members(ServerRequest req);
  Awaitable<ServerResponse> Kick(ServerRequest req);
  Awaitable<ServerResponse> Leave(ServerRequest req);
  Awaitable<ServerResponse> Heartbeat(ServerRequest req);
  Awaitable<ServerResponse> Invite(ServerRequest req);
  Awaitable<ServerResponse> ReplaceInviteCode(ServerRequest req);
  Awaitable<ServerResponse> InvitePreview(ServerRequest req);
  Awaitable<ServerResponse> JoinByInvite(ServerRequest req);
  Awaitable<ServerResponse> Invitations(ServerRequest req);
  Awaitable<ServerResponse> AcceptInvitation(ServerRequest req);
  Awaitable<ServerResponse> DeclineInvitation(ServerRequest req);

  // Tariffs, nodes, money, flags.
  Awaitable<ServerResponse> Tariffs(ServerRequest req);
  Awaitable<ServerResponse> Nodes(ServerRequest req);
  Awaitable<ServerResponse> Balance(ServerRequest req);
  Awaitable<ServerResponse> Transactions(ServerRequest req);
  Awaitable<ServerResponse> FeatureFlags(ServerRequest req);

  // Friends.
  Awaitable<ServerResponse> Friends(ServerRequest req);
  Awaitable<ServerResponse> FriendRequests(ServerRequest req);
  Awaitable<ServerResponse> SendFriendRequest(ServerRequest req);
  Awaitable<ServerResponse> AcceptFriend(ServerRequest req);
  Awaitable<ServerResponse> DeleteFriend(ServerRequest req);

  // Public.
  Awaitable<ServerResponse> Telemetry(ServerRequest req);
  Awaitable<ServerResponse> LatestRelease(ServerRequest req);
  Awaitable<ServerResponse> Ping(ServerRequest req);
  Awaitable<ServerResponse> JoinPage(ServerRequest req);
  Awaitable<ServerResponse> TopupPage(ServerRequest req);
  Awaitable<ServerResponse> PrivacyPage(ServerRequest req);
  Awaitable<ServerResponse> Download(ServerRequest req);

 private:
  // The signed-in account of a request, or the refusal to answer with.
  struct Caller {
    std::optional<Account> account;
    ServerResponse refusal;
  };
  Awaitable<Caller> Authenticate(ServerRequest req);

  // Runs a store call on the event loop, or on the pool when the store is remote.
  template <class F>
  auto Call(RequestScope scope, F fn) -> Awaitable<decltype(fn())> {
    if (!deps_.store->remote()) co_return fn();
    auto task = OnPool(std::move(scope), std::move(fn));
    co_return co_await std::move(task);
  }

  // Runs `fn` on the pool; the job holds the server's loop until it has woken this task.
  template <class F,
            class T = typename platform::detail::BlockingOutcome<std::invoke_result_t<F&>>::Type>
  Awaitable<T> OnPool(RequestScope scope, F fn) {
    auto task = platform::RunBlocking(deps_.pool, scope.ctx,
                                      [fn = std::move(fn), loop = scope.loop] { return fn(); });
    co_return co_await std::move(task);
  }

  // 500 with a general message; the cause goes to the log only.
  ServerResponse Failure(const ServerRequest& req, const Error& err) const;

  // Signs `account` in on `hwid` (binding it on the first sign-in) and answers with the
  // account and a new bearer token; 403 when the account is bound to another machine.
  Awaitable<ServerResponse> SignIn(ServerRequest req, Account account, std::string hwid,
                                   int status);

  // A room as its member sees it, with everything the tunnel needs. A paused room's relay
  // token is issued all the same: relays refuse it while the room is paused, and the client
  // connects with it as soon as the room is resumed.
  Result<std::string> RoomJson(const MemberRoom& room, const Account& account) const;
  // The prologue of every handler of one room (the path's "room"): the signed-in caller and
  // the room as its member sees it, or the refusal to answer with. In this order: 401 from
  // Authenticate, then whatever `check` refuses (it reads the body: 400, 422), then 404 for
  // a non-member and, for kOwner, 403 for a member who does not own the room. `check` runs
  // before this returns, on the request's strand; empty: no check.
  enum class RoomRole { kMember, kOwner };
  struct RoomCall {
    std::optional<Account> account;
    std::optional<MemberRoom> room;  // set when the call may go on
    ServerResponse refusal;
    explicit operator bool() const { return room.has_value(); }
  };
  Awaitable<RoomCall> EnterRoom(ServerRequest req, RoomRole role,
                                std::function<std::optional<ServerResponse>()> check = {});
  // Looks up the invitation the path names; the refusal is 404 unless it is the caller's.
  struct OwnInvitation {
    std::optional<Invitation> invitation;
    ServerResponse refusal;
  };
  Awaitable<OwnInvitation> FindOwnInvitation(ServerRequest req, Account account);
  // Adds the account to the room and answers with the joined room (409 when full, 403 when
  // the owner turned the account out).
  Awaitable<ServerResponse> JoinRoom(ServerRequest req, Account account, Room room);

  // The client a request comes from: its peer, or behind a trusted proxy the address that
  // the proxy names (net::ClientAddress).
  asio::ip::address ClientOf(const ServerRequest& req) const;
  // Counts one event of `kind` ("register", "guest") for the client's address against
  // `per_hour` (0: no limit). Empty when allowed, else the refusal to answer with: 429 with
  // `message` and Retry-After, or 500.
  Awaitable<std::optional<ServerResponse>> TakeAllowance(ServerRequest req, std::string kind,
                                                         int64_t per_hour,
                                                         std::string_view message);
  SessionPolicy Sessions() const;

  const TariffConfig* FindTariff(const std::string& id) const;
  const NodeConfig* FindNode(const std::string& id) const;
  std::string PublicUrl() const;
  std::string VirtualIp(int64_t subnet_index, int64_t host_index) const;
  int64_t SubnetCount() const;
  int64_t Now() const;

  ApiDeps deps_;
  LoginThrottle throttle_;
  uint32_t pool_base_ = 0;
  int pool_prefix_ = 16;
  std::string listening_url_;
};

}  // namespace torvik::service
