#pragma once

#include <string>

#include "base/asio.h"
#include "base/result.h"
#include "platform/tun_device.h"

// Opening the TUN device in the form LinuxTunDevice reads and writes (IFF_TUN, no packet
// information, a virtio-net header, MTU 1500, non-blocking), and taking over a descriptor
// opened that way elsewhere: the adapter helper opens it with its privilege and hands it to
// the unprivileged client.
namespace torvik::platform {

struct OpenedTun {
  int fd = -1;       // owned by the caller; close-on-exec
  std::string name;  // as the system created it
};

// Creates the adapter `name` ("tun0" when empty). With `exclusive`, an adapter of that name
// that exists already is never taken over (IFF_TUN_EXCL): the call fails instead. Errors read
// "create TUN %q: <reason>". Needs CAP_NET_ADMIN.
Result<OpenedTun> OpenTun(std::string name, bool exclusive);

// The device over `fd`, a descriptor that OpenTun made (here or in another process); the
// device owns it from now on, also when this fails. Its waits run on `executor`.
Result<std::shared_ptr<TunDevice>> AdoptTun(asio::any_io_executor executor, int fd,
                                            std::string name);

}  // namespace torvik::platform
