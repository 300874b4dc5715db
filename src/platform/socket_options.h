#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace torvik::platform {

// Lets the kernel hold at most `bytes` of unsent data before the socket stops being
// writable (TCP_NOTSENT_LOWAT), where the system offers that; elsewhere it does nothing.
// Failures are ignored: the connection works without it. Implemented per system.
void SetNotSentLowWater(boost::asio::ip::tcp::socket& socket, int bytes);

}  // namespace torvik::platform
