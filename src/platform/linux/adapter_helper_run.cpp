#include "platform/linux/adapter_helper_run.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include "base/format.h"
#include "platform/linux/errno_text.h"
#include "platform/linux/fd_passing.h"
#include "platform/linux/spawn_setup.h"
#include "platform/linux/unique_fd.h"

namespace torvik::platform {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

int MillisLeft(Deadline deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, std::numeric_limits<int>::max()));
}

// Waits until the helper has exited, killing it (and whatever it started) at `deadline`, and
// describes how it ended: "" for a clean exit.
std::string Reap(pid_t pid, Deadline deadline) {
  // The raw system call: glibc 2.36 declares pidfd_open without C linkage for C++.
  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::string killed;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);  // not reaped yet: the group is still the helper's
      killed = "killed after the time limit";
      break;
    }
    pollfd wait{exited.get(), POLLIN, 0};
    if (exited.get() < 0 || ::poll(&wait, 1, MillisLeft(deadline)) < 0) ::usleep(10'000);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!killed.empty()) return killed;
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 0 ? "" : Format("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return Format("signal: %d", WTERMSIG(status));
  return "ended";
}

// Whether `fd` is the TUN adapter `name`.
bool IsTunNamed(int fd, const std::string& name) {
  ifreq ifr{};
  if (::ioctl(fd, TUNGETIFF, &ifr) != 0 || (ifr.ifr_flags & IFF_TUN) == 0) return false;
  return std::string(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ)) == name;
}

}  // namespace

Result<HandedAdapter> RunAdapterHelper(const std::string& path, const std::string& name,
                                       const std::string& cidr, Duration timeout) {
  const Deadline deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  auto failed = [&](const std::string& how) { return Errorf("adapter helper %q: %s", path, how); };

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return failed("socket pair: " + ErrnoText(errno));
  }
  Fd ours(pair[0]);
  // The helper's end, above the numbers the file actions set, so that its duplicate to 3
  // always drops close-on-exec.
  Fd theirs(::fcntl(pair[1], F_DUPFD_CLOEXEC, 10));
  ::close(pair[1]);
  if (theirs.get() < 0) return failed("socket pair: " + ErrnoText(errno));

  SpawnSetup setup;
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setpgroup(&setup.attr, 0);  // a kill reaches the firewall tools too
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), 3);
  // Sockets are not all opened close-on-exec: the privileged helper gets none of ours.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 4);

  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(name.c_str()),
                  const_cast<char*>(cidr.c_str()), nullptr};
  char* envp[] = {nullptr};
  pid_t pid;
  if (const int err = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv, envp)) {
    return failed("start: " + ErrnoText(err));
  }
  theirs.Reset();  // the helper holds the only other end: its exit reads as the end, unless
                   // it handed an adapter over, whose watcher keeps it

  auto received = ReceiveWithFd(ours.get(), MillisLeft(deadline));
  const std::string ended = Reap(pid, deadline);
  if (!received) return failed(ended.empty() ? received.error().Text() : ended);
  Fd fd(received->fd);
  if (fd.get() >= 0 && received->text == "ok" && ended.empty()) {
    if (!IsTunNamed(fd.get(), name)) return failed("handed over something else than the adapter");
    return HandedAdapter{std::move(fd), std::move(ours)};
  }
  if (!received->text.empty() && received->text != "ok") return Error::New(received->text);
  return failed(ended.empty() ? "no adapter handed over" : ended);
}

}  // namespace torvik::platform
