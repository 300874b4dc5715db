// libFuzzer entry: the WebSocket frame reader (see fuzz_checks.h).
#include "net/fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  torvik::net::fuzz::CheckFrameReader(data, size);
  return 0;
}
