#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/services.h"
#include "base/duration.h"
#include "net/http_client.h"

namespace torvik::api::http {

// The limit on each whole friends or flags call.
inline constexpr Duration kFriendsTimeout = std::chrono::seconds(5);

// Friends and feature flags over the service's REST API at one base URL, with one HTTP
// client of their own, so the interface's polls reuse its connections. Unlike the service
// client they log nothing, follow redirects as any client does, and fail with short
// Russian texts meant for the user:
//   - an empty token: the lists are empty and the writes fail with "не авторизован", with
//     nothing sent;
//   - an empty base URL: "сервер не настроен", nothing sent;
//   - no reply: the transport's error unchanged;
//   - a status outside 200–299: "сервер вернул <status>".
// Lists are the whole body as one JSON array of records (null: empty). The flags count only
// in a reply of exactly 200; every failure gives an empty list.
//
// Every request carries "Authorization: Bearer <token>" and "Accept: application/json",
// plus "Content-Type: application/json" when it has a body. Safe for concurrent use;
// everything is fixed at construction.
class FriendsClient final : public FriendService, public FeatureFlagService {
 public:
  // `options` are those of the HTTP client; the time limit kFriendsTimeout is set here and
  // measured on `options.clock`.
  FriendsClient(std::string base_url, net::HttpClientOptions options);

  Awaitable<Result<std::vector<Friend>>> GetFriends(Context ctx, std::string token) override;
  Awaitable<Result<std::vector<FriendRequest>>> GetFriendRequests(Context ctx,
                                                                  std::string token) override;
  // "POST /api/friends/request" with {"username": ...}.
  Awaitable<Result<Done>> SendFriendRequest(Context ctx, std::string token,
                                            std::string username) override;
  // "POST /api/friends/<id>/accept".
  Awaitable<Result<Done>> AcceptFriendRequest(Context ctx, std::string token,
                                              std::string request_id) override;
  // "DELETE /api/friends/<id>".
  Awaitable<Result<Done>> DeclineFriendRequest(Context ctx, std::string token,
                                               std::string request_id) override;
  // The same request as DeclineFriendRequest, with the friend's id.
  Awaitable<Result<Done>> RemoveFriend(Context ctx, std::string token,
                                       std::string friend_id) override;

  // "GET /api/feature-flags".
  Awaitable<std::vector<std::string>> GetFeatureFlags(Context ctx, std::string token) override;

 private:
  // One request; any status is a response.
  Awaitable<Result<net::HttpResponse>> Send(Context ctx, std::string method, std::string path,
                                            std::string token, std::optional<std::string> body);
  // The body of a 2xx reply.
  Awaitable<Result<std::string>> Get(Context ctx, std::string path, std::string token);
  Awaitable<Result<Done>> Write(Context ctx, std::string method, std::string path,
                                std::string token, std::optional<std::string> body);

  const std::string base_url_;
  const std::shared_ptr<net::HttpClient> http_;
};

}  // namespace torvik::api::http
