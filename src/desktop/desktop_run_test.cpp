/*
 * Runs RunDesktop against a FakeSystem that writes down each step its pieces take, so a test can
 * compare the whole sequence of a run. The fake Loop runs posted work on the test's own thread and
 * posts the Setup script as its first task. From there the script calls the later-start handler
 * kept by the guard and the tray actions kept by NewTray. The tests cover each early exit with its
 * status, a full run ended by the tray's quit with its shutdown order and the toasts' lifetime,
 * and a guard that cannot claim.
 */
#include "desktop/desktop_run.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "desktop/testing/test_app.h"
#include "desktop/texts.h"
#include "notify/testing/recording_notifier.h"
#include "store/token_store.h"

namespace torvik::desktop {
namespace {

// The system's pieces as a test drives them: every step is written down in order, and the
// loop runs what is posted to it on the test's thread.
class FakeSystem : public DesktopSystem {
 public:
  struct Setup {
    Error init;
    // With the defaults a run gets as far as the loop: the first instance, and no init or open
    // error.
    Result<Claimed> claim = Claimed::kFirst;
    Error open;
    // Runs on the loop's thread once the loop runs, with the later start's handler and the
    // tray's actions.
    std::function<void(FakeSystem&)> script;
  };
  explicit FakeSystem(Setup setup) : setup_(std::move(setup)) {}

  class Loop : public MainLoop {
   public:
    explicit Loop(FakeSystem& system) : system_(system) {}
    // The script is posted rather than called, so it runs inside the loop like GUI work, after
    // everything RunDesktop set up before Run.
    void Run() override {
      system_.Step("loop runs");
      Post([this] {
        if (system_.setup_.script) system_.setup_.script(system_);
      });
      std::unique_lock lock(mu_);
      for (;;) {
        // A deadline instead of a hang when the run never quits.
        if (!cv_.wait_for(lock, std::chrono::seconds(30),
                          [this] { return quit_ || !posted_.empty(); })) {
          ADD_FAILURE() << "the loop was never quit";
          return;
        }
        // Posted work is drained before a quit takes effect: the loop breaks only when quit_ is
        // set and the queue is empty.
        if (posted_.empty()) break;
        auto fn = std::move(posted_.front());
        posted_.pop_front();
        // The lock is dropped while fn runs because fn may call Post or Quit, which take the same
        // mutex.
        lock.unlock();
        fn();
        lock.lock();
      }
      system_.Step("loop ended");
    }
    void Quit() override {
      std::lock_guard lock(mu_);
      quit_ = true;
      cv_.notify_all();
    }
    void Post(std::function<void()> fn) override {
      std::lock_guard lock(mu_);
      posted_.push_back(std::move(fn));
      cv_.notify_all();
    }

   private:
    FakeSystem& system_;
    std::mutex mu_;  // guards quit_ and posted_
    std::condition_variable cv_;
    bool quit_ = false;
    std::deque<std::function<void()>> posted_;
  };

  class FakeWindow : public Window {
   public:
    explicit FakeWindow(FakeSystem& system) : system_(system) {}
    Error Open() override {
      system_.Step("window opens");
      return system_.setup_.open;
    }
    void Show() override { system_.Step("window shown"); }
    void Destroy() override { system_.Step("window destroyed"); }
    // Events are recorded by name only; their values are ignored.
    void Emit(const std::string& name, const std::vector<std::string>&) override {
      system_.Step("event " + name);
    }

   private:
    FakeSystem& system_;
  };

  class FakeTray : public Tray {
   public:
    explicit FakeTray(FakeSystem& system) : system_(system) {}
    void Stop() override { system_.Step("tray stopped"); }

   private:
    FakeSystem& system_;
  };

  class FakeGuard : public InstanceGuard {
   public:
    explicit FakeGuard(FakeSystem& system) : system_(system) {}
    Result<Claimed> Claim(const std::string& invite, InviteHandler on_invite) override {
      system_.Step("claim " + invite);
      // The handler is kept so that the script can act out a later start of the program.
      system_.on_invite = std::move(on_invite);
      return system_.setup_.claim;
    }

   private:
    FakeSystem& system_;
  };

  Error Init() override {
    Step("init");
    return setup_.init;
  }
  std::unique_ptr<MainLoop> NewMainLoop() override { return std::make_unique<Loop>(*this); }
  std::unique_ptr<Window> NewWindow(asio::any_io_executor, core::Bridge&, const ui_bundle::Bundle&,
                                    WindowHooks hooks, bool) override {
    // NewWindow records no step of its own; the "window opens" step comes from Open.
    window_hooks = std::move(hooks);
    return std::make_unique<FakeWindow>(*this);
  }
  std::unique_ptr<Tray> NewTray(TrayActions actions) override {
    Step("tray");
    tray_actions = std::move(actions);
    return std::make_unique<FakeTray>(*this);
  }
  // Returns the same recorder each time, so the test can read what the desktop's toasts received.
  std::shared_ptr<notify::Notifier> NewToasts() override { return toasts; }
  std::unique_ptr<InstanceGuard> NewInstanceGuard() override {
    return std::make_unique<FakeGuard>(*this);
  }
  void ShowFatalError(const std::string& title, const std::string& message) override {
    Step("fatal " + title + ": " + message);
  }

