#pragma once

#include <cstddef>
#include <cstdint>

namespace torvik::relay::fuzz {

// One input each for the fuzzers and for the corpus replay test. Each runs the code under
// test and aborts with a message when an invariant breaks.

// The input is a text message from a client: hello and join decoding, token checking, and
// the encoders fed with whatever decoded.
void CheckControlMessage(const uint8_t* data, size_t size);

// The input is [prefix length][sender address: 4][member count][members: 4 each][packet].
void CheckRoute(const uint8_t* data, size_t size);

}  // namespace torvik::relay::fuzz
