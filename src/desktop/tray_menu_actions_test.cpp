#include "desktop/tray_menu_actions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvik::desktop {
namespace {

// Records what the hooks were asked to do; leaving the room ends only when the test says so,
// or at once when `leave_at_once` is set.
struct Recorder {
  std::vector<std::string> log;
  std::vector<std::function<void()>> leaves_in_progress;
  bool leave_at_once = false;

  TrayMenuHooks Hooks() {
    return {
        .show_window = [this] { log.push_back("show"); },
        .set_window_visible =
            [this](bool visible) { log.push_back(visible ? "visible" : "hidden"); },
        .leave_room =
            [this](std::function<void()> done) {
              log.push_back("leave");
              if (leave_at_once) {
                done();
              } else {
                leaves_in_progress.push_back(std::move(done));
              }
            },
        .quit = [this] { log.push_back("quit"); },
    };
  }
  void FinishLeave() {
    auto done = std::move(leaves_in_progress.front());
    leaves_in_progress.erase(leaves_in_progress.begin());
    done();
  }
};

using Log = std::vector<std::string>;

TEST(TrayMenuActionsTest, EachEntryDoesItsActionInOrder) {
  Recorder rec;
  rec.leave_at_once = true;
  TrayMenuActions actions(rec.Hooks());
  actions.Open();
  EXPECT_EQ(rec.log, (Log{"show", "visible"}));
  actions.Disconnect();
  EXPECT_EQ(rec.log, (Log{"show", "visible", "leave", "show", "visible"}));
  actions.Quit();
  EXPECT_EQ(rec.log.back(), "quit");
}

TEST(TrayMenuActionsTest, ClicksDuringALeaveWaitForItAndRunInTheirOrder) {
  Recorder rec;
  TrayMenuActions actions(rec.Hooks());
  actions.Disconnect();
  actions.Open();
  actions.Disconnect();
  actions.Quit();
  EXPECT_EQ(rec.log, (Log{"leave"}));  // the window shows only once the room is left

  rec.FinishLeave();
  EXPECT_EQ(rec.log, (Log{"leave", "show", "visible", "show", "visible", "leave"}));
  rec.FinishLeave();
  EXPECT_EQ(rec.log, (Log{"leave", "show", "visible", "show", "visible", "leave", "show", "visible",
                          "quit"}));
  // Idle again: the next click runs at once.
  actions.Open();
  EXPECT_EQ(rec.log.size(), 11u);
}

TEST(TrayMenuActionsTest, ALeaveThatEndsAfterTheMenuIsGoneShowsNothing) {
  Recorder rec;
  auto actions = std::make_unique<TrayMenuActions>(rec.Hooks());
  actions->Disconnect();
  actions->Open();
  actions.reset();
  rec.FinishLeave();
  EXPECT_EQ(rec.log, (Log{"leave"}));
}

}  // namespace
}  // namespace torvik::desktop
