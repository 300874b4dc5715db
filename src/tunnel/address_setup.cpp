/*
 * Turns a CIDR text into its address, and an address into an adapter name.
 */
#include "tunnel/address_setup.h"

namespace torvik::tunnel {

std::string AddressOfCIDR(std::string_view text) {
  auto cidr = ParseCIDR(text);
  return cidr ? cidr->AddressText() : std::string();
}

std::string AdapterName(std::string_view address_text) {
  // Text without a dot is used whole, so "abc" gives torvikabc.
  const size_t dot = address_text.rfind('.');
  return "torvik" +
         std::string(dot == std::string_view::npos ? address_text : address_text.substr(dot + 1));
}

}  // namespace torvik::tunnel
