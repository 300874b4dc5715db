// The adapter on Windows: not written yet. NewTUN fails with a clear error, in the form of
// the adapter layer's errors (WintunCreateError), so the room stays usable for everything
// but its packets.
#include "platform/tun_device.h"

#include "base/format.h"
#include "platform/windows/address_setup.h"

namespace torvik::platform {

Result<std::shared_ptr<TunDevice>> NewTUN(asio::any_io_executor, std::string name) {
  if (name.empty()) name = kDefaultAdapterName;
  return WintunCreateError(name, WintunStep::kLoadLibrary,
                           Error::New("not available on this platform yet"));
}

}  // namespace torvik::platform
