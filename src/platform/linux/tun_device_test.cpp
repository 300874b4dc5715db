/*
 * Exercises the Linux TUN device against the kernel, each test inside a network namespace of its
 * own and skipped without root. Packets are built by hand, read back through the device's
 * coroutine Read on a private io_context, and sent through ordinary sockets. The tests cover
 * adapter naming, traffic in both directions, and the rule that Close or an ended context ends a
 * pending read at once, with every later call failing the same way.
 */
#include "platform/tun_device.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/big_endian.h"
#include "platform/address_setup.h"
#include "platform/linux/tun_netns_test_util.h"

namespace torvik::platform {
namespace {

using netns::Addr;
using netns::CanOpenTun;
using netns::Checksum;
using netns::RunInNewNetns;

// An IPv4 UDP packet (UDP checksum 0: none).
std::vector<uint8_t> UdpPacket(const char* src, uint16_t sport, const char* dst, uint16_t dport,
                               std::string_view payload) {
  // 28 bytes of headers: 20 for IPv4 with no options, then 8 for UDP.
  std::vector<uint8_t> p(28 + payload.size());
  // Version 4 with a header length of 5 words, which is 20 bytes.
  p[0] = 0x45;
  Store16(&p[2], static_cast<uint16_t>(p.size()));
  // Time to live.
  p[8] = 64;
  p[9] = IPPROTO_UDP;
  Store32(&p[12], Addr(src));
  Store32(&p[16], Addr(dst));
  // Computed once both addresses are stored, while the checksum field is still zero, so the sum
  // covers the final header.
  Store16(&p[10], Checksum(p.data(), 20));
  Store16(&p[20], sport);
  Store16(&p[22], dport);
  // The UDP length covers its own 8-byte header and the payload; bytes 26 and 27 stay zero, so
  // there is no checksum.
  Store16(&p[24], static_cast<uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

// Reads one packet, giving up after a generous deadline so that a bug fails the test
// instead of hanging it.
std::optional<Result<size_t>> ReadOne(asio::io_context& io, TunDevice& device,
                                      std::span<uint8_t> buffer,
                                      Context ctx = Context::Background()) {
  // Stays empty when the deadline passes before the read completes.
  std::optional<Result<size_t>> out;
  asio::co_spawn(
      io, [&]() -> Awaitable<void> { out.emplace(co_await device.Read(ctx, buffer)); },
      asio::detached);
  // An earlier run may have stopped the context when it ran out of work; without restart,
  // run_one_until would return at once.
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!out && io.run_one_until(deadline)) {
  }
  return out;
}

class TunDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanOpenTun()) GTEST_SKIP() << "/dev/net/tun cannot be opened (needs root)";
  }
  // Runs `body` in a network namespace of its own; skips when none can be made.
  void InNetns(const std::function<void()>& body) {
    if (!RunInNewNetns(body)) GTEST_SKIP() << "cannot create a network namespace";
  }
};

TEST_F(TunDeviceTest, CreatesNamedAdaptersAndFreesTheNameOnClose) {
  InNetns([] {
    asio::io_context io;
    auto unnamed = NewTUN(io.get_executor(), "");
    ASSERT_TRUE(unnamed.ok()) << unnamed.error().Text();
    // In a fresh namespace the kernel numbers an unnamed adapter from 0.
    EXPECT_EQ(*(*unnamed)->Name(), "tun0");

    auto device = NewTUN(io.get_executor(), "torvik7");
    ASSERT_TRUE(device.ok()) << device.error().Text();
    EXPECT_EQ(*(*device)->Name(), "torvik7");
    EXPECT_NE(::if_nametoindex("torvik7"), 0u);

    // The name is held by an open device, so the kernel refuses a second one with EBUSY.
    auto busy = NewTUN(io.get_executor(), "torvik7");
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().Text(), "create TUN \"torvik7\": TUNSETIFF: device or resource busy");

    // The next room may want the same name at once.
    EXPECT_FALSE((*device)->Close());
    // Close puts /dev/null in the device's place, so the adapter is gone at once and not only when
    // the device object is destroyed.
    EXPECT_EQ(::if_nametoindex("torvik7"), 0u);
    // The name is kept after Close.
    EXPECT_EQ(*(*device)->Name(), "torvik7");
    auto again = NewTUN(io.get_executor(), "torvik7");
    EXPECT_TRUE(again.ok()) << again.error().Text();

    // 17 bytes, while an interface name holds at most 15.
    auto too_long = NewTUN(io.get_executor(), "torvik-abcdefghij");
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().Text(),
              "create TUN \"torvik-abcdefghij\": name longer than 15 bytes");
  });
}

