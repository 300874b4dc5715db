#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "core/service_wiring.h"

namespace torvik::core {

// What an operation answers when no backend has been wired yet (before the first Wire).
inline Error NoBackend() { return Error::New("no service is set up"); }

// The backend of the current base URL: the services and the token rule that go with them.
// Replaced as a whole when the base URL changes; a call in flight keeps the set it took.
//
// Locking: `mu_` guards `current_`, held only to copy or replace it, never during a
// service call.
class Backend {
 public:
  using WireFunc = std::function<WiredServices(const std::string& base_url, LogFunc logf)>;

  Backend(WireFunc wire, LogFunc logf) : wire_(std::move(wire)), logf_(std::move(logf)) {}

  // Wires the backend for `base_url` ("" = the in-process mock) and makes it current.
  void Wire(const std::string& base_url) {
    WiredServices wired = wire_(base_url, logf_);
    wired.base_url = base_url;
    std::lock_guard lock(mu_);
    current_ = std::move(wired);
  }

  WiredServices Current() const {
    std::lock_guard lock(mu_);
    return current_;
  }

 private:
  const WireFunc wire_;
  const LogFunc logf_;
  mutable std::mutex mu_;  // guards current_
  WiredServices current_;
};

}  // namespace torvik::core
