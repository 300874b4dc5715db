// libFuzzer entry: see fuzz_checks.h.
#include "service/fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  torvik::service::fuzz::CheckRoute(data, size);
  return 0;
}
