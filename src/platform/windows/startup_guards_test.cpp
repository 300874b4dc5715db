/*
 * Tests the Windows startup guards against fakes of the window and administrator-check APIs, so no
 * real desktop or token is touched. FakeWindows keeps an ordered list of top-level windows and
 * records each Show and SetForeground call as text. FakeAdminCheck hands out one fixed SID handle
 * and logs allocate, member and free in the order they come. Each test is table-driven: it builds
 * a fresh fake per case, runs one guard (EnsureSingleInstance, FindMainWindow, IsAdmin or
 * RelaunchAsAdminCall) and compares the result and the recorded calls with the case.
 */
#include "platform/windows/startup_guards.h"

#include <gtest/gtest.h>

#include <map>

namespace torvik::platform {
namespace {

// A desktop of top-level windows in the system's order, and what was done to them.
class FakeWindows : public WindowApi {
 public:
  // One window: its handle, its window class and the id of the process that owns it. The order of
  // the vector is the order in which lookups and enumeration see the windows.
  struct Window {
    uintptr_t handle;
    std::u16string class_name;
    uint32_t process;
  };
  std::vector<Window> windows;
  std::vector<std::string> calls;
  // Counts each window handed to a visitor, including the one whose visit stops the walk.
  size_t enumerated = 0;

  // Returns the first window in list order with exactly this class, or 0 when none has it, so a
  // later window of the same class is never returned here.
  uintptr_t FindTopLevelByClass(std::u16string_view class_name) override {
    for (const auto& w : windows) {
      if (w.class_name == class_name) return w.handle;
    }
    return 0;
  }
  void Show(uintptr_t window, int command) override {
    calls.push_back("show " + std::to_string(window) + " " + std::to_string(command));
  }
  void SetForeground(uintptr_t window) override {
    calls.push_back("foreground " + std::to_string(window));
  }
  uint32_t ProcessOf(uintptr_t window) override { return Find(window).process; }
  // Visits in list order and stops as soon as the visitor returns false.
  void ForEachTopLevel(const std::function<bool(uintptr_t)>& visit) override {
    for (const auto& w : windows) {
      ++enumerated;
      if (!visit(w.handle)) return;
    }
  }
  // Keeps at most buffer - 1 units, as a fixed buffer with room for a terminator would; for
  // example, a name read with buffer 256 comes back as its first 255 units.
  std::u16string ClassName(uintptr_t window, size_t buffer) override {
    return Find(window).class_name.substr(0, buffer - 1);
  }

 private:
  // Throws for an unknown handle, so a guard that asks about a window it was never shown fails the
  // test instead of reading a default.
  const Window& Find(uintptr_t handle) {
    for (const auto& w : windows) {
      if (w.handle == handle) return w;
    }
    throw std::logic_error("no such window");
  }
};

// The main window class as an owned string, so the tables can compare it and append to it.
const std::u16string kMain(kMainWindowClass);

TEST(WindowsStartupGuardsTest, FixedNames) {
  // The escaped backslash in the literal is a single character, and the name lies in the Global
  // namespace.
  EXPECT_EQ(kInstanceMutexName, u"Global\\torvik.lan-single-instance");
  EXPECT_EQ(kInstanceMutexName.size(), 33u);  // one backslash
  // The SID is pinned as raw authority bytes and sub-authorities, the same values FakeAdminCheck
  // requires IsAdmin to allocate.
  EXPECT_EQ(AdministratorsSid(),
            (SidSpec{.authority = {0, 0, 0, 0, 0, 5}, .sub_authorities = {32, 544}}));
}

TEST(WindowsStartupGuardsTest, RelaunchPassesTheArgumentsUnquoted) {
  struct Case {
    std::vector<std::u16string> args;
    std::u16string parameters;
  };
  // Arguments are joined with single spaces and never quoted, so one with a space or a quote goes
  // through as is, and an empty one still adds its separator, as the leading space of the last
  // case shows.
  const Case cases[] = {
      {{}, u""},
      {{u"torvik://join/abc123"}, u"torvik://join/abc123"},
      {{u"a b", u"\"q\"", u"x"}, u"a b \"q\" x"},
      {{u"", u"x"}, u" x"},
  };
  for (const auto& c : cases) {
    const auto call = RelaunchAsAdminCall(u"C:\\Program Files\\torvik\\torvik.exe", c.args);
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(*call, (ShellExecuteCall{.verb = u"runas",
                                       .file = u"C:\\Program Files\\torvik\\torvik.exe",
                                       .parameters = c.parameters,
                                       .directory = u"",
                                       .show = 1}));
  }
  // Without an executable path there is nothing to relaunch, so no call is built.
  EXPECT_FALSE(RelaunchAsAdminCall(u"", {u"x"}).has_value());
}

class FakeAdminCheck : public AdminCheckApi {
 public:
  bool allocates = true;
  std::optional<bool> member;
  std::vector<std::string> calls;

