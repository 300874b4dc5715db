/*
 * Tests IcmpPinger as root. Some tests run inside a fresh network namespace, where the loopback is
 * brought up and the ping_group_range sysctl is set to allow or refuse ping sockets. One test
 * forks a child that drops to the nobody user, and the child reports its ping text through a pipe.
 * The timeout test gives an address to a TUN adapter so that requests leave through it and get no
 * answer. It then drives the pinger with a FakeClock and finally reads the adapter to count the
 * echo requests that went out.
 */
#include "platform/linux/icmp_pinger.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <optional>

#include "base/task.h"
#include "platform/address_setup.h"
#include "platform/linux/tun_netlink.h"
#include "platform/linux/tun_netns_test_util.h"
#include "platform/tun_device.h"

namespace torvik::platform {
namespace {

using netns::RunInNewNetns;

// RunSync drives the coroutine to its end; the background context never ends, so only the pinger's
// own timeout stops it.
PingResult PingOnce(IcmpPinger& pinger, const std::string& address,
                    Context ctx = Context::Background()) {
  return RunSync(pinger.Ping(ctx, address));
}

bool StartsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

class IcmpPingerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Raw sockets, namespaces and switching users all need root, so non-root runs skip the tests.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for raw sockets and namespaces";
  }
};

TEST_F(IcmpPingerTest, LoopbackAnswers) {
  IcmpPinger pinger(SystemClock());
  const PingResult result = PingOnce(pinger, "127.0.0.1");
  // The round-trip text is either "<1ms" or a duration whose unit ends in 's'.
  EXPECT_TRUE(result.rtt == "<1ms" || result.rtt.back() == 's') << result.rtt;
  EXPECT_NE(result.rtt, "timeout") << result.raw;
  EXPECT_TRUE(StartsWith(result.raw, "reply from 127.0.0.1: seq=")) << result.raw;
}

TEST_F(IcmpPingerTest, BothSocketKindsWork) {
  const bool ran = RunInNewNetns([] {
    // A new namespace's loopback starts down, and SetLinkUp returns a false error on success.
    ASSERT_FALSE(netlink::SetLinkUp(*netlink::InterfaceIndex("lo")));
    // Ping sockets are for the groups of ping_group_range; here, only in this namespace.
    ASSERT_TRUE(netns::WriteSysctl("/proc/sys/net/ipv4/ping_group_range", "0 0"));
    for (IcmpSocketKind kind : {IcmpSocketKind::kDatagram, IcmpSocketKind::kRaw}) {
      IcmpPinger pinger(SystemClock(), kind);
      const PingResult result = PingOnce(pinger, "127.0.0.1");
      EXPECT_NE(result.rtt, "timeout") << result.raw;
      EXPECT_TRUE(StartsWith(result.raw, "reply from 127.0.0.1")) << result.raw;
    }
    // Without the group, a ping socket cannot be had.
    ASSERT_TRUE(netns::WriteSysctl("/proc/sys/net/ipv4/ping_group_range", "1 0"));
    IcmpPinger datagram_only(SystemClock(), IcmpSocketKind::kDatagram);
    EXPECT_EQ(PingOnce(datagram_only, "127.0.0.1"),
              (PingResult{"timeout", "ping 127.0.0.1: ping socket: permission denied"}));
    IcmpPinger automatic(SystemClock(), IcmpSocketKind::kAuto);
    // kAuto falls back to a raw socket, which root can still open.
    EXPECT_NE(PingOnce(automatic, "127.0.0.1").rtt, "timeout");
  });
  if (!ran) GTEST_SKIP() << "cannot create a network namespace";
}

// The client on a desktop runs as an ordinary user: it pings through ping sockets where the
// system allows them, and says why it cannot where it does not.
TEST_F(IcmpPingerTest, AnUnprivilegedUserPingsThroughPingSockets) {
  const bool ran = RunInNewNetns([] {
    ASSERT_FALSE(netlink::SetLinkUp(*netlink::InterfaceIndex("lo")));
    struct Case {
      const char* group_range;
      std::string raw;  // what the ping says, up to the sequence number
    };
    for (const Case& c : {
             // This range covers every group, including nobody's 65534, so the child gets a ping
             // socket.
             Case{"0 2147483647", "reply from 127.0.0.1: seq="},
             Case{"1 0",
                  "ping 127.0.0.1: ping socket: permission denied (net.ipv4.ping_group_range); "
                  "raw ICMP socket: operation not permitted"},
         }) {
      SCOPED_TRACE(c.group_range);
      ASSERT_TRUE(netns::WriteSysctl("/proc/sys/net/ipv4/ping_group_range", c.group_range));
      int report[2];
      ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
      const pid_t pid = ::fork();
      if (pid == 0) {
        std::string raw = "cannot become nobody";
        // Groups and gid are changed before the uid, because once the uid is 65534 the process may
        // no longer change them.
        if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
            ::setresuid(65534, 65534, 65534) == 0) {
          IcmpPinger pinger(SystemClock());
          raw = PingOnce(pinger, "127.0.0.1").raw;
        }
        (void)!::write(report[1], raw.data(), raw.size());
        ::_exit(0);
      }
      ::close(report[1]);
      std::string raw;
      char buf[256];
      // Reads until EOF. EOF comes only because the parent closed its copy of the write end and
      // the child has exited.
      for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) raw.append(buf, n);
      ::close(report[0]);
      ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
      EXPECT_TRUE(StartsWith(raw, c.raw)) << raw;
    }
  });
  if (!ran) GTEST_SKIP() << "cannot create a network namespace";
}

