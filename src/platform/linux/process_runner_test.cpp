#include "platform/process_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/context.h"

namespace torvik::platform {
namespace {

ProcessResult RunChild(const Command& command, RunOptions options = {}) {
  return SystemProcessRunner().Run(command, options);
}

TEST(SystemProcessRunnerTest, PassesEveryArgumentAsItIs) {
  // No interpreter sees the arguments: quotes, spaces and shell characters arrive intact.
  auto result = RunChild({"printf", {"<%s>", "a b", "'c'", "$HOME;x", "`id`", "", "*"}});
  EXPECT_FALSE(result.error) << result.error.Text();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, "<a b><'c'><$HOME;x><`id`><><*>");
}

TEST(SystemProcessRunnerTest, CapturesTheChosenStreams) {
  const Command command{"sh", {"-c", "echo out; echo err >&2"}};
  EXPECT_EQ(RunChild(command, {.capture = Capture::kStdout}).output, "out\n");
  EXPECT_EQ(RunChild(command, {.capture = Capture::kStdoutAndStderr}).output, "out\nerr\n");
}

TEST(SystemProcessRunnerTest, ReportsHowTheChildEnded) {
  auto failed = RunChild({"sh", {"-c", "echo no; exit 3"}});
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_EQ(failed.error.Text(), "exit status 3");
  EXPECT_EQ(failed.output, "no\n");

  auto killed = RunChild({"sh", {"-c", "kill -9 $$"}});
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_EQ(killed.error.Text(), "signal: 9");

  auto missing = RunChild({"torvik-no-such-program", {}});
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_EQ(missing.error.Text(), "exec: \"torvik-no-such-program\": no such file or directory");
}

TEST(SystemProcessRunnerTest, TheChildReadsNothingAndItsUncapturedStreamsAreDiscarded) {
  auto result = RunChild({"sh", {"-c", "cat; readlink /proc/self/fd/0 /proc/self/fd/2"}});
  EXPECT_FALSE(result.error) << result.error.Text();
  EXPECT_EQ(result.output, "/dev/null\n/dev/null\n");
}

// Far more than a pipe holds: the runner must read while it waits, or the child would
// block on a full pipe forever; beyond 1 MiB the output is read and dropped.
// A descriptor this process holds without close-on-exec stays out of the child.
TEST(SystemProcessRunnerTest, TheChildInheritsOnlyItsStandardStreams) {
  const int held = ::dup(STDIN_FILENO);  // a duplicate is not close-on-exec
  ASSERT_GT(held, STDERR_FILENO);
  auto result = RunChild({"sh", {"-c", "ls /proc/$$/fd"}});
  ::close(held);
  EXPECT_FALSE(result.error) << result.error.Text();
  EXPECT_EQ(result.output, "0\n1\n2\n");
}

TEST(SystemProcessRunnerTest, ReadsOutputOfAnySizeAndKeepsTheFirstMebibyte) {
  auto small = RunChild({"head", {"-c", "300000", "/dev/zero"}});
  EXPECT_FALSE(small.error) << small.error.Text();
  EXPECT_EQ(small.output, std::string(300000, '\0'));

  auto big = RunChild({"head", {"-c", "5000000", "/dev/zero"}});
  EXPECT_FALSE(big.error) << big.error.Text();
  EXPECT_EQ(big.exit_code, 0);
  EXPECT_EQ(big.output.size(), size_t{1} << 20);
}

// A child that reports its process id through a FIFO and then sleeps far longer than any
// test runs, so only the runner's kill can end it.
class SleepingChild {
 public:
  SleepingChild() {
    char dir[] = "/tmp/torvik-runner-XXXXXX";
    if (::mkdtemp(dir)) dir_ = dir;
    fifo_ = dir_ + "/pid";
    ok_ = !dir_.empty() && ::mkfifo(fifo_.c_str(), 0600) == 0;
  }
  ~SleepingChild() {
    ::unlink(fifo_.c_str());
    ::rmdir(dir_.c_str());
  }
  bool ok() const { return ok_; }
  const std::string& fifo() const { return fifo_; }
  Command command() const {
    return {"sh", {"-c", "echo started; echo $$ > " + fifo_ + "; exec sleep 1000"}};
  }
  // Blocks until the child has written its id.
  pid_t ReadPid() const {
    std::ifstream in(fifo_);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

 private:
  std::string dir_, fifo_;
  bool ok_ = false;
};

// True when `pid` is gone for good: not running and not left as a zombie.
bool Reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(SystemProcessRunnerTest, KillsAndReapsAChildPastItsDeadline) {
  SleepingChild child;
  ASSERT_TRUE(child.ok());
  pid_t pid = 0;
  std::thread reader([&] { pid = child.ReadPid(); });
  auto result = RunChild(child.command(), {.timeout = 300ms});
  reader.join();

  EXPECT_EQ(result.exit_code, -1);
  EXPECT_EQ(result.error.Text(), "killed: no exit within 300ms");
  EXPECT_EQ(result.output, "started\n");  // what it wrote before is kept
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Reaped(pid));
}

TEST(SystemProcessRunnerTest, KillsAndReapsTheChildWhenTheContextEnds) {
  SleepingChild child;
  ASSERT_TRUE(child.ok());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  pid_t pid = 0;
  // The context ends once the child runs; no deadline would ever end it.
  std::thread canceller([&, cancel = cancel] {
    pid = child.ReadPid();
    cancel();
  });
  auto result = RunChild(child.command(), {.timeout = std::chrono::hours(24), .ctx = ctx});
  canceller.join();

  EXPECT_EQ(result.exit_code, -1);
  EXPECT_EQ(result.error.Text(), "killed: context canceled");
  EXPECT_TRUE(result.error.Is(Canceled()));
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Reaped(pid));
}

// Whether `pid` has stopped running: gone, or a zombie waiting for its new parent.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

TEST(SystemProcessRunnerTest, AKillReachesWhatTheChildStarted) {
  SleepingChild child;
  ASSERT_TRUE(child.ok());
  // The shell waits for a sleep of its own, which would outlive it if only it were killed.
  const Command command{"sh", {"-c", "sleep 1000 & echo $! > " + child.fifo() + "; wait"}};
  pid_t grandchild = 0;
  std::thread reader([&] { grandchild = child.ReadPid(); });
  auto result = RunChild(command, {.timeout = 300ms});
  reader.join();

  EXPECT_EQ(result.error.Text(), "killed: no exit within 300ms");
  ASSERT_GT(grandchild, 0);
  // The signal is on its way; wait for it without a time limit of our own.
  while (!Ended(grandchild)) std::this_thread::sleep_for(1ms);
}

TEST(SystemProcessRunnerTest, AnEndedContextStartsNothing) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto result = RunChild({"sh", {"-c", "echo ran"}}, {.ctx = ctx});
  EXPECT_EQ(result.error, Canceled());
  EXPECT_EQ(result.output, "");
}

TEST(SystemProgramPathTest, LooksOnlyInTheSystemFolders) {
  EXPECT_EQ(SystemProgramPath("sh"), "/usr/bin/sh");
  EXPECT_EQ(SystemProgramPath("/bin/sh"), "/bin/sh");
  EXPECT_EQ(SystemProgramPath("torvik-no-such-program"), "");
  EXPECT_EQ(SystemProgramPath("bin/sh"), "");    // relative paths are never run
  EXPECT_EQ(SystemProgramPath("/usr/bin"), "");  // not a file
  EXPECT_EQ(SystemProgramPath(""), "");
}

}  // namespace
}  // namespace torvik::platform
