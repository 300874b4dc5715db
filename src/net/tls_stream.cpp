#include "tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <climits>
#include <cstring>

namespace torvik::net {

namespace asio = boost::asio;

// The engine's I/O: it reads received records from the stream's input buffer and appends
// the records it makes to its output buffer, so that the stream decides when the socket
// is used and with how much at a time.
struct TlsBio {
  static TlsStream& StreamOf(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

  static int Write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    auto& out = StreamOf(bio).output_;
    out.insert(out.end(), data, data + size);
    return size;
  }

  static int Read(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    TlsStream& stream = StreamOf(bio);
    const size_t available = stream.input_end_ - stream.input_begin_;
    if (available == 0) {
      BIO_set_retry_read(bio);  // the stream reads the socket and calls the engine again
      return -1;
    }
    const size_t n = std::min(available, static_cast<size_t>(size));
    std::memcpy(data, stream.input_.data() + stream.input_begin_, n);
    stream.input_begin_ += n;
    return static_cast<int>(n);
  }

  static long Ctrl(BIO* bio, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING: {
        TlsStream& stream = StreamOf(bio);
        return static_cast<long>(stream.input_end_ - stream.input_begin_);
      }
      case BIO_CTRL_WPENDING:
        return static_cast<long>(StreamOf(bio).output_.size());
      default:
        return 0;
    }
  }

  static const BIO_METHOD* Method() {
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls stream");
      BIO_meth_set_write(m, &Write);
      BIO_meth_set_read(m, &Read);
      BIO_meth_set_ctrl(m, &Ctrl);
      return m;
    }();
    return method;
  }
};

TlsStream::TlsStream(const executor_type& executor, asio::ssl::context& context)
    : TlsStream(asio::ip::tcp::socket(executor), context) {}

TlsStream::TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context)
    : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
  if (!ssl_) {
    throw boost::system::system_error(
        ErrorCode(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()), "SSL_new");
  }
  BIO* bio = BIO_new(TlsBio::Method());
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);  // one reference for both directions
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

void TlsStream::BeginHandshake(HandshakeType type) {
  if (type == asio::ssl::stream_base::client) {
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
}

TlsStream::Want TlsStream::Handshake(ErrorCode& ec) {
  ERR_clear_error();
  return Classify(SSL_do_handshake(ssl_), ec);
}

TlsStream::Want TlsStream::Decrypt(std::span<uint8_t> buffer, size_t& n, ErrorCode& ec) {
  n = 0;
  if (deferred_error_) {
    ec = std::exchange(deferred_error_, {});
    return Want::kError;
  }
  while (n < buffer.size()) {
    ERR_clear_error();
    size_t got = 0;
    const int result = SSL_read_ex(ssl_, buffer.data() + n, buffer.size() - n, &got);
    if (result == 1) {
      n += got;
      continue;
    }
    ErrorCode failure;
    const Want want = Classify(result, failure);
    if (n == 0) {
      ec = failure;
      return want;
    }
    if (want == Want::kError) deferred_error_ = failure;
    break;
  }
  return Want::kNothing;
}

TlsStream::ErrorCode TlsStream::Encrypt(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ERR_clear_error();
    size_t written = 0;
    const int result =
        SSL_write_ex(ssl_, bytes.data(), std::min<size_t>(bytes.size(), INT_MAX), &written);
    if (result != 1) {
      ErrorCode ec;
      // The output never blocks, so anything but success is a failure.
      if (Classify(result, ec) != Want::kError) ec = asio::ssl::error::unspecified_system_error;
      return ec;
    }
    bytes = bytes.subspan(written);
  }
  return {};
}

TlsStream::Want TlsStream::Classify(int result, ErrorCode& ec) {
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_NONE:
      return Want::kNothing;
    case SSL_ERROR_WANT_READ:
      return Want::kInput;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      return Want::kError;
    case SSL_ERROR_SSL:
      if (unsigned long code = ERR_get_error(); code != 0) {
        ec = ErrorCode(static_cast<int>(code), asio::error::get_ssl_category());
        return Want::kError;
      }
      break;
    default:
      break;
  }
  ec = asio::ssl::error::unspecified_system_error;
  return Want::kError;
}

bool TlsStream::TakeOutput() {
  if (output_.empty()) return false;
  sending_.swap(output_);  // sending_ is empty: one send at a time
  return true;
}

TlsStream::ErrorCode TlsStream::InputError(const ErrorCode& ec) {
  if (ec == asio::error::eof) return asio::ssl::error::stream_truncated;
  return ec;
}

}  // namespace torvik::net
