// libFuzzer entry: the routing decision for one packet (see fuzz_checks.h).
#include "relay/fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  torvik::relay::fuzz::CheckRoute(data, size);
  return 0;
}
