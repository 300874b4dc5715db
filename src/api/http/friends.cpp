/*
 * Calls the friends and feature-flag endpoints of one REST server and turns the replies into lists
 * or outcomes. Send builds every request and returns any status. Get and Write add the base-URL
 * check, plus the token check for writes, and map a status outside 200–299 to an error. The list
 * calls check the token themselves and decode the body through DecodeList. GetFeatureFlags calls
 * Send directly and turns every failure into an empty list. All calls share the one HTTP client
 * held in http_.
 */
#include "api/http/friends.h"

#include "api/http/wire.h"
#include "base/format.h"
#include "base/json_read.h"
#include "base/json_writer.h"

namespace torvik::api::http {
namespace {

// Takes the options by value and overrides any timeout the caller set, so every call from this
// client is capped at kFriendsTimeout.
net::HttpClientOptions WithFriendsLimit(net::HttpClientOptions options) {
  options.timeout = kFriendsTimeout;
  return options;
}

// Inclusive at both ends: 204 and 299 count as success, while 199 and 300 do not.
bool IsSuccess(int status) { return status >= 200 && status <= 299; }

Error NotAuthorised() { return Error::New("не авторизован"); }
Error NoServer() { return Error::New("сервер не настроен"); }

// The id goes through PathSegment before it is joined, so "q1" becomes "/api/friends/q1", the path
// the tests expect.
std::string FriendPath(std::string_view id) { return "/api/friends/" + PathSegment(id); }

// The whole body as a JSON array of records; null gives an empty list.
template <class T, class Read>
Result<std::vector<T>> DecodeList(std::string_view body, Read read) {
  // ParseJson takes the whole body, so data after the array fails the list; the test expects
  // "json: extra data" for "[] []". The flags call uses ParseReply, which stops after the first
  // value.
  auto parsed = ParseJson(body);
  if (!parsed.ok()) return parsed.error();
  std::vector<T> list;
  // Any error from ReadList, whether a non-array top level or a bad record, is returned and the
  // partial list is dropped.
  if (Error err = ReadList(*parsed, list, read)) return err;
  return list;
}

}  // namespace

FriendsClient::FriendsClient(std::string base_url, net::HttpClientOptions options)
    : base_url_(std::move(base_url)),
      http_(std::make_shared<net::HttpClient>(WithFriendsLimit(std::move(options)))) {}

Awaitable<Result<net::HttpResponse>> FriendsClient::Send(Context ctx, std::string method,
                                                         std::string path, std::string token,
                                                         std::optional<std::string> body) {
  // The URL is plain concatenation, and every path in this file begins with "/".
  net::HttpRequest req{.method = std::move(method), .url = base_url_ + path};
  // Send checks neither the token nor the base URL; its callers do that before they reach it.
  req.headers.push_back({"Authorization", "Bearer " + token});
  req.headers.push_back({"Accept", "application/json"});
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(*body);
  }
  // The client stays alive for the call even when this object is dropped meanwhile.
  auto http = http_;
  co_return co_await http->Do(std::move(ctx), std::move(req));
}

Awaitable<Result<std::string>> FriendsClient::Get(Context ctx, std::string path,
                                                  std::string token) {
  // Get checks only the base URL. GetFriends and GetFriendRequests check the token before they
  // call it, so an empty token gives them an empty list and not an error.
  if (base_url_.empty()) co_return NoServer();
  auto reply =
      co_await Send(std::move(ctx), "GET", std::move(path), std::move(token), std::nullopt);
  if (!reply.ok()) co_return reply.error();
  // The body of a failed reply is discarded; a 404 gives "сервер вернул 404".
  if (!IsSuccess(reply->status)) co_return Errorf("сервер вернул %d", reply->status);
  co_return std::move(reply->body);
}

