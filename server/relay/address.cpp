/*
 * Parses and formats IPv4 addresses held as 32-bit host-order integers, and derives a prefix's
 * broadcast address. ParseIpv4Prefix splits the text at the slash and hands each side to ParseIpv4
 * and ParseSmallNumber. ParseSmallNumber rejects signs, spaces, leading zeros and more than three
 * digits before from_chars runs, so each accepted number has one spelling.
 */
#include "address.h"

#include <charconv>

#include "base/format.h"

namespace torvik::relay {
namespace {

// A decimal number without sign or leading zeros, at most `max`.
bool ParseSmallNumber(std::string_view text, uint32_t max, uint32_t* out) {
  // The three-digit cap keeps from_chars far from overflow. A lone "0" still passes.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return false;
  *out = value;
  return true;
}

}  // namespace

Result<uint32_t> ParseIpv4(std::string_view text) {
  uint32_t address = 0;
  std::string_view rest = text;
  for (int i = 0; i < 4; ++i) {
    // The last part runs to the end of the text, so "10.66.0.7.1" leaves "7.1", which fails.
    size_t dot = i < 3 ? rest.find('.') : rest.size();
    uint32_t part = 0;
    if (dot == std::string_view::npos || !ParseSmallNumber(rest.substr(0, dot), 255, &part)) {
      return Errorf("invalid IPv4 address %q", text);
    }
    address = address << 8 | part;
    rest.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return address;
}

Result<Ipv4Prefix> ParseIpv4Prefix(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return Errorf("invalid IPv4 prefix %q: no prefix length", text);
  }
  auto address = ParseIpv4(text.substr(0, slash));
  uint32_t length = 0;
  if (!address || !ParseSmallNumber(text.substr(slash + 1), 32, &length)) {
    return Errorf("invalid IPv4 prefix %q", text);
  }
  return Ipv4Prefix{*address, static_cast<int>(length)};
}

std::string FormatIpv4(uint32_t address) {
  return Format("%d.%d.%d.%d", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                address & 0xff);
}

bool SubnetBroadcast(const Ipv4Prefix& prefix, uint32_t* broadcast) {
  if (prefix.length > 30) return false;
  uint32_t host_mask = prefix.length == 0 ? 0xffffffffu : (1u << (32 - prefix.length)) - 1;
  *broadcast = prefix.address | host_mask;
  return true;
}

}  // namespace torvik::relay
