#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::desktop {

// The names under which the shell's loopback listener is reached, and the rules that follow
// from them. A page of another site may make a browser send requests to a loopback port, and
// a name of its own that resolves to 127.0.0.1 makes the browser treat them as same-site (DNS
// rebinding): the shell answers only requests that name the loopback address itself.
class LoopbackSite {
 public:
  explicit LoopbackSite(const boost::asio::ip::tcp::endpoint& endpoint);

  // Whether a Host header names this listener: "127.0.0.1:PORT" or "localhost:PORT" (the
  // names case-insensitive).
  bool IsOwnHost(std::string_view host) const;
  // Whether an Origin header is the served page's own: "http://127.0.0.1:PORT" or
  // "http://localhost:PORT".
  bool IsOwnOrigin(std::string_view origin) const;

  // "http://127.0.0.1:PORT": where the page is served.
  const std::string& page_url() const { return page_url_; }
  // "ws://127.0.0.1:PORT/bridge".
  const std::string& bridge_url() const { return bridge_url_; }
  // The page may load only its own files and talk only to its own bridge.
  const std::string& content_security_policy() const { return csp_; }

 private:
  std::vector<std::string> hosts_;  // lower case
  std::vector<std::string> origins_;
  std::string page_url_;
  std::string bridge_url_;
  std::string csp_;
};

}  // namespace torvik::desktop
