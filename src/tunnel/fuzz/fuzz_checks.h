#pragma once

#include <cstddef>
#include <cstdint>

namespace torvik::tunnel::fuzz {

// One input for the fuzzer and for the corpus replay test: runs the client's decoding of
// the relay's text messages and aborts with a message when an invariant breaks.
//
// Without a NUL byte the input is one message. With one it is a sequence of messages
// separated by NUL bytes, where an empty message stands for a room switch.
//
// Each message is decoded as an AuthResponse and as a SetupReply, and handed to two peer
// tables, one whose window is on screen (events) and one whose is not (toasts). Each table
// must match a small model of the documented rules after every message, and must neither
// change nor call out when the message comes with the context of a room that has ended.
void CheckTunnelControl(const uint8_t* data, size_t size);

}  // namespace torvik::tunnel::fuzz
