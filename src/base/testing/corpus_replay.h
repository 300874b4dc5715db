#pragma once

// For tests only: replays a fuzzer's seed corpus as a regression test.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace torvik::test {

// Hands every file of `dir` to `check` (a fuzz target: bytes and their count) as one input,
// each under a trace that names the file; fails when `dir` is missing or holds no file, so a
// moved corpus cannot pass by replaying nothing.
template <class Check>
void ReplayCorpus(const std::filesystem::path& dir, Check&& check) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  ASSERT_FALSE(ec) << "corpus " << dir << ": " << ec.message();
  int files = 0;
  for (const auto& entry : it) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    ASSERT_TRUE(in) << "cannot open " << entry.path();
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    check(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    ++files;
  }
  EXPECT_GT(files, 0) << "corpus " << dir << " holds no file";
}

}  // namespace torvik::test
