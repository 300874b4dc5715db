#include "net/tls_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "net/testing/test_ca.h"

namespace torvik::net {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;
using ::testing::HasSubstr;

// Bytes that show where a piece went missing or landed twice.
std::string Pattern(size_t size, char seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 7 + i / 4093);
  return out;
}

// A connected pair on one loop: `ours` is a TlsStream, `theirs` asio's ssl::stream.
class TlsPair {
 public:
  explicit TlsPair(bool ours_is_client, bool trust = true) : ours_is_client_(ours_is_client) {
    net::testing::TestCert cert = ca_.Issue();
    server_ctx_.use_certificate_chain(asio::buffer(cert.cert_pem));
    server_ctx_.use_private_key(asio::buffer(cert.key_pem), ssl::context::pem);
    if (trust) client_ctx_.add_certificate_authority(asio::buffer(ca_.cert_pem()));
    client_ctx_.set_verify_mode(ssl::verify_peer);

    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket client(io_);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    ssl::context& our_ctx = ours_is_client ? client_ctx_ : server_ctx_;
    ssl::context& their_ctx = ours_is_client ? server_ctx_ : client_ctx_;
    ours_.emplace(ours_is_client ? std::move(client) : std::move(server), our_ctx);
    theirs_.emplace(ours_is_client ? std::move(server) : std::move(client), their_ctx);
  }

  // Runs both sides to their ends.
  void Run(std::function<asio::awaitable<void>()> ours,
           std::function<asio::awaitable<void>()> theirs) {
    asio::co_spawn(io_, std::move(ours), asio::detached);
    asio::co_spawn(io_, std::move(theirs), asio::detached);
    io_.run();
  }

  asio::awaitable<error_code> OurHandshake() {
    auto [ec] = co_await ours_->async_handshake(
        ours_is_client_ ? ssl::stream_base::client : ssl::stream_base::server, kUseTuple);
    co_return ec;
  }
  asio::awaitable<error_code> TheirHandshake() {
    auto [ec] = co_await theirs_->async_handshake(
        ours_is_client_ ? ssl::stream_base::server : ssl::stream_base::client, kUseTuple);
    co_return ec;
  }

  TlsStream& ours() { return *ours_; }
  ssl::stream<tcp::socket>& theirs() { return *theirs_; }

 private:
  bool ours_is_client_;
  net::testing::TestCa ca_;
  asio::io_context io_;
  ssl::context server_ctx_{ssl::context::tls_server};
  ssl::context client_ctx_{ssl::context::tls_client};
  std::optional<TlsStream> ours_;
  std::optional<ssl::stream<tcp::socket>> theirs_;
};

