#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace torvik::net {

// Readies a TCP connection that carries a tunnel's packets: segments leave at once (game
// traffic is small packets that must not wait for more), and the kernel keeps little
// unsent data queued, so that a saturated tunnel does not stack seconds of delay in front
// of the next packet. Failures are ignored: the connection works without them.
void TuneTunnelSocket(boost::asio::ip::tcp::socket& socket);

// Unsent bytes the kernel may hold before the socket stops being writable.
inline constexpr int kTunnelNotSentLowWater = 32 * 1024;

}  // namespace torvik::net
