/*
 * Exercises the Bridge through Bind. It checks how results of each kind are encoded, that bad
 * names, counts and argument kinds are refused with their exact texts, and that a handler taking a
 * context gets the caller's context and stops when the caller ends it. Each call runs to
 * completion on the test thread.
 */
#include "core/bridge.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/sync.h"
#include "base/task.h"

namespace torvik::core {
namespace {

Result<std::string> Call(Bridge& bridge, std::string method, boost::json::array args) {
  return RunSync(bridge.Call(Context::Background(), std::move(method), std::move(args)));
}

// Returns an awaitable, so the "Async" binding takes the awaited path: 21 comes back as "42".
Awaitable<Result<int>> Twice(int value) { co_return 2 * value; }

TEST(BridgeTest, ConvertsArgumentsAndResults) {
  Bridge bridge;
  Bind(bridge, "Echo", [](std::string text, bool flag) { return text + (flag ? "!" : "?"); });
  Bind(bridge, "Fails", [] { return Error::New("нет активной комнаты"); });
  Bind(bridge, "Nothing", [] {});
  Bind(bridge, "Async", [] { return Twice(21); });

  EXPECT_EQ(*Call(bridge, "Echo", {"a<b", true}), R"("a\u003cb!")");
  EXPECT_EQ(Call(bridge, "Fails", {}).error().Text(), "нет активной комнаты");
  // A handler that returns nothing answers the JSON text "null".
  EXPECT_EQ(*Call(bridge, "Nothing", {}), "null");
  EXPECT_EQ(*Call(bridge, "Async", {}), "42");
}

TEST(BridgeTest, RefusesWhatDoesNotConvert) {
  Bridge bridge;
  Bind(bridge, "Echo", [](std::string text, bool) { return text; });
  struct Case {
    const char* method;
    boost::json::array args;
    const char* error;
  } cases[] = {
      {"Nope", {}, "unknown method \"Nope\""},
      {"Echo", {"x"}, "Echo: expected 2 arguments, got 1"},
      {"Echo", {1, true}, "Echo: argument 1: expected a string, got number"},
      {"Echo", {"x", nullptr}, "Echo: argument 2: expected a boolean, got null"},
  };
  for (auto& c : cases) EXPECT_EQ(Call(bridge, c.method, c.args).error().Text(), c.error);
}

TEST(BridgeTest, AHandlerThatTakesTheContextGetsTheCallersAndEndsWithIt) {
  Bridge bridge;
  FakeClock clock;  // never advanced: only the caller's end can end the wait
  Bind(bridge, "Wait", [&clock](const Context& ctx, std::string what) -> Awaitable<Error> {
    if (Error err = co_await Sleep(ctx, &clock, std::chrono::hours(1))) {
      co_return Errorf("%s: %v", what, err);
    }
    co_return Error();
  });
  // Answers whether the caller's context has ended, encoded as "false" or "true".
  Bind(bridge, "Ended", [](const Context& ctx) { return ctx.Done(); });

  auto [caller, leave] = Context::WithCancel(Context::Background());
  EXPECT_EQ(*RunSync(bridge.Call(caller, "Ended", {})), "false");
  leave();  // the window closed, the connection dropped
  // Cancelling the caller's context is seen by the next call made with it.
  EXPECT_EQ(*RunSync(bridge.Call(caller, "Ended", {})), "true");
  auto waited = RunSync(bridge.Call(caller, "Wait", {"wait"}));
  ASSERT_FALSE(waited.ok());
  // The one-hour sleep on a clock that never moves can only end through the caller's cancellation.
  // Its error is wrapped with the argument text.
  EXPECT_EQ(waited.error().Text(), "wait: " + caller.Err().Text());
  // The context comes first and is not one of the interface's arguments.
  EXPECT_EQ(RunSync(bridge.Call(caller, "Wait", {})).error().Text(),
            "Wait: expected 1 arguments, got 0");
}

}  // namespace
}  // namespace torvik::core