  // Steps may come from more than one thread, hence the lock.
  void Step(std::string step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> Steps() {
    std::lock_guard lock(mu_);
    return steps_;
  }

  InviteHandler on_invite;
  TrayActions tray_actions;
  WindowHooks window_hooks;
  const std::shared_ptr<notify::RecordingNotifier> toasts =
      std::make_shared<notify::RecordingNotifier>();

 private:
  Setup setup_;
  std::mutex mu_;  // guards steps_
  std::vector<std::string> steps_;
};

int RunWith(TestApp& test, FakeSystem& system, notify::ForwardingNotifier& toasts) {
  store::MemoryTokenStore tokens;
  Options options;
  // Each run claims with "INV", which is why the expected steps show "claim INV".
  options.pending_invite = "INV";
  // An empty bundle is enough because the fake window never reads the page.
  const ui_bundle::Bundle page({});  // the fake window shows nothing
  return RunDesktop(*test.app, test.io, options, tokens, toasts, system, page);
}

TEST(DesktopRunTest, EndsEarlyWithoutADisplayForALaterStartAndWhenTheWindowCannotStart) {
  struct Case {
    const char* name;
    // Status and steps per case: without a display the run stops at init with 1; later starts stop
    // after the claim with 0; a window that cannot open shows the fatal dialog and returns 0
    // before any tray exists.
    FakeSystem::Setup setup;
    int status;
    std::vector<std::string> steps;
  } cases[] = {
      {"no display", {.init = Error::New("cannot open a display")}, 1, {"init"}},
      {"a later start", {.claim = Claimed::kHandedOver}, 0, {"init", "claim INV"}},
      {"a later start nobody answers", {.claim = Claimed::kNoAnswer}, 0, {"init", "claim INV"}},
      {"no web view",
       {.open = Error::New("no WebKit")},
       0,
       {"init", "claim INV", "window opens",
        std::string("fatal ") + kStartFailedTitle + ": no WebKit"}},
  };
  // The cases are not const because each setup is moved out into its system.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp test;
    FakeSystem system(std::move(c.setup));
    notify::ForwardingNotifier toasts;
    EXPECT_EQ(RunWith(test, system, toasts), c.status);
    EXPECT_EQ(system.Steps(), c.steps);
  }
}

TEST(DesktopRunTest, RunsUntilTheTraysQuitThenStopsTheTrayAndTheWindowAndTheToasts) {
  TestApp test;
  notify::ForwardingNotifier toasts;
  FakeSystem system({
      .script =
          [&toasts](FakeSystem& system) {
            // Acts out a later start with a deep link: the link becomes the pending invite, and
            // the ShowWindow it posts gives the "window shown" step.
            system.on_invite("LATER");  // a later start with a deep link
            (void)toasts.Send("Низкий баланс", "50 ₽");
            // Ends the loop through the app's real quit; the Show posted just above still runs
            // first, because the loop drains its queue before it ends.
            system.tray_actions.on_quit();
          },
  });
  EXPECT_EQ(RunWith(test, system, toasts), 0);
  // After the loop come "tray stopped" and then "window destroyed", the order of the shell's stop
  // callback.
  EXPECT_EQ(system.Steps(), (std::vector<std::string>{"init", "claim INV", "window opens", "tray",
                                                      "loop runs", "window shown", "loop ended",
                                                      "tray stopped", "window destroyed"}));
  EXPECT_EQ(test.app->GetPendingInvite(), "LATER");
  EXPECT_TRUE(test.app->realQuit.load());
  // Notices reach the system's toasts while the run lasts, and nowhere afterwards.
  (void)toasts.Send("after", "the run");
  EXPECT_EQ(system.toasts->Notices(),
            std::vector<std::string>{"Низкий баланс | 50 ₽"});
}

TEST(DesktopRunTest, AGuardThatCannotWorkLeavesTheRunUnguarded) {
  TestApp test;
  notify::ForwardingNotifier toasts;
  FakeSystem system({
      .claim = Error::New("folder /run/user/1000/torvik.lan is not ours"),
      .script = [](FakeSystem& system) { system.tray_actions.on_quit(); },
  });
  EXPECT_EQ(RunWith(test, system, toasts), 0);
  bool logged = false;
  // Matched by substring because the log line goes on with the guard's own error text.
  for (const auto& line : test.app->GetLogs()) {
    logged |=
        line.find("app: running without the single-instance guard: folder") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace torvik::desktop