TEST_F(IcmpPingerTest, OnlyIPv4AddressesArePinged) {
  IcmpPinger pinger(SystemClock());
  EXPECT_EQ(PingOnce(pinger, "::1"), (PingResult{"timeout", "ping ::1: not an IPv4 address"}));
}

// A peer that never answers: the request leaves through the room's adapter, and after two
// seconds on the clock the ping gives up. Ending the context gives up at once.
TEST_F(IcmpPingerTest, AnUnansweredPingTimesOutAfterTwoSeconds) {
  if (!netns::CanOpenTun()) GTEST_SKIP() << "/dev/net/tun cannot be opened";
  const bool ran = RunInNewNetns([] {
    asio::io_context io;
    auto device = NewTUN(io.get_executor(), "torvik1");
    ASSERT_TRUE(device.ok()) << device.error().Text();
    ASSERT_FALSE(SetUpAdapterAddress("torvik1", "10.66.0.1/24"));
    FakeClock clock;
    IcmpPinger pinger(clock, IcmpSocketKind::kRaw);

    std::optional<PingResult> result;
    asio::co_spawn(
        io,
        [&]() -> Awaitable<void> {
          result = co_await pinger.Ping(Context::Background(), "10.66.0.2");
        },
        asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Runs the loop until the ping has armed its one timer on the fake clock, which means the
    // request was sent; the deadline bounds a hang.
    while (clock.PendingTimers() == 0 && io.run_one_until(deadline)) {
    }
    ASSERT_EQ(clock.PendingTimers(), 1u);
    // This is 1 ms short of the 2 s timeout that the expected text names, so the ping must still
    // be waiting.
    clock.Advance(1999ms);
    io.poll();
    EXPECT_FALSE(result);
    // The last millisecond fires the timer, which posts the cancellation of the pending read.
    // restart lets the loop run again after an earlier run call stopped.
    clock.Advance(1ms);
    io.restart();
    while (!result && io.run_one_until(deadline)) {
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (PingResult{"timeout", "no reply from 10.66.0.2 within 2s"}));

    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    result.reset();
    asio::co_spawn(
        io,
        [&, ctx = ctx]() -> Awaitable<void> { result = co_await pinger.Ping(ctx, "10.66.0.2"); },
        asio::detached);
    io.restart();
    while (clock.PendingTimers() == 0 && io.run_one_until(deadline)) {
    }
    // Cancelling while the read is pending must end the ping with the context's error and stop its
    // timer.
    cancel();
    io.restart();
    while (!result && io.run_one_until(deadline)) {
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (PingResult{"timeout", "ping 10.66.0.2: context canceled"}));
    EXPECT_EQ(clock.PendingTimers(), 0u);

    // The requests went out through the adapter.
    std::array<uint8_t, kTunMTU> buf;
    int echo_requests = 0;
    // Reads at most 20 packets, skipping any other packets seen on the adapter, until both pings'
    // requests are found.
    for (int i = 0; i < 20 && echo_requests < 2; ++i) {
      std::optional<Result<size_t>> n;
      asio::co_spawn(
          io,
          [&]() -> Awaitable<void> {
            n.emplace(co_await (*device)->Read(Context::Background(), buf));
          },
          asio::detached);
      io.restart();
      while (!n && io.run_one_until(deadline)) {
      }
      ASSERT_TRUE(n && n->ok());
      // 0x45 is IPv4 with a 20-byte header, byte 9 = 1 is ICMP, and byte 20 is the ICMP type, 8
      // for an echo request.
      if (buf[0] == 0x45 && buf[9] == 1 && buf[20] == 8) ++echo_requests;
    }
    EXPECT_EQ(echo_requests, 2);
  });
  if (!ran) GTEST_SKIP() << "cannot create a network namespace";
}

}  // namespace
}  // namespace torvik::platform
