#include "platform/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

extern char** environ;

namespace torvik::platform {
namespace {

constexpr size_t kMaxOutput = 1 << 20;

std::string ErrnoText(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return reason;
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The spawn attributes and file actions, released on every way out.
struct SpawnSetup {
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

class LinuxProcessRunner final : public ProcessRunner {
 public:
  ProcessResult Run(const Command& command, Capture capture) override {
    ProcessResult result;
    auto start_error = [&](int err) {
      result.error = Errorf("exec: %q: %s", command.program, ErrnoText(err));
      return result;
    };

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return start_error(errno);
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);

    // The child gets a clean signal state: no inherited mask of some pool thread, and
    // SIGPIPE back to its default even when this process ignores it.
    SpawnSetup setup;
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attr, &empty);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDOUT_FILENO);
    if (capture == Capture::kStdoutAndStderr) {
      posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid;
    const int spawn_err = ::posix_spawnp(&pid, command.program.c_str(), &setup.actions, &setup.attr,
                                         argv.data(), environ);
    if (spawn_err != 0) return start_error(spawn_err);
    write_end.Reset();  // the child holds the only write end now: EOF when it is done

    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n > 0) {
        const size_t room = kMaxOutput - std::min(kMaxOutput, result.output.size());
        result.output.append(buf, std::min(room, static_cast<size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) {
        result.error = Errorf("wait: %s", ErrnoText(errno));
        return result;
      }
    }
    if (WIFEXITED(status)) {
      result.exit_code = WEXITSTATUS(status);
      if (result.exit_code != 0) result.error = Errorf("exit status %d", result.exit_code);
    } else if (WIFSIGNALED(status)) {
      result.error = Errorf("signal: %d", WTERMSIG(status));
    }
    return result;
  }
};

}  // namespace

ProcessRunner& SystemProcessRunner() {
  static LinuxProcessRunner runner;
  return runner;
}

}  // namespace torvik::platform
