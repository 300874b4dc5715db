// torvik-adapter-helper: creates a room's adapter for a client that may not, hands it over,
// and removes it again once the client is done with it. The package grants this program
// CAP_NET_ADMIN (and nothing else), so any local user may run it; it therefore does one
// thing only:
//
//   torvik-adapter-helper torvikN A.B.C.N/PREFIX      (descriptor 3: a Unix socket)
//
// It checks its arguments (ParseAdapterRequest) and that nothing on this machine uses the
// room's network (CheckNetworkIsFree), creates the TUN adapter, gives it the address, brings
// it up and lets pings in on it, checks the network again (another helper may have set up
// the same network meanwhile), and sends the adapter's open descriptor over descriptor 3
// with the message "ok". On a failure it sends the error's text instead, without a
// descriptor, and removes what it made.
//
// The adapter lives as long as the client's end of descriptor 3, not as long as the
// adapter's descriptor: a client may make the adapter persistent, which the kernel allows
// whoever holds that descriptor. Once it has handed the adapter over, the program forks a
// watcher that keeps CAP_NET_ADMIN, the adapter's name and index and descriptor 3, and
// nothing else. When the socket hangs up (the client closed it, or ended) or the watcher
// gets SIGTERM, SIGINT, SIGHUP or SIGQUIT, it removes the ping rule and deletes the link,
// which also removes a persistent adapter, and exits. The process the client started exits
// once the descriptor is handed over. A watcher killed with SIGKILL (its user may do that)
// cannot clean up: every start of this program first deletes the room adapters that no
// descriptor holds any more, and their rules.
//
// It reads no environment, never runs a shell, and the only programs it starts are the
// system's firewall tools, by absolute path.
//
// Exit status: 0 handed over, 1 a step failed, 2 the call itself was wrong or the network
// is taken.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "platform/address_setup.h"
#include "platform/linux/adapter_request.h"
#include "platform/linux/errno_text.h"
#include "platform/linux/fd_passing.h"
#include "platform/linux/process_capabilities.h"
#include "platform/linux/tun_firewall.h"
#include "platform/linux/tun_netlink.h"
#include "platform/linux/tun_open.h"
#include "platform/linux/unique_fd.h"
#include "platform/process_runner.h"

namespace torvik::platform {
namespace {

constexpr int kReplySocket = 3;

// Descriptors 0 to 2 open (on /dev/null when the caller closed them), so that nothing this
// program opens takes their place and receives what is meant for them.
void KeepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd != fd) std::_Exit(2);  // cannot happen: the lowest free number is taken
  }
}

