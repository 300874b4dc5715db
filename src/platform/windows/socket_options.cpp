#include "platform/socket_options.h"

namespace torvik::platform {

// Windows has no limit on unsent data per socket; its send buffer is sized automatically.
void SetNotSentLowWater(boost::asio::ip::tcp::socket&, int) {}

}  // namespace torvik::platform
