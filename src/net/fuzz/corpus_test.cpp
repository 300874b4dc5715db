// Replays the fuzzer's seed corpus as a regression test in every build, clang or not.
#include <gtest/gtest.h>

#include "base/testing/corpus_replay.h"
#include "net/fuzz/fuzz_checks.h"

namespace torvik::net::fuzz {
namespace {

TEST(NetFuzzCorpusTest, FrameReaderSeeds) {
  torvik::test::ReplayCorpus(TORVIK_NET_CORPUS_DIR, CheckFrameReader);
}

}  // namespace
}  // namespace torvik::net::fuzz
