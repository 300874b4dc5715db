#include "desktop/client_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "core/recording_sink_fake.h"
#include "desktop/testing/test_app.h"

namespace torvik::desktop {
namespace {

// The steps of a run as its shell and the page see them.
class Steps {
 public:
  void Add(std::string step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return steps_;
  }

 private:
  std::mutex mu_;  // guards steps_
  std::vector<std::string> steps_;
};

TEST(ClientRunTest, ServesTheAppUntilARealQuitThenStopsTheShellBeforeTheApp) {
  TestApp test;
  core::App& app = *test.app;
  store::MemoryTokenStore tokens;
  ClientRun run(app, test.io, tokens);
  core::RecordingSink sink;
  Steps steps;
  std::promise<void> quit;

  // The page: its first call waits for the start, then the user quits for real.
  std::thread page([&] {
    auto version = RunSync(run.bridge().Call(Context::Background(), "GetAppVersion", {}));
    steps.Add("page got " + (version.ok() ? *version : version.error().Text()));
    app.TestNotification();  // an event while the window is visible...
    app.Quit();
  });
  app.SetWindowVisible(true);
  run.Run({
      .events = &sink,
      .quit =
          [&] {
            steps.Add("quit");
            quit.set_value();
          },
      .wait =
          [&] {
            // A deadline instead of a hang when the quit never comes.
            if (quit.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
              steps.Add("loop ended");
            }
          },
      .stop = [&] { steps.Add("shell stopped"); },
  });
  page.join();

  EXPECT_EQ(steps.All(),
            (std::vector<std::string>{std::string("page got \"") + core::kAppVersion + "\"", "quit",
                                      "loop ended", "shell stopped"}));
  EXPECT_EQ(sink.events().size(), 1u);  // ...reached the shell
  app.TestNotification();               // and after the run, nothing does
  EXPECT_EQ(sink.events().size(), 1u);
  EXPECT_TRUE(app.realQuit.load());
  // The bound methods include the token store's.
  const auto names = run.bridge().Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "GetStoredToken"), names.end());
}

}  // namespace
}  // namespace torvik::desktop
