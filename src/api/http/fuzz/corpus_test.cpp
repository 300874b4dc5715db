// The fuzzers' seed corpora, replayed on every test run.

#include <gtest/gtest.h>

#include <filesystem>

#include "api/http/fuzz/fuzz_targets.h"
#include "base/testing/corpus_replay.h"

namespace torvik::api::http::fuzz {
namespace {

const std::filesystem::path kCorpus = TORVIK_API_HTTP_CORPUS_DIR;

TEST(FuzzCorpusTest, ReplySeedsDecode) { torvik::test::ReplayCorpus(kCorpus / "reply", FuzzReply); }

TEST(FuzzCorpusTest, ErrorBodySeedsDecode) {
  torvik::test::ReplayCorpus(kCorpus / "error_body", FuzzErrorBody);
}

}  // namespace
}  // namespace torvik::api::http::fuzz
