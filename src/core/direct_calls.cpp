// Requests to the service's endpoints that the service interfaces do not cover. They bypass
// the service client on purpose: their own short limit, the ordinary redirect handling, no
// logging, and error texts meant for the user.
#include <chrono>

#include "base/format.h"
#include "core/app.h"

namespace torvik::core {
namespace {

constexpr Duration kDirectCallLimit = std::chrono::seconds(5);

// The range is inclusive: 204 counts as success, 302 does not.
bool IsSuccess(int status) { return status >= 200 && status <= 299; }

}  // namespace

// Builds a fresh HttpClient from env_.direct_http for every request, so no connection is reused
// between calls; the client lives in this coroutine frame until Do completes.
Awaitable<Result<net::HttpResponse>> App::sendDirect(std::string method, std::string url,
                                                     std::string token,
                                                     std::optional<std::string> body) {
  net::HttpRequest req{.method = std::move(method), .url = std::move(url)};
  req.headers.push_back({"Authorization", "Bearer " + token});
  req.headers.push_back({"Accept", "application/json"});
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(*body);
  }
  net::HttpClientOptions options = env_.direct_http;
  // The limit and the clock are written over whatever the environment's options hold, so
  // env_.clock is what drives the 5-second limit.
  options.timeout = kDirectCallLimit;
  options.clock = env_.clock;
  net::HttpClient client(std::move(options));
  // ctx() is read when the request is sent, not passed in by the caller.
  co_return co_await client.Do(ctx(), std::move(req));
}

Awaitable<Result<std::string>> App::apiGET(std::string path, std::string token) {
  const std::string base = apiBaseURL();
  // An empty base URL ends the call before any request is built.
  if (base.empty()) co_return Error::New("сервер не настроен");
  auto reply = co_await sendDirect("GET", base + path, std::move(token), std::nullopt);
  if (!reply.ok()) co_return reply.error();
  if (!IsSuccess(reply->status)) co_return Errorf("сервер вернул %d", reply->status);
  // On a 2xx reply the whole body is returned without decoding.
  co_return std::move(reply->body);
}

Awaitable<Error> App::apiPOST(std::string path, std::string token,
                              std::optional<std::string> body) {
  const std::string base = apiBaseURL();
  if (base.empty()) co_return Error::New("сервер не настроен");
  auto reply = co_await sendDirect("POST", base + path, std::move(token), std::move(body));
  if (!reply.ok()) co_return reply.error();
  if (!IsSuccess(reply->status)) co_return Errorf("сервер вернул %d", reply->status);
  co_return Error();
}

Awaitable<Error> App::apiDELETE(std::string path) {
  // Unlike apiGET and apiPOST, this method takes the token from authToken() itself, and a missing
  // token is reported before a missing base URL.
  std::string token = authToken();
  if (token.empty()) co_return Error::New("не авторизован");
  const std::string base = apiBaseURL();
  if (base.empty()) co_return Error::New("сервер не настроен");
  auto reply = co_await sendDirect("DELETE", base + path, std::move(token), std::nullopt);
  if (!reply.ok()) co_return reply.error();
  if (!IsSuccess(reply->status)) co_return Errorf("сервер вернул %d", reply->status);
  co_return Error();
}

}  // namespace torvik::core
