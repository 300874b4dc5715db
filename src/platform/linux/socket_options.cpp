/*
 * Sets TCP_NOTSENT_LOWAT on an Asio TCP socket through Asio's generic integer option; a failure
 * leaves the socket as it was.
 */
#include "platform/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace torvik::platform {

void SetNotSentLowWater(boost::asio::ip::tcp::socket& socket, int bytes) {
  using NotSentLowWater =
      boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>;
  boost::system::error_code ignored;
  socket.set_option(NotSentLowWater(bytes), ignored);
}

}  // namespace torvik::platform
