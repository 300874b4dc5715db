/*
 * Turns on no-delay and sets the not-sent low-water mark on a tunnel socket; a no-delay error is
 * discarded.
 */
#include "net/socket_tuning.h"

#include "platform/socket_options.h"

namespace torvik::net {

void TuneTunnelSocket(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  platform::SetNotSentLowWater(socket, kTunnelNotSentLowWater);
}

}  // namespace torvik::net
