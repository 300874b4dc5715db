#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

// Test helpers: a network namespace of the test's own, so that adapters, addresses and
// traffic never reach the machine's real network.
namespace torvik::platform::testing {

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

}  // namespace torvik::platform::testing
