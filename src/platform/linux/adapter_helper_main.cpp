// torvik-adapter-helper: creates a room's adapter for a client that may not, and hands it
// over. The package grants this program CAP_NET_ADMIN (and nothing else), so any local user
// may run it; it therefore does one thing only:
//
//   torvik-adapter-helper torvikN A.B.C.N/PREFIX      (descriptor 3: a Unix socket)
//
// It checks its arguments (ParseAdapterRequest), creates the TUN adapter, gives it the
// address, brings it up and lets pings in on it, drops every capability, and sends the
// adapter's open descriptor over descriptor 3 with the message "ok". On a failure it sends
// the error's text instead, without a descriptor, and nothing it made is left behind: the
// adapter goes with its last descriptor. It reads no environment, never runs a shell, and
// the only programs it starts are the system's firewall tools, by absolute path.
//
// Exit status: 0 handed over, 1 a step failed, 2 the call itself was wrong.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/address_setup.h"
#include "platform/linux/adapter_request.h"
#include "platform/linux/fd_passing.h"
#include "platform/linux/process_capabilities.h"
#include "platform/linux/tun_open.h"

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

int Main(int argc, char** argv) {
  ::clearenv();
  ::umask(077);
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
  auto addresses = ListInterfaceAddresses();
  if (!addresses) return Fail(addresses.error(), 1);
  if (Error err = CheckNetworkIsFree(*request, *addresses)) return Fail(err, 2);

  auto tun = OpenTun(request->name, /*exclusive=*/true);
  if (!tun) return Fail(tun.error(), 1);
  // The firewall tools need the capability too; without it they fail, which only leaves
  // the peers' pings unanswered.
  (void)caps::PassNetAdminToChildren();
  if (Error err = SetUpAdapterAddress(tun->name, request->cidr)) {
    ::close(tun->fd);  // removes the adapter again
    return Fail(err, 1);
  }
  if (Error err = caps::DropAll()) {
    ::close(tun->fd);
    return Fail(err, 1);
  }
  if (Error err = SendWithFd(kReplySocket, "ok", tun->fd)) {
    ::close(tun->fd);
    return Fail(err, 1);
  }
  ::close(tun->fd);
  return 0;
}

}  // namespace
}  // namespace torvik::platform

int main(int argc, char** argv) { return torvik::platform::Main(argc, argv); }
