#include "tunnel/address_setup.h"

#include <arpa/inet.h>

#include "base/format.h"

namespace torvik::tunnel {

std::string Cidr::AddressText() const {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ipv6 ? AF_INET6 : AF_INET, address.data(), text, sizeof text);
  return text;
}

std::array<uint8_t, 16> Cidr::Mask() const {
  std::array<uint8_t, 16> mask{};
  for (int bit = 0; bit < prefix; ++bit) mask[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  return mask;
}

Result<Cidr> ParseCIDR(std::string_view text) {
  auto invalid = [&] { return Errorf("invalid CIDR address: %s", text); };
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos || text.find('\0') != std::string_view::npos) {
    return invalid();
  }
  const std::string address(text.substr(0, slash));
  const std::string_view prefix = text.substr(slash + 1);

  Cidr cidr;
  if (::inet_pton(AF_INET, address.c_str(), cidr.address.data()) == 1) {
    cidr.ipv6 = false;
  } else if (::inet_pton(AF_INET6, address.c_str(), cidr.address.data()) == 1) {
    cidr.ipv6 = true;
  } else {
    return invalid();
  }

  if (prefix.empty()) return invalid();
  int bits = 0;
  for (char c : prefix) {
    if (c < '0' || c > '9') return invalid();
    bits = bits * 10 + (c - '0');
    if (bits > 128) return invalid();
  }
  if (bits > static_cast<int>(cidr.Bytes()) * 8) return invalid();
  cidr.prefix = bits;
  return cidr;
}

std::string AddressOfCIDR(std::string_view text) {
  auto cidr = ParseCIDR(text);
  return cidr ? cidr->AddressText() : std::string();
}

std::string AdapterName(std::string_view address_text) {
  const size_t dot = address_text.rfind('.');
  return "torvik" +
         std::string(dot == std::string_view::npos ? address_text : address_text.substr(dot + 1));
}

std::string MaskText(const Cidr& cidr) {
  const auto mask = cidr.Mask();
  return Format("%d.%d.%d.%d", mask[0], mask[1], mask[2], mask[3]);
}

}  // namespace torvik::tunnel
