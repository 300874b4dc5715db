#include "core/node_ping.h"

#include <utility>

namespace torvik::core {
namespace {

net::HttpClientOptions WithPingLimit(net::HttpClientOptions options, Clock* clock) {
  options.timeout = kNodePingLimit;
  options.clock = clock;
  // Only the head matters: the body is refused at its first byte.
  return options;
}

// Ends a call once the head is in: the body is never read.
const Error& HeadReceived() {
  static const Error kHead = Error::New("response head received");
  return kHead;
}

}  // namespace

NodePinger::NodePinger(Clock* clock, net::HttpClientOptions options)
    : clock_(clock),
      client_(std::make_shared<net::HttpClient>(WithPingLimit(std::move(options), clock))) {}

Awaitable<int64_t> NodePinger::Ping(Context ctx, std::string url) {
  if (url.empty()) co_return -1;
  const TimePoint start = clock_->Now();
  net::HttpRequest request{.method = "GET", .url = std::move(url)};
  auto call =
      client_->Do(std::move(ctx), std::move(request),
                  [](const net::HttpResponse&, std::string_view) { return HeadReceived(); });
  auto response = co_await std::move(call);
  if (!response.ok() && !response.error().Is(HeadReceived())) co_return -1;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Now() - start);
  co_return static_cast<int64_t>(elapsed.count());
}

}  // namespace torvik::core