TEST_F(TunDeviceTest, MovesPacketsBetweenTheAdapterAndTheSystem) {
  InNetns([] {
    asio::io_context io;
    auto created = NewTUN(io.get_executor(), "torvik1");
    ASSERT_TRUE(created.ok()) << created.error().Text();
    auto device = *created;
    ASSERT_FALSE(SetUpAdapterAddress("torvik1", "10.66.0.1/24"));
    ASSERT_FALSE(
        SetUpAdapterAddress("torvik1", "10.66.0.1/24"));  // a repeated set-up changes nothing

    // Out: a datagram for a peer leaves through the adapter as one raw IPv4 packet.
    const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(5555);
    ::inet_pton(AF_INET, "10.66.0.2", &peer.sin_addr);
    ASSERT_EQ(::sendto(out, "hello", 5, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 5);
    ::close(out);

    std::array<uint8_t, kTunMTU> buf;
    bool seen = false;
    // Each pass waits up to 10 seconds for one packet.
    for (int i = 0; i < 20 && !seen; ++i) {  // skip the system's own IPv6 chatter
      auto n = ReadOne(io, *device, buf);
      ASSERT_TRUE(n && n->ok()) << (n ? n->error().Text() : "no packet");
      const uint8_t* p = buf.data();
      // 33 bytes is 20 of IPv4, 8 of UDP and 5 of payload. Offsets 12 and 16 hold the source and
      // destination addresses, 22 the destination port and 28 the payload.
      seen = **n == 33 && p[0] == 0x45 && p[9] == IPPROTO_UDP &&
             Load32(p + 12) == Addr("10.66.0.1") && Load32(p + 16) == Addr("10.66.0.2") &&
             Load16(p + 22) == 5555 &&
             std::string_view(reinterpret_cast<const char*>(p + 28), 5) == "hello";
    }
    EXPECT_TRUE(seen);

    // In: a packet written into the adapter reaches a socket of the system.
    const int in = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(6666);
    ::inet_pton(AF_INET, "10.66.0.1", &local.sin_addr);
    ASSERT_EQ(::bind(in, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    // Write puts an all-zero virtio-net header in front of the packet before it reaches the
    // kernel.
    EXPECT_FALSE(device->Write(UdpPacket("10.66.0.2", 7777, "10.66.0.1", 6666, "world")));
    pollfd pfd{in, POLLIN, 0};
    // Waits up to 10 seconds for the datagram.
    ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
    char got[16] = {};
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    EXPECT_EQ(::recvfrom(in, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &from_len), 5);
    EXPECT_EQ(std::string_view(got, 5), "world");
    EXPECT_EQ(ntohs(from.sin_port), 7777);
    ::close(in);

    // Something that is no IP packet is refused.
    const std::vector<uint8_t> garbage = {0x00, 0x01, 0x02, 0x03};
    // The kernel rejects the write with EINVAL, which is reported with the adapter's name.
    EXPECT_EQ(device->Write(garbage).Text(), "write torvik1: invalid argument");
    EXPECT_FALSE(device->Close());
  });
}

TEST_F(TunDeviceTest, SetupReportsWhatFailed) {
  InNetns([] {
    // No prefix length is given, so the CIDR parse fails before the adapter is looked up.
    EXPECT_EQ(SetUpAdapterAddress("torvik1", "10.66.0.1").Text(),
              "parse cidr: invalid CIDR address: 10.66.0.1");
    EXPECT_EQ(SetUpAdapterAddress("nope0", "10.66.0.1/24").Text(),
              "set address: interface \"nope0\": no such device");
  });
}

TEST_F(TunDeviceTest, CloseEndsAPendingReadAtOnceAndEverythingAfterIt) {
  InNetns([] {
    asio::io_context io;
    // The adapter is never brought up, so the read can end only through Close.
    auto device = *NewTUN(io.get_executor(), "torvik2");  // down: nothing arrives
    std::array<uint8_t, kTunMTU> buf;
    std::optional<Result<size_t>> result;
    asio::co_spawn(
        io,
        [&]() -> Awaitable<void> {
          result.emplace(co_await device->Read(Context::Background(), buf));
        },
        asio::detached);
    // Runs the coroutine until it waits in async_read_some.
    io.poll();
    ASSERT_FALSE(result);  // waiting

    // Close runs on another thread and posts the cancellation to the reader's executor. The second
    // call finds the device already closed and returns no error.
    std::thread([&] {
      EXPECT_FALSE(device->Close());
      EXPECT_FALSE(device->Close());
    }).join();
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Runs the posted cancellation and the reader's resumption.
    while (!result && io.run_one_until(deadline)) {
    }
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->error().Is(TunClosed()));

    // Fails at ReadFrame's check of the closed flag without starting a read.
    auto later = ReadOne(io, *device, buf);
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->error().Is(TunClosed()));
    EXPECT_TRUE(device->Write(UdpPacket("10.66.0.2", 1, "10.66.0.1", 2, "x")).Is(TunClosed()));
  });
}

TEST_F(TunDeviceTest, EndingTheContextEndsAPendingRead) {
  InNetns([] {
    asio::io_context io;
    auto device = *NewTUN(io.get_executor(), "torvik3");
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::array<uint8_t, kTunMTU> buf;
    std::optional<Result<size_t>> result;
    asio::co_spawn(
        io,
        [&, ctx = ctx]() -> Awaitable<void> { result.emplace(co_await device->Read(ctx, buf)); },
        asio::detached);
    io.poll();
    ASSERT_FALSE(result);

    // Ending the context runs its OnDone callback, which posts the cancellation to the io_context.
    std::thread([cancel = cancel] { cancel(); }).join();
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!result && io.run_one_until(deadline)) {
    }
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->error().Is(Canceled()));

    // The device itself is still open: an already ended context fails at once as well.
    auto again = ReadOne(io, *device, buf, ctx);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->error().Is(Canceled()));
    // Close still succeeds, because only the context ended the earlier reads.
    EXPECT_FALSE(device->Close());
  });
}

}  // namespace
}  // namespace torvik::platform
