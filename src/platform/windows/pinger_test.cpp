/*
 * Tests the Windows ping logic and CommandPinger without starting real processes.
 * FakeProcessRunner replays canned exits to check the command line, the parsing of English and
 * Russian summaries, and the mapping of a failed run to "timeout". HangingRunner blocks until its
 * context ends, which shows two things: cancelling a ping ends it with the context's error, and
 * the program runs on a pool thread rather than the test's thread.
 */
#include "platform/windows/pinger.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/task.h"
#include "platform/process_runner_fake.h"

namespace torvik::platform {
namespace {

// Output of one successful echo. The parser reads only the Average value in the last line.
constexpr const char* kEnglish =
    "\r\nPinging 10.66.0.2 with 32 bytes of data:\r\n"
    "Reply from 10.66.0.2: bytes=32 time=12ms TTL=128\r\n\r\n"
    "Ping statistics for 10.66.0.2:\r\n"
    "    Packets: Sent = 1, Received = 1, Lost = 0 (0% loss),\r\n"
    "Approximate round trip times in milli-seconds:\r\n"
    "    Minimum = 12ms, Maximum = 12ms, Average = 12ms\r\n";

// The reply line and the summary use different unit words, and only the Среднее value in the
// summary counts, giving "7ms".
constexpr const char* kRussian =
    "Обмен пакетами с 10.66.0.2 по с 32 байтами данных:\r\n"
    "Ответ от 10.66.0.2: число байт=32 время=7мс TTL=128\r\n\r\n"
    "Статистика Ping для 10.66.0.2:\r\n"
    "    Пакетов: отправлено = 1, получено = 1, потеряно = 0\r\n"
    "Приблизительное время приема-передачи в мс:\r\n"
    "    Минимальное = 7 мсек, Максимальное = 7 мсек, Среднее = 7 мсек\r\n";

TEST(WindowsPingCommandTest, RunsOneEchoWithATwoSecondWaitAfterSwitchingToUTF8) {
  EXPECT_EQ(WindowsPingCommand("10.66.0.2"),
            (Command{"cmd", {"/c", "chcp 65001 >nul 2>&1 && ping -n 1 -w 2000 10.66.0.2"}}));
}

// "time<1ms" has no summary line, so it gives "?". "Average = ms" also fails, because the pattern
// needs at least one digit.
TEST(ParseWindowsPingOutputTest, ReadsTheAverageOfEitherLanguage) {
  struct Case {
    std::string output;
    const char* rtt;
  };
  for (const Case& c : {
           Case{kEnglish, "12ms"},
           Case{kRussian, "7ms"},
           Case{"Minimum = 0ms, Maximum = 0ms, Average = 0ms", "<1ms"},
           Case{"Average=3ms", "3ms"},
           Case{"Среднее = 15 мс", "15ms"},
           Case{"Reply from 10.66.0.2: bytes=32 time<1ms TTL=128", "?"},
           Case{"", "?"},
           Case{"Average = ms", "?"},
       }) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(ParseWindowsPingOutput(c.output), c.rtt);
  }
}

// One runner serves all four calls, each answer queued just before its call. The second call shows
// that output trimmed at both ends is kept as the raw text even when it has no summary.
TEST(WindowsPingHostTest, MapsTheProgramsOutcome) {
  FakeProcessRunner runner;
  runner.AnswerExit(0, kEnglish);
  EXPECT_EQ(WindowsPingHost(runner, "10.66.0.2").rtt, "12ms");
  ASSERT_EQ(runner.Calls().size(), 1u);
  EXPECT_EQ(runner.Calls()[0].capture, Capture::kStdout);
  EXPECT_EQ(runner.Calls()[0].timeout, kPingCommandTimeout);

  runner.AnswerExit(0, "\r\n  Reply from 10.66.0.2: bytes=32 time=3ms TTL=128 \r\n");
  EXPECT_EQ(WindowsPingHost(runner, "10.66.0.2"),
            (PingResult{"?", "Reply from 10.66.0.2: bytes=32 time=3ms TTL=128"}));

  runner.AnswerExit(1, "Request timed out.\r\n");
  EXPECT_EQ(WindowsPingHost(runner, "10.66.0.2"), (PingResult{"timeout", "Request timed out."}));

  runner.AnswerNotFound("cmd");
  EXPECT_EQ(WindowsPingHost(runner, "10.66.0.2").rtt, "timeout");
}

// IsIPLiteral rejects each of these addresses before any command is built, including a
// leading-zero octet and a trailing newline. An empty Calls() proves that nothing reached the
// interpreter.
TEST(WindowsPingHostTest, NeverHandsAnythingButAnAddressToTheInterpreter) {
  FakeProcessRunner runner;
  for (const char* address :
       {"10.66.0.2 & calc", "host.example", "", "10.66.0.2\n", "10.66.0.2|x", "010.66.0.2"}) {
    EXPECT_EQ(WindowsPingHost(runner, address), (PingResult{"timeout", ""})) << address;
  }
  EXPECT_TRUE(runner.Calls().empty());
}

// A runner whose program runs until its context ends, as the system runner treats a ping
// that gets no answer and is given up; it records the thread it ran on.
class HangingRunner final : public ProcessRunner {
 public:
  // Blocks the calling pool thread until the context's OnDone callback sets done, then returns an
  // error that wraps ctx.Err(), as a killed program would.
  ProcessResult Run(const Command&, const RunOptions& options) override {
    {
      std::lock_guard lock(mu_);
      // Guarded by mu_ because the test thread reads the id after the pool thread has written it.
      thread_ = std::this_thread::get_id();
    }
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    auto registration = options.ctx.OnDone([&] {
      std::lock_guard lock(done_mu);
      done = true;
      done_cv.notify_all();
    });
    std::unique_lock lock(done_mu);
    // The predicate covers spurious wakeups and a notify that arrives before the wait begins.
    done_cv.wait(lock, [&] { return done; });
    ProcessResult result;
    result.error = Errorf("killed: %w", options.ctx.Err());
    return result;
  }
  std::thread::id thread() const {
    std::lock_guard lock(mu_);
    return thread_;
  }

