/*
 * Drives a Beast WebSocket client, plain or over TLS, one blocking call at a time. Each call
 * starts one asynchronous operation through Run, which runs the client's own io_context until the
 * handler fires or 10 s pass. Connect sets exactly one of ws_ and wss_, and WithStream passes
 * whichever exists, so each operation is written once for both. Reads leave pongs, pings and the
 * close frame in members for the accessors. Free helpers talk raw TCP, build bare IPv4 packets and
 * mint a self-signed certificate with OpenSSL.
 */
#include "test_client.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <optional>

#include "address.h"
#include "base/format.h"

namespace torvik::relay::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

TestClient::TestClient() = default;
TestClient::~TestClient() { Close(); }

// The handler accepts and ignores anything after the error code, so one handler fits handshakes
// (error only) as well as reads and writes (error and byte count).
template <class Start>
boost::system::error_code TestClient::Run(Start start) {
  std::optional<boost::system::error_code> result;
  start([&result](boost::system::error_code ec, auto&&...) { result = ec; });
  // restart clears the stopped state the previous run left behind; without it run_for would return
  // at once.
  io_.restart();
  // A guard against hanging tests, not a timing: returns as soon as the operation is done.
  io_.run_for(std::chrono::seconds(10));
  if (result) return *result;
  // On timeout the handler still refers to the local result. Closing the socket makes the pending
  // operation finish with an error, and running to the end fires that handler now, before result
  // goes away. The client stays closed, so later calls fail.
  Close();
  io_.restart();
  io_.run();
  return asio::error::timed_out;
}

// Opens the socket by hand so the receive buffer is set before connect, then wraps it in a plain
// or TLS WebSocket stream; on any failure the partly built client is destroyed.
Result<std::unique_ptr<TestClient>> TestClient::Connect(uint16_t port, Options options) {
  std::unique_ptr<TestClient> client(new TestClient());
  tcp::socket socket(client->io_);
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  if (!ec && options.receive_buffer > 0) {
    socket.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer), ec);
  }
  if (!ec) socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  if (!ec) socket.set_option(tcp::no_delay(true), ec);
  if (ec) return Errorf("connect: %s", ec.message());

  const std::string host = Format("127.0.0.1:%d", port);
  if (options.tls_ca_pem.empty()) {
    client->ws_ = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(socket));
  } else {
    // tls_ is declared before wss_, so the context the stream refers to outlives the stream on
    // destruction.
    client->tls_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    client->tls_->add_certificate_authority(asio::buffer(options.tls_ca_pem), ec);
    if (ec) return Errorf("trust certificate: %s", ec.message());
    client->tls_->set_verify_mode(asio::ssl::verify_peer);
    client->wss_ = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(
        beast::tcp_stream(std::move(socket)), *client->tls_);
    ec = client->Run([&](auto handler) {
      client->wss_->next_layer().async_handshake(asio::ssl::stream_base::client, handler);
    });
    if (ec) return Errorf("TLS handshake: %s", ec.message());
  }
  ec = client->Run([&](auto handler) {
    client->WithStream([&](auto& ws) {
      if (!options.forwarded_for.empty()) {
        ws.set_option(websocket::stream_base::decorator(
            [value = options.forwarded_for](websocket::request_type& request) {
              request.set("X-Forwarded-For", value);
            }));
      }
      ws.async_handshake(host, "/", handler);
      return 0;
    });
  });
  if (ec) return Errorf("websocket handshake: %s", ec.message());
  // Installed after the handshake; Beast calls it only during reads, so pongs and pings are
  // counted only by Read.
  client->WithStream([c = client.get(), &options](auto& ws) {
    ws.control_callback([c](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) {
        c->pong_payloads_.emplace_back(payload.data(), payload.size());
      }
      if (kind == websocket::frame_type::ping) ++c->pings_;
    });
    if (options.fragment_size > 0) {
      ws.auto_fragment(true);
      ws.write_buffer_bytes(options.fragment_size);
    }
    return 0;
  });
  return client;
}

Error TestClient::SendText(std::string_view text) {
  auto ec = Run([&](auto handler) {
    WithStream([&](auto& ws) {
      // The text or binary mode stays on the stream for later writes, so each send sets it again.
      ws.text(true);
      ws.async_write(asio::buffer(text.data(), text.size()), handler);
      return 0;
    });
  });
  return ec ? Error::New(ec.message()) : Error();
}

Error TestClient::SendBinary(const std::vector<uint8_t>& packet) {
  auto ec = Run([&](auto handler) {
    WithStream([&](auto& ws) {
      ws.binary(true);
      ws.async_write(asio::buffer(packet), handler);
      return 0;
    });
  });
  return ec ? Error::New(ec.message()) : Error();
}

Error TestClient::Ping(std::string_view payload) {
  auto ec = Run([&](auto handler) {
    WithStream([&](auto& ws) {
      ws.async_ping(websocket::ping_data(payload.data(), payload.size()), handler);
      return 0;
    });
  });
  return ec ? Error::New(ec.message()) : Error();
}

