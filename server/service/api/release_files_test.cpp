/*
 * Tests the release file helpers. A table of names covers accepted package names, the lengths 255
 * and 256, an embedded NUL, a non-ASCII name and path separators. Content types are checked by
 * suffix. Opening is tested in a scratch folder under the temp directory that holds a regular
 * file, a subfolder, a symbolic link out of the folder and a FIFO.
 */
#include "release_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace torvik::service {
namespace {

namespace fs = std::filesystem;

TEST(ReleaseFilesTest, OnlyPlainFileNamesAreAskedFor) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The NUL case is built with an explicit length of 3; a plain literal would end at the NUL.
  const Case cases[] = {
      {"torvik-lan_0.8.0-1_amd64.deb", true},
      {"torvik-setup-0.8.0.exe", true},
      {"pkg_1.0+dfsg~rc1.deb", true},
      {"", false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"../etc/passwd", false},
      {"a/b.deb", false},
      {"a\\b.deb", false},
      {"a b.deb", false},
      {std::string("a\0b", 3), false},
      {"файл.deb", false},
      {"x:y.deb", false},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsReleaseFileName(c.name), c.ok);
  }
}

TEST(ReleaseFilesTest, ContentTypeByName) {
  EXPECT_EQ(ReleaseContentType("torvik-lan_0.8.0-1_amd64.deb"),
            "application/vnd.debian.binary-package");
  EXPECT_EQ(ReleaseContentType("setup.exe"), "application/octet-stream");
  // A bare "deb" lacks the dot and so gets the generic type.
  EXPECT_EQ(ReleaseContentType("deb"), "application/octet-stream");
}

// Only a regular file in the folder itself is opened: no link out of it, no folder, no FIFO
// (which would otherwise hold the open up until a writer came).
TEST(ReleaseFilesTest, OpensOnlyRegularFilesInTheFolder) {
  // The process id keeps parallel runs apart, and removing the folder first clears what an earlier
  // failed run left.
  const fs::path dir =
      fs::temp_directory_path() / ("release_files_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "release.deb") << "package";
  fs::create_symlink("/etc/hostname", dir / "link.deb");
  ASSERT_EQ(::mkfifo((dir / "fifo.deb").c_str(), 0600), 0);

  auto file = OpenReleaseFile(dir.string(), "release.deb");
  ASSERT_TRUE(file.ok()) << file.error().Text();
  ASSERT_NE(*file, nullptr);
  char buffer[16] = {};
  // The buffer starts zeroed, so the 7 bytes read form a terminated string.
  EXPECT_EQ(::read((*file)->fd, buffer, sizeof buffer), 7);
  EXPECT_EQ(std::string(buffer), "package");

  // Each case must succeed with a null file, not an error. The missing name and the link are
  // caught by open; the folder and the FIFO open and are refused by fstat.
  for (const char* name : {"missing.deb", "link.deb", "folder", "fifo.deb"}) {
    SCOPED_TRACE(name);
    auto other = OpenReleaseFile(dir.string(), name);
    ASSERT_TRUE(other.ok()) << other.error().Text();
    EXPECT_EQ(*other, nullptr);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace torvik::service
