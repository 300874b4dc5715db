/*
 * Checks an invite handed over by a later start: it must fit the size limit and hold no byte below
 * 0x20, nor 0x7f.
 */
#include "desktop/instance_guard.h"

namespace torvik::desktop {

bool IsAcceptableInvite(std::string_view text) {
  if (text.size() > kMaxHandedOverInvite) return false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace torvik::desktop
