// The transport of the direct calls.
#include "core/direct_api.h"

#include <chrono>

#include "base/format.h"
#include "core/accounts.h"
#include "core/settings.h"

namespace torvik::core {
namespace {

// Every direct call gets this limit, because WithLimit writes it over whatever timeout the
// caller's options carried.
constexpr Duration kDirectCallLimit = std::chrono::seconds(5);

// The range is inclusive, so 200, 201 and 204 count as success, while 302 or 404 make the calls
// below fail with that status.
bool IsSuccess(int status) { return status >= 200 && status <= 299; }

// Takes the options by value and returns the altered copy, so the constructor can store the result
// straight into the const options_ field.
net::HttpClientOptions WithLimit(net::HttpClientOptions options, Clock* clock) {
  options.timeout = kDirectCallLimit;
  options.clock = clock;
  return options;
}

}  // namespace

DirectApi::DirectApi(const Settings& settings, const Accounts& accounts,
                     net::HttpClientOptions options, Clock* clock, asio::any_io_executor executor)
    : settings_(settings),
      accounts_(accounts),
      options_(WithLimit(std::move(options), clock)),
      executor_(std::move(executor)) {}

// Called once per request, after the request is built; the lock covers only the compare and the
// swap, never the request itself.
std::shared_ptr<net::HttpClient> DirectApi::ClientFor(const std::string& base_url) {
  std::lock_guard lock(mu_);
  // A first call finds no client; a later call with a different base URL, such as after the
  // settings change it, drops the kept client and builds a fresh one.
  if (!client_ || clientBaseURL_ != base_url) {
    // Every caller holds the client until its call has ended, so a replaced client goes
    // with no call in flight and its stop does not wait.
    net::HttpClientOptions options = options_;
    options.executor = executor_;
    client_ = std::make_shared<net::HttpClient>(std::move(options));
    clientBaseURL_ = base_url;
  }
  return client_;
}

Awaitable<Result<net::HttpResponse>> DirectApi::sendDirect(Context ctx, std::string method,
                                                           std::string base_url, std::string path,
                                                           std::string token,
                                                           std::optional<std::string> body) {
  net::HttpRequest req{.method = std::move(method), .url = base_url + path};
  req.headers.push_back({"Authorization", "Bearer " + token});
  req.headers.push_back({"Accept", "application/json"});
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(*body);
  }
  auto client = ClientFor(base_url);
  co_return co_await client->Do(std::move(ctx), std::move(req));
}

Awaitable<Result<std::string>> DirectApi::apiGET(Context ctx, std::string path, std::string token) {
  // The base URL is read on every call, so a changed setting takes effect at the next request; an
  // empty one means no request is sent.
  const std::string base = settings_.ApiBaseURL();
  if (base.empty()) co_return Error::New("сервер не настроен");
  auto reply = co_await sendDirect(std::move(ctx), "GET", base, std::move(path), std::move(token),
                                   std::nullopt);
  // Transport failures are passed through unchanged.
  if (!reply.ok()) co_return reply.error();
  if (!IsSuccess(reply->status)) co_return Errorf("сервер вернул %d", reply->status);
  co_return std::move(reply->body);
}

Awaitable<Error> DirectApi::apiPOST(Context ctx, std::string path, std::string token,
                                    std::optional<std::string> body) {
  const std::string base = settings_.ApiBaseURL();
  if (base.empty()) co_return Error::New("сервер не настроен");
  auto reply = co_await sendDirect(std::move(ctx), "POST", base, std::move(path), std::move(token),
                                   std::move(body));
  if (!reply.ok()) co_return reply.error();
  if (!IsSuccess(reply->status)) co_return Errorf("сервер вернул %d", reply->status);
  co_return Error();
}

Awaitable<Error> DirectApi::apiDELETE(Context ctx, std::string path) {
  // The token is checked before the base URL, so a signed-out call fails as not authorised even
  // when no server is set.
  std::string token = accounts_.Token();
  if (token.empty()) co_return Error::New("не авторизован");
  const std::string base = settings_.ApiBaseURL();
  if (base.empty()) co_return Error::New("сервер не настроен");
  auto reply = co_await sendDirect(std::move(ctx), "DELETE", base, std::move(path),
                                   std::move(token), std::nullopt);
  if (!reply.ok()) co_return reply.error();
  if (!IsSuccess(reply->status)) co_return Errorf("сервер вернул %d", reply->status);
  co_return Error();
}

}  // namespace torvik::core
