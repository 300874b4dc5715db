#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/result.h"
#include "net/testing/test_ca.h"
#include "tunnel/relay_client.h"

namespace torvik::tunnel::testing {

// One accepted WebSocket connection of a TestRelay, driven with blocking calls from the
// connection's own thread (the handler).
class TestRelayPeer {
 public:
  struct Impl;
  explicit TestRelayPeer(Impl* impl) : impl_(impl) {}

  // The next data message; an error once the client closed the connection or the server
  // stops. Pings are answered meanwhile.
  Result<RelayMessage> Read();
  std::string ReadText();  // Read, expecting text; "" on error or a binary message
  // Reads and drops messages until the connection ends.
  void WaitClosed();
  void WriteText(const std::string& text);
  void WriteBinary(const std::vector<uint8_t>& bytes);
  // Sends a close frame with `code` and `reason`, as a relay does that ends a session.
  void Close(uint16_t code, const std::string& reason);
  // Pings received from the client so far.
  int PingsReceived() const;
  // The request target of the upgrade ("/path?query").
  std::string Target() const;

 private:
  Impl* impl_;
};

// Runs on the connection's thread after the WebSocket upgrade; the connection is closed
// when it returns.
using TestRelayHandler = std::function<void(TestRelayPeer& peer)>;

// A real WebSocket server (ws, or wss with `tls`) on 127.0.0.1 with a free port, standing
// in for a room's relay in tests. Every accepted connection runs the handler on a thread of
// its own. Stop (or destruction) closes the listener and every connection, making pending
// reads fail, and waits for the handlers to return.
class TestRelay {
 public:
  explicit TestRelay(TestRelayHandler handler,
                     std::optional<net::testing::TestCert> tls = std::nullopt);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  uint16_t port() const { return port_; }
  // "ws://127.0.0.1:PORT" or "wss://localhost:PORT" followed by `path`.
  std::string Url(const std::string& path = "/relay") const;
  // TCP connections accepted so far (upgraded or not).
  int Connections() const;
  // Waits (real time, at most `limit`) until `count` connections were accepted.
  bool WaitForConnections(int count, Duration limit = std::chrono::seconds(10)) const;
  // Closes every open connection but keeps listening.
  void DropConnections();
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
  bool tls_ = false;
};

// The usual set-up from the relay's side: reads the hello and answers "ok" as `user`, reads
// the join and answers "ready". Returns the hello and the join texts.
struct SetupTexts {
  std::string hello;
  std::string join;
};
SetupTexts AcceptSetup(TestRelayPeer& peer, const std::string& user = "alice");

}  // namespace torvik::tunnel::testing
