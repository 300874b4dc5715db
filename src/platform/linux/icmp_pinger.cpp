#include "platform/linux/icmp_pinger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <random>

#include "base/big_endian.h"
#include "base/format.h"
#include "base/result.h"
#include "platform/linux/errno_text.h"

namespace torvik::platform {
namespace {

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kEchoRequest = 8;
constexpr size_t kIcmpHeader = 8;
constexpr std::string_view kPayload = "abcdefghijklmnopqrstuvwabcdefghi";  // 32 bytes

uint16_t Checksum(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += (uint32_t{data[i]} << 8) | data[i + 1];
  if (size % 2) sum += uint32_t{data[size - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An ICMP socket of the wanted kind; sets `raw` to what it got. The client runs unprivileged
// on a desktop, where ping sockets are what it gets (the system allows them to the groups of
// net.ipv4.ping_group_range, on Debian to everyone); a raw socket needs CAP_NET_RAW.
Result<int> OpenSocket(IcmpSocketKind kind, bool* raw) {
  std::string datagram_error;
  if (kind != IcmpSocketKind::kRaw) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
      *raw = false;
      return fd;
    }
    if (kind == IcmpSocketKind::kDatagram) return Errorf("ping socket: %s", ErrnoText(errno));
    datagram_error = ErrnoText(errno);
  }
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    if (kind == IcmpSocketKind::kRaw) return Errorf("raw ICMP socket: %s", ErrnoText(errno));
    // Say both, so that the log shows what to allow.
    return Errorf("ping socket: %s (net.ipv4.ping_group_range); raw ICMP socket: %s",
                  datagram_error, ErrnoText(errno));
  }
  *raw = true;
  return fd;
}

}  // namespace

IcmpPinger::IcmpPinger(Clock& clock, IcmpSocketKind kind, Duration timeout)
    : clock_(clock),
      kind_(kind),
      timeout_(timeout),
      id_(static_cast<uint16_t>(std::random_device{}())),
      next_seq_(static_cast<uint16_t>(std::random_device{}())) {}

Awaitable<PingResult> IcmpPinger::Ping(Context ctx, std::string address) {
  auto failed = [&](const auto& reason) {
    return PingResult{"timeout", Format("ping %s: %s", address, reason)};
  };
  sockaddr_in target{};
  target.sin_family = AF_INET;
  if (address.find('\0') != std::string::npos ||
      ::inet_pton(AF_INET, address.c_str(), &target.sin_addr) != 1) {
    co_return failed("not an IPv4 address");
  }
  if (ctx.Done()) co_return failed(ctx.Err());

  bool raw = false;
  auto fd = OpenSocket(kind_, &raw);
  if (!fd) co_return failed(fd.error());
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor socket(executor, *fd);  // closes the socket on the way out

  // Connected, the socket only hears from the target.
  if (::connect(*fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    co_return failed(ErrnoText(errno));
  }
  const uint16_t seq = next_seq_++;
  std::array<uint8_t, kIcmpHeader + kPayload.size()> request{};
  request[0] = kEchoRequest;
  request[4] = static_cast<uint8_t>(id_ >> 8);
  request[5] = static_cast<uint8_t>(id_);
  request[6] = static_cast<uint8_t>(seq >> 8);
  request[7] = static_cast<uint8_t>(seq);
  std::memcpy(request.data() + kIcmpHeader, kPayload.data(), kPayload.size());
  const uint16_t sum = Checksum(request.data(), request.size());
  request[2] = static_cast<uint8_t>(sum >> 8);
  request[3] = static_cast<uint8_t>(sum);

  const TimePoint start = clock_.Now();
  if (::send(*fd, request.data(), request.size(), MSG_DONTWAIT) < 0) {
    co_return failed(ErrnoText(errno));
  }

  // The timer and the context abort the pending read on this coroutine's executor, where
  // the read is started, so an abort can never slip in between a check and a read.
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  auto abort = [executor, signal] {
    asio::post(executor, [signal] { signal->emit(asio::cancellation_type::all); });
  };
  auto timer = clock_.AfterFunc(timeout_, [timed_out, abort] {
    timed_out->store(true);
    abort();
  });
  auto registration = ctx.OnDone(abort);

  PingResult result{"timeout", Format("no reply from %s within %s", address, timeout_)};
  std::array<uint8_t, 1500> buf;
  for (;;) {
    if (timed_out->load()) break;
    if (ctx.Done()) {
      result = failed(ctx.Err());
      break;
    }
    auto [ec, n] = co_await socket.async_read_some(
        asio::buffer(buf),
        asio::bind_cancellation_slot(signal->slot(), asio::as_tuple(asio::use_awaitable)));
    if (ec == asio::error::operation_aborted) continue;  // the checks above tell why
    if (ec) {
      result = failed(ec.message());  // an ICMP error for our request, such as unreachable
      break;
    }
    // A raw socket hands over the IP header too; a ping socket only the ICMP message, with
    // the identifier the kernel chose.
    size_t offset = 0;
    if (raw) {
      if (n < 20) continue;
      offset = static_cast<size_t>(buf[0] & 0x0f) * 4;
    }
    if (n < offset + kIcmpHeader) continue;
    const uint8_t* icmp = buf.data() + offset;
    if (icmp[0] != kEchoReply || Load16(icmp + 6) != seq) continue;
    if (raw && Load16(icmp + 4) != id_) continue;
    const Duration rtt = clock_.Now() - start;
    result = PingResult{RttText(rtt), Format("reply from %s: seq=%d time=%s", address, seq,
                                             RoundDuration(rtt, std::chrono::microseconds(100)))};
    break;
  }
  timer->Stop();
  registration.Reset();
  co_return result;
}

std::shared_ptr<Pinger> NewSystemPinger(Clock& clock) {
  return std::make_shared<IcmpPinger>(clock);
}

}  // namespace torvik::platform
