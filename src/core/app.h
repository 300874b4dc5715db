#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "api/services.h"
#include "base/asio.h"
#include "base/async_mutex.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"
#include "core/accounts.h"
#include "core/backend.h"
#include "core/event_sink.h"
#include "core/friends.h"
#include "core/node_ping.h"
#include "core/records.h"
#include "core/room_controller.h"
#include "core/room_operations.h"
#include "core/service_wiring.h"
#include "core/settings.h"
#include "identity/user.h"
#include "net/http_client.h"
#include "notify/notifier.h"
#include "platform/adapter_access.h"
#include "platform/blocking_pool.h"
#include "platform/pinger.h"
#include "store/config_file.h"
#include "telemetry/collector.h"
#include "tunnel/runner.h"
#include "update/updater.h"

namespace torvik::core {

// The version of this build, reported to the interface, telemetry and the update check.
inline constexpr const char* kAppVersion = TORVIK_VERSION;

// What App takes from the world around it; the process entry fills it for real, tests with
// fakes.
struct AppEnvironment {
  Clock* clock = &SystemClock();
  // Where background tasks (telemetry, rooms) run.
  asio::any_io_executor executor;
  std::shared_ptr<store::ConfigFile> config;
  // The backend for a base URL: the in-process mock for "", the HTTP client otherwise, with
  // its token rule (WireServices).
  std::function<WiredServices(const std::string& base_url, LogFunc logf)> wire_services;
  // This machine's hardware identifier; servers only ever get their own value of it
  // (identity::ServerHWID).
  std::function<Result<std::string>()> collect_hwid;
  // Every notice for the user: the peers' (only while the window is hidden), the full room's,
  // the auto-pause's and the balance's. The desktop client's shows them as toasts besides
  // their log line; headless, the log alone has them. Null drops them.
  std::shared_ptr<notify::Notifier> notifier;
  bool log_to_stderr = true;
  // The HTTP client options of the update check and download; tests add a trusted CA here.
  net::HttpClientOptions direct_http;
  // The same for PingNode.
  net::HttpClientOptions node_ping_http;
  // The tunnel's adapter, its address set-up and the relay dial; empty: the real ones.
  platform::AdapterHooks adapter;
  tunnel::RelayDialer dial;
  // Pings the room's peers; null: the system's pinger.
  std::shared_ptr<platform::Pinger> pinger;
  // How a downloaded release takes over; null means the system's. Must outlive the app.
  platform::UpdateHandoff* update_handoff = nullptr;
  // Where releases are downloaded to; "" means the hand-off's private folder. Tests only.
  std::string update_dir;
  // The public key release offers must be signed with (hexadecimal); unset: the one this
  // build was configured with. Tests only.
  std::optional<std::string> update_release_key;
};

// The application object: every method the interface can call, forwarded to the component
// that owns the state. One instance lives for the whole process.
//
// The components, each with its own lock and tasks:
//   - settings_: the settings file, the base URL, the telemetry choice and collector;
//   - backend_:  the services and token rule of the current base URL;
//   - rooms_:    the current room, owner flag, tunnel, Session and peer table;
//   - accounts_: the hardware identifier, the signed-in user, signing in and out, the
//                balance monitor;
//   - room_ops_:  entering, leaving and managing rooms, over the components above;
//   - runner_:   the tunnel of the current room, on a loop of its own (tunnel_loop_), so
//                that a busy interface or service call never delays a packet;
//   - friends_:  friends and feature flags, through the services of backend_.
// Sign-ins, the sign-out, room entries and leaving take `transitions_` for their whole run,
// so they run one at a time. App's own lock `mu_` guards only the start context and the quit
// handler. The log has its own lock, taken last.
class App {
 public:
  App(AppEnvironment env, std::string pending_invite, std::string dev_api_url);
  ~App();  // Stop()
  App(const App&) = delete;
  App& operator=(const App&) = delete;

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
  // How the shell ends the application: called, on any thread, after realQuit is set. It
  // must return at once (the shutdown itself happens elsewhere). Set by the shell before
  // startup and cleared (nullptr) before the shell goes.
  void SetQuitHandler(std::function<void()> handler);
  // A real quit: sets realQuit and asks the shell to end the application.
  void Quit();
  // Ends the background tasks of every component and waits for them: the room's first
  // (its Session, ping task and tunnel), then the account's, then telemetry (which sends
  // what it has queued). Blocks its thread: never call it from a task on the app's
  // executor. Idempotent.
  void Stop();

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
  // Waits for a sign-in or room change in progress, then signs out.
  Awaitable<void> Logout();
  // The hardware identifier's value for the current server, as sign-ins send it.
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
  // A deep link handed over by a second start of the program: the interface takes it with
  // GetPendingInvite when the window comes to the front.
  void SetPendingInvite(std::string invite) { rooms_.SetPendingInvite(std::move(invite)); }

