// Replays the fuzzers' seed corpora as a regression test in every build, clang or not.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/corpus_replay.h"
#include "relay/fuzz/fuzz_checks.h"

namespace torvik::relay::fuzz {
namespace {

const std::filesystem::path kCorpus = TORVIK_RELAY_CORPUS_DIR;

TEST(FuzzCorpusTest, ControlMessages) {
  torvik::test::ReplayCorpus(kCorpus / "control", CheckControlMessage);
}
TEST(FuzzCorpusTest, Routing) { torvik::test::ReplayCorpus(kCorpus / "routing", CheckRoute); }

}  // namespace
}  // namespace torvik::relay::fuzz
