/*
 * Talks rtnetlink to the kernel directly to add an address, bring a link up, delete a link, and
 * dump links and IPv4 routes. Each call builds a Request in a fixed buffer, opens a fresh Socket,
 * and stamps a sequence number from a process-wide counter. It then either waits for the matching
 * acknowledgement (Exchange) or reads a multi-part dump until NLMSG_DONE (Dump), skipping replies
 * with other sequence numbers. Dump hands each message to a callback, which uses Attributes to
 * index its attributes by type and reads them through the length-checked AttributeText,
 * AttributeValue and LinkKind.
 */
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
#include <functional>
#include <vector>

#include "base/format.h"
#include "platform/linux/errno_text.h"

namespace torvik::platform::netlink {
namespace {

// One rtnetlink request: the header, the fixed part and room for a few attributes.
struct Request {
  // The length starts as header plus fixed part, and AddAttribute grows it. NLM_F_ACK makes the
  // kernel answer each request with NLMSG_ERROR, which Exchange waits for; the dump requests clear
  // it again.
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
    // Each attribute starts at the aligned end of the message. With an 8-byte ifaddrmsg the length
    // is 24; a 4-byte IPv4 attribute adds RTA_ALIGN(8) = 8, giving 32, and a second one gives 40.
    auto* attr = reinterpret_cast<rtattr*>(buf + NLMSG_ALIGN(header()->nlmsg_len));
    attr->rta_type = type;
    attr->rta_len = RTA_LENGTH(size);
    std::memcpy(RTA_DATA(attr), data, size);
    header()->nlmsg_len = NLMSG_ALIGN(header()->nlmsg_len) + RTA_ALIGN(attr->rta_len);
  }

  // Zero-filled, so fixed-part fields a caller does not set are 0.
  alignas(nlmsghdr) char buf[256] = {};
};

// A netlink socket that closes itself.
struct Socket {
  Socket() : fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {
    // The kernel answers at once; the limit only keeps a broken kernel from hanging us.
    const timeval limit{5, 0};
    // With the timeout set, a silent kernel makes recv fail after 5 s, and Exchange or Dump
    // returns a receive error.
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd;
};

uint32_t NextSeq() {
  // The counter is atomic, so concurrent callers get distinct sequence numbers. Numbering starts
  // at 1.
  static std::atomic<uint32_t> next_seq{1};
  return next_seq++;
}

Error Send(const Socket& socket, Request& request) {
  sockaddr_nl kernel{};
  // A zero nl_pid addresses the kernel.
  kernel.nl_family = AF_NETLINK;
  if (::sendto(socket.fd, request.buf, request.header()->nlmsg_len, 0,
               reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Errorf("netlink send: %s", ErrnoText(errno));
  }
  return {};
}

// Sends `request` to the kernel and waits for its acknowledgement.
Error Exchange(Request& request) {
  Socket socket;
  if (socket.fd < 0) return Errorf("netlink socket: %s", ErrnoText(errno));
  const uint32_t seq = NextSeq();
  request.header()->nlmsg_seq = seq;
  if (Error err = Send(socket, request)) return err;

  alignas(nlmsghdr) char reply[8192];
  // The kernel acknowledges with NLMSG_ERROR carrying error 0. Messages of any other type or
  // sequence number are skipped until that reply arrives.
  for (;;) {
    const ssize_t n = ::recv(socket.fd, reply, sizeof reply, 0);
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
      // The kernel reports a negated errno, so it is negated back before conversion to text.
      return err->error == 0 ? Error() : Error::New(ErrnoText(-err->error));
    }
  }
}

// Sends the dump `request` and hands every message of the answer to `each`. A dump that the
// kernel marks as interrupted (the table changed meanwhile) is asked for again.
Error Dump(Request& request, const std::function<void(const nlmsghdr&)>& each) {
  // Each attempt uses a new socket and sequence number. Attempts 0, 1 and 2 make three tries
  // before the error at the end.
  for (int attempt = 0;; ++attempt) {
    Socket socket;
    if (socket.fd < 0) return Errorf("netlink socket: %s", ErrnoText(errno));
    const uint32_t seq = NextSeq();
    request.header()->nlmsg_seq = seq;
    if (Error err = Send(socket, request)) return err;

    std::vector<char> reply(32768);  // a page or more per read, as the kernel fills it
    bool done = false, interrupted = false;
    while (!done) {
      const ssize_t n = ::recv(socket.fd, reply.data(), reply.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errorf("netlink receive: %s", ErrnoText(errno));
      }
      if (n == 0) return Error::New("netlink receive: end of stream");
      auto len = static_cast<unsigned int>(n);
      for (auto* msg = reinterpret_cast<const nlmsghdr*>(reply.data()); NLMSG_OK(msg, len);
           msg = NLMSG_NEXT(msg, len)) {
        if (msg->nlmsg_seq != seq) continue;
        // Once a message carries NLM_F_DUMP_INTR, the messages after it are not passed to `each`.
        // Reading continues to NLMSG_DONE so the socket is drained before the retry.
        if ((msg->nlmsg_flags & NLM_F_DUMP_INTR) != 0) interrupted = true;
        if (msg->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        // An error inside a dump ends it at once, without a retry.
        if (msg->nlmsg_type == NLMSG_ERROR) {
          if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
            return Error::New("netlink: short reply");
          }
          const auto* err = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(msg));
          return Error::New(ErrnoText(-err->error));
        }
        if (!interrupted) each(*msg);
      }
    }
    if (!interrupted) return {};
    if (attempt == 2) return Error::New("netlink: the table kept changing while read");
  }
}

// The attributes after the fixed part of `msg`, by type (the last of each type wins).
std::vector<const rtattr*> Attributes(const nlmsghdr& msg, size_t fixed_size, size_t max_type) {
  std::vector<const rtattr*> by_type(max_type + 1, nullptr);
  // A message too short for its fixed part yields only null entries.
  if (msg.nlmsg_len < NLMSG_SPACE(fixed_size)) return by_type;
  auto len = static_cast<int>(msg.nlmsg_len - NLMSG_SPACE(fixed_size));
  const auto* attr = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(&msg) +
                                                     NLMSG_SPACE(fixed_size));
  for (; RTA_OK(attr, len); attr = RTA_NEXT(attr, len)) {
    // Types above max_type are dropped, and a repeated type overwrites the earlier entry.
    if (attr->rta_type <= max_type) by_type[attr->rta_type] = attr;
  }
  return by_type;
}

