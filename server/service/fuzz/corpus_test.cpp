// Replays the fuzzers' seed corpora as a regression test in every build, clang or not.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "service/fuzz/fuzz_checks.h"

namespace torvik::service::fuzz {
namespace {

void Replay(const char* name, void (*check)(const uint8_t*, size_t)) {
  std::filesystem::path dir = std::filesystem::path(TORVIK_SERVICE_CORPUS_DIR) / name;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().string());
    check(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    ++files;
  }
  EXPECT_GT(files, 0);
}

TEST(ServiceFuzzCorpusTest, RequestBodies) { Replay("body", CheckRequestBody); }
TEST(ServiceFuzzCorpusTest, Routes) { Replay("route", CheckRoute); }

}  // namespace
}  // namespace torvik::service::fuzz
