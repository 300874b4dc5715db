/*
 * Creates a TUN adapter through /dev/net/tun with a virtio-net header, then sets its MTU, and
 * returns the descriptor with the name the kernel gave the adapter. A scope guard closes the
 * descriptor on every early return. Only after the MTU is set is the guard disarmed and the
 * descriptor handed to the caller. The MTU goes through a separate short-lived datagram socket,
 * because SIOCSIFMTU is an interface request made on a socket.
 */
#include "platform/linux/tun_open.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/linux/errno_text.h"
#include "platform/linux/tun_offload.h"

namespace torvik::platform {

Result<OpenedTun> OpenTun(std::string name, bool exclusive) {
  if (name.empty()) name = kDefaultAdapterName;
  auto fail = [&](std::string reason) { return Errorf("create TUN %q: %s", name, reason); };
  // IFNAMSIZ counts the terminating NUL, so a name may hold at most IFNAMSIZ - 1 bytes; the zeroed
  // ifreq below then always keeps a NUL after the copied name.
  if (name.size() >= IFNAMSIZ) return fail(Format("name longer than %d bytes", IFNAMSIZ - 1));

  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail("open /dev/net/tun: " + ErrnoText(errno));
  struct Guard {
    int fd;
    ~Guard() {
      if (fd >= 0) ::close(fd);
    }
  } guard{fd};

  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  if (exclusive) ifr.ifr_flags |= IFF_TUN_EXCL;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) return fail("TUNSETIFF: " + ErrnoText(errno));
  // Whole TCP bursts in one read. Without it the kernel segments as before; the header is
  // there either way.
  const int header_size = static_cast<int>(offload::kHeaderSize);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &header_size) < 0) {
    return fail("TUNSETVNETHDRSZ: " + ErrnoText(errno));
  }
  (void)::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4);
  // After TUNSETIFF, ifr_name holds the name as the kernel set it; strnlen bounds the read because
  // a name that fills the array has no NUL.
  std::string created(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));

  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return fail("set MTU: " + ErrnoText(errno));
  ifreq mtu{};
  std::memcpy(mtu.ifr_name, created.data(), created.size());
  mtu.ifr_mtu = static_cast<int>(kTunMTU);
  const bool mtu_ok = ::ioctl(sock, SIOCSIFMTU, &mtu) == 0;
  // errno is saved before close, which may overwrite it.
  const int mtu_errno = errno;
  ::close(sock);
  if (!mtu_ok) return fail("set MTU: " + ErrnoText(mtu_errno));

  guard.fd = -1;
  return OpenedTun{fd, std::move(created)};
}

}  // namespace torvik::platform
