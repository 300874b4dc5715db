/*
 * Parses "address/prefix" text into a Cidr using Boost.URL's RFC 3986 address grammars, then
 * derives the mask and the address text from the stored bytes. IPv6 text is built here by hand, so
 * every system writes the same form.
 */
#include "platform/cidr.h"

#include <boost/url/grammar/parse.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

#include "base/format.h"

namespace torvik::platform {
namespace {

std::string IPv4Text(const uint8_t* b) { return Format("%d.%d.%d.%d", b[0], b[1], b[2], b[3]); }

// RFC 5952: lower-case hex without leading zeros, the longest run of two or more zero groups
// (the first of equal runs) written "::", and IPv4-mapped addresses with a dotted tail.
std::string IPv6Text(const std::array<uint8_t, 16>& b) {
  // Ten zero bytes followed by two 0xff bytes mark an IPv4-mapped address, which keeps its dotted
  // tail.
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), b.begin())) {
    return "::ffff:" + IPv4Text(b.data() + 12);
  }
  int groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (b[2 * i] << 8) | b[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Only a strictly longer run replaces the best, so of equal runs the first wins and a lone
    // zero never does: in 1:0:0:2:0:0:3:4 the run at group 1 stays the best.
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      text += "::";
      // Jumps to the run's last group; the loop's ++i then lands on the group after the run.
      i += best_len - 1;
      continue;
    }
    // No colon goes before the first group or right after "::", which is why ::1 and 1:: come out
    // without doubled colons.
    if (!text.empty() && text.back() != ':') text += ':';
    text += Format("%x", groups[i]);
  }
  return text;
}

}  // namespace

std::string Cidr::AddressText() const {
  return ipv6 ? IPv6Text(address) : IPv4Text(address.data());
}

std::array<uint8_t, 16> Cidr::Mask() const {
  std::array<uint8_t, 16> mask{};
  // Sets the top `prefix` bits: /20 gives 0xff, 0xff, 0xf0 for the first three bytes.
  for (int bit = 0; bit < prefix; ++bit) mask[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  return mask;
}

Result<Cidr> ParseCIDR(std::string_view text) {
  auto invalid = [&] { return Errorf("invalid CIDR address: %s", text); };
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return invalid();
  const std::string_view address = text.substr(0, slash);
  const std::string_view prefix = text.substr(slash + 1);

  // The grammar of RFC 3986: no leading zeros, no zone, the same on every system.
  Cidr cidr;
  if (auto v4 = boost::urls::parse_ipv4_address(address)) {
    const auto bytes = v4->to_bytes();
    std::copy(bytes.begin(), bytes.end(), cidr.address.begin());
  } else if (auto v6 = boost::urls::parse_ipv6_address(address)) {
    cidr.ipv6 = true;
    const auto bytes = v6->to_bytes();
    std::copy(bytes.begin(), bytes.end(), cidr.address.begin());
  } else {
    return invalid();
  }

  if (prefix.empty()) return invalid();
  int bits = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return invalid();
    bits = bits * 10 + (c - '0');
    // Checking after each digit keeps a long digit string from overflowing; leading zeros pass, so
    // "024" reads as 24.
    if (bits > 128) return invalid();
  }
  // Caps the prefix by family: /33 passes the 128 check above but fails here for IPv4.
  if (bits > static_cast<int>(cidr.Bytes()) * 8) return invalid();
  cidr.prefix = bits;
  return cidr;
}

std::string MaskText(const Cidr& cidr) {
  const auto mask = cidr.Mask();
  // For IPv6 only the first four bytes are written, so a /64 gives 255.255.255.255.
  return Format("%d.%d.%d.%d", mask[0], mask[1], mask[2], mask[3]);
}

}  // namespace torvik::platform