std::string AttributeText(const rtattr* attr) {
  if (!attr) return "";
  const auto* data = static_cast<const char*>(RTA_DATA(attr));
  // strnlen stops at the payload end or the first NUL, so the terminating NUL is dropped. A
  // missing attribute gives "".
  return std::string(data, ::strnlen(data, RTA_PAYLOAD(attr)));
}

template <class T>
bool AttributeValue(const rtattr* attr, T& value) {
  // On a missing or short attribute, value is left untouched, so callers set their default first.
  if (!attr || RTA_PAYLOAD(attr) < sizeof(T)) return false;
  std::memcpy(&value, RTA_DATA(attr), sizeof(T));
  return true;
}

// The IFLA_INFO_KIND inside IFLA_LINKINFO.
std::string LinkKind(const rtattr* linkinfo) {
  if (!linkinfo) return "";
  auto len = static_cast<int>(RTA_PAYLOAD(linkinfo));
  // IFLA_LINKINFO nests its own attributes, which are walked with the payload length as the bound.
  for (const auto* attr = static_cast<const rtattr*>(RTA_DATA(linkinfo)); RTA_OK(attr, len);
       attr = RTA_NEXT(attr, len)) {
    if (attr->rta_type == IFLA_INFO_KIND) return AttributeText(attr);
  }
  return "";
}

}  // namespace

Result<int> InterfaceIndex(const std::string& name) {
  const unsigned int index = ::if_nametoindex(name.c_str());
  // if_nametoindex returns 0 on failure and sets errno.
  if (index == 0) return Errorf("interface %q: %s", name, ErrnoText(errno));
  return static_cast<int>(index);
}

Error AddAddress(int ifindex, const Cidr& cidr) {
  // NLM_F_REPLACE lets the request succeed on an address that is already present, instead of
  // failing.
  Request request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, sizeof(ifaddrmsg));
  auto* ifa = request.fixed<ifaddrmsg>();
  ifa->ifa_family = cidr.ipv6 ? AF_INET6 : AF_INET;
  ifa->ifa_prefixlen = static_cast<unsigned char>(cidr.prefix);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = static_cast<unsigned int>(ifindex);
  // IFA_LOCAL and IFA_ADDRESS receive the same bytes, with Bytes() as the length for either
  // family.
  request.AddAttribute(IFA_LOCAL, cidr.address.data(), cidr.Bytes());
  request.AddAttribute(IFA_ADDRESS, cidr.address.data(), cidr.Bytes());
  return Exchange(request);
}

