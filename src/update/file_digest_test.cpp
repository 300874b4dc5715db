/*
 * Checks FileSHA256Hex against known digests and its error texts. Each test gets a scratch folder
 * that SetUp creates and TearDown removes with everything in it; Write puts a file there and
 * returns its path.
 */
#include "update/file_digest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace torvik::update {
namespace {

namespace fs = std::filesystem;

class FileDigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side from sharing one folder.
    dir_ = fs::temp_directory_path() / ("file_digest_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& data) {
    const fs::path path = dir_ / name;
    // The temporary ofstream is flushed and closed at the end of this statement, before the digest
    // reads the file.
    std::ofstream(path, std::ios::binary) << data;
    return path.string();
  }

  fs::path dir_;
};

TEST_F(FileDigestTest, KnownDigests) {
  struct Case {
    const char* name;
    std::string data;
    const char* hex;
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Larger than one read: the pieces must add up to the whole.
      {"a million a", std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hex = FileSHA256Hex(Write(c.name, c.data));
    ASSERT_TRUE(hex.ok()) << hex.error().Text();
    EXPECT_EQ(*hex, c.hex);
  }
}

TEST_F(FileDigestTest, AFileThatCannotBeReadIsAnError) {
  const std::string missing = (dir_ / "missing").string();
  auto hex = FileSHA256Hex(missing);
  ASSERT_FALSE(hex.ok());
  // The text after the path is strerror's message for the errno that fopen left.
  EXPECT_EQ(hex.error().Text(), "open " + missing + ": No such file or directory");

  // The test expects a folder to open and then to fail at the read step, which gives the "read"
  // prefix.
  auto folder = FileSHA256Hex(dir_.string());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().Text(), "read " + dir_.string() + ": Is a directory");
}

}  // namespace
}  // namespace torvik::update
