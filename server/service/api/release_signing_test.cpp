/*
 * Tests the release-signing functions against the client side. A generated pair's secret signs an
 * offer that update::VerifyReleaseSignature accepts with the public half. Inputs that cannot be
 * signed are refused with fixed texts. The key file is created new with mode 0600 whatever the
 * umask, and never over an existing path or through a symbolic link. Keys pass between the
 * functions as hex, so each test turns the hex secret back into bytes with Unhex before signing.
 */
#include "service/api/release_signing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "release_message/release_message.h"
#include "update/release_signature.h"

namespace torvik::service {
namespace {

namespace fs = std::filesystem;

std::string Unhex(const std::string& hex) {
  std::string bytes;
  // Reads two digits at a time; an odd trailing digit is dropped, since i + 1 must stay inside the
  // string.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// What the service signs with libsodium, the client verifies with OpenSSL.
TEST(ReleaseSigningTest, TheClientVerifiesWhatTheServiceSigns) {
  auto pair = GenerateReleaseKeyPair();
  ASSERT_TRUE(pair) << pair.error().Text();
  ASSERT_EQ(pair->secret_hex.size(), 128u);
  ASSERT_EQ(pair->public_hex.size(), 64u);
  const std::string secret = Unhex(pair->secret_hex);
  // The public half derived from the raw secret must equal the hex the generator returned, so both
  // paths agree on one encoding.
  EXPECT_EQ(ReleasePublicKeyHex(secret), pair->public_hex);

  auto signature = SignReleaseOffer(secret, "linux", "0.8.0", "https://dl/x.deb", "ab");
  ASSERT_TRUE(signature) << signature.error().Text();
  auto message = release_message::ReleaseMessage("linux", "0.8.0", "https://dl/x.deb", "ab");
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(update::VerifyReleaseSignature(pair->public_hex, *message, *signature).Text(), "");
  // The same signature over a message naming another platform must fail, so the platform is part
  // of what is signed.
  auto other = release_message::ReleaseMessage("windows", "0.8.0", "https://dl/x.deb", "ab");
  EXPECT_EQ(update::VerifyReleaseSignature(pair->public_hex, *other, *signature).Text(),
            "release signature: does not verify");
}

TEST(ReleaseSigningTest, RefusesWhatCannotBeSigned) {
  auto pair = GenerateReleaseKeyPair();
  ASSERT_TRUE(pair);
  const std::string secret = Unhex(pair->secret_hex);
  EXPECT_EQ(SignReleaseOffer(secret, "linux", "0.8.0\n", "https://d", "ab").error().Text(),
            "sign release: release version: contains a line break");
  // Dropping one byte leaves 63 bytes, which is refused as not a 64-byte secret key.
  EXPECT_EQ(SignReleaseOffer(secret.substr(1), "linux", "0.8.0", "https://d", "ab").error().Text(),
            "sign release: the key is not an Ed25519 secret key");
}

TEST(ReleaseSigningTest, TheKeyFileIsNewAndTheOwnersAlone) {
  const fs::path dir =
      fs::temp_directory_path() / ("release_key_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string file = (dir / "release.key").string();
  const mode_t old_umask = ::umask(0);  // a careless umask must not widen the file
  auto pair = WriteReleaseKeyFile(file);
  ::umask(old_umask);
  ASSERT_TRUE(pair) << pair.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // With the umask at 0, a mode of 0600 here can only come from WriteReleaseKeyFile itself.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  // The file holds the secret key as hex digits and one trailing newline, nothing else.
  EXPECT_EQ(text.str(), pair->secret_hex + "\n");

  // Never over an existing key, nor through a link.
  auto again = WriteReleaseKeyFile(file);
  ASSERT_FALSE(again);
  // The reason after the path is the system's text for the existing file.
  EXPECT_EQ(again.error().Text(), "release key " + file + ": File exists");
  fs::create_symlink(dir / "elsewhere", dir / "link.key");
  EXPECT_FALSE(WriteReleaseKeyFile((dir / "link.key").string()));
  // The link points at a path that does not exist, and the write must not create it by following
  // the link.
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace torvik::service
