#pragma once

#include <cstddef>
#include <cstdint>

namespace torvik::api::http::fuzz {

// Reads `data` as a reply body into every reply shape. Aborts when a reader breaks its
// contract (an error without a "json: " text, a list of the wrong length).
void FuzzReply(const uint8_t* data, size_t size);

// Reads `data` as an error body; the first byte picks the status. Aborts when the error
// text is empty or not valid UTF-8.
void FuzzErrorBody(const uint8_t* data, size_t size);

}  // namespace torvik::api::http::fuzz
