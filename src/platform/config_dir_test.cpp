/*
 * Tests the config path rules as pure functions of given environment values, then reads the real
 * environment through ScopedEnv. Each case expects one string, which is the path when the rule
 * succeeds and the error text when it fails.
 */
#include "platform/config_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace torvik::platform {
namespace {

// For Linux, env1 is XDG_CONFIG_HOME and env2 is HOME; the Windows cases use env1 as AppData and
// leave env2 empty.
struct PathCase {
  std::string env1, env2;
  std::string want;  // the path, or the error text
};

void Check(const Result<std::string>& got, const std::string& want, const std::string& what) {
  // Comparing either the value or the error text in one check makes an unexpected error fail
  // visibly against a wanted path.
  EXPECT_EQ(got.ok() ? *got : got.error().Text(), want) << what;
}

TEST(ConfigDirTest, LinuxRule) {
  // A trailing separator is not doubled, and a relative XDG value counts as absent, so without
  // HOME it fails like an empty one.
  const PathCase cases[] = {
      {"/xdg", "/home/u", "/xdg/torvik.lan/config.json"},
      {"/xdg/", "", "/xdg/torvik.lan/config.json"},
      {"", "/home/u", "/home/u/.config/torvik.lan/config.json"},
      {"relative/dir", "/home/u", "/home/u/.config/torvik.lan/config.json"},
      {"/", "", "/torvik.lan/config.json"},
      {"", "", "$XDG_CONFIG_HOME and $HOME are not defined"},
      {"relative/dir", "", "$XDG_CONFIG_HOME and $HOME are not defined"},
  };
  for (const auto& c : cases) {
    Check(LinuxConfigFilePath(c.env1, c.env2), c.want, c.env1 + "|" + c.env2);
  }
}

TEST(ConfigDirTest, WindowsRule) {
  const PathCase cases[] = {
      {R"(C:\Users\u\AppData\Roaming)", "", R"(C:\Users\u\AppData\Roaming\torvik.lan\config.json)"},
      {R"(C:\Users\u\AppData\Roaming\)", "",
       R"(C:\Users\u\AppData\Roaming\torvik.lan\config.json)"},
      {"", "", "%AppData% is not defined"},
  };
  for (const auto& c : cases) {
    Check(WindowsConfigFilePath(c.env1), c.want, c.env1);
  }
}

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // An unset variable leaves old_ empty, so the destructor unsets it again.
    if (const char* old = std::getenv(name)) old_ = old;
    // A null value unsets the variable.
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ConfigDirTest, ReadsTheEnvironment) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/tmp/cfg");
    ScopedEnv home("HOME", "/home/u");
    Check(ConfigFilePath(), "/tmp/cfg/torvik.lan/config.json", "xdg");
  }
  // These stay alive to the test's end, so both variables are unset for the check and restored
  // afterwards.
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  Check(ConfigFilePath(), "$XDG_CONFIG_HOME and $HOME are not defined", "none");
}

}  // namespace
}  // namespace torvik::platform
