/*
 * Tests LoadOrCreateRelaySecret in a fresh temporary folder for each test. A secret it makes is 64
 * lowercase hex digits in a 0600 file, and a later call reads it back unchanged. A file that
 * others may read, or a path in a folder that does not exist, fails with an error naming the
 * cause.
 */
#include "service/node/relay_secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace torvik::service {
namespace {

namespace fs = std::filesystem;

class RelaySecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/relay_secret_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(RelaySecretTest, MadeOnceAsAPrivateFileThenKept) {
  std::string path = dir_ / "relay-secret";
  auto first = LoadOrCreateRelaySecret(path);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Masked to the permission bits, since st_mode also holds the file type.
  EXPECT_EQ(info.st_mode & 0777, 0600);

  auto second = LoadOrCreateRelaySecret(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // Nothing but the secret is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // Another folder, another secret.
  auto other = LoadOrCreateRelaySecret(dir_ / "other-secret");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
}

TEST_F(RelaySecretTest, RefusesAFileOthersMayReadAndAFolderThatIsNotThere) {
  std::string path = dir_ / "open-secret";
  std::ofstream(path) << "0123456789abcdef0123456789abcdef\n";
  ::chmod(path.c_str(), 0644);
  auto open = LoadOrCreateRelaySecret(path);
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().Text().find("open to other users"), std::string::npos);

  // The folder "absent" is never made, so the file cannot be created.
  auto nowhere = LoadOrCreateRelaySecret(dir_ / "absent" / "secret");
  ASSERT_FALSE(nowhere);
  EXPECT_NE(nowhere.error().Text().find("relay secret: create"), std::string::npos)
      << nowhere.error().Text();
}

}  // namespace
}  // namespace torvik::service
