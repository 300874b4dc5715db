#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "core/records.h"
#include "net/http_client.h"

namespace torvik::core {

class Accounts;
class Settings;

// Friends, feature flags and the other requests to the service that the service interfaces
// do not cover. They bypass the service client on purpose: their own short limit, the
// ordinary redirect handling, no logging, and short Russian error texts meant for the user.
// Every call asks the service anew (the interface polls on timers); nothing is kept but the
// HTTP client.
//
// One HTTP client per base URL serves every call, so its connections are reused across the
// interface's polls; it is made on first use and replaced when the base URL changes.
// Locking: `mu_` guards the client and its base URL, held only to look them up or replace
// them.
class DirectApi {
 public:
  // `options` are those of the HTTP client; the time limit and the clock are set here.
  // `executor` is where the app's tasks run.
  DirectApi(const Settings& settings, const Accounts& accounts, net::HttpClientOptions options,
            Clock* clock, asio::any_io_executor executor);
  DirectApi(const DirectApi&) = delete;
  DirectApi& operator=(const DirectApi&) = delete;

  // Never fails: any failure gives an empty list.
  Awaitable<std::vector<std::string>> GetFeatureFlags(Context ctx);
  // Signed out: an empty list, no request.
  Awaitable<Result<std::vector<FriendInfo>>> GetFriends(Context ctx);
  Awaitable<Result<std::vector<FriendRequest>>> GetFriendRequests(Context ctx);
  Awaitable<Error> SendFriendRequest(Context ctx, std::string username);
  Awaitable<Error> AcceptFriendRequest(Context ctx, std::string id);
  Awaitable<Error> DeclineFriendRequest(Context ctx, std::string id);
  // The same request as DeclineFriendRequest, with the friend's id.
  Awaitable<Error> RemoveFriend(Context ctx, std::string id);

 private:
  // Requests to `base URL + path`, limited to 5 seconds.
  //
  // apiGET answers the whole body of a 2xx reply.
  Awaitable<Result<std::string>> apiGET(Context ctx, std::string path, std::string token);
  // `body` is sent as JSON; nullopt sends none.
  Awaitable<Error> apiPOST(Context ctx, std::string path, std::string token,
                           std::optional<std::string> body);
  // Takes the session token itself.
  Awaitable<Error> apiDELETE(Context ctx, std::string path);
  // Sends one request with the bearer token and "Accept: application/json" (plus the JSON
  // content type when there is a body); any status is a response.
  Awaitable<Result<net::HttpResponse>> sendDirect(Context ctx, std::string method,
                                                  std::string base_url, std::string path,
                                                  std::string token,
                                                  std::optional<std::string> body);
  // The client for `base_url`: the kept one, or a new one that replaces it.
  std::shared_ptr<net::HttpClient> ClientFor(const std::string& base_url);

  const Settings& settings_;
  const Accounts& accounts_;
  const net::HttpClientOptions options_;  // with the limit and the clock set
  const asio::any_io_executor executor_;

  std::mutex mu_;  // guards the two fields below
  std::string clientBaseURL_;
  std::shared_ptr<net::HttpClient> client_;
};

}  // namespace torvik::core
