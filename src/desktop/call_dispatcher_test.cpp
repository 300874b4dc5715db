/*
 * Drives CallDispatcher against a real Bridge on one I/O thread, with a bound Echo and a Wait that
 * ends only when its context is cancelled. Answers gives each reply a one-shot promise, so a test
 * dispatches one message and then blocks on Next for its answer. The cases cover a normal answer,
 * an unknown method, an unparsable message, a message over the size limit, cancellation through
 * the caller's context, and a dispatch after the task group has stopped.
 */
#include "desktop/call_dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "base/clock.h"
#include "base/sync.h"
#include "base/task.h"

namespace torvik::desktop {
namespace {

// Answers as they come, for one test at a time.
class Answers {
 public:
  CallDispatcher::Reply Reply() {
    // The reply fulfils whatever promise is current when it runs, so only one answer may be
    // pending at a time.
    return [this](std::string answer) { answer_.set_value(std::move(answer)); };
  }
  // The next answer; a deadline instead of a hang when none comes.
  std::string Next() {
    auto future = answer_.get_future();
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "(none)";
    std::string answer = future.get();
    // A fresh promise replaces the used one; Reply captures this rather than the promise, so the
    // next reply lands in the new one.
    answer_ = {};
    return answer;
  }

 private:
  std::promise<std::string> answer_;
};

class CallDispatcherTest : public ::testing::Test {
 protected:
  CallDispatcherTest() {
    // Echo returns its single string argument as the result.
    core::Bind(bridge_, "Echo", [](std::string text) { return text; });
    // Waits on the caller's context only: the fake clock never moves.
    core::Bind(bridge_, "Wait", [this](const Context& ctx) -> Awaitable<Error> {
      // Tells the test that the call has started, so the cancellation comes only once the call is
      // waiting.
      waiting_.set_value();
      co_return co_await Sleep(ctx, &clock_, std::chrono::hours(1));
    });
  }

  FakeClock clock_;
  core::Bridge bridge_;
  // The declaration order matters: the task group is built on io_, the dispatcher on bridge_ and
  // tasks_, and destruction runs in reverse, dispatcher first.
  IoThreads io_{1};
  TaskGroup tasks_{io_.executor()};
  CallDispatcher dispatcher_{bridge_, tasks_};
  std::promise<void> waiting_;
  Answers answers_;
};

TEST_F(CallDispatcherTest, AnswersCallsAndRefusesWhatIsNotOne) {
  struct Case {
    std::string message;
    std::string answer;
  } cases[] = {
      {R"({"id":7,"method":"Echo","args":["hi"]})", R"({"id":7,"result":"hi"})"},
      {R"({"id":"x","method":"Nope"})", R"({"id":"x","error":"unknown method \"Nope\""})"},
      {"not json", R"({"id":null,"error":"bad request: expected a JSON object"})"},
      {std::string(CallDispatcher::kMaxMessageBytes + 1, ' '),
       R"({"id":null,"error":"bad request: the message is too long"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 40));
    // For the refusals the reply runs at once on this thread; for Echo and unknown methods it runs
    // later on the I/O thread, and Next waits for both kinds the same way.
    dispatcher_.Dispatch(Context::Background(), c.message, answers_.Reply());
    EXPECT_EQ(answers_.Next(), c.answer);
  }
}

TEST_F(CallDispatcherTest, ACallerThatGoesCancelsItsCalls) {
  auto [caller, leave] = Context::WithCancel(Context::Background());
  dispatcher_.Dispatch(caller, R"({"id":1,"method":"Wait"})", answers_.Reply());
  waiting_.get_future().wait();
  leave();  // the window closed, the connection dropped
  // The error text is whatever the cancelled context reports, so it is read from caller.Err()
  // rather than written out.
  EXPECT_EQ(answers_.Next(), R"({"id":1,"error":")" + caller.Err().Text() + R"("})");
}

TEST_F(CallDispatcherTest, CallsAfterTheShellStoppedAreDroppedWithoutAnAnswer) {
  // Once the group has stopped, the spawn is refused and the reply is never invoked, so answered
  // can be read right after Dispatch.
  tasks_.Stop();
  bool answered = false;
  dispatcher_.Dispatch(Context::Background(), R"({"id":1,"method":"Echo","args":["x"]})",
                       [&answered](std::string) { answered = true; });
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace torvik::desktop