Error SetLinkUp(int ifindex) {
  Request request(RTM_NEWLINK, 0, sizeof(ifinfomsg));
  auto* ifi = request.fixed<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = ifindex;
  // ifi_change limits the change to IFF_UP, leaving the other flags as they are.
  ifi->ifi_flags = IFF_UP;
  ifi->ifi_change = IFF_UP;
  return Exchange(request);
}

Error DeleteLink(int ifindex) {
  Request request(RTM_DELLINK, 0, sizeof(ifinfomsg));
  auto* ifi = request.fixed<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = ifindex;
  return Exchange(request);
}

Result<std::vector<Link>> ListLinks() {
  Request request(RTM_GETLINK, NLM_F_DUMP, sizeof(ifinfomsg));
  // A dump is answered with data followed by NLMSG_DONE, so no acknowledgement is requested.
  request.header()->nlmsg_flags &= ~NLM_F_ACK;
  request.fixed<ifinfomsg>()->ifi_family = AF_UNSPEC;
  std::vector<Link> links;
  Error err = Dump(request, [&](const nlmsghdr& msg) {
    // Other message types, and messages too short for an ifinfomsg, are skipped.
    if (msg.nlmsg_type != RTM_NEWLINK || msg.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(&msg));
    const auto attrs = Attributes(msg, sizeof(ifinfomsg), IFLA_MAX);
    Link link;
    link.index = ifi->ifi_index;
    link.name = AttributeText(attrs[IFLA_IFNAME]);
    link.kind = LinkKind(attrs[IFLA_LINKINFO]);
    // Without the attribute (no kernel of ours lacks it) the link counts as held.
    uint8_t carrier = 1;
    (void)AttributeValue(attrs[IFLA_CARRIER], carrier);
    link.carrier = carrier != 0;
    links.push_back(std::move(link));
  });
  if (err) return Errorf("list links: %w", err);
  return links;
}

Result<std::vector<Ipv4Route>> ListIpv4Routes() {
  Request request(RTM_GETROUTE, NLM_F_DUMP, sizeof(rtmsg));
  request.header()->nlmsg_flags &= ~NLM_F_ACK;
  request.fixed<rtmsg>()->rtm_family = AF_INET;
  std::vector<Ipv4Route> routes;
  Error err = Dump(request, [&](const nlmsghdr& msg) {
    if (msg.nlmsg_type != RTM_NEWROUTE || msg.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
    const auto* rtm = static_cast<const rtmsg*>(NLMSG_DATA(&msg));
    // Prefix lengths above 32 cannot be IPv4 and are skipped.
    if (rtm->rtm_family != AF_INET || rtm->rtm_dst_len > 32) return;
    const auto attrs = Attributes(msg, sizeof(rtmsg), RTA_MAX);
    Ipv4Route route;
    route.destination.prefix = rtm->rtm_dst_len;
    // A route without RTA_DST, such as a default route, keeps the destination Ipv4Route starts
    // with, with prefix rtm_dst_len.
    if (attrs[RTA_DST] && RTA_PAYLOAD(attrs[RTA_DST]) >= 4) {
      std::memcpy(route.destination.address.data(), RTA_DATA(attrs[RTA_DST]), 4);
    }
    // RTA_TABLE, when present, overrides the one-byte rtm_table, which cannot hold larger table
    // ids.
    route.table = rtm->rtm_table;
    (void)AttributeValue(attrs[RTA_TABLE], route.table);
    route.type = rtm->rtm_type;
    uint32_t oif = 0;
    // Multipath routes carry no RTA_OIF, so the first next hop's interface is taken. With neither
    // attribute, interface keeps its default.
    if (AttributeValue(attrs[RTA_OIF], oif)) {
      route.interface = static_cast<int>(oif);
    } else if (const rtattr* hops = attrs[RTA_MULTIPATH];
               hops && RTA_PAYLOAD(hops) >= sizeof(rtnexthop)) {
      route.interface = static_cast<const rtnexthop*>(RTA_DATA(hops))->rtnh_ifindex;
    }
    routes.push_back(route);
  });
  if (err) return Errorf("list routes: %w", err);
  return routes;
}

}  // namespace torvik::platform::netlink
