// The shell as a browser meets it: real HTTP requests over loopback for the page's files and
// the bridge's upgrade, with the Host, Origin and token cases a hostile page would try.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "base/format.h"
#include "base/task.h"
#include "desktop/headless_shell.h"
#include "ui_bundle/testing_bundles.h"

namespace torvik::desktop {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;

// Turns a bundle asset's bytes into text so they can be compared with a response body.
std::string AsString(std::span<const unsigned char> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class ServingTest : public ::testing::Test {
 protected:
  void Start(std::span<const ui_bundle::EmbeddedFile> files) {
    page_ = std::make_unique<ui_bundle::Bundle>(files);
    // The shell holds a reference to *page_. page_ is declared before shell_, so it is destroyed
    // after the shell.
    shell_ = std::make_unique<HeadlessShell>(io_.executor(), bridge_, *page_, "secret-token",
                                             nullptr, clock_);
    auto endpoint = shell_->Listen(asio::ip::make_address("127.0.0.1"), 0);
    ASSERT_TRUE(endpoint.ok()) << endpoint.error().Text();
    port_ = endpoint->port();
    host_ = Format("127.0.0.1:%d", port_);
  }
  void SetUp() override { Start(ui_bundle::FixtureFiles()); }

  // Every call makes a new connection. client_io_ is never run because only blocking socket calls
  // are made on it.
  tcp::socket Open() {
    tcp::socket socket(client_io_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    return socket;
  }
  // Sends `request` (the text before the blank line) and reads one answer on `socket`.
  static Response Exchange(tcp::socket& socket, beast::flat_buffer& buffer,
                           const std::string& request, bool head = false) {
    // Adds the blank line that ends the header block, so callers pass only the header lines.
    asio::write(socket, asio::buffer(request + "\r\n"));
    http::response_parser<http::string_body> parser;
    // A HEAD answer has a Content-Length but no body. Without skip, the parser would wait for that
    // many bytes.
    parser.skip(head);
    http::read(socket, buffer, parser);
    return parser.release();
  }
  Response Get(const std::string& target, const std::string& headers = "") {
    auto socket = Open();
    beast::flat_buffer buffer;
    return Exchange(socket, buffer,
                    "GET " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + headers);
  }
  // Builds a WebSocket upgrade request without Host, so each case can supply its own Host, Origin
  // and subprotocols.
  std::string Upgrade(const std::string& target, const std::string& headers) {
    return "GET " + target +
           " HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           headers;
  }

  std::string WithPort(std::string text) const {
    for (size_t at; (at = text.find("PORT")) != std::string::npos;) {
      text.replace(at, 4, std::to_string(port_));
    }
    return text;
  }

  // The shell runs on these two threads. The fake clock below drives its deadlines, so time
  // advances only when a test calls Advance.
  IoThreads io_{2};
  asio::io_context client_io_;
  FakeClock clock_;
  core::Bridge bridge_;
  std::unique_ptr<ui_bundle::Bundle> page_;
  std::unique_ptr<HeadlessShell> shell_;
  uint16_t port_ = 0;
  std::string host_;
};

TEST_F(ServingTest, ServesTheBundlesFilesWithTheirTypesAndCaching) {
  const struct {
    const char* target;
    const char* file;  // null: 404
    const char* content_type;
    const char* cache_control;
  } cases[] = {
      {"/", "index.html", "text/html; charset=utf-8", "no-cache"},
      {"/index.html", "index.html", "text/html; charset=utf-8", "no-cache"},
      {"/assets/app-1a2b3c4d.js?v=1", "assets/app-1a2b3c4d.js", "text/javascript; charset=utf-8",
       "public, max-age=31536000, immutable"},
      {"/assets/all-bytes.woff2", "assets/all-bytes.woff2", "font/woff2",
       "public, max-age=31536000, immutable"},
      {"/sub%20dir/style%20sheet.css", "sub dir/style sheet.css", "text/css; charset=utf-8",
       "no-cache"},
      {"/missing.js", nullptr, "text/plain; charset=utf-8", "no-cache"},
      {"/assets/", nullptr, "text/plain; charset=utf-8", "no-cache"},
      {"/assets/../index.html", nullptr, "text/plain; charset=utf-8", "no-cache"},
      {"/%2E%2E/CMakeLists.txt", nullptr, "text/plain; charset=utf-8", "no-cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The query "?v=1" must not affect the lookup. Percent-encoded dot segments must not reach
    // files outside the bundle.
    Response response = Get(c.target);
    EXPECT_EQ(response[http::field::content_type], c.content_type);
    EXPECT_EQ(response[http::field::cache_control], c.cache_control);
    EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(response["Content-Security-Policy"],
              Format("default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' "
                     "data:; font-src 'self' data:; connect-src 'self' ws://127.0.0.1:%d; "
                     "object-src 'none'; base-uri 'none'; form-action 'none'; "
                     "frame-ancestors 'none'",
                     port_));
    if (c.file == nullptr) {
      EXPECT_EQ(response.result(), http::status::not_found);
      continue;
    }
    const ui_bundle::Asset* asset = page_->Find(c.file);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(response.result(), http::status::ok);
    // The body must be byte-for-byte the asset, including the all-bytes font file.
    EXPECT_EQ(response.body(), AsString(asset->bytes));
    EXPECT_EQ(response[http::field::etag], asset->etag);
  }
}

TEST_F(ServingTest, AnswersAnUnchangedFileWith304) {
  // The cases cover an exact match, a match inside a list, a weak tag, "*", another tag, and the
  // tag with its last character cut off. For example, `"abcd"` becomes `"abc"`, which must not
  // match.
  const std::string etag = std::string(page_->Find("index.html")->etag);
  const struct {
    std::string if_none_match;
    http::status status;
  } cases[] = {
      {etag, http::status::not_modified},
      {"\"other\", " + etag, http::status::not_modified},
      {"W/" + etag, http::status::not_modified},
      {"*", http::status::not_modified},
      {"\"other\"", http::status::ok},
      {etag.substr(0, etag.size() - 2) + "\"", http::status::ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.if_none_match);
    Response response = Get("/", "If-None-Match: " + c.if_none_match + "\r\n");
    EXPECT_EQ(response.result(), c.status);
    // ETag and no-cache must appear on both 304 and 200 answers.
    EXPECT_EQ(response[http::field::etag], etag);
    EXPECT_EQ(response[http::field::cache_control], "no-cache");
    if (c.status == http::status::not_modified) {
      EXPECT_EQ(response.body(), "");
    }
  }
}

// HEAD, POST and GET are sent in turn on one connection. Each later answer parses correctly only
// if the earlier one had exactly the bytes it announced.
TEST_F(ServingTest, HeadAndOtherMethodsOnAKeptAliveConnection) {
  auto socket = Open();
  beast::flat_buffer buffer;
  const ui_bundle::Asset* script = page_->Find("assets/app-1a2b3c4d.js");
  Response head =
      Exchange(socket, buffer, "HEAD /assets/app-1a2b3c4d.js HTTP/1.1\r\nHost: " + host_ + "\r\n",
               /*head=*/true);
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_EQ(head[http::field::content_length], std::to_string(script->bytes.size()));
  EXPECT_EQ(head[http::field::etag], script->etag);
  // Had HEAD sent a body, it would be read as the start of the next answer.
  Response post =
      Exchange(socket, buffer, "POST / HTTP/1.1\r\nHost: " + host_ + "\r\nContent-Length: 0\r\n");
  EXPECT_EQ(post.result(), http::status::method_not_allowed);
  EXPECT_EQ(post[http::field::allow], "GET, HEAD");
  Response get = Exchange(socket, buffer, "GET / HTTP/1.1\r\nHost: " + host_ + "\r\n");
  EXPECT_EQ(get.result(), http::status::ok);
  EXPECT_EQ(get.body(), AsString(page_->Find("index.html")->bytes));
}

TEST_F(ServingTest, AnswersOnlyRequestsThatNameTheLoopbackListener) {
  const struct {
    const char* request;  // PORT: the listener's port
    http::status status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n", http::status::ok},
      {"GET / HTTP/1.1\r\nHost: localhost:PORT\r\n", http::status::ok},
      {"GET / HTTP/1.1\r\nHost: LocalHost:PORT\r\n", http::status::ok},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", http::status::misdirected_request},
      {"GET / HTTP/1.1\r\nHost: rebound.example:PORT\r\n", http::status::misdirected_request},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:1PORT\r\n", http::status::misdirected_request},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.2:PORT\r\n", http::status::misdirected_request},
      {"GET / HTTP/1.0\r\n", http::status::misdirected_request},
      {"GET /bridge HTTP/1.1\r\nHost: rebound.example:PORT\r\nUpgrade: websocket\r\n"
       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: torvik-bridge, secret-token\r\n",
       http::status::misdirected_request},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto socket = Open();
    beast::flat_buffer buffer;
    Response response = Exchange(socket, buffer, WithPort(c.request));
    EXPECT_EQ(response.result(), c.status);
  }
}

TEST_F(ServingTest, TheBridgeTakesItsTokenAsASubprotocolFromItsOwnPageOnly) {
  const std::string own = Format("http://127.0.0.1:%d", port_);
  const struct {
    const char* name;
    std::string target;
    std::string headers;
    http::status status;
  } cases[] = {
      {"token, no origin (a script)", "/bridge",
       "Sec-WebSocket-Protocol: torvik-bridge, secret-token\r\n",
       http::status::switching_protocols},
      {"the page's own origin", "/bridge",
       "Origin: " + own + "\r\nSec-WebSocket-Protocol: torvik-bridge, secret-token\r\n",
       http::status::switching_protocols},
      {"localhost origin", "/bridge",
       Format("Origin: http://localhost:%d\r\nSec-WebSocket-Protocol: torvik-bridge, "
              "secret-token\r\n",
              port_),
       http::status::switching_protocols},
      {"protocols in two headers", "/bridge",
       "Sec-WebSocket-Protocol: torvik-bridge\r\nSec-WebSocket-Protocol: secret-token\r\n",
       http::status::switching_protocols},
      {"another site", "/bridge",
       "Origin: http://evil.example\r\nSec-WebSocket-Protocol: torvik-bridge, secret-token\r\n",
       http::status::forbidden},
      {"an opaque origin", "/bridge",
       "Origin: null\r\nSec-WebSocket-Protocol: torvik-bridge, secret-token\r\n",
       http::status::forbidden},
      {"another port", "/bridge",
       Format("Origin: http://127.0.0.1:1%d\r\nSec-WebSocket-Protocol: torvik-bridge, "
              "secret-token\r\n",
              port_),
       http::status::forbidden},
      {"https origin", "/bridge",
       Format("Origin: https://127.0.0.1:%d\r\nSec-WebSocket-Protocol: torvik-bridge, "
              "secret-token\r\n",
              port_),
       http::status::forbidden},
      {"wrong token", "/bridge", "Sec-WebSocket-Protocol: torvik-bridge, secret-tokeN\r\n",
       http::status::unauthorized},
      {"longer token", "/bridge", "Sec-WebSocket-Protocol: torvik-bridge, secret-token0\r\n",
       http::status::unauthorized},
      {"no protocols", "/bridge", "", http::status::unauthorized},
      {"our protocol only", "/bridge", "Sec-WebSocket-Protocol: torvik-bridge\r\n",
       http::status::unauthorized},
      {"token without our protocol", "/bridge", "Sec-WebSocket-Protocol: secret-token\r\n",
       http::status::unauthorized},
      {"a third protocol", "/bridge",
       "Sec-WebSocket-Protocol: torvik-bridge, secret-token, chat\r\n", http::status::unauthorized},
      {"token in the query (no longer taken)", "/bridge?token=secret-token", "",
       http::status::unauthorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = Open();
    beast::flat_buffer buffer;
    Response response =
        Exchange(socket, buffer, Upgrade(c.target, "Host: " + host_ + "\r\n" + c.headers));
    EXPECT_EQ(response.result(), c.status);
    if (c.status == http::status::switching_protocols) {
      // The accepted answer names only "torvik-bridge", so the token is never echoed back.
      EXPECT_EQ(response[http::field::sec_websocket_protocol], "torvik-bridge");
    }
  }
}

TEST_F(ServingTest, APlainRequestForTheBridgeWithTheTokenIsNoUpgrade) {
  // Without the Upgrade headers, the right subprotocols still do not open the bridge.
  Response response = Get("/bridge", "Sec-WebSocket-Protocol: torvik-bridge, secret-token\r\n");
  EXPECT_EQ(response.result(), http::status::bad_request);
}

TEST_F(ServingTest, ServesThePlaceholderPageWhenTheInterfaceWasNotBuilt) {
  // The first shell is stopped before Start builds a new bundle and shell, which listen on a new
  // port.
  shell_->Stop();
  Start(ui_bundle::PlaceholderFiles());
  Response response = Get("/");
  EXPECT_EQ(response.result(), http::status::ok);
  EXPECT_EQ(response[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_NE(response.body().find("The interface was not built"), std::string::npos);
}

TEST_F(ServingTest, AKeptAlivePageConnectionIsDroppedWhenIdle) {
  auto socket = Open();
  beast::flat_buffer buffer;
  Response first = Exchange(socket, buffer, "GET / HTTP/1.1\r\nHost: " + host_ + "\r\n");
  EXPECT_EQ(first.result(), http::status::ok);
  // The next request gets a deadline of its own once the answer has been written; whether
  // the first one's has been replaced yet is not known here, so the clock goes on until the
  // connection ends (real time bounds the polling only).
  socket.non_blocking(true);
  boost::system::error_code error;
  // Each turn moves the fake clock by one handshake timeout and then sleeps 1 ms. The 10000 turns
  // bound the wait in real time, and any result other than would_block ends the loop.
  for (int i = 0; i < 10000; ++i) {
    clock_.Advance(HeadlessShell::kHandshakeTimeout);
    char byte;
    socket.read_some(asio::buffer(&byte, 1), error);
    if (error != asio::error::would_block) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(error, asio::error::eof);
}

}  // namespace
}  // namespace torvik::desktop
