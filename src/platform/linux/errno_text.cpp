#include "platform/linux/errno_text.h"

#include <cstring>

namespace torvik::platform {

std::string ErrnoText(int err) {
  // strerror_r (the GNU form) returns the text, which may or may not be in `buffer`.
  char buffer[256];
  std::string text = ::strerror_r(err, buffer, sizeof buffer);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] += 'a' - 'A';
  return text;
}

}  // namespace torvik::platform
