// Replays the fuzzer's seed corpus as a regression test in every build, clang or not.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "net/fuzz/fuzz_checks.h"

namespace torvik::net::fuzz {
namespace {

TEST(NetFuzzCorpusTest, FrameReaderSeeds) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TORVIK_NET_CORPUS_DIR)) {
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CheckFrameReader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ++files;
  }
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace torvik::net::fuzz
