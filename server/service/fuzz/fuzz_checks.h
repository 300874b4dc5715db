#pragma once

#include <cstddef>
#include <cstdint>

namespace torvik::service::fuzz {

// One input each for the fuzzers and for the corpus replay test. Each runs the code under
// test and aborts with a message when an invariant breaks.

// The input is a request body: decoded as the registration form, validated, and (split at
// its first line break) compared as two version texts.
void CheckRequestBody(const uint8_t* data, size_t size);

// The input is "METHOD PATH[?QUERY]": routed over the service's routes; what matched is
// encoded again and must route to the same place.
void CheckRoute(const uint8_t* data, size_t size);

}  // namespace torvik::service::fuzz
