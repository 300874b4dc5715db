#include "net/client_address.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "base/format.h"
#include "base/strings.h"
#include "net/http.h"

namespace torvik::net {
namespace {

// `address` with an IPv4-mapped IPv6 address replaced by the IPv4 address it carries, and
// without an IPv6 scope: ranges and keys are about the bytes alone.
asio::ip::address Plain(const asio::ip::address& address) {
  if (address.is_v6()) {
    auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    return asio::ip::address_v6(v6.to_bytes());
  }
  return address;
}

// `bytes` with every bit past the first `prefix` cleared.
template <size_t N>
std::array<unsigned char, N> Masked(std::array<unsigned char, N> bytes, int prefix) {
  for (size_t i = 0; i < N; ++i) {
    int keep = std::clamp(prefix - static_cast<int>(i) * 8, 0, 8);
    bytes[i] &= static_cast<unsigned char>(0xFF00 >> keep);
  }
  return bytes;
}

template <size_t N>
bool SamePrefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                int prefix) {
  return Masked(a, prefix) == Masked(b, prefix);
}

bool IsPort(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One X-Forwarded-For entry: an address, optionally with a port; IPv6 with a port in
// brackets. False when it is none of these.
bool ParseForwardedEntry(std::string_view entry, asio::ip::address& out) {
  std::string_view host = entry;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && IsPort(rest.substr(1)))) return false;
    host = host.substr(1, close - 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos &&
                                          host.find(':', colon + 1) == std::string_view::npos) {
    // One colon: IPv4 with a port. Bare IPv6 has at least two.
    if (!IsPort(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  if (host.empty() || host.find('%') != std::string_view::npos) return false;
  boost::system::error_code error;
  auto address = asio::ip::make_address(std::string(host), error);
  if (error) return false;
  out = Plain(address);
  return true;
}

bool InAny(const asio::ip::address& address, std::span<const AddressRange> ranges) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [&](const AddressRange& range) { return range.Contains(address); });
}

}  // namespace

bool AddressRange::Contains(const asio::ip::address& address) const {
  auto plain = Plain(address);
  if (plain.is_v4() && network.is_v4())
    return SamePrefix(plain.to_v4().to_bytes(), network.to_v4().to_bytes(), prefix);
  if (plain.is_v6() && network.is_v6())
    return SamePrefix(plain.to_v6().to_bytes(), network.to_v6().to_bytes(), prefix);
  return false;
}

Result<AddressRange> ParseAddressRange(std::string_view cidr) {
  auto fail = [&](std::string_view reason) {
    return Errorf("invalid address range %q: %s", cidr, reason);
  };
  std::string_view address_text = cidr;
  std::string_view prefix_text;
  bool has_prefix = false;
  if (auto slash = cidr.find('/'); slash != std::string_view::npos) {
    address_text = cidr.substr(0, slash);
    prefix_text = cidr.substr(slash + 1);
    has_prefix = true;
  }
  if (address_text.empty()) return fail("missing address");
  if (address_text.find('%') != std::string_view::npos) return fail("zone not allowed");
  boost::system::error_code error;
  auto parsed = asio::ip::make_address(std::string(address_text), error);
  if (error) return fail("not an IP address");

  int max_prefix = parsed.is_v4() ? 32 : 128;
  int prefix = max_prefix;
  if (has_prefix) {
    if (prefix_text.empty() || prefix_text.size() > 3 ||
        !std::all_of(prefix_text.begin(), prefix_text.end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
      return fail("prefix is not a number");
    std::from_chars(prefix_text.data(), prefix_text.data() + prefix_text.size(), prefix);
    if (prefix > max_prefix) return fail(Format("prefix exceeds %d", max_prefix));
  }

  AddressRange range;
  if (parsed.is_v6() && parsed.to_v6().is_v4_mapped() && prefix >= 96) {
    parsed = Plain(parsed);
    prefix -= 96;
  }
  range.prefix = prefix;
  if (parsed.is_v4())
    range.network = asio::ip::address_v4(Masked(parsed.to_v4().to_bytes(), prefix));
  else
    range.network = asio::ip::address_v6(Masked(parsed.to_v6().to_bytes(), prefix));
  return range;
}

std::string AddressKey(const asio::ip::address& address) {
  auto plain = Plain(address);
  if (plain.is_v4()) return plain.to_string();
  return asio::ip::address_v6(Masked(plain.to_v6().to_bytes(), 64)).to_string() + "/64";
}

asio::ip::address ClientAddress(const asio::ip::address& peer, std::string_view forwarded_for,
                                std::span<const AddressRange> trusted) {
  if (!InAny(peer, trusted)) return peer;
  std::string_view rest = forwarded_for;
  while (!rest.empty()) {
    auto comma = rest.rfind(',');
    std::string_view entry =
        TrimBlanks(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    if (entry.empty()) continue;  // "a, , b" and trailing commas say nothing
    asio::ip::address address;
    if (!ParseForwardedEntry(entry, address)) return peer;
    if (!InAny(address, trusted)) return address;
  }
  return peer;
}

}  // namespace torvik::net
