/*
 * Creates, stores and uses Ed25519 release-signing keys with libsodium, giving keys and signatures
 * as lowercase hex. GenerateReleaseKeyPair makes a new pair, and WriteReleaseKeyFile also writes
 * its secret to a new file readable only by its owner. ReleasePublicKeyHex derives the public half
 * from raw secret-key bytes. SignReleaseOffer signs the message that
 * release_message::ReleaseMessage builds from a platform, version, URL and digest, and returns the
 * detached signature.
 */
#include "service/api/release_signing.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/hex.h"
#include "release_message/release_message.h"

namespace torvik::service {
namespace {

std::string Hex(const unsigned char* bytes, size_t size) {
  return HexLower(std::span<const unsigned char>(bytes, size));
}

}  // namespace

Result<ReleaseKeyPair> GenerateReleaseKeyPair() {
  if (sodium_init() < 0) return Error::New("release key: libsodium did not start");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  ReleaseKeyPair pair{.secret_hex = Hex(sk, sizeof sk), .public_hex = Hex(pk, sizeof pk)};
  // The secret bytes are wiped from the stack once they are copied into hex.
  sodium_memzero(sk, sizeof sk);
  return pair;
}

std::string ReleasePublicKeyHex(std::string_view secret_key) {
  // secret_key is raw bytes, not hex; a wrong length gives an empty string rather than an error.
  if (secret_key.size() != crypto_sign_SECRETKEYBYTES) return "";
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  crypto_sign_ed25519_sk_to_pk(pk, reinterpret_cast<const unsigned char*>(secret_key.data()));
  return Hex(pk, sizeof pk);
}

Result<std::string> SignReleaseOffer(std::string_view secret_key, std::string_view platform,
                                     std::string_view version, std::string_view url,
                                     std::string_view sha256) {
  // The length is checked before any message is built.
  if (secret_key.size() != crypto_sign_SECRETKEYBYTES) {
    return Error::New("sign release: the key is not an Ed25519 secret key");
  }
  auto message = release_message::ReleaseMessage(platform, version, url, sha256);
  if (!message) return Errorf("sign release: %w", message.error());
  if (sodium_init() < 0) return Error::New("sign release: libsodium did not start");
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message->data()),
                       message->size(), reinterpret_cast<const unsigned char*>(secret_key.data()));
  return Hex(signature, sizeof signature);
}

Result<ReleaseKeyPair> WriteReleaseKeyFile(const std::string& path) {
  auto pair = GenerateReleaseKeyPair();
  if (!pair) return pair.error();
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return Errorf("release key %s: %s", path, std::strerror(errno));
  ::fchmod(fd, S_IRUSR | S_IWUSR);  // exactly 0600, whatever the umask
  const std::string text = pair->secret_hex + "\n";
  // A short write counts as failure, and fsync is only tried after a full write.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  // errno is saved before close, which may change it.
  const int err = errno;
  ::close(fd);
  // The partial file is removed so a retry, which uses O_EXCL, can create it again.
  if (!written) {
    ::unlink(path.c_str());
    return Errorf("release key %s: %s", path, std::strerror(err));
  }
  return pair;
}

}  // namespace torvik::service
