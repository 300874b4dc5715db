/*
 * Holds the service address and the telemetry choice over the settings file, wires the backend to
 * that address, and owns the telemetry collector's task. Start runs once: it migrates and resolves
 * the address, wires the backend, creates the collector and publishes it under mu_. After that,
 * Tracker events and SetTelemetry reach the collector. SaveConfig and SetTelemetry write the file
 * first, and they touch the backend or the collector only when that write succeeded.
 */
#include "core/settings.h"

#include <algorithm>
#include <cctype>

namespace torvik::core {

void Settings::Forwarder::Track(const std::string& name, const telemetry::Attrs& attrs) {
  // Collector() copies the pointer under mu_, so events tracked before Start are dropped.
  if (auto collector = settings_.Collector()) collector->Track(name, attrs);
}

Settings::Settings(Environment env, Backend& backend, Logger& log)
    : env_(std::move(env)), backend_(backend), log_(log), tasks_(env_.executor) {}

Settings::~Settings() { Stop(); }

std::shared_ptr<telemetry::Collector> Settings::Start(Context ctx) {
  std::string base_url = env_.dev_api_url;
  std::optional<bool> telemetry_choice;
  if (base_url.empty()) {
    // The migration rewrites the file under the settings lock, so a concurrent save is not
    // lost; a failed write is ignored and the migrated address is used for this run.
    AppConfig stored;
    (void)env_.config->Update([&](AppConfig& config) {
      stored = config;
      // Returning false tells Update that nothing needs writing.
      if (config.ServerURL.empty()) return false;
      std::string migrated =
          store::MigrateHTTPToHTTPS(config.ServerURL, env_.config->DefaultBaseURL());
      if (migrated == config.ServerURL) return false;
      log_.Logf("config: migrated %s → %s", config.ServerURL, migrated);
      // stored is a copy taken before the migration, so it must be given the migrated address too.
      config.ServerURL = stored.ServerURL = migrated;
      return true;
    });
    base_url = stored.ServerURL.empty() ? env_.config->DefaultBaseURL() : stored.ServerURL;
    // With an environment address this choice stays unset, so telemetry is off for the whole run.
    telemetry_choice = stored.Telemetry;
  }
  backend_.Wire(base_url);

  const bool telemetry_enabled = telemetry_choice.value_or(false);
  auto collector =
      telemetry::Collector::New(base_url + "/api/telemetry", env_.version, telemetry_enabled,
                                {.executor = env_.executor, .clock = env_.clock});
  // The run ends with whichever ends first: the start context or the task group.
  auto [run_ctx, end_run] = Context::WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    tel_ = collector;
    // When the task group's context ends (at Stop), end_run cancels run_ctx and so ends the
    // collector's Run; the registration is kept in start_ends_.
    start_ends_ = tasks_.context().OnDone(end_run);
  }
  tasks_.Spawn(collector->Run(run_ctx));
  log_.Logf("app: started version=%s telemetry=%v", env_.version, telemetry_enabled);
  collector->Track("app_start");
  return collector;
}

AppConfig Settings::GetConfig() const {
  if (!env_.dev_api_url.empty()) return AppConfig{.ServerURL = env_.dev_api_url};
  AppConfig stored = env_.config->Load();
  if (stored.ServerURL.empty()) stored.ServerURL = env_.config->DefaultBaseURL();
  return stored;
}

Error Settings::SaveConfig(const std::string& server_url) {
  if (Error invalid = store::ValidateServerURL(server_url)) return invalid;
  // The address is valid, so its scheme is http or https.
  const bool plain_http = server_url.size() >= 5 &&
                          std::equal(server_url.begin(), server_url.begin() + 5,
                                     "http:", [](char a, char b) { return std::tolower(a) == b; });
  if (plain_http) {
    log_.Logf(
        "config: предупреждение — используется незашифрованный http://, рекомендуется https://");
  }
  Error written = env_.config->Update([&](AppConfig& config) {
    config.ServerURL = server_url;
    return true;
  });
  // A failed write leaves the backend wired to the previous address.
  if (written) return written;
  backend_.Wire(server_url);
  return Error();
}

bool Settings::IsTelemetryConfigured() const { return env_.config->Load().Telemetry.has_value(); }

Error Settings::SetTelemetry(bool enabled) {
  Error written = env_.config->Update([&](AppConfig& config) {
    config.Telemetry = enabled;
    return true;
  });
  if (written) return written;
  log_.Logf("telemetry: user set enabled=%v", enabled);
  if (auto collector = Collector()) {
    std::string base = env_.dev_api_url;
    if (base.empty()) base = env_.config->Load().ServerURL;
    if (base.empty()) base = env_.config->DefaultBaseURL();
    // Disabling passes an empty endpoint along with false.
    collector->Reconfigure(enabled ? base + "/api/telemetry" : "", enabled);
  }
  return Error();
}

std::string Settings::ApiBaseURL() const {
  std::string base = env_.dev_api_url;
  if (base.empty()) {
    std::string stored = env_.config->Load().ServerURL;
    // A stored address made only of whitespace counts as none and gives the default.
    base = store::TrimSpace(stored).empty() ? env_.config->DefaultBaseURL() : stored;
  }
  return std::string(store::TrimBaseURL(base));
}

std::shared_ptr<telemetry::Collector> Settings::Collector() const {
  std::lock_guard lock(mu_);
  return tel_;
}

void Settings::Stop() { tasks_.Stop(); }

}  // namespace torvik::core