  std::optional<uintptr_t> AllocateSid(const SidSpec& sid) override {
    EXPECT_EQ(sid, AdministratorsSid());
    calls.push_back("allocate");
    // Every later call is checked to receive the same handle 7 that this returns.
    return allocates ? std::optional<uintptr_t>(7) : std::nullopt;
  }
  std::optional<bool> IsMember(uintptr_t sid) override {
    EXPECT_EQ(sid, 7u);
    calls.push_back("member");
    return member;
  }
  void FreeSid(uintptr_t sid) override {
    EXPECT_EQ(sid, 7u);
    calls.push_back("free");
  }
};

TEST(WindowsStartupGuardsTest, AdminOnlyWhenTheQuestionSucceedsWithYes) {
  using Calls = std::vector<std::string>;
  struct Case {
    bool allocates;
    std::optional<bool> member;
    bool admin;
    Calls calls;
  };
  // Free follows every successful allocation, whatever the membership answer. A failed allocation
  // stops at once, with no membership question and nothing to free. Only a successful yes counts
  // as admin, so an unknown answer (nullopt) is not admin.
  const Case cases[] = {
      {true, true, true, {"allocate", "member", "free"}},
      {true, false, false, {"allocate", "member", "free"}},
      {true, std::nullopt, false, {"allocate", "member", "free"}},
      {false, true, false, {"allocate"}},
  };
  for (const auto& c : cases) {
    FakeAdminCheck api;
    api.allocates = c.allocates;
    api.member = c.member;
    EXPECT_EQ(IsAdmin(api), c.admin);
    EXPECT_EQ(api.calls, c.calls);
  }
}

TEST(WindowsStartupGuardsTest, ASecondInstanceRestoresTheFirstsWindowAndStops) {
  struct Case {
    const char* name;
    uint32_t last_error;
    bool window_exists;
    bool only;
    std::vector<std::string> calls;
  };
  // Only 183 from the mutex call counts as another instance; 0, and other errors such as 5, let
  // this process run. When another instance runs, its window 20 is shown with command 9 and
  // brought to the foreground. Without that window the process still stops, with no window calls.
  const Case cases[] = {
      {"first instance", 0, true, true, {}},
      {"mutex failed", 5, true, true, {}},
      {"another runs", 183, true, false, {"show 20 9", "foreground 20"}},
      {"another runs without a window yet", 183, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows api;
    // A window of another class comes first, so the lookup has to pass over it.
    api.windows = {{10, u"Shell_TrayWnd", 1}};
    if (c.window_exists) api.windows.push_back({20, kMain, 2});
    std::u16string asked;
    const bool only = EnsureSingleInstance(
        [&](std::u16string_view name) {
          asked = name;
          return c.last_error;
        },
        api);
    EXPECT_EQ(asked, kInstanceMutexName);
    EXPECT_EQ(only, c.only);
    EXPECT_EQ(api.calls, c.calls);
  }
}

TEST(WindowsStartupGuardsTest, FindsThisProcesssMainWindow) {
  const std::u16string long_prefix = kMain + std::u16string(300, u'x');
  struct Case {
    const char* name;
    std::vector<FakeWindows::Window> windows;
    uintptr_t want;
  };
  // Process 42 is the caller. When the first window of the main class belongs to another process,
  // the search walks all windows and takes the first one with both this class and this process, so
  // 3 wins over 4. A match needs the whole class name, so a longer class that only begins with it,
  // whole or as cut by the read buffer, does not match.
  const Case cases[] = {
      {"by class, ours", {{1, u"Other", 42}, {2, kMain, 42}}, 2},
      {"by class belongs to another process: the walk finds ours",
       {{1, kMain, 7}, {2, u"Other", 42}, {3, kMain, 42}, {4, kMain, 42}},
       3},
      {"ours of another class only", {{1, u"Other", 42}, {2, kMain, 7}}, 0},
      {"a class that only begins with the name", {{1, kMain, 7}, {2, kMain + u"2", 42}}, 0},
      {"a name cut by the buffer does not match", {{1, kMain, 7}, {2, long_prefix, 42}}, 0},
      {"no windows", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows api;
    api.windows = c.windows;
    EXPECT_EQ(FindMainWindow(api, 42), c.want);
  }
}

}  // namespace
}  // namespace torvik::platform
