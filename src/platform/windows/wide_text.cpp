/*
 * Converts text between UTF-8 and UTF-16 one code point at a time, decoding UTF-8 with DecodeUtf8
 * and writing it back with AppendUtf8. Broken input never stops a conversion: the bad unit becomes
 * U+FFFD and the scan moves on.
 */
#include "platform/windows/wide_text.h"

#include "base/json_writer.h"

namespace torvik::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Writes r in 1 to 4 bytes, chosen by its size; for example, U+20BD is below 0x10000 and so takes
// three bytes, E2 82 BD.
void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    char32_t r = 0;
    size_t n = DecodeUtf8(utf8, &r);
    // A failed decode still consumes one byte, so each bad byte yields one U+FFFD and the loop
    // always advances.
    if (n == 0) {
      r = kReplacement;
      n = 1;
    }
    utf8.remove_prefix(n);
    if (r < 0x10000) {
      out += static_cast<char16_t>(r);
    } else {
      // Above U+FFFF the value is split into a surrogate pair; for example, U+1F3AE minus 0x10000
      // is 0xF3AE, which gives 0xD83C and 0xDFAE.
      r -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (r >> 10));
      out += static_cast<char16_t>(0xDC00 + (r & 0x3FF));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t r = utf16[i];
    // A high surrogate joins the next unit only when that unit is a low surrogate. Otherwise it
    // becomes U+FFFD, as any lone low surrogate does, and the next unit is read on its own.
    if (r >= 0xD800 && r <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      r = 0x10000 + ((r - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (r >= 0xD800 && r <= 0xDFFF) {
      r = kReplacement;
    }
    AppendUtf8(out, r);
  }
  return out;
}

}  // namespace torvik::platform
