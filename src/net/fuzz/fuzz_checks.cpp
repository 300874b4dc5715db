/*
 * Checks the WebSocket frame reader against one fuzz input. The same stream is read whole and in
 * small pieces, and both reads must agree. The messages read are then checked against the
 * protocol's rules, written again by the opposite end and read back. ReadStream is the reading
 * loop that all three reads share, and Require aborts the process so that the fuzzer records the
 * input.
 */
#include "net/fuzz/fuzz_checks.h"

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "net/ws_frames.h"

namespace torvik::net::fuzz {
namespace {

using ws::FrameReader;
using ws::FrameWriter;
using ws::Opcode;
using ws::Role;

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// DecodeUtf8 returns the number of bytes it consumed, with 0 for an invalid sequence. An empty
// span never enters the loop and counts as UTF-8.
bool IsUtf8(std::span<const uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (size_t i = 0; i < text.size();) {
    char32_t rune;
    const size_t n = DecodeUtf8(text.substr(i), &rune);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

struct Read {
  std::vector<std::pair<Opcode, std::vector<uint8_t>>> messages;
  std::string error;  // empty when the stream ended without one
};

// Reading stops at the first error, and the messages read before it are kept in `out`. `step` must
// not be zero.
Read ReadStream(Role role, size_t limit, std::span<const uint8_t> stream, size_t step) {
  FrameReader reader(role, limit);
  Read out;
  for (size_t at = 0; at < stream.size(); at += step) {
    const auto piece = stream.subspan(at, std::min(step, stream.size() - at));
    // Alternate between the two ways bytes come in.
    if ((at / step) % 2 == 0) {
      reader.Feed(piece);
    } else {
      auto room = reader.Prepare(piece.size());
      Require(room.size() >= piece.size(), "Prepare gave less room than asked for");
      std::copy(piece.begin(), piece.end(), room.begin());
      reader.Commit(piece.size());
    }
    // Every complete message is drained after each piece. An empty result means more bytes are
    // needed.
    for (;;) {
      auto next = reader.Next();
      if (!next) {
        out.error = next.error().Text();
        const uint16_t code = FrameReader::CloseCodeOf(next.error());
        Require(code == ws::kCloseProtocolError || code == ws::kCloseInvalidPayload ||
                    code == ws::kCloseTooBig,
                "unexpected close code");
        return out;
      }
      if (!*next) break;
      const auto& message = **next;
      // The payload is copied so that two readers' results can be compared with ==.
      out.messages.emplace_back(
          message.opcode, std::vector<uint8_t>(message.payload.begin(), message.payload.end()));
    }
  }
  return out;
}

}  // namespace

void CheckFrameReader(const uint8_t* data, size_t size) {
  if (size < 2) return;
  // For example, data[0] = 0x05 gives a server (bit 0 set) and step (5 >> 1) + 1 = 3. data[1] = 10
  // gives a limit of 20.
  const Role role = (data[0] & 1) ? Role::kServer : Role::kClient;
  const size_t step = (data[0] >> 1) + 1u;
  const size_t limit = data[1] == 0 ? 64 * 1024 : 2u * data[1];
  const std::span<const uint8_t> stream(data + 2, size - 2);

  // A step equal to the stream's size feeds the stream in one piece through Feed. An empty stream
  // gets step 1 so that the step is never zero.
  const Read whole = ReadStream(role, limit, stream, stream.empty() ? 1 : stream.size());
  const Read pieces = ReadStream(role, limit, stream, step);
  Require(whole.messages == pieces.messages, "messages depend on how the stream was cut");
  Require(whole.error == pieces.error, "the error depends on how the stream was cut");

  // The frames are written by the opposite role, since a reader expects what the other end sends.
  FrameWriter writer(role == Role::kClient ? Role::kServer : Role::kClient);
  for (const auto& [opcode, payload] : whole.messages) {
    const bool control =
        opcode == Opcode::kClose || opcode == Opcode::kPing || opcode == Opcode::kPong;
    Require(control || opcode == Opcode::kText || opcode == Opcode::kBinary, "bad opcode");
    // 125 bytes is the WebSocket cap on a control frame's payload.
    Require(control ? payload.size() <= 125 : payload.size() <= limit, "payload over the limit");
    if (opcode == Opcode::kText) Require(IsUtf8(payload), "text that is not UTF-8");
    if (opcode == Opcode::kClose) {
      Require(payload.size() != 1, "one-byte close payload");
      if (payload.size() > 2) {
        Require(IsUtf8(std::span(payload).subspan(2)), "close reason that is not UTF-8");
      }
    }
    writer.Append(opcode, payload);
  }
  const Read again = ReadStream(role, limit, writer.data(), writer.empty() ? 1 : writer.size());
  Require(again.error.empty(), "what the reader gave does not read back");
  Require(again.messages == whole.messages, "what the reader gave reads back differently");
}

}  // namespace torvik::net::fuzz
