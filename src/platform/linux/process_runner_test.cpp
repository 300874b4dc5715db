#include "platform/process_runner.h"

#include <gtest/gtest.h>

namespace torvik::platform {
namespace {

TEST(SystemProcessRunnerTest, PassesEveryArgumentAsItIs) {
  // No interpreter sees the arguments: quotes, spaces and shell characters arrive intact.
  auto result = SystemProcessRunner().Run(
      {"printf", {"<%s>", "a b", "'c'", "$HOME;x", "`id`", "", "*"}}, Capture::kStdout);
  EXPECT_FALSE(result.error) << result.error.Text();
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, "<a b><'c'><$HOME;x><`id`><><*>");
}

TEST(SystemProcessRunnerTest, CapturesTheChosenStreams) {
  const Command command{"sh", {"-c", "echo out; echo err >&2"}};
  EXPECT_EQ(SystemProcessRunner().Run(command, Capture::kStdout).output, "out\n");
  EXPECT_EQ(SystemProcessRunner().Run(command, Capture::kStdoutAndStderr).output, "out\nerr\n");
}

TEST(SystemProcessRunnerTest, ReportsHowTheChildEnded) {
  auto failed = SystemProcessRunner().Run({"sh", {"-c", "echo no; exit 3"}}, Capture::kStdout);
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_EQ(failed.error.Text(), "exit status 3");
  EXPECT_EQ(failed.output, "no\n");

  auto killed = SystemProcessRunner().Run({"sh", {"-c", "kill -9 $$"}}, Capture::kStdout);
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_EQ(killed.error.Text(), "signal: 9");

  auto missing = SystemProcessRunner().Run({"torvik-no-such-program", {}}, Capture::kStdout);
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_EQ(missing.error.Text(), "exec: \"torvik-no-such-program\": no such file or directory");
}

TEST(SystemProcessRunnerTest, TheChildReadsNothingAndItsUncapturedStreamsAreDiscarded) {
  auto result = SystemProcessRunner().Run(
      {"sh", {"-c", "cat; readlink /proc/self/fd/0 /proc/self/fd/2"}}, Capture::kStdout);
  EXPECT_FALSE(result.error) << result.error.Text();
  EXPECT_EQ(result.output, "/dev/null\n/dev/null\n");
}

}  // namespace
}  // namespace torvik::platform
