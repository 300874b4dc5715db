// Child processes on Linux: posix_spawn of an absolute path into a process group of its
// own, the output read through a pipe, and one poll over the pipe, the child's pidfd and a
// wake-up for the context, so that a deadline or a cancellation kills the group at once
// instead of waiting for it.
#include "platform/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "base/format.h"
#include "platform/linux/errno_text.h"
#include "platform/linux/spawn_setup.h"
#include "platform/linux/unique_fd.h"

extern char** environ;

namespace torvik::platform {
namespace {

constexpr size_t kMaxOutput = 1 << 20;
// Where bare program names are looked up: folders only root can write to.
constexpr const char* kSystemProgramDirs[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
// Without a pidfd (kernels before 5.3) the child's exit is checked at this pace.
constexpr int kExitPollMillis = 20;

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Waits for the child and describes how it ended.
void Reap(pid_t pid, ProcessResult& result) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      if (!result.error) result.error = Errorf("wait: %s", ErrnoText(errno));
      return;
    }
  }
  if (result.error) return;  // killed by us: the reason is set already
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
    if (result.exit_code != 0) result.error = Errorf("exit status %d", result.exit_code);
  } else if (WIFSIGNALED(status)) {
    result.error = Errorf("signal: %d", WTERMSIG(status));
  }
}

bool ChildExited(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

class LinuxProcessRunner final : public ProcessRunner {
 public:
  ProcessResult Run(const Command& command, const RunOptions& options) override {
    ProcessResult result;
    if (options.ctx.Done()) {
      result.error = options.ctx.Err();
      return result;
    }
    auto start_error = [&](int err) {
      result.error = Errorf("exec: %q: %s", command.program, ErrnoText(err));
      return result;
    };
    const std::string path = SystemProgramPath(command.program);
    if (path.empty()) return start_error(ENOENT);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return start_error(errno);
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);
    ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);  // the child's end stays blocking
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) return start_error(errno);

    // The child gets a clean signal state: no inherited mask of some pool thread, and
    // SIGPIPE back to its default even when this process ignores it.
    SpawnSetup setup;
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attr, &empty);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    // A process group of its own, so that a kill reaches whatever the child started too.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(
        &setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDOUT_FILENO);
    if (options.capture == Capture::kStdoutAndStderr) {
      posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDERR_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // Nothing else of this process reaches the child: a socket or file opened without
    // close-on-exec (Asio opens its sockets so) would otherwise live on in the child and in
    // whatever it starts, after this process has ended: the update's hand-off script would
    // keep the bridge's connections and its listening socket open.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid;
    const int spawn_err =
        ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (spawn_err != 0) return start_error(spawn_err);
    write_end.Reset();  // the child holds the only write end now: EOF when it is done
    // The raw system call: glibc 2.36 declares pidfd_open without C linkage for C++.
    Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    // From here on the child is reaped on every way out.
    const int wake_fd = wake.get();
    auto registration = options.ctx.OnDone([wake_fd] {
      const uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
    });
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    bool pipe_open = true, child_done = false;
    auto drain = [&] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n > 0) {
          const size_t room = kMaxOutput - std::min(kMaxOutput, result.output.size());
          result.output.append(buf, std::min(room, static_cast<size_t>(n)));
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          if (n == 0 || errno != EAGAIN) pipe_open = false;
          return;
        }
      }
    };
    auto kill = [&](Error reason) {
      result.error = std::move(reason);
      // Not reaped yet, so the pid, and the group it leads, are still ours.
      ::kill(-pid, SIGKILL);
    };

    // Until the child has exited and the pipe is at its end. Once the child is gone only
    // what it left in the pipe is read: a grandchild that kept the pipe open is not waited
    // for.
    while (pipe_open && !child_done) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(Errorf("killed: no exit within %s", options.timeout));
        break;
      }
      int wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 60'000));
      pollfd polls[3] = {
          {wake_fd, POLLIN, 0}, {read_end.get(), POLLIN, 0}, {exited.get(), POLLIN, 0}};
      nfds_t count = 2;
      if (exited.get() >= 0) {
        count = 3;
      } else {
        wait_ms = std::min(wait_ms, kExitPollMillis);
      }
      if (::poll(polls, count, wait_ms) < 0 && errno != EINTR) {
        kill(Errorf("poll: %s", ErrnoText(errno)));
        break;
      }
      if (polls[0].revents) {
        kill(Errorf("killed: %w", options.ctx.Err()));
        break;
      }
      if (polls[1].revents) drain();
      if (exited.get() >= 0 ? polls[2].revents != 0 : ChildExited(pid)) {
        child_done = true;
        drain();
      }
    }
    registration.Reset();
    Reap(pid, result);
    return result;
  }
};

}  // namespace

std::string SystemProgramPath(const std::string& program) {
  if (program.empty()) return "";
  if (program.find('/') != std::string::npos) {
    return program.front() == '/' && IsExecutableFile(program) ? program : "";
  }
  static std::mutex mu;
  static std::map<std::string, std::string> resolved;
  std::lock_guard lock(mu);
  if (auto it = resolved.find(program); it != resolved.end()) return it->second;
  std::string found;
  for (const char* dir : kSystemProgramDirs) {
    if (std::string path = std::string(dir) + "/" + program; IsExecutableFile(path)) {
      found = std::move(path);
      break;
    }
  }
  resolved.emplace(program, found);
  return found;
}

ProcessRunner& SystemProcessRunner() {
  static LinuxProcessRunner runner;
  return runner;
}

}  // namespace torvik::platform
