#pragma once

#include <openssl/ssl.h>

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <span>
#include <vector>

namespace torvik::net {

// TLS over a TCP socket for bulk traffic, usable wherever an asio stream is (Beast's HTTP
// layer included). asio's ssl::stream moves one 16 KiB record per system call; here a write
// encrypts everything it is given and sends it with one write, and a read takes what the
// socket has, up to 64 KiB, and returns as much of it as the caller has room for.
//
// One read and one write may be in flight together, on one strand; a handshake runs alone.
// Records that a read produces (the answer to a key update) leave with the next write.
// Errors are asio's: a peer that hangs up without close_notify gives
// asio::ssl::error::stream_truncated, a close_notify gives asio::error::eof, a failure of the
// TLS layer an error of asio's SSL category (the same texts as asio's ssl::stream).
class TlsStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using next_layer_type = boost::asio::ip::tcp::socket;
  using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;
  using HandshakeType = boost::asio::ssl::stream_base::handshake_type;
  using ErrorCode = boost::system::error_code;

  TlsStream(const executor_type& executor, boost::asio::ssl::context& context);
  TlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
  TlsStream(TlsStream&&) = delete;  // the engine's I/O callbacks point back at the stream
  ~TlsStream();

  SSL* native_handle() { return ssl_; }
  executor_type get_executor() { return socket_.get_executor(); }
  next_layer_type& next_layer() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }

  template <class Token>
  auto async_handshake(HandshakeType type, Token&& token) {
    return boost::asio::async_compose<Token, void(ErrorCode)>(HandshakeOp{this, type}, token,
                                                              socket_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(ErrorCode, size_t)>(
        ReadOp{this, FirstNonEmpty(buffers)}, token, socket_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(ErrorCode, size_t)>(
        WriteOp<ConstBuffers>{this, buffers}, token, socket_);
  }

 private:
  static constexpr size_t kReadChunk = 64 * 1024;
  static constexpr size_t kMaxWriteBytes = 1024 * 1024;

  // What the engine needs before it can go on.
  enum class Want { kNothing, kInput, kError };
  // Where a composed operation stands when it is called again.
  enum class Step { kStart, kSent, kReceived, kPosted };

  template <class MutableBuffers>
  static boost::asio::mutable_buffer FirstNonEmpty(const MutableBuffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer buffer = *it;
      if (buffer.size() != 0) return buffer;
    }
    return {};
  }

  void BeginHandshake(HandshakeType type);
  Want Handshake(ErrorCode& ec);
  // Fills `buffer` from the records already received; `n` is what it got.
  Want Decrypt(std::span<uint8_t> buffer, size_t& n, ErrorCode& ec);
  ErrorCode Encrypt(std::span<const uint8_t> bytes);
  Want Classify(int result, ErrorCode& ec);
  // Moves the records waiting to leave to `sending_`; false when there are none.
  bool TakeOutput();
  // A socket read error as the TLS layer reports it.
  static ErrorCode InputError(const ErrorCode& ec);

  template <class Self>
  void Send(Self self) {
    boost::asio::async_write(socket_, boost::asio::buffer(sending_), std::move(self));
  }

  // Reads what the socket has into the (consumed) input buffer, then resumes `self`.
  template <class Self>
  void Receive(Self self) {
    input_.resize(kReadChunk);
    input_begin_ = input_end_ = 0;
    socket_.async_read_some(boost::asio::buffer(input_),
                            [this, self = std::move(self)](ErrorCode ec, size_t n) mutable {
                              input_end_ = n;
                              self(ec, n);
                            });
  }

  struct HandshakeOp {
    TlsStream* stream;
    HandshakeType type;
    Step step = Step::kStart;
    Want want = Want::kNothing;
    ErrorCode failure;

    template <class Self>
    void operator()(Self& self, ErrorCode ec = {}, size_t = 0) {
      if (step == Step::kSent) {
        stream->sending_.clear();
        if (ec) return self.complete(ec);
        if (want != Want::kInput) return self.complete(failure);
        step = Step::kReceived;
        return stream->Receive(std::move(self));
      }
      if (step == Step::kReceived && ec) return self.complete(InputError(ec));
      if (step == Step::kStart) stream->BeginHandshake(type);
      want = stream->Handshake(failure);
      // Records come out even when the handshake failed: the alert tells the peer why.
      if (stream->TakeOutput()) {
        step = Step::kSent;
        return stream->Send(std::move(self));
      }
      if (want != Want::kInput) {
        if (step == Step::kStart) {
          step = Step::kSent;  // finishes as after a send, without calling back from here
          return boost::asio::post(stream->get_executor(), std::move(self));
        }
        return self.complete(failure);
      }
      step = Step::kReceived;
      stream->Receive(std::move(self));
    }
  };

  struct ReadOp {
    TlsStream* stream;
    boost::asio::mutable_buffer buffer;
    Step step = Step::kStart;
    size_t got = 0;
    ErrorCode failure;

    template <class Self>
    void operator()(Self& self, ErrorCode ec = {}, size_t = 0) {
      if (step == Step::kPosted) return self.complete(failure, got);
      if (step == Step::kReceived && ec) return self.complete(InputError(ec), 0);
      Want want = Want::kNothing;
      if (buffer.size() != 0) {
        want = stream->Decrypt({static_cast<uint8_t*>(buffer.data()), buffer.size()}, got, failure);
      }
      if (want == Want::kInput) {
        step = Step::kReceived;
        return stream->Receive(std::move(self));
      }
      if (want == Want::kError) got = 0;
      if (step == Step::kStart) {
        step = Step::kPosted;
        return boost::asio::post(stream->get_executor(), std::move(self));
      }
      self.complete(failure, got);
    }
  };

  template <class ConstBuffers>
  struct WriteOp {
    TlsStream* stream;
    ConstBuffers buffers;
    Step step = Step::kStart;
    size_t consumed = 0;
    ErrorCode failure;

    template <class Self>
    void operator()(Self& self, ErrorCode ec = {}, size_t = 0) {
      if (step == Step::kSent) {
        stream->sending_.clear();
        return self.complete(ec, ec ? 0 : consumed);
      }
      if (step == Step::kPosted) return self.complete(failure, consumed);
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers) && consumed < kMaxWriteBytes; ++it) {
        boost::asio::const_buffer part = boost::asio::buffer(*it, kMaxWriteBytes - consumed);
        if (part.size() == 0) continue;
        failure = stream->Encrypt({static_cast<const uint8_t*>(part.data()), part.size()});
        if (failure) break;
        consumed += part.size();
      }
      if (failure) consumed = 0;
      if (!failure && stream->TakeOutput()) {
        step = Step::kSent;
        return stream->Send(std::move(self));
      }
      step = Step::kPosted;
      boost::asio::post(stream->get_executor(), std::move(self));
    }
  };

  friend struct TlsBio;

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  // Received bytes; the engine has taken those before input_begin_.
  std::vector<uint8_t> input_;
  size_t input_begin_ = 0;
  size_t input_end_ = 0;
  // Records the engine produced, and the ones a write or handshake is sending now.
  std::vector<uint8_t> output_;
  std::vector<uint8_t> sending_;
  // A failure met after a read had already got bytes: the next read reports it.
  ErrorCode deferred_error_;
};

}  // namespace torvik::net
