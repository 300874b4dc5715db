#include "platform/linux/tun_netlink.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace torvik::platform::netlink {
namespace {

// One rtnetlink request: the header, the fixed part and room for a few attributes.
struct Request {
  explicit Request(uint16_t type, uint16_t flags, size_t fixed_size) {
    header()->nlmsg_len = NLMSG_LENGTH(fixed_size);
    header()->nlmsg_type = type;
    header()->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
  }
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf); }
  template <class T>
  T* fixed() {
    return reinterpret_cast<T*>(NLMSG_DATA(header()));
  }
  void AddAttribute(uint16_t type, const void* data, size_t size) {
    auto* attr = reinterpret_cast<rtattr*>(buf + NLMSG_ALIGN(header()->nlmsg_len));
    attr->rta_type = type;
    attr->rta_len = RTA_LENGTH(size);
    std::memcpy(RTA_DATA(attr), data, size);
    header()->nlmsg_len = NLMSG_ALIGN(header()->nlmsg_len) + RTA_ALIGN(attr->rta_len);
  }

  alignas(nlmsghdr) char buf[256] = {};
};

// Sends `request` to the kernel and waits for its acknowledgement.
Error Exchange(Request& request) {
  static std::atomic<uint32_t> next_seq{1};
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Errorf("netlink socket: %s", ErrnoText(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The kernel answers at once; the limit only keeps a broken kernel from hanging us.
  const timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  const uint32_t seq = next_seq++;
  request.header()->nlmsg_seq = seq;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, request.buf, request.header()->nlmsg_len, 0,
               reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Errorf("netlink send: %s", ErrnoText(errno));
  }

  alignas(nlmsghdr) char reply[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("netlink receive: %s", ErrnoText(errno));
    }
    auto len = static_cast<unsigned int>(n);
    for (auto* msg = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(msg, len);
         msg = NLMSG_NEXT(msg, len)) {
      if (msg->nlmsg_seq != seq || msg->nlmsg_type != NLMSG_ERROR) continue;
      if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
        return Error::New("netlink: short reply");
      const auto* err = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(msg));
      return err->error == 0 ? Error() : Error::New(ErrnoText(-err->error));
    }
  }
}

}  // namespace

std::string ErrnoText(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return reason;
}

Result<int> InterfaceIndex(const std::string& name) {
  const unsigned int index = ::if_nametoindex(name.c_str());
  if (index == 0) return Errorf("interface %q: %s", name, ErrnoText(errno));
  return static_cast<int>(index);
}

Error AddAddress(int ifindex, const Cidr& cidr) {
  Request request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, sizeof(ifaddrmsg));
  auto* ifa = request.fixed<ifaddrmsg>();
  ifa->ifa_family = cidr.ipv6 ? AF_INET6 : AF_INET;
  ifa->ifa_prefixlen = static_cast<unsigned char>(cidr.prefix);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = static_cast<unsigned int>(ifindex);
  request.AddAttribute(IFA_LOCAL, cidr.address.data(), cidr.Bytes());
  request.AddAttribute(IFA_ADDRESS, cidr.address.data(), cidr.Bytes());
  return Exchange(request);
}

Error SetLinkUp(int ifindex) {
  Request request(RTM_NEWLINK, 0, sizeof(ifinfomsg));
  auto* ifi = request.fixed<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = ifindex;
  ifi->ifi_flags = IFF_UP;
  ifi->ifi_change = IFF_UP;
  return Exchange(request);
}

}  // namespace torvik::platform::netlink
