#include "turn_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/task.h"

namespace torvik::relay {
namespace {

// Three floods take turns through a gate that lets one turn into the loop at a time. A quiet
// connection that wakes up during the second round runs before the other floods' turns
// (with plain yields it would wait behind both), and the floods keep their order.
TEST(TurnGateTest, AQuietTurnWaitsBehindAtMostTheGatesShareOfFloodTurns) {
  asio::io_context io;
  TurnGate gate(1);
  std::vector<std::string> order;
  auto flood = [](asio::io_context* io, TurnGate* gate, std::vector<std::string>* order,
                  std::string name) -> Awaitable<void> {
    for (int turn = 0; turn < 3; ++turn) {
      order->push_back(name);
      if (name == "a" && turn == 1) asio::post(*io, [order] { order->push_back("quiet"); });
      co_await gate->Yield();
    }
  };
  for (const char* name : {"a", "b", "c"}) {
    Spawn(io.get_executor(), flood(&io, &gate, &order, name));
  }
  io.run();
  EXPECT_EQ(order,
            (std::vector<std::string>{"a", "b", "c", "a", "quiet", "b", "c", "a", "b", "c"}));
  EXPECT_EQ(gate.waiting(), 0u);
}

}  // namespace
}  // namespace torvik::relay
