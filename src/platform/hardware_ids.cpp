/*
 * Holds the single no-identifiers error, built once on first use.
 */
#include "platform/hardware_ids.h"

namespace torvik::platform {

const Error& NoHardwareIdentifiers() {
  static const Error kError = Error::New("no hardware identifiers found");
  return kError;
}

}  // namespace torvik::platform
