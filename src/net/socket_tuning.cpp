#include "net/socket_tuning.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace torvik::net {
namespace {

#if defined(TCP_NOTSENT_LOWAT)
using NotSentLowWater = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_NOTSENT_LOWAT>;
void SetNotSentLowWater(boost::asio::ip::tcp::socket& socket, int bytes) {
  boost::system::error_code ignored;
  socket.set_option(NotSentLowWater(bytes), ignored);
}
#else
void SetNotSentLowWater(boost::asio::ip::tcp::socket&, int) {}  // not offered here
#endif

}  // namespace

void TuneTunnelSocket(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  SetNotSentLowWater(socket, kTunnelNotSentLowWater);
}

}  // namespace torvik::net
