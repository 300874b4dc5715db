#pragma once

// WebSocket framing (RFC 6455) without the I/O: the relay link moves tens of thousands of
// small messages a second, so both ends write many frames with one system call and take
// many frames out of one read. The opening handshake is done with Beast's HTTP layer; from
// then on these two classes carry the stream. No extensions are negotiated.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace torvik::net::ws {

enum class Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Which end of the connection we are: a client masks what it sends and refuses masked
// frames; a server does the opposite.
enum class Role { kClient, kServer };

// The close codes we send or name.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseInvalidPayload = 1007;
inline constexpr uint16_t kCloseTooBig = 1009;

// Frames are appended to a growing buffer that is written out in one go.
class FrameWriter {
 public:
  explicit FrameWriter(Role role);

  // One whole frame (FIN set). A client masks the payload with a fresh key.
  void Append(Opcode opcode, std::span<const uint8_t> payload);
  void AppendClose(uint16_t code, std::string_view reason);

  std::span<const uint8_t> data() const { return buffer_; }
  size_t size() const { return buffer_.size(); }
  bool empty() const { return buffer_.empty(); }
  void clear() { buffer_.clear(); }

 private:
  uint32_t NextMaskKey();

  Role role_;
  std::vector<uint8_t> buffer_;
  uint64_t mask_state_;
};

// A whole message (fragments joined) or a control frame.
struct Message {
  Opcode opcode;  // kText, kBinary, kClose, kPing or kPong
  // Unmasked; valid until the next call of Next, Prepare or Commit.
  std::span<const uint8_t> payload;
};

// The close frame's status code (1005 when it carries none) and reason.
struct CloseReason {
  uint16_t code = 1005;
  std::string reason;
};
CloseReason ParseClosePayload(std::span<const uint8_t> payload);

// Bytes read from the stream go in; messages come out.
class FrameReader {
 public:
  FrameReader(Role role, size_t max_message);

  // Room for at least `min_size` more bytes from the stream; then Commit what was read.
  std::span<uint8_t> Prepare(size_t min_size = 16 * 1024);
  void Commit(size_t n);
  // Bytes that arrived before the framing took over (after the handshake).
  void Feed(std::span<const uint8_t> bytes);

  // The next message, nullopt when more bytes are needed, or an error for a stream that
  // breaks the protocol (the connection is then beyond repair). The error texts are those
  // of a close frame's reason; CloseCodeOf tells the code to send with it: "message too
  // big" (1009) for a message over the limit, "invalid UTF-8 in text message" (1007) for a
  // text message or close reason that is not UTF-8, 1002 for everything else (a close
  // payload of one byte is "bad close frame").
  Result<std::optional<Message>> Next();
  static uint16_t CloseCodeOf(const Error& err);

 private:
  Role role_;
  size_t max_message_;
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;  // first unconsumed byte
  size_t end_ = 0;    // one past the last byte read
  // A fragmented message being joined.
  std::vector<uint8_t> fragments_;
  std::optional<Opcode> fragmented_opcode_;
};

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string AcceptKey(std::string_view key);
// A fresh Sec-WebSocket-Key (16 random bytes, base64).
std::string NewHandshakeKey();

}  // namespace torvik::net::ws
