#include "desktop/linux/instance_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "base/format.h"
#include "platform/linux/unique_fd.h"

namespace torvik::desktop {

using platform::Fd;
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// One message from a later start: the prefix, the invite, a line feed; then the sender
// closes its side and waits for the reply.
constexpr std::string_view kMessagePrefix = "invite ";
constexpr std::string_view kReply = "ok\n";
constexpr size_t kMaxMessage = kMessagePrefix.size() + kMaxHandedOverInvite + 1;

// How long one connection may take to deliver its message, so that a client that connects
// and says nothing cannot hold up the starts behind it.
constexpr milliseconds kReceiveLimit{1000};
// How long a later start keeps trying: the first instance listens only a moment after it
// took the lock, and the whole exchange is short.
constexpr milliseconds kHandOverLimit{3000};
constexpr milliseconds kConnectRetry{50};

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return Errorf("%s %s: %s", op, path, reason);
}

// Creates `folder` (0700) when missing; then it must be a real folder (not a link) owned by
// this user that nobody else may enter: the socket in it is then ours alone.
Error PrepareFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return ErrnoError("mkdir", folder, errno);
  }
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return ErrnoError("stat", folder, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("instance folder %s: not a folder", folder);
  if (st.st_uid != ::geteuid()) {
    return Errorf("instance folder %s: owned by uid %d, not by us", folder,
                  static_cast<int>(st.st_uid));
  }
  if ((st.st_mode & 077) != 0) {
    return Errorf("instance folder %s: open to others (mode %o)", folder,
                  static_cast<unsigned>(st.st_mode & 0777));
  }
  return {};
}

Result<sockaddr_un> SocketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return Errorf("socket path %s: too long", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Waits until `fd` is ready for `events` or `wake` is readable; false on wake, time-out or
// error.
bool WaitReady(int fd, short events, int wake, SteadyClock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(fds, wake >= 0 ? 2 : 1, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (wake >= 0 && (fds[1].revents & POLLIN)) return false;
    return true;
  }
}

// The invite carried by `message`, or nothing when it is not one well-formed message.
std::optional<std::string> ParseMessage(std::string_view message) {
  if (!message.starts_with(kMessagePrefix) || !message.ends_with('\n')) return std::nullopt;
  message.remove_prefix(kMessagePrefix.size());
  message.remove_suffix(1);
  if (!IsAcceptableInvite(message)) return std::nullopt;
  return std::string(message);
}

class LinuxFirstInstance : public FirstInstance {
 public:
  LinuxFirstInstance(Fd lock, Fd listener, Fd wake, std::string socket_path,
                     InviteHandler on_invite)
      : lock_(std::move(lock)),
        listener_(std::move(listener)),
        wake_(std::move(wake)),
        socket_path_(std::move(socket_path)),
        on_invite_(std::move(on_invite)),
        thread_([this] { Listen(); }) {}

  ~LinuxFirstInstance() override {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
    // Still under the lock, so the socket removed is ours and not a newer instance's.
    ::unlink(socket_path_.c_str());
  }

 private:
  void Listen() {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents & POLLIN) return;
      if (!(fds[0].revents & POLLIN)) continue;
      Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) continue;
      if (auto invite = Receive(conn.get())) {
        [[maybe_unused]] const ssize_t n =
            ::send(conn.get(), kReply.data(), kReply.size(), MSG_NOSIGNAL);
        conn.Reset();
        if (on_invite_) on_invite_(std::move(*invite));
      }
    }
  }

  // Reads one message until the sender closes its side; nothing when the sender is not this
  // user, the message is malformed or too long, or it takes too long.
  std::optional<std::string> Receive(int conn) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
      return std::nullopt;
    }
    const auto deadline = SteadyClock::now() + kReceiveLimit;
    std::string message;
    char buf[512];
    for (;;) {
      if (!WaitReady(conn, POLLIN, wake_.get(), deadline)) return std::nullopt;
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::nullopt;
      }
      if (n == 0) break;
      message.append(buf, static_cast<size_t>(n));
      if (message.size() > kMaxMessage) return std::nullopt;
    }
    return ParseMessage(message);
  }

  Fd lock_;
  Fd listener_;
  Fd wake_;
  std::string socket_path_;
  InviteHandler on_invite_;
  std::thread thread_;  // last: it starts once everything above is in place
};

