/*
 * Tests the Linux update helpers. It checks the exact script text and launch command, and the
 * shell quoting of hostile strings. It runs the script for real with /bin/sh and stub programs. It
 * checks the package field rules over accepted and rejected outputs. It also checks the rules of
 * the private folder and the exclusive file against loose permissions and symbolic links.
 * UpdateFolderTest gives each test a fresh folder from mkdtemp and removes it afterwards.
 */
#include "platform/linux/update_script.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace torvik::platform {
namespace {

namespace fs = std::filesystem;

TEST(LinuxUpdateScriptTest, WaitsInstallsCleansUpAndRestarts) {
  // None of these paths holds a quote, so each appears wrapped once in single quotes; the default
  // LinuxUpdatePrograms fill the pkexec, apt-get and client slots.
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
  // The last case shows that $(), backquotes, double quotes, backslashes and semicolons pass
  // through unchanged inside the quotes.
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
  // The folder name holds a single quote, $HOME and a semicolon, so any unquoted path in the
  // script would split, expand or end the command; the pid suffix keeps concurrent test processes
  // apart.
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
  // The stub pkexec writes each argument on its own line, so the check below sees exactly which
  // arguments reached it.
  WriteExecutable(programs.pkexec,
                  "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + ShellQuote(args.string()) + "\n");
  // The stub client only creates the started mark.
  WriteExecutable(programs.client, "#!/bin/sh\n: > " + ShellQuote(started.string()) + "\n");

  // A process that has ended, so the script does not wait.
  const pid_t gone = ::fork();
  // The child exits at once and waitpid reaps it, so kill -0 on that pid fails and the script's
  // wait loop ends on its first check.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);

  std::ofstream(script) << LinuxUpdateScript(package.string(), script.string(), gone, programs);
  // Run waits for the script alone; the client it starts through setsid --fork is detached, so its
  // mark may appear only later.
  ProcessResult result = SystemProcessRunner().Run({"/bin/sh", {script.string()}}, {});
  ASSERT_FALSE(result.error) << result.error.Text();

  // apt-get keeps its default path, since only pkexec and the client were replaced.
  EXPECT_EQ(ReadAll(args), "/usr/bin/apt-get\ninstall\n-y\n" + package.string() + "\n");
  EXPECT_FALSE(fs::exists(package));
  EXPECT_FALSE(fs::exists(script));
  // The client runs detached: wait for its mark.
  while (!fs::exists(started)) ::usleep(10'000);
  fs::remove_all(dir);
}

TEST(LinuxPackageCheckTest, OnlyOurPackageAtTheOfferedVersion) {
  EXPECT_EQ(
      LinuxPackageFieldsCommand("/run/u/torvik.lan/torvik_new.deb"),
      (Command{.program = "/usr/bin/dpkg-deb",
               .args = {"--field", "/run/u/torvik.lan/torvik_new.deb", "Package", "Version"}}));
  struct Case {
    const char* output;
    const char* version;
    const char* error;  // "" : accepted
  };
  // Field order does not matter, as the case with Version first shows. "torvik-lan-extras" fails
  // because the name is compared whole. An empty offered version is always refused.
  const Case cases[] = {
      {"Package: torvik-lan\nVersion: 0.8.0-1\n", "0.8.0", ""},
      {"Package: torvik-lan\nVersion: 0.8.0\n", "0.8.0", ""},
      {"Version: 0.8.0-2+deb12u1\nPackage: torvik-lan\n", "0.8.0", ""},
      {"Package: torvik-lan-extras\nVersion: 0.8.0-1\n", "0.8.0",
       "package: \"torvik-lan-extras\" is not torvik-lan"},
      {"Package: bash\nVersion: 0.8.0-1\n", "0.8.0", "package: \"bash\" is not torvik-lan"},
      {"Package: torvik-lan\nVersion: 0.8.1-1\n", "0.8.0",
       "package: version \"0.8.1-1\" is not the offered \"0.8.0\""},
      {"Package: torvik-lan\nVersion: 0.8.00\n", "0.8.0",
       "package: version \"0.8.00\" is not the offered \"0.8.0\""},
      {"Package: torvik-lan\nVersion: 1:0.8.0-1\n", "0.8.0",
       "package: version \"1:0.8.0-1\" is not the offered \"0.8.0\""},
      {"Package: torvik-lan\nVersion: 0.8.0-\n", "0.8.0",
       "package: version \"0.8.0-\" is not the offered \"0.8.0\""},
      {"Package: torvik-lan\nVersion: 0.8.0-1\n", "",
       "package: version \"0.8.0-1\" is not the offered \"\""},
      {"Version: 0.8.0-1\n", "0.8.0", "package: no Package field"},
      {"Package: torvik-lan\n", "0.8.0", "package: no Version field"},
      {"", "0.8.0", "package: no Package field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(CheckLinuxPackageFields(c.output, c.version).Text(), c.error);
  }
}

class UpdateFolderTest : public ::testing::Test {
 protected:
  UpdateFolderTest() {
    char tmpl[] = "/tmp/update_folder_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~UpdateFolderTest() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(UpdateFolderTest, TheRuntimeFolderGetsAnOwnerOnlyFolderOfOurs) {
  ASSERT_FALSE(dir_.empty());
  // "/nonexistent" shows the temporary folder is not used when the runtime folder is an absolute
  // path.
  auto made = LinuxPrivateDir(dir_, "/nonexistent");
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ(*made, dir_ + "/torvik.lan");
  struct stat st {};
  ASSERT_EQ(::lstat(made->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Again: the same folder.
  EXPECT_EQ(*LinuxPrivateDir(dir_, ""), dir_ + "/torvik.lan");

  // One that others may enter, or a link put in its place, is not ours to use.
  ::chmod(made->c_str(), 0755);
  // 0755 grants group and others read and execute, so the 077 test refuses the folder.
  EXPECT_EQ(LinuxPrivateDir(dir_, "").error().Text(),
            "update folder " + dir_ + "/torvik.lan: open to other users");
  std::filesystem::remove_all(*made);
  // The link points at a real folder, yet lstat sees the link itself, so the folder check fails.
  std::filesystem::create_directory_symlink("/tmp", *made);
  EXPECT_EQ(LinuxPrivateDir(dir_, "").error().Text(),
            "update folder " + dir_ + "/torvik.lan: not a folder");
}

TEST_F(UpdateFolderTest, WithoutARuntimeFolderANewOneUnderTheTemporaryFolder) {
  ASSERT_FALSE(dir_.empty());
  auto first = LinuxPrivateDir("", dir_);
  // "relative" is not absolute, so this call also takes the mkdtemp branch; the two calls must
  // give two distinct folders.
  auto second = LinuxPrivateDir("relative", dir_);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->rfind(dir_ + "/torvik.lan-", 0), 0u) << *first;
  struct stat st {};
  ASSERT_EQ(::lstat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Another user's file, or a link, where the release goes: refused, never written through.
TEST_F(UpdateFolderTest, TheReleaseFileIsCreatedAnewOwnerOnly) {
  ASSERT_FALSE(dir_.empty());
  const std::string path = dir_ + "/torvik_new.deb";
  // With the umask cleared, the file's mode comes only from what CreateExclusiveFile asks for.
  const mode_t old_umask = ::umask(0);
  auto file = CreateExclusiveFile(path);
  ::umask(old_umask);
  ASSERT_TRUE(file.ok()) << file.error().Text();
  std::fclose(*file);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(CreateExclusiveFile(path).error().Text(), "create " + path + ": File exists");
  const std::string link = dir_ + "/link.deb";
  std::filesystem::create_symlink(dir_ + "/target", link);
  // With O_CREAT and O_EXCL, a link at the path counts as existing even when its target is
  // missing, so the target is never created, as the next check confirms.
  EXPECT_EQ(CreateExclusiveFile(link).error().Text(), "create " + link + ": File exists");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/target"));
}

}  // namespace
}  // namespace torvik::platform
