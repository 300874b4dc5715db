#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace torvik::relay::testing {

// One message as a client receives it.
struct Received {
  bool text = false;
  std::string data;
};

// A blocking WebSocket client for tests of the relay: what the real client does on the
// wire, one call at a time. Every operation gives up after 10 s, so a broken relay fails a
// test instead of hanging it.
class TestClient {
 public:
  struct Options {
    // Trust this PEM certificate and speak wss; empty for plain ws.
    std::string tls_ca_pem;
    // The socket's receive buffer, set before connecting (0: the system's default). A small
    // one makes a client that does not read fill up quickly.
    int receive_buffer = 0;
    // Above 0, messages go out in fragments of this many bytes.
    size_t fragment_size = 0;
    // Not empty: the upgrade request carries it as X-Forwarded-For, as a proxy's does.
    std::string forwarded_for;
  };

  static Result<std::unique_ptr<TestClient>> Connect(uint16_t port, Options options);
  static Result<std::unique_ptr<TestClient>> Connect(uint16_t port) {
    return Connect(port, Options{});
  }
  ~TestClient();

  Error SendText(std::string_view text);
  Error SendBinary(const std::vector<uint8_t>& packet);
  Result<Received> Read();
  // Reads until the relay closes the connection; the messages read on the way.
  std::vector<Received> ReadUntilClosed();
  // Sends the hello ({"capabilities":[],"token":...,"version":1}) and the join.
  Error SendHelloAndJoin(std::string_view token, std::string_view room, std::string_view ip);
  // Sends a ping control frame, as the client does every 25 s.
  Error Ping(std::string_view payload = {});
  // Bytes as they are, behind the WebSocket layer's back (over TLS for wss): frames made by
  // hand, many in one write, or broken ones.
  Error SendRaw(std::span<const uint8_t> bytes);
  // Pongs and pings seen by reads so far; the pongs' payloads.
  int pongs() const { return static_cast<int>(pong_payloads_.size()); }
  const std::vector<std::string>& pong_payloads() const { return pong_payloads_; }
  int pings() const { return pings_; }
  // The code of the relay's close frame, once a read has seen one (0 before).
  uint16_t close_code() const { return close_code_; }
  // The reason in that close frame.
  const std::string& close_reason() const { return close_reason_; }
  // Closes the socket without a close frame, as the client does.
  void Close();

 private:
  TestClient();
  // Runs one asynchronous operation of the stream to its end, or for at most 10 s.
  template <class Start>
  boost::system::error_code Run(Start start);
  template <class F>
  auto WithStream(F f) {
    return ws_ ? f(*ws_) : f(*wss_);
  }

  boost::asio::io_context io_;
  std::vector<std::string> pong_payloads_;
  int pings_ = 0;
  uint16_t close_code_ = 0;
  std::string close_reason_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::unique_ptr<boost::beast::websocket::stream<boost::beast::tcp_stream>> ws_;
  std::unique_ptr<
      boost::beast::websocket::stream<boost::beast::ssl_stream<boost::beast::tcp_stream>>>
      wss_;
};

// Connects to the relay without TLS, sends `request` as it is and returns everything the
// relay sends back until it closes the connection (for at most 10 s).
Result<std::string> Exchange(uint16_t port, std::string_view request);

// An IPv4 packet (20-byte header, no options) from `source` to `destination` carrying
// `payload`.
std::vector<uint8_t> MakePacket(std::string_view source, std::string_view destination,
                                std::string_view payload);
// The payload of a packet made by MakePacket.
std::string PacketPayload(std::string_view packet);

// A self-signed certificate for 127.0.0.1 and its key, PEM.
struct SelfSigned {
  std::string cert_pem;
  std::string key_pem;
};
SelfSigned MakeSelfSignedCert();

}  // namespace torvik::relay::testing
