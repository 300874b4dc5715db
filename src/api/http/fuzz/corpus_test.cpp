// The fuzzers' seed corpora, replayed on every test run.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "api/http/fuzz/fuzz_targets.h"

namespace torvik::api::http::fuzz {
namespace {

void Replay(const std::string& dir, void (*target)(const uint8_t*, size_t)) {
  int files = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(TORVIK_API_HTTP_CORPUS_DIR) + "/" + dir)) {
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    target(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ++files;
  }
  EXPECT_GT(files, 0);
}

TEST(FuzzCorpusTest, ReplySeedsDecode) { Replay("reply", FuzzReply); }

TEST(FuzzCorpusTest, ErrorBodySeedsDecode) { Replay("error_body", FuzzErrorBody); }

}  // namespace
}  // namespace torvik::api::http::fuzz
