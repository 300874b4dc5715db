#include "telemetry/collector.h"

#include <openssl/rand.h>

#include <array>
#include <cassert>
#include <random>
#include <utility>
#include <variant>

#include "base/sync.h"
#include "base/task.h"
#include "platform/os_name.h"

namespace torvik::telemetry {

std::string_view DefaultPlatform() { return platform::OsName(); }

std::string NewSessionID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // OpenSSL's generator failed to seed; the id only has to be unlikely to repeat.
    std::random_device device;
    for (auto& byte : b) byte = static_cast<unsigned char>(device());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[b[i] >> 4];
    id += kHex[b[i] & 0x0f];
  }
  return id;
}

void WriteJson(JsonWriter& w, const Event& event) {
  w.BeginObject();
  w.Member("session_id", event.SessionID);
  w.Member("app_version", event.AppVersion);
  w.Member("platform", event.Platform);
  w.Member("ts", event.Timestamp);
  w.Member("event", event.Event);
  if (!event.Attrs.empty()) {
    w.Key("attrs");
    w.BeginObject();
    for (const auto& [key, value] : event.Attrs) {
      w.Key(key);
      std::visit([&w](const auto& v) { WriteJson(w, v); }, value);
    }
    w.EndObject();
  }
  w.EndObject();
}

struct Collector::Batch {
  std::vector<Event> events;
  std::string endpoint;
  std::shared_ptr<net::HttpClient> client;
};

std::shared_ptr<Collector> Collector::New(std::string endpoint, std::string version, bool enabled,
                                          CollectorOptions options) {
  return std::shared_ptr<Collector>(
      new Collector(std::move(endpoint), std::move(version), enabled, std::move(options)));
}

Collector::Collector(std::string endpoint, std::string version, bool enabled,
                     CollectorOptions options)
    : app_version_(std::move(version)),
      options_(std::move(options)),
      session_id_(NewSessionID()),
      endpoint_(std::move(endpoint)),
      enabled_(enabled),
      client_(NewClient()) {
  assert(options_.executor && "CollectorOptions::executor must be set");
}

std::shared_ptr<net::HttpClient> Collector::NewClient() const {
  net::HttpClientOptions options;
  options.timeout = kRequestTimeout;
  options.clock = options_.clock;
  return std::make_shared<net::HttpClient>(std::move(options));
}

void Collector::Track(const std::string& name, const Attrs& attrs) {
  Event event{
      .AppVersion = app_version_,
      .Platform = options_.platform,
      .Timestamp = std::chrono::floor<std::chrono::seconds>(options_.clock->WallNow())
                       .time_since_epoch()
                       .count(),
      .Event = name,
      .Attrs = attrs,
  };
  size_t queued = 0;
  {
    std::lock_guard lock(mu_);
    if (!enabled_ || endpoint_.empty()) return;
    // Taken under the lock so that an event never carries the id of another session.
    event.SessionID = session_id_;
    queue_.push_back(std::move(event));
    queued = queue_.size();
  }
  if (queued >= kBatchSize) {
    // Not cut short by anyone: the request's own time limit ends it.
    Spawn(options_.executor, SendBatch(shared_from_this(), Context::Background()));
  }
}

Awaitable<void> Collector::Run(Context ctx) { return RunLoop(shared_from_this(), std::move(ctx)); }

Awaitable<void> Collector::Flush(Context ctx) {
  return SendBatch(shared_from_this(), std::move(ctx));
}

Awaitable<void> Collector::RunLoop(std::shared_ptr<Collector> self, Context ctx) {
  if (!self->enabled()) co_return;
  Ticker ticker(*self->options_.clock, kSendPeriod);
  while (!co_await ticker.Next(ctx)) {
    co_await SendBatch(self, Context::Background());
  }
  co_await SendBatch(self, Context::Background());
}

Collector::Batch Collector::TakeBatch() {
  std::lock_guard lock(mu_);
  Batch batch;
  if (queue_.empty()) return batch;
  batch.events.swap(queue_);
  batch.endpoint = endpoint_;
  batch.client = client_;
  return batch;
}

Awaitable<void> Collector::SendBatch(std::shared_ptr<Collector> self, Context ctx) {
  Batch batch = self->TakeBatch();
  if (batch.events.empty()) co_return;
  net::HttpRequest request{
      .method = "POST",
      .url = std::move(batch.endpoint),
      .headers = {{"Content-Type", std::string(kContentType)}},
      .body = ToJson(batch.events),
  };
  batch.events.clear();
  // Failures lose the batch silently, and any status counts as delivered, so the answer's
  // body is thrown away as it arrives. The writer is a named value: GCC 12 can destroy a
  // std::function made from a lambda inside a co_await expression twice.
  net::BodyWriter discard = [](const net::HttpResponse&, std::string_view) { return Error(); };
  (void)co_await batch.client->Do(std::move(ctx), std::move(request), std::move(discard));
}

void Collector::Reconfigure(std::string endpoint, bool enabled) {
  auto client = NewClient();
  std::string session_id = NewSessionID();
  std::vector<Event> dropped;
  {
    std::lock_guard lock(mu_);
    session_id_ = std::move(session_id);
    endpoint_ = std::move(endpoint);
    enabled_ = enabled;
    dropped.swap(queue_);
    client_.swap(client);
  }
  // The old client and the dropped events go here, outside the lock; a send in flight
  // keeps its own reference to the old client.
}

bool Collector::enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

std::string Collector::SessionID() const {
  std::lock_guard lock(mu_);
  return session_id_;
}

size_t Collector::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace torvik::telemetry
