#include "desktop/options.h"

#include <charconv>
#include <string_view>

#include "base/format.h"

namespace torvik::desktop {
namespace {

constexpr std::string_view kDeepLinkPrefix = "torvik://join/";

Error ParseListen(std::string_view text, Options& options) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Errorf("--listen %q: expected HOST:PORT", text);
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code error;
  auto address = boost::asio::ip::make_address(host, error);
  if (error) return Errorf("--listen %q: bad address", text);
  if (!address.is_loopback())
    return Errorf("--listen %q: the bridge listens on loopback only", text);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return Errorf("--listen %q: bad port", text);
  }
  options.listen_address = address;
  options.listen_port = static_cast<uint16_t>(port);
  return Error();
}

}  // namespace

Result<Options> ParseOptions(int argc, const char* const* argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--test-automation") {
      options.test_automation = true;
    } else if (arg == "--listen" || arg.starts_with("--listen=")) {
      std::string_view value;
      if (arg == "--listen") {
        if (i + 1 >= argc) return Error::New("--listen needs HOST:PORT");
        value = argv[++i];
      } else {
        value = arg.substr(std::string_view("--listen=").size());
      }
      if (Error err = ParseListen(value, options)) return err;
    } else if (i == 1 && arg.starts_with(kDeepLinkPrefix)) {
      options.pending_invite = std::string(arg.substr(kDeepLinkPrefix.size()));
    } else if (arg.starts_with("--")) {
      return Errorf("unknown option %q", arg);
    }
  }
  return options;
}

}  // namespace torvik::desktop