// The reply socket, when descriptor 3 is one of the kind the client makes; it is kept from
// the firewall tools.
bool ReplySocketUsable() {
  struct stat st;
  if (::fstat(kReplySocket, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int domain = 0, type = 0;
  socklen_t size = sizeof domain;
  if (::getsockopt(kReplySocket, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX) {
    return false;
  }
  size = sizeof type;
  if (::getsockopt(kReplySocket, SOL_SOCKET, SO_TYPE, &type, &size) != 0 ||
      type != SOCK_SEQPACKET) {
    return false;
  }
  return ::fcntl(kReplySocket, F_SETFD, FD_CLOEXEC) == 0;
}

int Fail(const Error& err, int status) {
  (void)caps::DropAll();
  std::fprintf(stderr, "torvik-adapter-helper: %s\n", err.Text().c_str());
  (void)SendWithFd(kReplySocket, err.Text().substr(0, kMaxPassedText), -1);
  return status;
}

// What a run made, and takes away again. The ping rule goes first: while the link stands
// nobody can create another adapter of the name, whose own rule this would take.
struct MadeAdapter {
  std::string name;
  int index = 0;

  void Remove() const {
    RemoveIcmpEcho(SystemProcessRunner(), name);
    // The index alone would do (the kernel does not hand it out again soon); the name makes
    // sure.
    char current[IF_NAMESIZE] = {};
    if (::if_indextoname(static_cast<unsigned int>(index), current) && name == current) {
      (void)netlink::DeleteLink(index);
    }
  }
};

// Room adapters left over by a watcher that was killed before it could remove them.
void RemoveAbandonedAdapters() {
  auto links = netlink::ListLinks();
  if (!links) return;
  for (const netlink::Link& link : AbandonedRoomAdapters(*links)) {
    std::fprintf(stderr, "torvik-adapter-helper: removing abandoned adapter %s\n",
                 link.name.c_str());
    MadeAdapter{link.name, link.index}.Remove();
  }
}

// The signals that end the watcher (and with it the adapter).
sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  return set;
}

// Returns once the client's end of the reply socket is gone or an ending signal (blocked
// since before the fork) is pending. The client sends nothing; whatever it sends anyway is
// read and dropped.
void WaitForTheClientToLetGo() {
  const sigset_t ending = EndingSignals();
  Fd signals(::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK));
  for (;;) {
    pollfd polls[2] = {{kReplySocket, POLLIN, 0}, {signals.get(), POLLIN, 0}};
    if (::poll(polls, signals ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // cannot wait any more: the adapter goes now rather than never
    }
    if (polls[1].revents != 0) return;
    if ((polls[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return;
    if ((polls[0].revents & POLLIN) != 0) {
      char discard[64];
      const ssize_t n = ::recv(kReplySocket, discard, sizeof discard, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
  }
}

int Main(int argc, char** argv) {
  ::clearenv();
  ::umask(077);
  // Nobody of the same user reads this process's memory or descriptors.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  KeepStandardDescriptorsOpen();
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!ReplySocketUsable()) {
    std::fprintf(stderr, "torvik-adapter-helper: descriptor 3 is not a Unix socket\n%s\n",
                 std::string(kAdapterHelperUsage).c_str());
    (void)caps::DropAll();
    return 2;
  }
  auto request = ParseAdapterRequest(args);
  if (!request) return Fail(request.error(), 2);
  // The firewall tools need the capability too; without it they fail, which only leaves
  // the peers' pings unanswered (or an old rule in place).
  (void)caps::PassNetAdminToChildren();
  RemoveAbandonedAdapters();
  auto network = ReadNetworkSnapshot();
  if (!network) return Fail(network.error(), 1);
  if (Error err = CheckNetworkIsFree(*request, *network)) return Fail(err, 2);

  auto tun = OpenTun(request->name, /*exclusive=*/true);
  if (!tun) return Fail(tun.error(), 1);
  Fd tun_fd(tun->fd);
  auto index = netlink::InterfaceIndex(tun->name);
  if (!index) return Fail(index.error(), 1);  // closing the descriptor removes the adapter
  const MadeAdapter made{tun->name, *index};
  auto fail_removing = [&](const Error& err, int status) {
    made.Remove();
    return Fail(err, status);
  };

  if (Error err = SetUpAdapterAddress(tun->name, request->cidr)) return fail_removing(err, 1);
  // Two helpers that checked the same network at the same time both see the other now.
  network = ReadNetworkSnapshot();
  if (!network) return fail_removing(network.error(), 1);
  if (Error err = CheckNetworkIsFree(*request, *network, tun->name)) return fail_removing(err, 2);
  if (Error err = caps::KeepOnlyNetAdmin()) return fail_removing(err, 1);

  // Blocked from here on, so that none of them ends the watcher before it waits for them.
  const sigset_t ending = EndingSignals();
  if (::sigprocmask(SIG_BLOCK, &ending, nullptr) != 0) {
    return fail_removing(Errorf("block signals: %s", ErrnoText(errno)), 1);
  }
  if (Error err = SendWithFd(kReplySocket, "ok", tun_fd.get())) return fail_removing(err, 1);
  // Only the client holds the adapter now: a copy in the watcher would keep it after the
  // client closed it.
  tun_fd.Reset();

  // The client has its one message; a failure from here on shows in the exit status, which
  // the client waits for before it uses the adapter.
  auto give_up = [&](const char* step) {
    const std::string reason = ErrnoText(errno);
    std::fprintf(stderr, "torvik-adapter-helper: %s: %s\n", step, reason.c_str());
    made.Remove();
    return 1;
  };
  const pid_t watcher = ::fork();
  if (watcher < 0) return give_up("fork");
  if (watcher == 0) {
    WaitForTheClientToLetGo();
    made.Remove();
  }
  return 0;
}

}  // namespace
}  // namespace torvik::platform

int main(int argc, char** argv) { return torvik::platform::Main(argc, argv); }
