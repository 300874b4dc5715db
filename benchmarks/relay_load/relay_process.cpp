/*
 * Launches the relay as a child process and observes it. Start spawns the binary with its stdout
 * on a pipe, its stderr in the log file and the given secret in place of any inherited one, then
 * reads the first stdout line to learn the port the system chose. CpuSeconds and RssKiB parse the
 * child's /proc files. Stop signals the child and reaps it, and the destructor calls Stop before
 * closing the pipe. The free functions below prepare a run: the file limit, the secret and the
 * binary's path.
 */
#include "relay_process.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/format.h"

extern char** environ;

namespace torvik::relay_load {
namespace {

// Gives an empty string when the file cannot be opened, which callers then see as a missing field.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Reads up to the first newline from `fd`, for at most `limit`.
Result<std::string> ReadFirstLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Reads one byte per call, so nothing past the newline is taken from the pipe. Each poll waits
  // no longer than the time left.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error::New("no \"listening on\" line within 10 s");
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return Errorf("poll: %s", std::strerror(errno));
    // A zero from poll means the wait timed out. Looping lets the deadline check at the top return
    // the error, and an EINTR also comes back here.
    if (ready <= 0) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 0) return Error::New("the relay exited before it was listening");
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("read: %s", std::strerror(errno));
    }
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace

Result<std::unique_ptr<RelayProcess>> RelayProcess::Start(const RelayProcessOptions& options,
                                                          const std::string& secret) {
  int out[2];
  // Both ends are close-on-exec. The child's dup2 onto STDOUT gives a copy without that flag, so
  // in the child only its stdout holds the write end.
  if (::pipe2(out, O_CLOEXEC) != 0) return Errorf("pipe: %s", std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.log_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);

  const std::string threads = std::to_string(options.threads);
  std::vector<std::string> args = {options.binary, "serve",     "--listen",
                                   "127.0.0.1:0",  "--threads", threads};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::string secret_entry = "TORVIK_RELAY_SECRET=" + secret;
  std::vector<char*> envp;
  // Drops any inherited TORVIK_RELAY_SECRET (20 is that prefix's length), so the child sees
  // exactly one entry: the fresh secret.
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "TORVIK_RELAY_SECRET=", 20) != 0) envp.push_back(*e);
  }
  envp.push_back(secret_entry.data());
  envp.push_back(nullptr);

  std::unique_ptr<RelayProcess> relay(new RelayProcess());
  const int spawn_error = ::posix_spawn(&relay->pid_, options.binary.c_str(), &actions, nullptr,
                                        argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawn_error != 0) {
    ::close(out[0]);
    relay->pid_ = -1;
    return Errorf("start %s: %s", options.binary, std::strerror(spawn_error));
  }
  relay->stdout_fd_ = out[0];

  auto line = ReadFirstLine(relay->stdout_fd_, std::chrono::seconds(10));
  if (!line)
    return Errorf("start %s: %w (its log: %s)", options.binary, line.error(), options.log_path);
  constexpr std::string_view kPrefix = "listening on ";
  const size_t colon = line->rfind(':');
  if (line->rfind(kPrefix, 0) != 0 || colon == std::string::npos) {
    return Errorf("start %s: unexpected first line %q", options.binary, *line);
  }
  const int port = std::atoi(line->c_str() + colon + 1);
  if (port <= 0 || port > 65535) return Errorf("start %s: bad port in %q", options.binary, *line);
  relay->port_ = static_cast<uint16_t>(port);
  return relay;
}

RelayProcess::~RelayProcess() {
  Stop();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

Error RelayProcess::Stop() {
  // pid_ is -1 after a failed spawn and after any reap, so a repeated Stop, or the destructor
  // after Stop, returns no error.
  if (pid_ <= 0) return Error();
  ::kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls with WNOHANG every 10 ms rather than blocking, so that the 10 s deadline can be
  // enforced.
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) return Errorf("waitpid: %s", std::strerror(errno));
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      return Error::New("the relay did not stop within 10 s of SIGTERM; killed");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Error();
  if (WIFEXITED(status)) return Errorf("the relay exited with status %d", WEXITSTATUS(status));
  return Errorf("the relay ended by signal %d", WTERMSIG(status));
}

Result<double> RelayProcess::CpuSeconds() const {
  const std::string stat = ReadFile(Format("/proc/%d/stat", pid_));
  // The command name may hold spaces and parentheses; the fields start after the last ')'.
  const size_t end_of_name = stat.rfind(')');
  if (end_of_name == std::string::npos) return Errorf("no /proc/%d/stat", pid_);
  // The +2 skips the ')' and the space after it, so the stream starts at the state field, counted
  // here as field 3.
  std::istringstream fields(stat.substr(end_of_name + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  // utime and stime are counted in clock ticks. At 100 ticks a second, 250 + 50 ticks gives 3.0
  // seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

Result<int64_t> RelayProcess::RssKiB() const {
  std::istringstream status(ReadFile(Format("/proc/%d/status", pid_)));
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmRSS:   12345 kB". atoll skips the spaces and stops at the unit,
    // leaving the value in KiB.
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return Errorf("no VmRSS in /proc/%d/status", pid_);
}

void RaiseFileLimit() {
  rlimit limit{};
  // Only the soft limit moves, and only up to the hard limit. A failing setrlimit is ignored.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::string RandomSecret() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  unsigned char text[64];
  // 32 bytes encode to 44 base64 characters plus a terminating NUL, which fits in 64.
  const int n = EVP_EncodeBlock(text, bytes, sizeof bytes);
  return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n));
}

std::string DefaultRelayBinary() {
#ifdef TORVIK_RELAY_BINARY
  if (std::filesystem::exists(TORVIK_RELAY_BINARY)) return TORVIK_RELAY_BINARY;
#endif
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // Tries a relay beside this program, then one at a relative build-tree path, and returns the
    // first that exists. Otherwise it returns the bare name, which posix_spawn takes as a path
    // relative to the working directory.
    for (const auto& candidate : {self.parent_path() / "torvik-relay",
                                  self.parent_path() / "../../server/relay/torvik-relay"}) {
      if (std::filesystem::exists(candidate)) return candidate.lexically_normal().string();
    }
  }
  return "torvik-relay";
}

}  // namespace torvik::relay_load
