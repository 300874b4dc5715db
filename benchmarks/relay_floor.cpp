// The least any relayed tunnel can add to a round trip on this host: a bare relay chain with
// the same hops as ours (adapter -> client -> TCP -> relay -> TCP -> client -> adapter) and
// nothing else. Each client copies packets between a TUN device and its TCP connection with
// a 2-byte length in front; the relay copies the bytes of one connection to the other. No
// framing, encryption, batching or event loop: blocking reads on threads of their own.
//
//   relay_floor relay PORT                 accepts two clients and joins them
//   relay_floor client NAME RELAY_IP PORT  creates TUN device NAME and connects
//
// The caller gives the devices their addresses. A client prints "ready" once connected.
// Any failure ends the process. Built by tunnel_bench.sh; not part of the product.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void Fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

void WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) Fail("write");
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void ReadAll(int fd, uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = read(fd, data, size);
    if (n <= 0) Fail("read");
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Copies whatever arrives on `from` to `to`.
void Splice(int from, int to) {
  std::vector<uint8_t> buffer(64 * 1024);
  for (;;) {
    ssize_t n = read(from, buffer.data(), buffer.size());
    if (n <= 0) std::exit(0);  // a client left: the measurement is over
    WriteAll(to, buffer.data(), static_cast<size_t>(n));
  }
}

int Relay(uint16_t port) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("bind");
  if (listen(listener, 2) != 0) Fail("listen");
  std::printf("listening\n");
  std::fflush(stdout);
  int first = accept(listener, nullptr, nullptr);
  int second = accept(listener, nullptr, nullptr);
  if (first < 0 || second < 0) Fail("accept");
  SetNoDelay(first);
  SetNoDelay(second);
  std::thread([=] { Splice(first, second); }).detach();
  Splice(second, first);
  return 0;
}

int Client(const std::string& name, const char* relay_ip, uint16_t port) {
  int tun = open("/dev/net/tun", O_RDWR);
  if (tun < 0) Fail("open /dev/net/tun");
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(tun, TUNSETIFF, &request) != 0) Fail("TUNSETIFF");

  int sock = socket(AF_INET, SOCK_STREAM, 0);
  SetNoDelay(sock);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, relay_ip, &address.sin_addr) != 1) Fail("relay address");
  if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("connect");
  std::printf("ready\n");
  std::fflush(stdout);

  std::thread([=] {
    std::vector<uint8_t> buffer(2 + 65535);
    for (;;) {
      ssize_t n = read(tun, buffer.data() + 2, buffer.size() - 2);
      if (n <= 0) Fail("read TUN");
      buffer[0] = static_cast<uint8_t>(n >> 8);
      buffer[1] = static_cast<uint8_t>(n);
      WriteAll(sock, buffer.data(), static_cast<size_t>(n) + 2);
    }
  }).detach();
  std::vector<uint8_t> packet(65535);
  for (;;) {
    uint8_t length[2];
    ReadAll(sock, length, 2);
    const size_t size = (size_t{length[0]} << 8) | length[1];
    ReadAll(sock, packet.data(), size);
    (void)!write(tun, packet.data(), size);  // a full adapter drops, as a NIC would
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "relay" && argc == 3) return Relay(static_cast<uint16_t>(std::atoi(argv[2])));
  if (mode == "client" && argc == 5) {
    return Client(argv[2], argv[3], static_cast<uint16_t>(std::atoi(argv[4])));
  }
  std::fprintf(stderr, "usage: relay_floor relay PORT | relay_floor client NAME RELAY_IP PORT\n");
  return 2;
}
