/*
 * Keeps bound handlers in a name-keyed map under a mutex and dispatches calls to them. A call
 * looks up and copies its handler under the lock, then waits for the application to be ready, and
 * only then runs the handler outside the lock, so long calls block neither registration nor each
 * other. The ConvertArg overloads check each JSON argument's kind and report failures with a
 * 1-based position and a readable kind name.
 */
#include "core/bridge.h"

namespace torvik::core {

void Bridge::Register(const std::string& name, Handler handler) {
  std::lock_guard lock(mu_);
  // Registering a name twice replaces the earlier handler.
  handlers_[name] = std::move(handler);
}

// The map keeps names sorted, so the list comes out in name order.
std::vector<std::string> Bridge::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, handler] : handlers_) names.push_back(name);
  return names;
}

Awaitable<Result<std::string>> Bridge::Call(Context ctx, std::string name,
                                            boost::json::array args) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(name);
    // An unknown name fails at once, without waiting for the app to start.
    if (it == handlers_.end()) co_return Errorf("unknown method %q", name);
    // The handler is copied so the lock is released before any co_await. A Register that replaces
    // it meanwhile does not affect a call already under way.
    handler = it->second;
  }
  if (wait_ready_) {
    // A failed or ended wait for readiness is the call's answer, and the handler never runs.
    if (Error err = co_await wait_ready_(ctx)) co_return err;
  }
  co_return co_await handler(ctx, std::move(args));
}

namespace binding {
namespace {

// All three numeric kinds report as "number", matching how the page sees them.
const char* KindOf(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

}  // namespace

Error ConvertArg(const std::string& name, size_t index, const boost::json::value& value,
                 std::string& out) {
  if (!value.is_string()) {
    // The index is 0-based and the message 1-based: index 0 prints as "argument 1".
    return Errorf("%s: argument %d: expected a string, got %s", name, index + 1, KindOf(value));
  }
  out = std::string(value.get_string());
  return Error();
}

Error ConvertArg(const std::string& name, size_t index, const boost::json::value& value,
                 bool& out) {
  if (!value.is_bool()) {
    return Errorf("%s: argument %d: expected a boolean, got %s", name, index + 1, KindOf(value));
  }
  out = value.get_bool();
  return Error();
}

}  // namespace binding
}  // namespace torvik::core
