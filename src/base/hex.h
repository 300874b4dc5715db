#pragma once

#include <span>
#include <string>

namespace torvik {

// `bytes` as lower-case hexadecimal digits, high nibble first ("0123456789abcdef").
inline std::string HexLower(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0x0f];
  }
  return hex;
}

}  // namespace torvik
