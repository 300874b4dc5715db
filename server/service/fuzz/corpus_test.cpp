// Replays the fuzzers' seed corpora as a regression test in every build, clang or not.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/corpus_replay.h"
#include "service/fuzz/fuzz_checks.h"

namespace torvik::service::fuzz {
namespace {

const std::filesystem::path kCorpus = TORVIK_SERVICE_CORPUS_DIR;

TEST(ServiceFuzzCorpusTest, RequestBodies) {
  torvik::test::ReplayCorpus(kCorpus / "body", CheckRequestBody);
}
TEST(ServiceFuzzCorpusTest, Routes) { torvik::test::ReplayCorpus(kCorpus / "route", CheckRoute); }

}  // namespace
}  // namespace torvik::service::fuzz
