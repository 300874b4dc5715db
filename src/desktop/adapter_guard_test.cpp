/*
 * Tests GuardAdapterHooks with counting fake steps and a recording notifier. It covers two room
 * entries with a working or a failing helper, and a helper that is fixed between entries. The real
 * new_tun returns a null device, which still counts as a success.
 */
#include "desktop/adapter_guard.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/asio.h"
#include "notify/testing/recording_notifier.h"

namespace torvik::desktop {
namespace {

constexpr const char* kProblem =
    "У программы /x/torvik-adapter-helper нет права CAP_NET_ADMIN, без которого нельзя создать "
    "сетевой адаптер комнаты.";

TEST(AdapterGuardTest, EachRoomEntryReportsTheHelpersProblemOnceOrMakesTheAdapter) {
  struct Case {
    const char* name;
    std::optional<std::string> problem;  // what the check finds at each entry
    std::vector<std::string> notices;    // after two entries
    const char* error;                   // of each entry, "" when the adapter is made
    int made;                            // adapters the real step made
  } cases[] = {
      {"a working helper", std::nullopt, {}, "", 2},
      {"a helper without its grant",
       kProblem,
       {std::string("torvik.lan не может создать сетевой адаптер | ") + kProblem,
        std::string("torvik.lan не может создать сетевой адаптер | ") + kProblem},
       "adapter helper: ",
       0},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto notifier = std::make_shared<notify::RecordingNotifier>();
    int made = 0;
    int set_up = 0;
    platform::AdapterHooks hooks{
        .new_tun = [&made](asio::any_io_executor,
                           std::string) -> Result<std::shared_ptr<platform::TunDevice>> {
          ++made;
          return std::shared_ptr<platform::TunDevice>();
        },
        .setup =
            [&set_up](const std::string&, const std::string&) {
              ++set_up;
              return Error();
            },
    };
    auto guarded = GuardAdapterHooks(
        std::move(hooks), [&c] { return c.problem ? Error::New(*c.problem) : Error(); }, notifier);
    for (int entry = 0; entry < 2; ++entry) {
      auto created = guarded.new_tun(io.get_executor(), "torvik-10-66-0-2");
      if (*c.error == '\0') {
        EXPECT_TRUE(created.ok());
        // setup is called only after a successful creation, so set_up counts the same as made.
        EXPECT_FALSE(guarded.setup("torvik-10-66-0-2", "10.66.0.2/24"));
      } else {
        ASSERT_FALSE(created.ok());
        // The error is the prefix followed by the problem's own text.
        EXPECT_EQ(created.error().Text(), c.error + *c.problem);
      }
    }
    // A failing helper gives one notice per entry, two in all; a working one gives none.
    EXPECT_EQ(notifier->Notices(), c.notices);
    EXPECT_EQ(made, c.made);
    // Both counts stay at zero in the failing case, because the real steps are never reached.
    EXPECT_EQ(set_up, c.made);
  }
}

TEST(AdapterGuardTest, AFixedHelperWorksAtTheNextEntryWithoutARestart) {
  asio::io_context io;
  auto notifier = std::make_shared<notify::RecordingNotifier>();
  bool granted = false;
  int made = 0;
  auto guarded = GuardAdapterHooks(
      {.new_tun = [&made](asio::any_io_executor,
                          std::string) -> Result<std::shared_ptr<platform::TunDevice>> {
         ++made;
         return std::shared_ptr<platform::TunDevice>();
       },
       .setup = [](const std::string&, const std::string&) { return Error(); }},
      [&granted] { return granted ? Error() : Error::New(kProblem); }, notifier);

  // The first entry fails and sends the one notice expected below.
  EXPECT_FALSE(guarded.new_tun(io.get_executor(), "a").ok());
  granted = true;  // sudo setcap ...
  // The check runs again here and passes, so the real step makes the adapter without sending a new
  // notice.
  EXPECT_TRUE(guarded.new_tun(io.get_executor(), "a").ok());
  EXPECT_EQ(made, 1);
  EXPECT_EQ(notifier->Notices().size(), 1u);
}

}  // namespace
}  // namespace torvik::desktop
