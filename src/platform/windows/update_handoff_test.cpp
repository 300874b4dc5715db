/*
 * Checks the plain parts of the Windows update hand-off on any platform: the exact batch text
 * WindowsUpdateScript fills in, the cmd.exe launch WindowsUpdateLaunch describes, and how
 * WindowsCommandLine quotes arguments so that the C runtime splits them back.
 */
#include "platform/windows/update_handoff.h"

#include <gtest/gtest.h>

namespace torvik::platform {
namespace {

TEST(WindowsUpdateScriptTest, FillsInTheTwoPathsAndKeepsBatchPercentSigns) {
  const std::string installer = R"(C:\Users\Анна Ли\AppData\Local\Temp\torvik_new.exe)";
  const std::string dir = R"(C:\Program Files\torvik.lan)";
  // The two paths go in verbatim, non-ASCII bytes included, while each %% of the format becomes
  // one %, so the batch variables survive.
  const std::string want =
      "@echo off\n"
      "setlocal\n"
      "set \"INSTALLER=C:\\Users\\Анна Ли\\AppData\\Local\\Temp\\torvik_new.exe\"\n"
      "set \"INSTALLDIR=C:\\Program Files\\torvik.lan\"\n"
      "timeout /t 4 /nobreak >nul\n"
      "start /wait \"\" \"%INSTALLER%\" /VERYSILENT /DIR=\"%INSTALLDIR%\"\n"
      "del \"%INSTALLER%\" 2>nul\n"
      "start \"\" \"%INSTALLDIR%\\torvik.exe\"\n"
      "del \"%~f0\"\n";
  EXPECT_EQ(WindowsUpdateScript(installer, dir), want);
}

TEST(WindowsUpdateScriptTest, APercentSignInAPathIsNotAFormatVerb) {
  // The %d and %s of the path must come out as text, because the path is passed as an argument to
  // the format and never as the format itself; 53 characters reach just past the installer line.
  EXPECT_EQ(WindowsUpdateScript("C:\\a%d%s.exe", "C:\\x").substr(0, 53),
            "@echo off\nsetlocal\nset \"INSTALLER=C:\\a%d%s.exe\"\nset \"");
}

TEST(WindowsUpdateLaunchTest, StartsCmdWithTheScriptAndNoConsoleWindow) {
  const DetachedLaunch launch = WindowsUpdateLaunch(R"(C:\Temp dir\torvik_update.bat)");
  EXPECT_EQ(launch, (DetachedLaunch{.program = "cmd.exe",
                                    .args = {"/C", R"(C:\Temp dir\torvik_update.bat)"},
                                    .creation_flags = 0x08000000}));
  EXPECT_EQ(WindowsCommandLine(launch.program, launch.args),
            R"(cmd.exe /C "C:\Temp dir\torvik_update.bat")");
}

TEST(WindowsCommandLineTest, QuotesAsTheCRuntimeSplits) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  // Quoting is added only for empty text or for a space, tab or quote. Backslashes stay literal
  // unless a quote follows them: a trailing one is doubled before the closing quote, and in a\"b c
  // the one backslash becomes two plus an escaped quote, three in all.
  const Case cases[] = {
      {R"(C:\Temp\a.bat)", R"(C:\Temp\a.bat)"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(C:\dir with space\)", R"("C:\dir with space\\")"},
      {R"(a\"b c)", R"("a\\\"b c")"},
      {"tab\there", "\"tab\there\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(WindowsCommandLine("p", {c.arg}), "p " + c.quoted);
  }
}

}  // namespace
}  // namespace torvik::platform
