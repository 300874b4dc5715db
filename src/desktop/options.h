#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>

#include "base/result.h"

namespace torvik::desktop {

inline constexpr const char* kUsage =
    "usage: torvik [--headless] [--listen HOST:PORT] [--test-automation] "
    "[torvik://join/<invite>]\n";

// The command line of the client.
struct Options {
  bool headless = false;
  // Where the headless bridge listens; loopback only.
  boost::asio::ip::address listen_address = boost::asio::ip::make_address("127.0.0.1");
  uint16_t listen_port = 0;
  // Lets a WebDriver of the web view drive the window (tests only); off otherwise.
  bool test_automation = false;
  // The invite token of a "torvik://join/" deep link given as the first argument.
  std::string pending_invite;
};

Result<Options> ParseOptions(int argc, const char* const* argv);

}  // namespace torvik::desktop
