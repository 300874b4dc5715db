// libFuzzer entry: the relay's text messages as the client reads them (see fuzz_checks.h).
#include "tunnel/fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  torvik::tunnel::fuzz::CheckTunnelControl(data, size);
  return 0;
}
