// The friends list and the feature flags. The interface polls them on timers, so every call
// asks the service anew.
#include <boost/json/value.hpp>

#include "api/http/wire.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "core/accounts.h"
#include "core/direct_api.h"
#include "core/settings.h"

namespace torvik::core {
namespace {

namespace json = boost::json;

Error ReadFriend(const json::value& v, FriendInfo& out) {
  JsonObjectReader r(v);
  r.Read("id", out.ID)
      .Read("name", out.Name)
      .Read("is_guest", out.IsGuest)
      .Read("online", out.Online);
  return r.error();
}

Error ReadFriendRequest(const json::value& v, FriendRequest& out) {
  JsonObjectReader r(v);
  r.Read("id", out.ID)
      .Read("from_id", out.FromID)
      .Read("from_name", out.FromName)
      .Read("created_at", out.CreatedAt);
  return r.error();
}

// The whole body as a JSON array of records; null gives an empty list.
template <class T, class Read>
Result<std::vector<T>> DecodeList(std::string_view body, Read read) {
  auto parsed = ParseJson(body);
  if (!parsed.ok()) return parsed.error();
  std::vector<T> list;
  if (Error err = api::http::ReadList(*parsed, list, read)) return err;
  return list;
}

// An array of texts (null elements read as ""); nullopt for anything else.
std::optional<std::vector<std::string>> DecodeTexts(const json::value& v) {
  std::vector<std::string> texts;
  if (v.is_null()) return texts;
  if (!v.is_array()) return std::nullopt;
  for (const json::value& item : v.get_array()) {
    if (item.is_null()) {
      texts.emplace_back();
    } else if (item.is_string()) {
      texts.push_back(ToValidUTF8(item.get_string()));
    } else {
      return std::nullopt;
    }
  }
  return texts;
}

std::string FriendPath(std::string_view id) { return "/api/friends/" + api::http::PathSegment(id); }

Error NotAuthorised() { return Error::New("не авторизован"); }

}  // namespace

Awaitable<std::vector<std::string>> DirectApi::GetFeatureFlags(Context ctx) {
  // An empty list, never null, whatever fails: the interface only asks which flags are on.
  std::vector<std::string> none;
  std::string token = accounts_.Token();
  if (token.empty()) co_return none;
  const std::string base = settings_.ApiBaseURL();
  if (base.empty()) co_return none;
  auto reply = co_await sendDirect(std::move(ctx), "GET", base, "/api/feature-flags",
                                   std::move(token), std::nullopt);
  // Other 2xx statuses carry no list.
  if (!reply.ok() || reply->status != 200) co_return none;
  auto value = api::http::ParseReply(reply->body);
  if (!value.ok()) co_return none;
  co_return DecodeTexts(*value).value_or(none);
}

Awaitable<Result<std::vector<FriendInfo>>> DirectApi::GetFriends(Context ctx) {
  std::string token = accounts_.Token();
  if (token.empty()) co_return std::vector<FriendInfo>();
  auto body = co_await apiGET(std::move(ctx), "/api/friends", std::move(token));
  if (!body.ok()) co_return body.error();
  co_return DecodeList<FriendInfo>(*body, ReadFriend);
}

Awaitable<Result<std::vector<FriendRequest>>> DirectApi::GetFriendRequests(Context ctx) {
  std::string token = accounts_.Token();
  if (token.empty()) co_return std::vector<FriendRequest>();
  auto body = co_await apiGET(std::move(ctx), "/api/friends/requests", std::move(token));
  if (!body.ok()) co_return body.error();
  co_return DecodeList<FriendRequest>(*body, ReadFriendRequest);
}

Awaitable<Error> DirectApi::SendFriendRequest(Context ctx, std::string username) {
  std::string token = accounts_.Token();
  if (token.empty()) co_return NotAuthorised();
  JsonWriter w;
  w.BeginObject();
  w.Member("username", username);
  w.EndObject();
  co_return co_await apiPOST(std::move(ctx), "/api/friends/request", std::move(token), w.Take());
}

Awaitable<Error> DirectApi::AcceptFriendRequest(Context ctx, std::string id) {
  std::string token = accounts_.Token();
  if (token.empty()) co_return NotAuthorised();
  co_return co_await apiPOST(std::move(ctx), FriendPath(id) + "/accept", std::move(token),
                             std::nullopt);
}

Awaitable<Error> DirectApi::DeclineFriendRequest(Context ctx, std::string id) {
  if (accounts_.Token().empty()) co_return NotAuthorised();
  co_return co_await apiDELETE(std::move(ctx), FriendPath(id));
}

Awaitable<Error> DirectApi::RemoveFriend(Context ctx, std::string id) {
  co_return co_await DeclineFriendRequest(std::move(ctx), std::move(id));
}

}  // namespace torvik::core