  // Rooms: entering and leaving.
  Awaitable<Error> SelectRoom(std::string room_id);
  Awaitable<Result<std::shared_ptr<LoginResult>>> JoinByInvite(std::string text);
  Awaitable<Error> AcceptInvitation(std::string invitation_id);
  Awaitable<Error> ChangeRoomNode(std::string node_id);
  Awaitable<Error> SetRoomActive(bool active);
  Awaitable<Error> LeaveRoom();
  // Rooms: management and queries.
  Awaitable<Result<std::vector<api::Room>>> GetRooms();
  // The room an invite leads to ({name, owner, members}), read before the user agrees to
  // join: signs nobody in.
  Awaitable<Result<InvitePreview>> PreviewInvite(std::string invite);
  Awaitable<Error> UpdateRoom(std::string name, std::string tariff_id);
  // The owner replaces the room's invite link; answers the room with its new link.
  Awaitable<Result<std::shared_ptr<RoomInfo>>> ReplaceInviteCode(std::string room_id);
  Awaitable<Error> CreateRoom(std::string name, std::string tariff_id, std::string node_id);
  Awaitable<Error> InviteUser(std::string login);
  Awaitable<Error> KickMember(std::string username);
  Awaitable<Result<std::shared_ptr<std::vector<InvitationInfo>>>> GetInvitations();
  Awaitable<Error> DeclineInvitation(std::string invitation_id);
  Awaitable<Result<std::vector<NodeInfo>>> GetNodes();
  Awaitable<int64_t> PingNode(std::string ping_url);
  Awaitable<Result<std::vector<TariffInfo>>> GetTariffs();
  Awaitable<Result<std::vector<api::Transaction>>> GetTransactions();

  AppConfig GetConfig() const;
  Error SaveConfig(const std::string& server_url);
  bool IsTelemetryConfigured() const;
  Error SetTelemetry(bool enabled);

  // Friends and feature flags.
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

  // Updates. Asks the release service whether a newer release exists.
  Awaitable<Result<UpdateInfo>> CheckUpdate();
  // Downloads the release, checks its digest, starts the installer's hand-off and quits;
  // "update:progress" carries the download's percentage.
  Awaitable<Error> DownloadAndApplyUpdate(std::string url, std::string sha256);

  // --- state shared with the subsystems --------------------------------------------------

  api::Services services() const;
  identity::UserPtr user() const;
  api::RoomPtr currentRoom() const;
  // The token the interface keeps for automatic sign-in and friends calls send, by the token
  // rule of the wired backend (WireServices).
  std::string authToken() const;
  // The base URL for requests that bypass the service client.
  std::string apiBaseURL() const;
  // The origin (identity::ServerOrigin) of the server the services talk to now: whose sign-in
  // token the interface may have.
  std::string serverOrigin() const;
  // The telemetry collector; exists once startup has run.
  std::shared_ptr<telemetry::Collector> tel() const;
  // Sends a named event to the interface, if a shell listens.
  void emit(const std::string& name, const std::vector<std::string>& json_values = {});

  // The components, for the subsystems that build on them (room entries, billing).
  RoomController& rooms() { return rooms_; }
  Accounts& accounts() { return accounts_; }
  AsyncMutex& transitions() { return transitions_; }

  std::atomic<bool> windowVisible{false};
  std::atomic<bool> realQuit{false};

 private:
  Context ctx() const;

  AppEnvironment env_;
  Logger log_;
  Event started_;
  std::atomic<EventSink*> events_{nullptr};

  mutable std::mutex mu_;  // guards ctx_ and quit_
  Context ctx_ = Context::Background();
  std::function<void()> quit_;

  // Declared in the order they depend on each other; Stop ends them in its own order.
  AsyncMutex transitions_;
  Backend backend_;
  Settings settings_;
  RoomController rooms_;
  Accounts accounts_;
  Friends friends_;
  // The tunnel's own loop, then the runner on it: the loop outlives the runner.
  IoThreads tunnel_loop_{1};
  tunnel::TunnelRunner runner_;
  NodePinger node_pinger_;
  RoomOperations room_ops_;
  update::Updater updater_;
  // Blocking work of start-up (the hardware identifier), off the event loop. Its jobs hold
  // nothing of the app; destroying the app waits for the one that runs.
  platform::BlockingPool blocking_{1, 4};
};

}  // namespace torvik::core