// Both roles: each side sends a few megabytes while reading what the other sends, ours in
// reads of every size from one byte up, so records are split and joined anywhere.
TEST(TlsStreamTest, CarriesBulkDataBothWaysWithAsiosStream) {
  for (bool ours_is_client : {true, false}) {
    SCOPED_TRACE(ours_is_client ? "ours is the client" : "ours is the server");
    TlsPair pair(ours_is_client);
    const std::string to_theirs = Pattern(3 << 20, 'a');
    const std::string to_ours = Pattern(2 << 20, 'k');
    std::string got_ours, got_theirs;
    error_code our_handshake, their_handshake, our_write, their_write;
    pair.Run(
        [&]() -> asio::awaitable<void> {
          our_handshake = co_await pair.OurHandshake();
          if (our_handshake) co_return;
          asio::co_spawn(
              pair.ours().get_executor(),
              [&]() -> asio::awaitable<void> {
                // Several writes of uneven sizes, one of them beyond a single call's share.
                size_t at = 0;
                for (size_t size : {size_t{1}, size_t{100}, size_t{70000}, size_t{2} << 20}) {
                  auto [ec, n] = co_await asio::async_write(
                      pair.ours(), asio::buffer(to_theirs.data() + at, size), kUseTuple);
                  if (ec) {
                    our_write = ec;
                    co_return;
                  }
                  at += n;
                }
                auto [ec, n] = co_await asio::async_write(
                    pair.ours(), asio::buffer(to_theirs.data() + at, to_theirs.size() - at),
                    kUseTuple);
                our_write = ec;
              },
              asio::detached);
          std::string room(1, '\0');
          while (got_ours.size() < to_ours.size()) {
            room.resize(room.size() % 20000 + 1);
            auto [ec, n] = co_await pair.ours().async_read_some(asio::buffer(room), kUseTuple);
            if (ec) co_return;
            got_ours.append(room, 0, n);
          }
        },
        [&]() -> asio::awaitable<void> {
          their_handshake = co_await pair.TheirHandshake();
          if (their_handshake) co_return;
          asio::co_spawn(
              pair.theirs().get_executor(),
              [&]() -> asio::awaitable<void> {
                auto [ec, n] =
                    co_await asio::async_write(pair.theirs(), asio::buffer(to_ours), kUseTuple);
                their_write = ec;
              },
              asio::detached);
          got_theirs.resize(to_theirs.size());
          auto [ec, n] =
              co_await asio::async_read(pair.theirs(), asio::buffer(got_theirs), kUseTuple);
          got_theirs.resize(n);
        });
    EXPECT_FALSE(our_handshake) << our_handshake.message();
    EXPECT_FALSE(their_handshake) << their_handshake.message();
    EXPECT_FALSE(our_write) << our_write.message();
    EXPECT_FALSE(their_write) << their_write.message();
    EXPECT_TRUE(got_ours == to_ours) << got_ours.size();
    EXPECT_TRUE(got_theirs == to_theirs) << got_theirs.size();
  }
}

TEST(TlsStreamTest, AnUntrustedCertificateFailsTheHandshakeWithAsiosText) {
  TlsPair pair(/*ours_is_client=*/true, /*trust=*/false);
  error_code ours, theirs;
  pair.Run([&]() -> asio::awaitable<void> { ours = co_await pair.OurHandshake(); },
           [&]() -> asio::awaitable<void> { theirs = co_await pair.TheirHandshake(); });
  EXPECT_EQ(ours.category(), asio::error::get_ssl_category());
  EXPECT_THAT(ours.message(), HasSubstr("certificate verify failed"));
  // The alert went out: the server learns why rather than seeing a hang-up.
  EXPECT_THAT(theirs.message(), HasSubstr("unknown ca"));
}

// How the end of the peer's data is reported: a hang-up without close_notify is a
// truncation, a close_notify an orderly end of file.
TEST(TlsStreamTest, TellsATruncationFromAnOrderlyClose) {
  for (bool orderly : {false, true}) {
    SCOPED_TRACE(orderly ? "close_notify" : "hang-up");
    TlsPair pair(/*ours_is_client=*/true);
    std::string got;
    error_code end;
    pair.Run(
        [&]() -> asio::awaitable<void> {
          if (co_await pair.OurHandshake()) co_return;
          std::string room(64, '\0');
          for (;;) {
            auto [ec, n] = co_await pair.ours().async_read_some(asio::buffer(room), kUseTuple);
            got.append(room, 0, n);
            if (ec) {
              end = ec;
              pair.ours().lowest_layer().close();  // ends their wait for our close_notify
              co_return;
            }
          }
        },
        [&]() -> asio::awaitable<void> {
          if (co_await pair.TheirHandshake()) co_return;
          co_await asio::async_write(pair.theirs(), asio::buffer(std::string("last words")),
                                     kUseTuple);
          if (orderly) {
            co_await pair.theirs().async_shutdown(kUseTuple);
          } else {
            pair.theirs().lowest_layer().close();
          }
        });
    EXPECT_EQ(got, "last words");
    if (orderly) {
      EXPECT_EQ(end, asio::error::eof) << end.message();
    } else {
      EXPECT_EQ(end, ssl::error::stream_truncated) << end.message();
    }
  }
}

}  // namespace
}  // namespace torvik::net