// Listens on `path`, replacing whatever a crashed run left there. The caller holds the lock,
// so no live instance listens on it.
Result<Fd> ListenOn(const std::string& path) {
  auto addr = SocketAddress(path);
  if (!addr.ok()) return addr.error();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoError("unlink", path, errno);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return ErrnoError("socket", path, errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return ErrnoError("bind", path, errno);
  }
  if (::listen(fd.get(), 8) != 0) return ErrnoError("listen", path, errno);
  return fd;
}

// One attempt to give `invite` to the instance listening on `path`.
bool SendOnce(const sockaddr_un& addr, const std::string& invite,
              SteadyClock::time_point deadline) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return false;
  }
  const std::string message = std::string(kMessagePrefix) + invite + "\n";
  std::string_view left = message;
  while (!left.empty()) {
    if (!WaitReady(fd.get(), POLLOUT, -1, deadline)) return false;
    const ssize_t n = ::send(fd.get(), left.data(), left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd.get(), SHUT_WR);
  std::string reply;
  char buf[16];
  while (reply.size() < kReply.size()) {
    if (!WaitReady(fd.get(), POLLIN, -1, deadline)) return false;
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply == kReply;
}

// Hands `invite` over, trying again while the first instance is not listening yet.
bool HandOver(const std::string& path, const std::string& invite) {
  auto addr = SocketAddress(path);
  if (!addr.ok()) return false;
  const auto deadline = SteadyClock::now() + kHandOverLimit;
  while (SteadyClock::now() < deadline) {
    if (SendOnce(*addr, invite, deadline)) return true;
    std::this_thread::sleep_for(kConnectRetry);
  }
  return false;
}

}  // namespace

std::string InstanceFolderFor(std::string_view xdg_runtime_dir, unsigned uid) {
  if (xdg_runtime_dir.empty() || xdg_runtime_dir[0] != '/') {
    return Format("/tmp/torvik.lan-%d", uid);
  }
  std::string dir(xdg_runtime_dir);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir == "/") dir.clear();
  return dir + "/torvik.lan";
}

std::string InstanceFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return InstanceFolderFor(runtime ? runtime : "", ::geteuid());
}

Result<FolderClaim> ClaimInstance(const std::string& folder, const std::string& invite,
                                  InviteHandler on_invite) {
  if (Error err = PrepareFolder(folder)) return err;
  const std::string lock_path = folder + "/instance.lock";
  const std::string socket_path = folder + "/instance.sock";

  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return ErrnoError("open", lock_path, errno);
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return ErrnoError("lock", lock_path, errno);
    return FolderClaim{.first = nullptr, .handed_over = HandOver(socket_path, invite)};
  }

  auto listener = ListenOn(socket_path);
  if (!listener.ok()) return listener.error();
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return ErrnoError("eventfd", socket_path, errno);
  return FolderClaim{
      .first =
          std::make_unique<LinuxFirstInstance>(std::move(lock), std::move(*listener),
                                               std::move(wake), socket_path, std::move(on_invite)),
  };
}

namespace {

// The guard over ClaimInstance in InstanceFolder().
class LinuxInstanceGuard : public InstanceGuard {
 public:
  Result<Claimed> Claim(const std::string& invite, InviteHandler on_invite) override {
    auto claim = ClaimInstance(InstanceFolder(), invite, std::move(on_invite));
    if (!claim.ok()) return claim.error();
    if (!claim->first) return claim->handed_over ? Claimed::kHandedOver : Claimed::kNoAnswer;
    first_ = std::move(claim->first);
    return Claimed::kFirst;
  }

 private:
  std::unique_ptr<FirstInstance> first_;  // set while this is the first instance
};

}  // namespace

std::unique_ptr<InstanceGuard> NewInstanceGuard() { return std::make_unique<LinuxInstanceGuard>(); }

}  // namespace torvik::desktop
