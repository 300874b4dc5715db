/*
 * App is the facade the interface calls. Its constructor builds the logger, backend, settings,
 * room controller, accounts, friends, tunnel runner, node pinger, room operations and updater from
 * an AppEnvironment and wires them to one another by reference. Each public call forwards to one
 * of these parts with the context that startup stored. startup must run first: it records the
 * context, collects the hardware identifier off the event loop, hands it to Accounts, starts the
 * settings and only then signals started_, for which WaitStarted waits. Events reach the interface
 * through the EventSink pointer that emit loads.
 */
#include "core/app.h"

#include <utility>

#include "identity/hwid.h"
#include "identity/server_origin.h"

namespace torvik::core {

// env is moved into env_ first, so every later initializer reads env_. Each initializer also uses
// parts named earlier in this list, such as backend_ in settings_ and accounts_ in friends_, which
// is valid only if the members are declared in that same order.
App::App(AppEnvironment env, std::string pending_invite, std::string dev_api_url)
    : env_(std::move(env)),
      log_(*env_.clock, env_.log_to_stderr),
      backend_(env_.wire_services, log_.Func()),
      settings_({.config = env_.config,
                 .dev_api_url = std::move(dev_api_url),
                 .executor = env_.executor,
                 .clock = env_.clock,
                 .version = kAppVersion},
                backend_, log_),
      rooms_({
                 .emit = [this](const std::string& name,
                                const std::vector<std::string>& values) { emit(name, values); },
                 // The one notifier: a toast on the desktop, the log headless.
                 .toast =
                     [this](const std::string& title, const std::string& body) {
                       // Send's result is discarded. Without a notifier, toasts are simply
                       // dropped.
                       if (env_.notifier) (void)env_.notifier->Send(title, body);
                     },
                 .window_visible = [this] { return windowVisible.load(); },
                 .tracker = &settings_.Tracker(),
                 .logf = log_.Func(),
                 .clock = env_.clock,
                 .executor = env_.executor,
                 .pinger = env_.pinger ? env_.pinger : platform::NewSystemPinger(*env_.clock),
             },
             transitions_, std::move(pending_invite)),
      accounts_(backend_, rooms_, transitions_, log_, env_.notifier, env_.clock, env_.executor),
      friends_(backend_, accounts_),
      runner_(tunnel_loop_.executor(),
              tunnel::TunnelDeps{
                  .clock = env_.clock,
                  .logf = log_.Func(),
                  .adapter = env_.adapter,
                  .dial = env_.dial,
                  .notifier = env_.notifier,
                  .tracker = &settings_.Tracker(),
                  .emit = [this](const std::string& name) { emit(name); },
              }),
      node_pinger_(env_.clock, env_.node_ping_http),
      room_ops_(RoomOperations::Deps{
          .backend = backend_,
          .accounts = accounts_,
          .rooms = rooms_,
          .settings = settings_,
          .transitions = transitions_,
          .log = log_,
          .notifier = env_.notifier,
          .clock = env_.clock,
          .executor = env_.executor,
          .runner = runner_,
          .node_pinger = node_pinger_,
      }),
      updater_({
          .base_url = [this] { return settings_.ApiBaseURL(); },
          .version = kAppVersion,
          .release_key = env_.update_release_key.value_or(std::string(update::BuiltInReleaseKey())),
          .handoff = env_.update_handoff,
          .temp_dir = env_.update_dir,
          .logf = log_.Func(),
          // A bare integer, as the interface's progress bar takes it.
          .progress = [this](int percent) { emit("update:progress", {std::to_string(percent)}); },
          .quit = [this] { Quit(); },
          .clock = env_.clock,
          .http = env_.direct_http,
      }) {}

// The destructor stops the background work before any member is destroyed.
App::~App() { Stop(); }

// Stop is reachable from both the destructor and callers, so it may run twice; Accounts::Stop is
// idempotent per its declaration. The rooms stop first, then the tunnel runner, the accounts and
// the settings.
void App::Stop() {
  rooms_.Stop();
  runner_.Stop();
  accounts_.Stop();
  settings_.Stop();
}

Awaitable<void> App::startup(Context ctx) {
  {
    std::lock_guard lock(mu_);
    // The context is stored under mu_, because ctx() reads it from other threads for every
    // forwarded call.
    ctx_ = ctx;
  }
  // The identifier stays kUnknownHWID when there is no collector or collection fails; a failure is
  // not logged.
  std::string hwid(identity::kUnknownHWID);
  if (env_.collect_hwid) {
    // It reads system files or runs tools: a thread of its own, not the event loop's.
    auto collect = env_.collect_hwid;
    auto call = platform::RunBlocking(&blocking_, ctx, std::move(collect));
    if (auto collected = co_await std::move(call); collected.ok()) hwid = *collected;
  }
  // The identifier is set before the settings start and before started_ fires, so anything waiting
  // in WaitStarted already sees it.
  accounts_.SetHWID(std::move(hwid));
  settings_.Start(ctx);
  started_.Set();
  co_return;
}

// This rewires the backend straight to `base_url` without the settings. An empty URL selects the
// mock, as the mock test uses it.
void App::initServices(const std::string& base_url) { backend_.Wire(base_url); }

Awaitable<Error> App::WaitStarted(Context ctx) { return started_.Wait(ctx); }

void App::SetQuitHandler(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  quit_ = std::move(handler);
}

// realQuit is set first. The handler is copied under mu_ and then called without the lock, so it
// may call SetQuitHandler itself without deadlocking on the non-recursive mutex. With no handler,
// only the flag changes.
void App::Quit() {
  realQuit.store(true);
  std::function<void()> quit;
  {
    std::lock_guard lock(mu_);
    quit = quit_;
  }
  if (quit) quit();
}

Context App::ctx() const {
  // Before startup this returns a default-constructed Context.
  std::lock_guard lock(mu_);
  return ctx_;
}

// --- accounts ----------------------------------------------------------------------------

Awaitable<Result<LoginResult>> App::Login(std::string login, std::string password) {
  // Every account call gets startup's context, so ending that context makes sign-ins in flight
  // fail with its error.
  return accounts_.Login(ctx(), std::move(login), std::move(password));
}

Awaitable<Result<LoginResult>> App::Register(std::string name, std::string email,
                                             std::string password, std::string referral_code) {
  return accounts_.Register(ctx(), std::move(name), std::move(email), std::move(password),
                            std::move(referral_code));
}

Awaitable<Result<LoginResult>> App::LoginAsGuest() { return accounts_.LoginAsGuest(ctx()); }

Awaitable<Result<LoginResult>> App::AutoLogin(std::string token) {
  return accounts_.AutoLogin(ctx(), std::move(token));
}

Awaitable<void> App::Logout() { return accounts_.Logout(ctx()); }

std::string App::GetHWID() const { return accounts_.HWID(); }

identity::UserPtr App::user() const { return accounts_.User(); }

std::string App::authToken() const { return accounts_.Token(); }

std::string App::serverOrigin() const {
  // This is the origin of whichever base URL the backend is currently wired to, so it follows
  // SaveConfig and initServices.
  return identity::ServerOrigin(backend_.Current().base_url);
}

// --- rooms -------------------------------------------------------------------------------

AppStatus App::GetStatus() const {
  // Each field is read separately from its owner, so the status is not one atomic snapshot. The
  // balance comes from the user first and is then replaced by the monitor's polled balance when a
  // monitor exists; guests have none, so they keep the user's balance.
  AppStatus status;
  status.HWID = accounts_.HWID();
  if (auto signed_in = accounts_.User()) {
    status.Username = signed_in->Username;
    status.Balance = signed_in->Balance;
  }
  if (auto monitor = accounts_.Monitor()) status.Balance = monitor->Balance();
  if (auto session = rooms_.Session()) {
    status.Connected = true;
    status.RoomActive = session->Active();
  }
  status.IsOwner = rooms_.IsOwner();
  status.Peers = rooms_.CollectPeers();
  status.PeerCount = static_cast<int64_t>(status.Peers.size());
  return status;
}

void App::PeerJoinedEvent(const std::string& address, const std::string& username) {
  rooms_.PeerJoinedEvent(address, username);
}

void App::PeerLeftEvent(const std::string& address) { rooms_.PeerLeftEvent(address); }

// This fakes a peer joining with a fixed address and name, going through the same path a real join
// takes.
void App::TestNotification() { PeerJoinedEvent("10.66.1.99", "TestUser"); }

std::shared_ptr<RoomInfo> App::GetCurrentRoom() const { return rooms_.GetCurrentRoom(); }

std::string App::GetPendingInvite() { return rooms_.TakePendingInvite(); }

api::RoomPtr App::currentRoom() const { return rooms_.CurrentRoom(); }

Awaitable<Error> App::SelectRoom(std::string room_id) {
  return room_ops_.SelectRoom(ctx(), std::move(room_id));
}

Awaitable<Result<std::shared_ptr<LoginResult>>> App::JoinByInvite(std::string text) {
  return room_ops_.JoinByInvite(ctx(), std::move(text));
}

Awaitable<Error> App::AcceptInvitation(std::string invitation_id) {
  return room_ops_.AcceptInvitation(ctx(), std::move(invitation_id));
}

Awaitable<Error> App::ChangeRoomNode(std::string node_id) {
  return room_ops_.ChangeRoomNode(ctx(), std::move(node_id));
}

Awaitable<Error> App::SetRoomActive(bool active) { return room_ops_.SetRoomActive(ctx(), active); }

Awaitable<Error> App::LeaveRoom() { return room_ops_.LeaveRoom(ctx()); }

Awaitable<Result<std::vector<api::Room>>> App::GetRooms() { return room_ops_.GetRooms(ctx()); }
Awaitable<Result<InvitePreview>> App::PreviewInvite(std::string invite) {
  return room_ops_.PreviewInvite(ctx(), std::move(invite));
}

Awaitable<Error> App::UpdateRoom(std::string name, std::string tariff_id) {
  return room_ops_.UpdateRoom(ctx(), std::move(name), std::move(tariff_id));
}

Awaitable<Result<std::shared_ptr<RoomInfo>>> App::ReplaceInviteCode(std::string room_id) {
  return room_ops_.ReplaceInviteCode(ctx(), std::move(room_id));
}

Awaitable<Error> App::CreateRoom(std::string name, std::string tariff_id, std::string node_id) {
  return room_ops_.CreateRoom(ctx(), std::move(name), std::move(tariff_id), std::move(node_id));
}

Awaitable<Error> App::InviteUser(std::string login) {
  return room_ops_.InviteUser(ctx(), std::move(login));
}

Awaitable<Error> App::KickMember(std::string username) {
  return room_ops_.KickMember(ctx(), std::move(username));
}

Awaitable<Result<std::shared_ptr<std::vector<InvitationInfo>>>> App::GetInvitations() {
  return room_ops_.GetInvitations(ctx());
}

Awaitable<Error> App::DeclineInvitation(std::string invitation_id) {
  return room_ops_.DeclineInvitation(ctx(), std::move(invitation_id));
}

Awaitable<Result<std::vector<NodeInfo>>> App::GetNodes() { return room_ops_.GetNodes(ctx()); }

Awaitable<int64_t> App::PingNode(std::string ping_url) {
  return room_ops_.PingNode(ctx(), std::move(ping_url));
}

Awaitable<Result<std::vector<TariffInfo>>> App::GetTariffs() { return room_ops_.GetTariffs(ctx()); }

Awaitable<Result<std::vector<api::Transaction>>> App::GetTransactions() {
  return room_ops_.GetTransactions(ctx());
}

// --- settings ----------------------------------------------------------------------------

AppConfig App::GetConfig() const { return settings_.GetConfig(); }

// This returns a falsy Error on success. Saving a server URL also changes which server the backend
// talks to and the identifier GetHWID reports, as the hardware-identifier test checks.
Error App::SaveConfig(const std::string& server_url) { return settings_.SaveConfig(server_url); }

bool App::IsTelemetryConfigured() const { return settings_.IsTelemetryConfigured(); }

Error App::SetTelemetry(bool enabled) { return settings_.SetTelemetry(enabled); }

std::string App::apiBaseURL() const { return settings_.ApiBaseURL(); }

std::shared_ptr<telemetry::Collector> App::tel() const { return settings_.Collector(); }

api::Services App::services() const { return backend_.Current().services; }

void App::emit(const std::string& name, const std::vector<std::string>& json_values) {
  // The sink is loaded once per call, so a concurrent change of sink cannot switch pointers
  // mid-call. With no sink, the event is dropped.
  if (EventSink* sink = events_.load()) sink->Emit(name, json_values);
}

// --- updates -----------------------------------------------------------------------------

Awaitable<Result<UpdateInfo>> App::CheckUpdate() { return updater_.CheckUpdate(ctx()); }

Awaitable<Error> App::DownloadAndApplyUpdate(std::string url, std::string sha256) {
  return updater_.DownloadAndApplyUpdate(ctx(), std::move(url), std::move(sha256));
}

// --- friends and feature flags -----------------------------------------------------------

Awaitable<std::vector<std::string>> App::GetFeatureFlags() {
  // The result type carries no error, so a failure cannot reach the caller through it.
  return friends_.GetFeatureFlags(ctx());
}

Awaitable<Result<std::vector<FriendInfo>>> App::GetFriends() { return friends_.GetFriends(ctx()); }

Awaitable<Result<std::vector<FriendRequest>>> App::GetFriendRequests() {
  return friends_.GetFriendRequests(ctx());
}

Awaitable<Error> App::SendFriendRequest(std::string username) {
  return friends_.SendFriendRequest(ctx(), std::move(username));
}

Awaitable<Error> App::AcceptFriendRequest(std::string id) {
  return friends_.AcceptFriendRequest(ctx(), std::move(id));
}

Awaitable<Error> App::DeclineFriendRequest(std::string id) {
  return friends_.DeclineFriendRequest(ctx(), std::move(id));
}

Awaitable<Error> App::RemoveFriend(std::string id) {
  return friends_.RemoveFriend(ctx(), std::move(id));
}

}  // namespace torvik::core
