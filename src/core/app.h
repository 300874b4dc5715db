#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/records.h"
#include "api/services.h"
#include "base/asio.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/sync.h"
#include "core/config_file.h"
#include "core/event_sink.h"
#include "core/records.h"
#include "identity/user.h"
#include "notify/notifier.h"

namespace torvik::core {

// The version of this build, reported to the interface, telemetry and the update check.
inline constexpr const char* kAppVersion = TORVIK_VERSION;

// What App takes from the world around it; the process entry fills it for real, tests with
// fakes.
struct AppEnvironment {
  Clock* clock = &SystemClock();
  std::shared_ptr<ConfigFile> config;
  // The services for a base URL: the in-process mock for "", the HTTP client otherwise.
  std::function<api::Services(const std::string& base_url, LogFunc logf)> wire_services;
  // This machine's hardware identifier.
  std::function<Result<std::string>()> collect_hwid;
  std::shared_ptr<notify::Notifier> notifier;
  bool log_to_stderr = true;
};

// The application object: all run-time state of the client and every method the interface
// can call. One instance lives for the whole process.
//
// Locking: `mu_` guards the fields that bound methods replace (services, user, room, ...);
// it is held only while a field is read or written, never across a service call or an
// await. The log has its own lock, taken last.
class App {
 public:
  App(AppEnvironment env, std::string pending_invite, std::string dev_api_url);

  // --- lifecycle -------------------------------------------------------------------------

  // The start callback of the shell, called once. Bound calls wait until it has returned.
  Awaitable<void> startup(Context ctx);
  // Wires auth, rooms and billing for `base_url` ("" = the in-process mock).
  void initServices(const std::string& base_url);
  // Returns once startup has returned, or with ctx's error when ctx ends first.
  Awaitable<Error> WaitStarted(Context ctx);
  // Where events go; set by the shell before startup.
  void SetEventSink(EventSink* sink) { events_.store(sink); }
  void SetWindowVisible(bool visible) { windowVisible.store(visible); }

  template <class... Args>
  void logf(std::string_view format, const Args&... args) {
    log_.Logf(format, args...);
  }
  LogFunc logFunc() { return log_.Func(); }

  // --- bound methods ---------------------------------------------------------------------

  std::vector<std::string> GetLogs() const { return log_.Lines(); }
  std::string GetAppVersion() const { return kAppVersion; }
  // Account operations.
  Awaitable<Result<LoginResult>> Login(std::string login, std::string password);
  Awaitable<Result<LoginResult>> Register(std::string name, std::string email, std::string password,
                                          std::string referral_code);
  Awaitable<Result<LoginResult>> LoginAsGuest();
  Awaitable<Result<LoginResult>> AutoLogin(std::string token);
  void Logout();
  std::string GetHWID() const;
  std::shared_ptr<RoomInfo> GetCurrentRoom() const;
  std::string GetPendingInvite();

  AppConfig GetConfig() const;
  Error SaveConfig(const std::string& server_url);
  bool IsTelemetryConfigured() const;
  Error SetTelemetry(bool enabled);

  // --- state shared with the subsystems --------------------------------------------------

  api::Services services() const;
  identity::UserPtr user() const;
  api::RoomPtr currentRoom() const;
  // The token the interface keeps for automatic sign-in and direct calls send: the service
  // client's bearer token, else the mock token of the signed-in user, else "".
  std::string authToken() const;
  // The base URL for requests that bypass the service client.
  std::string apiBaseURL() const;
  // Sends a named event to the interface, if a shell listens.
  void emit(const std::string& name, const std::vector<std::string>& json_values = {});

  std::atomic<bool> windowVisible{false};
  std::atomic<bool> realQuit{false};

 private:
  // Stores a signed-in user and answers the interface.
  LoginResult signedIn(const identity::UserPtr& user, bool is_guest, double balance);
  // Starts the balance monitor of a signed-in account.
  void startBillingMonitor(const identity::UserPtr& user);
  Context ctx() const;

  AppEnvironment env_;
  const std::string devAPIURL_;
  Logger log_;
  Event started_;
  std::atomic<EventSink*> events_{nullptr};

  mutable std::mutex mu_;  // guards the fields below
  Context ctx_ = Context::Background();
  api::Services services_;
  std::shared_ptr<notify::Notifier> notif_;
  identity::UserPtr user_;
  std::string hwid_;
  std::string pendingInvite_;
  api::RoomPtr currentRoom_;
  bool isRoomOwner_ = false;
  std::optional<CancelFunc> tunCancel_;  // stops the running tunnel of the current room
};

}  // namespace torvik::core
