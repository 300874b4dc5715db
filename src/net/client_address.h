#pragma once

#include <boost/asio/ip/address.hpp>
#include <span>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/result.h"

namespace torvik::net {

// A block of addresses, "10.0.0.0/8" or "2001:db8::/32". `network` has no bits set past
// `prefix` and is never an IPv4-mapped IPv6 address (ParseAddressRange turns those into
// IPv4), so that a range compares the way its text reads.
struct AddressRange {
  asio::ip::address network;
  int prefix = 0;

  // True when `address` lies in the range. An IPv4-mapped IPv6 address ("::ffff:10.1.2.3")
  // counts as the IPv4 address it carries; otherwise an IPv4 range holds no IPv6 address
  // and the other way round.
  bool Contains(const asio::ip::address& address) const;
};

// Parses "address/prefix", or a bare address as a range of that address alone (/32 for
// IPv4, /128 for IPv6). Bits past the prefix are cleared ("10.1.2.3/8" is 10.0.0.0/8).
// Error texts name the text: `invalid address range "<text>": <reason>`.
Result<AddressRange> ParseAddressRange(std::string_view cidr);

// The key under which per-address limits count a client: an IPv4 address as is (an
// IPv4-mapped IPv6 address as its IPv4 address), an IPv6 address as its /64 network
// ("2001:db8:1:2::/64"), since one subscriber usually holds a whole /64.
std::string AddressKey(const asio::ip::address& address);

// The address of the client behind `peer`, the address the connection came from.
// When `peer` is in one of the `trusted` ranges (a proxy of the operator's), the
// X-Forwarded-For value `forwarded_for` (entries separated by commas, as several headers
// join) is read from the right, as each proxy appends the address it saw: the first entry
// not in `trusted` is the client. Entries may carry a port ("192.0.2.1:4000",
// "[2001:db8::1]:4000"). The answer is `peer` when the value is empty, when every entry is
// trusted, or when an entry that is not an address ("unknown") is met first: what lies left
// of it was written by no one the operator trusts. When `peer` is not trusted the header is
// ignored and the answer is `peer`.
asio::ip::address ClientAddress(const asio::ip::address& peer, std::string_view forwarded_for,
                                std::span<const AddressRange> trusted);

}  // namespace torvik::net
