/*
 * Checks that the generated tables match their source folders byte for byte and by digest, and
 * that Bundle finds files with the right media type, ETag and caching flag. ExpectSameAsFolder
 * walks the folder on disk, reads each embedded path back from it and compares the two sets of
 * paths, so a missing or extra file fails as surely as changed bytes. The remaining tests cover
 * lookups, misses, ContentTypeFor by extension and the bundle built into the program.
 */
#include "ui_bundle/bundle.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "base/hex.h"
#include "ui_bundle/testing_bundles.h"

namespace torvik::ui_bundle {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file in binary mode; a file that cannot be opened yields an empty string,
  // which then fails the byte comparison.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // Lower-case hex, the same form the table's sha256 field holds.
  return HexLower(digest);
}

std::string AsString(std::span<const unsigned char> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The generated table holds exactly the folder's files, byte for byte, with their digests.
void ExpectSameAsFolder(std::span<const EmbeddedFile> files, const fs::path& folder) {
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Only regular files count: folders have no entry of their own in the table.
    if (entry.is_regular_file()) on_disk.insert(entry.path().lexically_relative(folder).string());
  }
  std::set<std::string> embedded;
  for (const auto& file : files) {
    SCOPED_TRACE(file.path);
    embedded.insert(std::string(file.path));
    const std::string bytes = ReadFile(folder / fs::path(file.path));
    EXPECT_EQ(AsString(file.bytes), bytes);
    // The digest in the table must be the hash of the bytes on disk, not just of the embedded
    // copy.
    EXPECT_EQ(file.sha256, Sha256Hex(bytes));
  }
  // Comparing sets catches files left out of the table as well as files it has that the folder
  // lacks.
  EXPECT_EQ(embedded, on_disk);
}

TEST(EmbedFolderTest, EmbedsEveryFileOfTheFixtureByteForByte) {
  ExpectSameAsFolder(FixtureFiles(), TORVIK_UI_FIXTURE_DIR);
  // The fixture holds what a generator gets wrong first: a nested folder, a name with
  // spaces, every byte value and an empty file.
  Bundle bundle(FixtureFiles());
  ASSERT_NE(bundle.Find("sub dir/style sheet.css"), nullptr);
  const Asset* binary = bundle.Find("assets/all-bytes.woff2");
  ASSERT_NE(binary, nullptr);
  // 768 bytes are the values 0 to 255 three times over, so byte i must equal i % 256.
  ASSERT_EQ(binary->bytes.size(), 768u);
  for (size_t i = 0; i < binary->bytes.size(); ++i) ASSERT_EQ(binary->bytes[i], i % 256) << i;
  const Asset* empty = bundle.Find("empty.txt");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->bytes.empty());
  // A zero-byte file still gets an ETag: the quoted digest of no bytes.
  EXPECT_EQ(empty->etag, "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"");
}

TEST(EmbedFolderTest, EmbedsThePlaceholderPage) {
  ExpectSameAsFolder(PlaceholderFiles(), TORVIK_UI_PLACEHOLDER_DIR);
  Bundle bundle(PlaceholderFiles());
  const Asset* index = bundle.Find("index.html");
  ASSERT_NE(index, nullptr);
  // The placeholder page must say that the interface was not built.
  EXPECT_NE(AsString(index->bytes).find("The interface was not built"), std::string::npos);
}

TEST(BundleTest, FindsFilesWithTheirTypesAndCaching) {
  Bundle bundle(FixtureFiles());
  const struct {
    const char* path;
    const char* content_type;
    bool immutable;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8", false},
      {"assets/app-1a2b3c4d.js", "text/javascript; charset=utf-8", true},
      {"assets/all-bytes.woff2", "font/woff2", true},
      {"sub dir/style sheet.css", "text/css; charset=utf-8", false},
      {"empty.txt", "text/plain; charset=utf-8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Asset* asset = bundle.Find(c.path);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->content_type, c.content_type);
    EXPECT_EQ(asset->immutable, c.immutable);
    // The ETag must be the quoted digest of the very bytes served.
    EXPECT_EQ(asset->etag, "\"" + Sha256Hex(AsString(asset->bytes)) + "\"");
  }
  // Lookups are exact and case-sensitive: no leading '/', no folder names, no prefixes, no other
  // letter case, and not the empty path.
  for (const char* missing : {"", "/index.html", "assets", "assets/", "index.htm", "INDEX.HTML"}) {
    EXPECT_EQ(bundle.Find(missing), nullptr) << missing;
  }
}

TEST(BundleTest, ContentTypesByExtension) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"a.SVG", "image/svg+xml"},
      {"x/y.min.mjs", "text/javascript; charset=utf-8"},
      {"favicon.ico", "image/x-icon"},
      {"font.woff", "font/woff"},
      {".html", "application/octet-stream"},  // a hidden file, not an extension
      {"dir.css/readme", "application/octet-stream"},
      {"noextension", "application/octet-stream"},
  };
  // Covers upper-case extensions, a file name with two dots, and names without a usable extension.
  for (const auto& c : cases) EXPECT_EQ(ContentTypeFor(c.path), c.type) << c.path;
}

TEST(BundleTest, TheBuiltInBundleHasAPage) {
  const Asset* index = InterfaceBundle().Find("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  EXPECT_FALSE(index->bytes.empty());
}

}  // namespace
}  // namespace torvik::ui_bundle