Error TestClient::SendRaw(std::span<const uint8_t> bytes) {
  auto ec = Run([&](auto handler) {
    WithStream([&](auto& ws) {
      // Writes under the WebSocket layer: the TCP stream for ws, the TLS stream for wss, so the
      // bytes are encrypted for wss but get no framing or masking.
      asio::async_write(ws.next_layer(), asio::buffer(bytes.data(), bytes.size()), handler);
      return 0;
    });
  });
  return ec ? Error::New(ec.message()) : Error();
}

Result<Received> TestClient::Read() {
  beast::flat_buffer buffer;
  auto ec = Run([&](auto handler) {
    WithStream([&](auto& ws) {
      ws.async_read(buffer, handler);
      return 0;
    });
  });
  // Any failed read saves the close code and reason the stream holds, so they are kept when the
  // failure was the relay closing.
  if (ec) {
    close_code_ = WithStream([](auto& ws) { return static_cast<uint16_t>(ws.reason().code); });
    close_reason_ = WithStream([](auto& ws) {
      const auto& reason = ws.reason().reason;
      return std::string(reason.data(), reason.size());
    });
    return Error::New(ec.message());
  }
  Received received;
  received.text = WithStream([](auto& ws) { return ws.got_text(); });
  received.data = beast::buffers_to_string(buffer.data());
  return received;
}

// Stops at the first failed read of any kind, a timeout included, and drops its error.
std::vector<Received> TestClient::ReadUntilClosed() {
  std::vector<Received> messages;
  for (;;) {
    auto message = Read();
    if (!message) return messages;
    messages.push_back(std::move(*message));
  }
}

// The arguments go into the JSON unescaped, so they must not contain quotes or backslashes; the
// join is sent only if the hello was.
Error TestClient::SendHelloAndJoin(std::string_view token, std::string_view room,
                                   std::string_view ip) {
  if (auto err = SendText(Format(R"({"capabilities":[],"token":"%s","version":1})", token))) {
    return err;
  }
  return SendText(Format(R"({"ip":"%s","room":"%s","type":"join"})", ip, room));
}

void TestClient::Close() {
  boost::system::error_code ignored;
  if (ws_) beast::get_lowest_layer(*ws_).socket().close(ignored);
  if (wss_) beast::get_lowest_layer(*wss_).socket().close(ignored);
}

// Connect and write block; only the reads are asynchronous, so run_for can bound the wait for the
// relay to close.
Result<std::string> Exchange(uint16_t port, std::string_view request) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  if (ec) return Errorf("connect: %s", ec.message());
  asio::write(socket, asio::buffer(request.data(), request.size()), ec);
  if (ec) return Errorf("write: %s", ec.message());
  std::string received;
  std::vector<char> chunk(4096);
  std::optional<boost::system::error_code> end;
  std::function<void()> read = [&] {
    socket.async_read_some(asio::buffer(chunk), [&](boost::system::error_code read_ec, size_t n) {
      received.append(chunk.data(), n);
      if (read_ec) {
        end = read_ec;
      } else {
        read();
      }
    });
  };
  read();
  // A guard against hanging tests, not a timing: returns as soon as the relay closes.
  io.run_for(std::chrono::seconds(10));
  if (!end) return Error::New("the relay did not close the connection");
  // Only end of stream or a reset counts as the relay closing; other errors are reported.
  if (*end != asio::error::eof && *end != asio::error::connection_reset) {
    return Errorf("read: %s", end->message());
  }
  return received;
}

std::vector<uint8_t> MakePacket(std::string_view source, std::string_view destination,
                                std::string_view payload) {
  // 0x45 is IPv4 with a 20-byte header; bytes 2 and 3 hold the total length big-endian, e.g. a
  // 5-byte payload gives 25, stored as 0x00 0x19.
  std::vector<uint8_t> packet(20 + payload.size(), 0);
  packet[0] = 0x45;
  packet[2] = static_cast<uint8_t>(packet.size() >> 8);
  packet[3] = static_cast<uint8_t>(packet.size());
  packet[8] = 64;  // TTL
  packet[9] = 17;  // UDP
  // Both addresses must parse, because the results are dereferenced; each is written most
  // significant byte first.
  uint32_t from = *ParseIpv4(source);
  uint32_t to = *ParseIpv4(destination);
  for (int i = 0; i < 4; ++i) {
    packet[12 + i] = static_cast<uint8_t>(from >> (24 - 8 * i));
    packet[16 + i] = static_cast<uint8_t>(to >> (24 - 8 * i));
  }
  std::copy(payload.begin(), payload.end(), packet.begin() + 20);
  return packet;
}

std::string PacketPayload(std::string_view packet) {
  // Takes everything after byte 20 regardless of the header; shorter input gives an empty string.
  return std::string(packet.size() >= 20 ? packet.substr(20) : std::string_view());
}

SelfSigned MakeSelfSignedCert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Version value 2 means X.509 v3; validity starts an hour back and ends a day from now.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject and the key signs its own certificate; CA:TRUE lets it serve as the
  // trust anchor a client gets in tls_ca_pem.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            {NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());

  auto to_pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(size));
    BIO_free(bio);
    return pem;
  };
  SelfSigned out;
  out.cert_pem = to_pem([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
  out.key_pem = to_pem(
      [&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace torvik::relay::testing
