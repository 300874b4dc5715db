/*
 * Turns the command line into Options: an optional join deep link as the first argument, then the
 * flags --headless and --test-automation and the valued --listen, read through CommandLineScanner.
 * Any other option name is an error, while arguments that are not options are skipped. Options is
 * returned only when every option parsed.
 */
#include "desktop/options.h"

#include <charconv>
#include <string_view>
#include <vector>

#include "base/command_line.h"
#include "base/format.h"

namespace torvik::desktop {
namespace {

constexpr std::string_view kDeepLinkPrefix = "torvik://join/";

Error ParseListen(std::string_view text, Options& options) {
  // The last colon splits host from port, so an IPv6 host keeps its own colons: "[::1]:7" gives
  // "[::1]" and "7".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Errorf("--listen %q: expected HOST:PORT", text);
  std::string host(text.substr(0, colon));
  // Brackets are removed only as a pair around the whole host, leaving "::1" for make_address.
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
  // The end check refuses trailing text such as "7x", and the bound is tested before narrowing, so
  // "99999" fails instead of wrapping; port 0 is accepted.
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
  const std::vector<std::string> args = ArgumentsOf(argc, argv);
  // A deep link counts only as the first argument, where the system puts it.
  size_t start = 0;
  if (!args.empty() && args[0].starts_with(kDeepLinkPrefix)) {
    options.pending_invite = args[0].substr(kDeepLinkPrefix.size());
    start = 1;
  }
  CommandLineScanner scanner(args, start, {"--headless", "--test-automation"});
  std::string name, value;
  std::vector<std::string> ignored;  // other arguments that are not options: left alone
  for (;;) {
    // Cleared each turn so that on failure `name` holds only what this scan read.
    name.clear();
    auto more = scanner.Next(&name, &value, &ignored);
    if (!more) {
      // The scanner fails on an option without its value, or a flag given one.
      if (name == "--listen") return Error::New("--listen needs HOST:PORT");
      if (name == "--headless" || name == "--test-automation") return more.error();
      return Errorf("unknown option %q", name);
    }
    if (!*more) break;
    if (name == "--headless") {
      options.headless = true;
    } else if (name == "--test-automation") {
      options.test_automation = true;
    } else if (name == "--listen") {
      // Options is written only after host and port both pass; a repeated --listen overrides the
      // earlier one.
      if (Error err = ParseListen(value, options)) return err;
    } else {
      return Errorf("unknown option %q", name);
    }
  }
  return options;
}

}  // namespace torvik::desktop
