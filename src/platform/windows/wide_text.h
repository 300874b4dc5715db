#pragma once

// UTF-8 <-> UTF-16, the one place where text crosses between our strings and the wide
// strings of the Windows API. Plain code, built and tested on every system; the wchar_t
// forms exist only where wchar_t is UTF-16 (Windows).

#include <string>
#include <string_view>

namespace torvik::platform {

// `utf8` as UTF-16. Each byte that does not start a valid sequence (invalid, overlong or
// truncated, a surrogate, above U+10FFFF) becomes U+FFFD, as the Windows API converts.
std::u16string Utf8ToUtf16(std::string_view utf8);

// `utf16` as UTF-8. A surrogate without its partner becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);

#if defined(_WIN32)
static_assert(sizeof(wchar_t) == sizeof(char16_t), "wchar_t is UTF-16 on Windows");

// For the wide (W) functions of the Windows API.
inline std::wstring Widen(std::string_view utf8) {
  const std::u16string wide = Utf8ToUtf16(utf8);
  return std::wstring(wide.begin(), wide.end());
}

inline std::string Narrow(std::wstring_view wide) {
  return Utf16ToUtf8(std::u16string(wide.begin(), wide.end()));
}
#endif

}  // namespace torvik::platform
