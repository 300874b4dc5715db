// Replays the fuzzer's seed corpus as a regression test in every build, clang or not.
#include <gtest/gtest.h>

#include "base/testing/corpus_replay.h"
#include "tunnel/fuzz/fuzz_checks.h"

namespace torvik::tunnel::fuzz {
namespace {

TEST(TunnelFuzzCorpusTest, ControlMessageSeeds) {
  torvik::test::ReplayCorpus(TORVIK_TUNNEL_CORPUS_DIR, CheckTunnelControl);
}

}  // namespace
}  // namespace torvik::tunnel::fuzz
