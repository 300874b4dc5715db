/*
 * Keeps the closed-device error as one object, built on first use.
 */
#include "tunnel/device.h"

namespace torvik::tunnel {

const Error& TunClosed() {
  static const Error error = Error::New("tun device closed");
  return error;
}

}  // namespace torvik::tunnel
