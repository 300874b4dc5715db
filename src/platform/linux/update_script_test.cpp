#include "platform/linux/update_script.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace torvik::platform {
namespace {

namespace fs = std::filesystem;

TEST(LinuxUpdateScriptTest, WaitsInstallsCleansUpAndRestarts) {
  const std::string want =
      "#!/bin/sh\n"
      "exec </dev/null >/dev/null 2>&1\n"
      "package='/tmp/torvik_new.deb'\n"
      "while kill -0 4242; do /bin/sleep 1; done\n"
      "'/usr/bin/pkexec' '/usr/bin/apt-get' install -y \"$package\"\n"
      "/bin/rm -f \"$package\"\n"
      "/usr/bin/setsid --fork '/usr/bin/torvik'\n"
      "/bin/rm -f '/run/user/1000/torvik_update.sh'\n";
  EXPECT_EQ(LinuxUpdateScript("/tmp/torvik_new.deb", "/run/user/1000/torvik_update.sh", 4242),
            want);
}

TEST(LinuxUpdateScriptTest, StartsTheScriptInASessionOfItsOwnWithoutAShellFromPath) {
  EXPECT_EQ(LinuxUpdateLaunch("/run/user/1000/torvik_update.sh"),
            (Command{"/usr/bin/setsid", {"--fork", "/bin/sh", "/run/user/1000/torvik_update.sh"}}));
}

TEST(ShellQuoteTest, NothingInsideMeansAnythingToTheShell) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"", "''"},
      {"/tmp/a b", "'/tmp/a b'"},
      {"it's", R"('it'\''s')"},
      {"$(rm -rf ~)`x`\"\\;", "'$(rm -rf ~)`x`\"\\;'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ShellQuote(c.text), c.quoted);
  }
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteExecutable(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

// The script run for real by /bin/sh, in a folder whose name needs quoting, with stubs in
// place of pkexec and the client.
TEST(LinuxUpdateScriptTest, RunWithStubsInstallsThePackageAndRemovesItAndItself) {
  const fs::path dir =
      fs::temp_directory_path() / ("update script 'x' $HOME ; " + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path package = dir / "torvik_new.deb";
  const fs::path script = dir / "torvik_update.sh";
  const fs::path args = dir / "pkexec.args";
  const fs::path started = dir / "client.started";
  std::ofstream(package) << "package";

  LinuxUpdatePrograms programs;
  programs.pkexec = (dir / "pkexec").string();
  programs.client = (dir / "client").string();
  WriteExecutable(programs.pkexec,
                  "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + ShellQuote(args.string()) + "\n");
  WriteExecutable(programs.client, "#!/bin/sh\n: > " + ShellQuote(started.string()) + "\n");

  // A process that has ended, so the script does not wait.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);

  std::ofstream(script) << LinuxUpdateScript(package.string(), script.string(), gone, programs);
  ProcessResult result = SystemProcessRunner().Run({"/bin/sh", {script.string()}}, {});
  ASSERT_FALSE(result.error) << result.error.Text();

  EXPECT_EQ(ReadAll(args), "/usr/bin/apt-get\ninstall\n-y\n" + package.string() + "\n");
  EXPECT_FALSE(fs::exists(package));
  EXPECT_FALSE(fs::exists(script));
  // The client runs detached: wait for its mark.
  while (!fs::exists(started)) ::usleep(10'000);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace torvik::platform
