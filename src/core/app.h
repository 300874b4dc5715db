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
#include "net/http_client.h"
#include "notify/notifier.h"
#include "platform/blocking_pool.h"
#include "telemetry/collector.h"
#include "tunnel/peer_table.h"

namespace torvik::core {

// The version of this build, reported to the interface, telemetry and the update check.
inline constexpr const char* kAppVersion = TORVIK_VERSION;

// What App takes from the world around it; the process entry fills it for real, tests with
// fakes.
struct AppEnvironment {
  Clock* clock = &SystemClock();
  // Where background tasks (telemetry, rooms) run.
  asio::any_io_executor executor;
  std::shared_ptr<ConfigFile> config;
  // The services for a base URL: the in-process mock for "", the HTTP client otherwise.
  std::function<api::Services(const std::string& base_url, LogFunc logf)> wire_services;
  // This machine's hardware identifier.
  std::function<Result<std::string>()> collect_hwid;
  std::shared_ptr<notify::Notifier> notifier;
  bool log_to_stderr = true;
  // The HTTP client options of the direct calls (friends, feature flags). The calls set the
  // time limit and the clock themselves; tests add a trusted CA here.
  net::HttpClientOptions direct_http;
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
  // Answers from memory: the interface polls it every second.
  AppStatus GetStatus() const;
  // The core's handlers of the relay's peer notices, also bound.
  void PeerJoinedEvent(const std::string& address, const std::string& username);
  void PeerLeftEvent(const std::string& address);
  // Acts as a peer-joined notice for "TestUser" at 10.66.1.99.
  void TestNotification();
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
  // The telemetry collector; exists once startup has run.
  std::shared_ptr<telemetry::Collector> tel() const;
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
  std::shared_ptr<telemetry::Collector> tel_;

  // Records telemetry through tel_ once startup has created it.
  class TelemetryForwarder : public telemetry::Tracker {
   public:
    explicit TelemetryForwarder(const App& app) : app_(app) {}
    void Track(const std::string& name, const telemetry::Attrs& attrs) override;

   private:
    const App& app_;
  };
  TelemetryForwarder tracker_{*this};
  // The peers of the current room; guarded by its own lock, taken before the log's.
  std::unique_ptr<tunnel::PeerTable> peers_;
  // Blocking work of start-up (the hardware identifier), off the event loop. Its jobs hold
  // nothing of the app; destroying the app waits for the one that runs.
  platform::BlockingPool blocking_{1, 4};

  // Friends, feature flags and direct calls.
 public:
  // Never fails: any failure gives an empty list.
  Awaitable<std::vector<std::string>> GetFeatureFlags();
  // Signed out: an empty list, no request.
  Awaitable<Result<std::vector<FriendInfo>>> GetFriends();
  Awaitable<Result<std::vector<FriendRequest>>> GetFriendRequests();
  Awaitable<Error> SendFriendRequest(std::string username);
  Awaitable<Error> AcceptFriendRequest(std::string id);
  Awaitable<Error> DeclineFriendRequest(std::string id);
  // The same request as DeclineFriendRequest, with the friend's id.
  Awaitable<Error> RemoveFriend(std::string id);

 private:
  // Requests to `apiBaseURL() + path` that bypass the service client: a new HTTP client per
  // call, limited to 5 seconds, nothing logged, short Russian error texts.
  //
  // apiGET answers the whole body of a 2xx reply.
  Awaitable<Result<std::string>> apiGET(std::string path, std::string token);
  // `body` is sent as JSON; nullopt sends none.
  Awaitable<Error> apiPOST(std::string path, std::string token, std::optional<std::string> body);
  // Takes the token from authToken().
  Awaitable<Error> apiDELETE(std::string path);
  // Sends one request with the bearer token and "Accept: application/json" (plus the JSON
  // content type when there is a body); any status is a response.
  Awaitable<Result<net::HttpResponse>> sendDirect(std::string method, std::string url,
                                                  std::string token,
                                                  std::optional<std::string> body);
};

}  // namespace torvik::core
