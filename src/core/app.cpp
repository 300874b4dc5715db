#include "core/app.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/task.h"

namespace torvik::core {

App::App(AppEnvironment env, std::string pending_invite, std::string dev_api_url)
    : env_(std::move(env)),
      devAPIURL_(std::move(dev_api_url)),
      log_(*env_.clock, env_.log_to_stderr),
      notif_(env_.notifier),
      pendingInvite_(std::move(pending_invite)) {
  peers_ = std::make_unique<tunnel::PeerTable>(tunnel::PeerTableHooks{
      .emit = [this](const std::string& name,
                     const std::vector<std::string>& values) { emit(name, values); },
      // Toasts belong to the desktop shell; until it shows them they go to the log.
      .toast = [this](const std::string& title,
                      const std::string& body) { logf("toast: %s: %s", title, body); },
      .window_visible = [this] { return windowVisible.load(); },
      .tracker = &tracker_,
      .logf = logFunc(),
      .clock = env_.clock,
  });
}

void App::TelemetryForwarder::Track(const std::string& name, const telemetry::Attrs& attrs) {
  if (auto collector = app_.tel()) collector->Track(name, attrs);
}

Awaitable<void> App::startup(Context ctx) {
  {
    std::lock_guard lock(mu_);
    ctx_ = ctx;
  }

  std::string hwid = "unknown";
  if (env_.collect_hwid) {
    // It reads system files or runs tools: a thread of its own, not the event loop's.
    auto collect = env_.collect_hwid;
    auto call = platform::RunBlocking(blocking_, ctx, std::move(collect));
    if (auto collected = co_await std::move(call); collected.ok()) hwid = *collected;
  }
  {
    std::lock_guard lock(mu_);
    hwid_ = hwid;
  }

  std::string base_url = devAPIURL_;
  std::optional<bool> telemetry_choice;
  if (base_url.empty()) {
    // The migration rewrites the file under the settings lock, so a concurrent save is not
    // lost; a failed write is ignored and the migrated address is used for this run.
    AppConfig stored;
    (void)env_.config->Update([&](AppConfig& config) {
      stored = config;
      if (config.ServerURL.empty()) return false;
      std::string migrated = MigrateHTTPToHTTPS(config.ServerURL, env_.config->DefaultBaseURL());
      if (migrated == config.ServerURL) return false;
      logf("config: migrated %s → %s", config.ServerURL, migrated);
      config.ServerURL = stored.ServerURL = migrated;
      return true;
    });
    base_url = stored.ServerURL.empty() ? env_.config->DefaultBaseURL() : stored.ServerURL;
    telemetry_choice = stored.Telemetry;
  }
  initServices(base_url);

  const bool telemetry_enabled = telemetry_choice.value_or(false);
  auto collector =
      telemetry::Collector::New(base_url + "/api/telemetry", kAppVersion, telemetry_enabled,
                                {.executor = env_.executor, .clock = env_.clock});
  {
    std::lock_guard lock(mu_);
    tel_ = collector;
  }
  Spawn(env_.executor, collector->Run(ctx));
  logf("app: started version=%s telemetry=%v", kAppVersion, telemetry_enabled);
  collector->Track("app_start");
  started_.Set();
  co_return;
}

void App::initServices(const std::string& base_url) {
  api::Services services = env_.wire_services(base_url, logFunc());
  std::lock_guard lock(mu_);
  services_ = std::move(services);
}

Awaitable<Error> App::WaitStarted(Context ctx) { return started_.Wait(ctx); }

std::string App::GetHWID() const {
  std::lock_guard lock(mu_);
  return hwid_;
}

AppStatus App::GetStatus() const {
  AppStatus status;
  {
    std::lock_guard lock(mu_);
    status.HWID = hwid_;
    if (user_) {
      status.Username = user_->Username;
      status.Balance = user_->Balance;
    }
    status.IsOwner = isRoomOwner_;
  }
  status.Peers = peers_->CollectPeers();
  status.PeerCount = static_cast<int64_t>(status.Peers.size());
  return status;
}

void App::PeerJoinedEvent(const std::string& address, const std::string& username) {
  peers_->PeerJoinedEvent(address, username);
}

void App::PeerLeftEvent(const std::string& address) { peers_->PeerLeftEvent(address); }

void App::TestNotification() { PeerJoinedEvent("10.66.1.99", "TestUser"); }

std::shared_ptr<RoomInfo> App::GetCurrentRoom() const {
  api::RoomPtr room = currentRoom();
  if (!room) return nullptr;
  return std::make_shared<RoomInfo>(RoomInfo{
      .ID = room->ID,
      .Name = room->Name,
      .InviteURL = room->InviteURL,
      .DeepLink = room->DeepLink,
      .VirtualIP = room->VirtualIP,
      .TariffName = room->TariffName,
      .BandwidthBps = room->BandwidthBps,
      .PricePerHour = 60 * room->PricePerMinute,
  });
}

std::string App::GetPendingInvite() {
  std::lock_guard lock(mu_);
  return std::exchange(pendingInvite_, std::string());
}

AppConfig App::GetConfig() const {
  if (!devAPIURL_.empty()) return AppConfig{.ServerURL = devAPIURL_};
  AppConfig stored = env_.config->Load();
  if (stored.ServerURL.empty()) stored.ServerURL = env_.config->DefaultBaseURL();
  return stored;
}

Error App::SaveConfig(const std::string& server_url) {
  if (Error invalid = ValidateServerURL(server_url)) return invalid;
  // The address is valid, so its scheme is http or https.
  const bool plain_http = server_url.size() >= 5 &&
                          std::equal(server_url.begin(), server_url.begin() + 5,
                                     "http:", [](char a, char b) { return std::tolower(a) == b; });
  if (plain_http) {
    logf("config: предупреждение — используется незашифрованный http://, рекомендуется https://");
  }
  Error written = env_.config->Update([&](AppConfig& config) {
    config.ServerURL = server_url;
    return true;
  });
  if (written) return written;
  initServices(server_url);
  return Error();
}

bool App::IsTelemetryConfigured() const { return env_.config->Load().Telemetry.has_value(); }

Error App::SetTelemetry(bool enabled) {
  Error written = env_.config->Update([&](AppConfig& config) {
    config.Telemetry = enabled;
    return true;
  });
  if (written) return written;
  logf("telemetry: user set enabled=%v", enabled);
  if (auto collector = tel()) {
    std::string base = devAPIURL_;
    if (base.empty()) base = env_.config->Load().ServerURL;
    if (base.empty()) base = env_.config->DefaultBaseURL();
    collector->Reconfigure(enabled ? base + "/api/telemetry" : "", enabled);
  }
  return Error();
}

api::Services App::services() const {
  std::lock_guard lock(mu_);
  return services_;
}

identity::UserPtr App::user() const {
  std::lock_guard lock(mu_);
  return user_;
}

api::RoomPtr App::currentRoom() const {
  std::lock_guard lock(mu_);
  return currentRoom_;
}

std::shared_ptr<telemetry::Collector> App::tel() const {
  std::lock_guard lock(mu_);
  return tel_;
}

std::string App::apiBaseURL() const {
  std::string base = devAPIURL_;
  if (base.empty()) {
    std::string stored = env_.config->Load().ServerURL;
    base = TrimSpace(stored).empty() ? env_.config->DefaultBaseURL() : stored;
  }
  return std::string(TrimBaseURL(base));
}

void App::emit(const std::string& name, const std::vector<std::string>& json_values) {
  if (EventSink* sink = events_.load()) sink->Emit(name, json_values);
}

}  // namespace torvik::core
