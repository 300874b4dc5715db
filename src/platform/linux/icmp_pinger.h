#pragma once

#include <atomic>
#include <cstdint>

#include "base/clock.h"
#include "platform/pinger.h"

namespace torvik::platform {

// Which kind of ICMP socket a ping uses.
enum class IcmpSocketKind {
  // An unprivileged ping socket when net.ipv4.ping_group_range admits us, else a raw one.
  kAuto,
  // A ping socket (SOCK_DGRAM, IPPROTO_ICMP): the kernel picks the identifier and hands us
  // only the answers to our own requests.
  kDatagram,
  // A raw ICMP socket (needs CAP_NET_RAW): we see every echo reply and pick ours.
  kRaw,
};

// Pings IPv4 addresses with ICMP echo requests of our own, one socket per ping, no child
// process. The answer's time is measured on `clock`. Raw texts:
//   "reply from 10.66.0.2: seq=3 time=1.2ms"
//   "no reply from 10.66.0.2 within 2s"
//   "ping 10.66.0.2: <reason>" (the request could not be sent)
class IcmpPinger final : public Pinger {
 public:
  explicit IcmpPinger(Clock& clock, IcmpSocketKind kind = IcmpSocketKind::kAuto,
                      Duration timeout = kPingTimeout);

  Awaitable<PingResult> Ping(Context ctx, std::string address) override;

 private:
  Clock& clock_;
  const IcmpSocketKind kind_;
  const Duration timeout_;
  const uint16_t id_;               // the identifier of our requests on raw sockets
  std::atomic<uint16_t> next_seq_;  // a fresh sequence number per request
};

}  // namespace torvik::platform
