#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

// Test helpers: a network namespace of the test's own, so that adapters, addresses and
// traffic never reach the machine's real network.
namespace torvik::platform::netns {

// True when this process may create TUN devices.
inline bool CanOpenTun() {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Runs `body` on a new thread inside a new network namespace (which only that thread
// sees; sockets, devices and children created there live in it), and waits for it.
// Returns false, without running `body`, when the namespace cannot be created.
inline bool RunInNewNetns(const std::function<void()>& body) {
  bool entered = false;
  std::thread thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    entered = true;
    body();
  });
  thread.join();
  return entered;
}

// Writes `value` to a file under /proc/sys; in a namespace of our own, net settings only
// change there.
inline bool WriteSysctl(const std::string& path, const std::string& value) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  ::close(fd);
  return ok;
}

// The Internet checksum of `size` bytes (RFC 1071), for packets the tests build by hand.
inline uint16_t Checksum(const uint8_t* data, size_t size) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += (uint32_t{data[i]} << 8) | data[i + 1];
  if (size % 2) sum += uint32_t{data[size - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// A dotted IPv4 address in host order.
inline uint32_t Addr(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

}  // namespace torvik::platform::netns
