/*
 * Holds the one shared error that closed devices' Reads and Writes return.
 */
#include "platform/tun_device.h"

namespace torvik::platform {

const Error& TunClosed() {
  static const Error error = Error::New("tun device closed");
  return error;
}

}  // namespace torvik::platform
