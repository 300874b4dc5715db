/*
 * Drives VerifyReleaseSignature through a table of cases built from two fresh test key pairs. A
 * valid signature and its upper-case form must pass; keys, signatures and messages changed one at
 * a time must each give the exact error text listed.
 */
#include "update/release_signature.h"

#include <gtest/gtest.h>

#include "update/release_test_signer.h"

namespace torvik::update {
namespace {

TEST(ReleaseSignatureTest, VerifiesOnlyTheKeysOwnSignatureOfThatMessage) {
  const TestReleaseSigner signer;
  const TestReleaseSigner other;
  const std::string key = signer.PublicKeyHex();
  // 32 key bytes written as 64 hex digits.
  ASSERT_EQ(key.size(), 64u);
  const std::string message = "torvik.lan release offer v1\nlinux\n0.8.0\nhttps://d\nab\n";
  const std::string good = signer.Sign(message);
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string flipped = good;
  // Changing the hex digit at index 10 changes byte 5 of the signature, which must no longer
  // verify.
  flipped[10] = flipped[10] == '0' ? '1' : '0';

  struct Case {
    const char* name;
    std::string key, message, signature;
    const char* error;  // "" : verifies
  };
  const Case cases[] = {
      {"good", key, message, good, ""},
      {"upper-case hex", key, message, upper, ""},
      {"no key in the build", "", message, good, "this build has no release key: updates are off"},
      {"key not hex", std::string(64, 'g'), message, good,
       "release key: not an Ed25519 public key"},
      {"key too short", key.substr(2), message, good, "release key: not an Ed25519 public key"},
      {"no signature", key, message, "", "release signature: missing"},
      {"signature too short", key, message, good.substr(2), "release signature: malformed"},
      {"signature not hex", key, message, std::string(128, 'z'), "release signature: malformed"},
      {"one bit changed", key, message, flipped, "release signature: does not verify"},
      {"other message", key, message + "x", good, "release signature: does not verify"},
      {"other key", other.PublicKeyHex(), message, good, "release signature: does not verify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyReleaseSignature(c.key, c.message, c.signature).Text(), c.error);
  }
}

}  // namespace
}  // namespace torvik::update