Awaitable<Result<Done>> FriendsClient::Write(Context ctx, std::string method, std::string path,
                                             std::string token, std::optional<std::string> body) {
  // The token is checked before the base URL, so with both empty the error is "не авторизован" and
  // nothing is sent.
  if (token.empty()) co_return NotAuthorised();
  if (base_url_.empty()) co_return NoServer();
  auto reply = co_await Send(std::move(ctx), std::move(method), std::move(path), std::move(token),
                             std::move(body));
  if (!reply.ok()) co_return reply.error();
  if (!IsSuccess(reply->status)) co_return Errorf("сервер вернул %d", reply->status);
  co_return Done{};
}

Awaitable<Result<std::vector<Friend>>> FriendsClient::GetFriends(Context ctx, std::string token) {
  // An empty token gives an empty list with no request sent, so a signed-out interface can poll
  // without errors.
  if (token.empty()) co_return std::vector<Friend>();
  auto body = co_await Get(std::move(ctx), "/api/friends", std::move(token));
  if (!body.ok()) co_return body.error();
  // A 2xx reply with no body, such as a 204, fails here; the tests expect "json: incomplete JSON".
  co_return DecodeList<Friend>(*body, ReadFriend);
}

Awaitable<Result<std::vector<FriendRequest>>> FriendsClient::GetFriendRequests(Context ctx,
                                                                               std::string token) {
  if (token.empty()) co_return std::vector<FriendRequest>();
  auto body = co_await Get(std::move(ctx), "/api/friends/requests", std::move(token));
  if (!body.ok()) co_return body.error();
  co_return DecodeList<FriendRequest>(*body, ReadFriendRequest);
}

Awaitable<Result<Done>> FriendsClient::SendFriendRequest(Context ctx, std::string token,
                                                         std::string username) {
  // For the username "bob" the writer yields {"username":"bob"}. The body is built even when Write
  // then refuses an empty token.
  JsonWriter w;
  w.BeginObject();
  w.Member("username", username);
  w.EndObject();
  co_return co_await Write(std::move(ctx), "POST", "/api/friends/request", std::move(token),
                           w.Take());
}

Awaitable<Result<Done>> FriendsClient::AcceptFriendRequest(Context ctx, std::string token,
                                                           std::string request_id) {
  // With the id "q1" the request is POST "/api/friends/q1/accept", with no body and so no
  // Content-Type.
  co_return co_await Write(std::move(ctx), "POST", FriendPath(request_id) + "/accept",
                           std::move(token), std::nullopt);
}

Awaitable<Result<Done>> FriendsClient::DeclineFriendRequest(Context ctx, std::string token,
                                                            std::string request_id) {
  co_return co_await Write(std::move(ctx), "DELETE", FriendPath(request_id), std::move(token),
                           std::nullopt);
}

Awaitable<Result<Done>> FriendsClient::RemoveFriend(Context ctx, std::string token,
                                                    std::string friend_id) {
  // It sends the same DELETE to "/api/friends/<id>", with the friend id in place of a request id.
  co_return co_await DeclineFriendRequest(std::move(ctx), std::move(token), std::move(friend_id));
}

Awaitable<std::vector<std::string>> FriendsClient::GetFeatureFlags(Context ctx, std::string token) {
  // An empty list, never null, whatever fails: the interface only asks which flags are on.
  std::vector<std::string> none;
  // Both checks come before Send, so no request is made without a token and a server.
  if (token.empty() || base_url_.empty()) co_return none;
  auto reply =
      co_await Send(std::move(ctx), "GET", "/api/feature-flags", std::move(token), std::nullopt);
  // Other 2xx statuses carry no list.
  if (!reply.ok() || reply->status != 200) co_return none;
  // Only the first JSON value is read, so trailing data does not empty the flags.
  auto value = ParseReply(reply->body);
  if (!value.ok()) co_return none;
  // ReadTexts gives nullopt when the value is neither null nor an array, or when any item is
  // neither null nor a string; that rejects the whole list.
  co_return ReadTexts(*value).value_or(none);
}

}  // namespace torvik::api::http
