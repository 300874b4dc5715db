#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/asio.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "net/http_client.h"
#include "telemetry/tracker.h"

namespace torvik::telemetry {

// A queue of this many events is sent at once instead of waiting for the next period.
inline constexpr size_t kBatchSize = 10;
// How often Run sends what has queued up.
inline constexpr Duration kSendPeriod = std::chrono::seconds(30);
// Limit on one whole POST of a batch.
inline constexpr Duration kRequestTimeout = std::chrono::seconds(10);
inline constexpr std::string_view kContentType = "application/json";

// The "platform" text of this build's events: "linux" or "windows" (platform::OsName).
std::string_view DefaultPlatform();

// A random (version 4) UUID in its 36-character lower-case form with hyphens.
std::string NewSessionID();

// One recorded event.
struct Event {
  std::string SessionID;
  std::string AppVersion;
  std::string Platform;
  int64_t Timestamp = 0;  // Unix seconds
  std::string Event;      // the event's name
  telemetry::Attrs Attrs;
};

// {"session_id":…,"app_version":…,"platform":…,"ts":…,"event":…,"attrs":{…}} in this order;
// "attrs" is left out when empty, its members are in ascending key order.
void WriteJson(JsonWriter& w, const Event& event);

namespace detail {

template <class>
inline constexpr bool kUnsupportedAttr = false;

// A key that is not text becomes "".
template <class K>
std::string AttrKey(const K& key) {
  if constexpr (std::is_convertible_v<const K&, std::string_view>) {
    return std::string(std::string_view(key));
  } else {
    return std::string();
  }
}

// Texts stay texts, integers become int64_t and durations whole seconds (fractions
// dropped). Any other type does not compile: the wire knows only texts and integers.
template <class V>
AttrValue ToAttrValue(const V& value) {
  if constexpr (std::is_same_v<V, AttrValue>) {
    return value;
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::integral<V> && !std::is_same_v<V, bool>) {
    return static_cast<int64_t>(value);
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::seconds>(value); }) {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(value).count());
  } else {
    static_assert(kUnsupportedAttr<V>, "telemetry attribute values are texts or integers");
  }
}

inline void AddAttrs(Attrs&) {}

template <class K, class V, class... Rest>
void AddAttrs(Attrs& out, const K& key, const V& value, const Rest&... rest) {
  out.insert_or_assign(AttrKey(key), ToAttrValue(value));
  AddAttrs(out, rest...);
}

}  // namespace detail

// Builds the attributes of Track from alternating keys and values ("reason", err.Text(),
// "delay_s", 8); a later equal key replaces an earlier one, a key that is not text becomes
// "". Values are texts, integers or durations (whole seconds). An odd number of arguments is
// a programming error: the result is then the error
// "telemetry.Attrs: odd number of args: <count>" instead of a map. (The name differs from
// the Attrs type, which owns that name in this namespace.)
template <class... Args>
Result<Attrs> MakeAttrs(const Args&... args) {
  if constexpr (sizeof...(Args) % 2 != 0) {
    return Errorf("telemetry.Attrs: odd number of args: %d", sizeof...(Args));
  } else {
    Attrs attrs;
    detail::AddAttrs(attrs, args...);
    return attrs;
  }
}

struct CollectorOptions {
  // Where the batch sends started by Track run. Must be set.
  asio::any_io_executor executor;
  // Event timestamps (WallNow), the send period and the request time limit.
  Clock* clock = &SystemClock();
  // The "platform" text of every event.
  std::string platform = std::string(DefaultPlatform());
};

// Records anonymous technical events and posts them in batches, as one JSON array, to the
// telemetry endpoint, only while enabled. Recording only appends under a lock; sending
// happens on other tasks and never reports failure: a batch that cannot be posted is lost,
// and what was taken from the queue is never put back.
//
// Every operation is safe from any thread. Run, Flush and the sends started by Track keep
// the collector alive until they end.
class Collector : public Tracker, public std::enable_shared_from_this<Collector> {
 public:
  // A collector with a fresh session id, an empty queue and an HTTP client of its own (no
  // token, kRequestTimeout for a whole request).
  static std::shared_ptr<Collector> New(std::string endpoint, std::string version, bool enabled,
                                        CollectorOptions options);

  // Queues an event, unless disabled or without endpoint. When this brings the queue to
  // kBatchSize or more, a batch send starts on a task of its own.
  void Track(const std::string& name, const Attrs& attrs = {}) override;

  // The periodic sender: returns at once when disabled at the start; otherwise sends a
  // batch every kSendPeriod (the first one period after the start) until `ctx` ends, then
  // sends once more and returns. Sends are not cut short by `ctx`: each is bounded by
  // kRequestTimeout, so that events taken from the queue get their one chance.
  Awaitable<void> Run(Context ctx);

  // Sends what is queued now, in the caller's task.
  Awaitable<void> Flush(Context ctx);

  // Switches telemetry on or off in place: a new session id, an empty queue (unsent events
  // are dropped), a new HTTP client, the endpoint and the flag. Batches already taken keep
  // the client and endpoint they were taken with. Neither starts nor stops Run.
  void Reconfigure(std::string endpoint, bool enabled);

  std::string SessionID() const;
  // Events recorded and not yet taken by a send.
  size_t Queued() const;

 private:
  struct Batch;

  Collector(std::string endpoint, std::string version, bool enabled, CollectorOptions options);
  std::shared_ptr<net::HttpClient> NewClient() const;
  bool enabled() const;
  Batch TakeBatch();
  static Awaitable<void> SendBatch(std::shared_ptr<Collector> self, Context ctx);
  static Awaitable<void> RunLoop(std::shared_ptr<Collector> self, Context ctx);

  const std::string app_version_;
  const CollectorOptions options_;

  mutable std::mutex mu_;  // guards everything below; never held during a send
  std::string session_id_;
  std::string endpoint_;  // "" once switched off during the run
  bool enabled_;
  std::vector<Event> queue_;  // oldest first
  std::shared_ptr<net::HttpClient> client_;
};

}  // namespace torvik::telemetry
