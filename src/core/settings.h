#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/asio.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/task_group.h"
#include "core/backend.h"
#include "core/records.h"
#include "store/config_file.h"
#include "telemetry/collector.h"
#include "telemetry/tracker.h"

namespace torvik::core {

// The settings: the settings file, the base URL of the service (the environment's address
// when given, else the stored one, else the default) and the telemetry choice, with the
// telemetry collector that follows it. Changing the address rewires the backend.
//
// Locking: the settings file has its own lock (ConfigFile); `mu_` guards the collector
// pointer and is held only to copy or set it. The collector's task belongs to `tasks_`.
class Settings {
 public:
  struct Environment {
    std::shared_ptr<store::ConfigFile> config;
    // The environment's base URL; "" when the settings file decides.
    std::string dev_api_url;
    asio::any_io_executor executor;
    Clock* clock = &SystemClock();
    std::string version;
  };

  Settings(Environment env, Backend& backend, Logger& log);
  ~Settings();  // Stop()
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Start-up: migrates a stored http address of the service to https, wires the backend of
  // the base URL, creates the telemetry collector and starts its task, which runs until
  // `ctx` ends or Stop. Returns the collector. Called once.
  std::shared_ptr<telemetry::Collector> Start(Context ctx);

  AppConfig GetConfig() const;
  // Validates and stores a new address, then rewires the backend for it.
  Error SaveConfig(const std::string& server_url);
  bool IsTelemetryConfigured() const;
  Error SetTelemetry(bool enabled);

  // The base URL for requests that bypass the service client, without trailing "/"; ""
  // when none is configured anywhere. Reads the settings file.
  std::string ApiBaseURL() const;

  // The telemetry collector; null before Start.
  std::shared_ptr<telemetry::Collector> Collector() const;
  // Records through the collector once Start has created it; drops events before that.
  telemetry::Tracker& Tracker() { return tracker_; }

  // Ends the collector's task (which sends what is queued once more) and waits for it.
  // Idempotent.
  void Stop();

 private:
  class Forwarder : public telemetry::Tracker {
   public:
    explicit Forwarder(const Settings& settings) : settings_(settings) {}
    void Track(const std::string& name, const telemetry::Attrs& attrs) override;

   private:
    const Settings& settings_;
  };

  const Environment env_;
  Backend& backend_;
  Logger& log_;
  Forwarder tracker_{*this};
  TaskGroup tasks_;

  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<telemetry::Collector> tel_;
  DoneRegistration start_ends_;  // ends the collector's run with the start context
};

}  // namespace torvik::core
