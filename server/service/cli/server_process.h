#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace torvik::service::testing {

// A torvik-server process started by a test, with its output in pipes; killed if a failed
// test leaves it running.
struct ServerProcess {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  uint16_t port = 0;  // from its "listening on HOST:PORT" line, once ReadPort has read it

  ~ServerProcess();

  // Reads the first line of standard output, "listening on 127.0.0.1:PORT", into `port`;
  // false (with the line reported to gtest) when it says anything else.
  bool ReadPort();
  // SIGTERM, then the exit status (-1 for a death by signal).
  int Terminate();
};

std::string ReadLine(int fd);
std::string ReadAll(int fd);

// Runs `binary` with `args`, with XDG_DATA_HOME at `data_home` and no TORVIK_RELAY_SECRET.
std::unique_ptr<ServerProcess> Spawn(const std::string& binary,
                                     const std::vector<std::string>& args,
                                     const std::string& data_home);

// Runs `binary` to its end; its exit status and standard output.
std::pair<int, std::string> RunToEnd(const std::string& binary,
                                     const std::vector<std::string>& args,
                                     const std::string& data_home);

}  // namespace torvik::service::testing