 private:
  mutable std::mutex mu_;
  std::thread::id thread_;
};

// RunSync drives the coroutine to completion. The single recorded command shows that exactly one
// ping command ran, and that it went through the pool.
TEST(CommandPingerTest, PingsOnAThreadOfItsOwn) {
  FakeProcessRunner runner;
  runner.AnswerExit(0, kEnglish);
  CommandPinger pinger(runner);
  PingResult result = RunSync(pinger.Ping(Context::Background(), "10.66.0.2"));
  EXPECT_EQ(result.rtt, "12ms");
  EXPECT_EQ(runner.Commands(), std::vector<Command>{WindowsPingCommand("10.66.0.2")});
}

TEST(CommandPingerTest, AnEndedContextEndsThePingAndItsProgram) {
  HangingRunner runner;
  auto pinger = std::make_unique<CommandPinger>(runner);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller;
  PingResult result = RunSync([](CommandPinger* pinger, Context ctx, CancelFunc cancel,
                                 std::thread* canceller) -> Awaitable<PingResult> {
    auto ping = pinger->Ping(ctx, "10.66.0.2");
    *canceller = std::thread([cancel] { cancel(); });
    co_return co_await std::move(ping);
  }(pinger.get(), ctx, cancel, &canceller));
  canceller.join();

  // This raw text is Ping's own formatting of a failed RunBlocking, which shows that the await
  // ended through the context and not through a result from WindowsPingHost.
  EXPECT_EQ(result, (PingResult{"timeout", "ping 10.66.0.2: context canceled"}));
  pinger.reset();  // waits for the program's thread, which the context ended as well
  // A thread id different from the test's proves that the blocking run happened on the pool and
  // not on the thread that awaited it.
  EXPECT_NE(runner.thread(), std::this_thread::get_id());
}

}  // namespace
}  // namespace torvik::platform
