#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/asio.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "net/http_client.h"

namespace torvik::core {

// The whole measurement of one node: connecting, the request and the response's head.
inline constexpr Duration kNodePingLimit = std::chrono::seconds(5);

// Measures how long a relay node's ping address takes to answer an HTTP GET, in whole
// milliseconds on the clock; any status counts as an answer and its body is not read.
// -1 for an empty address and for any failure (bad URL, refused, no answer within
// kNodePingLimit). Safe from several tasks at once.
class NodePinger {
 public:
  // `options` are those of the HTTP client; the limit and the clock are set here.
  NodePinger(Clock* clock, net::HttpClientOptions options = {});

  Awaitable<int64_t> Ping(Context ctx, std::string url);

 private:
  Clock* const clock_;
  const std::shared_ptr<net::HttpClient> client_;
};

}  // namespace torvik::core
