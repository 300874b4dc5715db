#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace torvik::relay_load {

struct RelayProcessOptions {
  std::string binary;                  // torvik-relay
  int threads = 2;                     // --threads
  std::string log_path = "/dev/null";  // where its standard error goes
};

// A torvik-relay child serving plain ws on a loopback port the system picks. It is stopped
// with SIGTERM when the object goes.
class RelayProcess {
 public:
  // Starts the relay with `secret` in TORVIK_RELAY_SECRET and waits for its
  // "listening on HOST:PORT" line.
  static Result<std::unique_ptr<RelayProcess>> Start(const RelayProcessOptions& options,
                                                     const std::string& secret);
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // User plus system CPU time of all its threads so far, from /proc/PID/stat.
  Result<double> CpuSeconds() const;
  // Resident memory (VmRSS of /proc/PID/status).
  Result<int64_t> RssKiB() const;

  // SIGTERM, then waits for the exit (SIGKILL after 10 s). The error tells how it ended
  // when that was not a clean exit.
  Error Stop();

 private:
  RelayProcess() = default;

  pid_t pid_ = -1;
  int stdout_fd_ = -1;  // kept open so that the relay never writes into a closed pipe
  uint16_t port_ = 0;
};

// Raises this process's open-file limit to its hard limit; children inherit it.
void RaiseFileLimit();

// 32 random bytes, base64: a fresh token secret for each run.
std::string RandomSecret();

// The torvik-relay of this build: the one CMake named, else one next to this program.
std::string DefaultRelayBinary();

}  // namespace torvik::relay_load
