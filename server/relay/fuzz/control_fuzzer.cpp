// libFuzzer entry: control messages a client may send (see fuzz_checks.h).
#include "relay/fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  torvik::relay::fuzz::CheckControlMessage(data, size);
  return 0;
}
