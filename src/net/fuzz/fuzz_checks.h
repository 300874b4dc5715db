#pragma once

#include <cstddef>
#include <cstdint>

namespace torvik::net::fuzz {

// One input for the fuzzer and for the corpus replay test: runs the WebSocket frame reader
// over a stream and aborts with a message when an invariant breaks.
//
// Byte 0 chooses the reading end (bit 0: 0 a client, 1 a server) and the size of the pieces
// the stream is fed in (bits 1-7, plus one: 1 to 128 bytes); byte 1 the message limit
// (0: 64 KiB, else twice its value). The rest is the stream.
//
// The reader must give the same messages and the same error whether the stream comes in
// one piece or in small ones; no data message may exceed the limit, no control payload 125
// bytes; text messages and close reasons are UTF-8; a close payload is not one byte; an
// error's close code is 1002, 1007 or 1009. What it read, written again by the other end,
// must read back the same.
void CheckFrameReader(const uint8_t* data, size_t size);

}  // namespace torvik::net::fuzz
