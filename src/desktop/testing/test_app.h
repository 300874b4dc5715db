#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/task.h"
#include "core/app.h"

namespace torvik::desktop {

// A real App for the shells' tests: the mock-free wiring of no services, a fake clock, no
// settings file, no log on standard error. Its tasks run on `io`.
struct TestApp {
  IoThreads io{2};
  FakeClock clock;
  std::unique_ptr<core::App> app = Make(io, clock);

  static std::unique_ptr<core::App> Make(IoThreads& io, FakeClock& clock) {
    core::AppEnvironment env;
    env.clock = &clock;
    env.executor = io.executor();
    env.config = std::make_shared<store::ConfigFile>(
        [] { return Result<std::string>(std::string("/nonexistent/torvik.lan/config.json")); },
        "https://127.0.0.1:9");
    env.wire_services = [](const std::string&, LogFunc) { return core::WiredServices{}; };
    env.log_to_stderr = false;
    return std::make_unique<core::App>(std::move(env), "", "");
  }
};

}  // namespace torvik::desktop
