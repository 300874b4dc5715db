/*
 * Fuzzer entry point: passes each input to FuzzReply and returns 0.
 */
#include "api/http/fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  torvik::api::http::fuzz::FuzzReply(data, size);
  return 0;
}
