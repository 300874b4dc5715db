/*
 * Loads the relay's token secret from a file and creates it first when the file does not exist. A
 * new secret is 32 random bytes written as lowercase hex, placed in a private temporary file
 * beside the target and then hard-linked into place. Because link refuses to replace an existing
 * file, two processes starting at once keep whichever secret landed first. The secret is always
 * read back through relay::LoadSecret.
 */
#include "service/node/relay_secret.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/hex.h"
#include "relay/options.h"

namespace torvik::service {
namespace {

Result<std::string> NewSecretText() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error::New("no random bytes for a secret");
  // 32 bytes give 64 hex characters plus a newline.
  return HexLower(bytes) + "\n";
}

// Writes a new secret beside `path` and links it into place unless a file is there already.
Error CreateSecretFile(const std::string& path) {
  auto secret = NewSecretText();
  if (!secret) return secret.error();
  std::string temp = path + ".new.XXXXXX";
  int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0) return Errorf("create %q: %s", temp, std::strerror(errno));
  bool written =
      ::write(fd, secret->data(), secret->size()) == ssize_t(secret->size()) && ::fsync(fd) == 0;
  // errno is saved before close, which could overwrite the error from write or fsync.
  int write_errno = errno;
  ::close(fd);
  Error err;
  if (!written) {
    err = Errorf("write %q: %s", temp, std::strerror(write_errno));
  } else if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    err = Errorf("create %q: %s", path, std::strerror(errno));
  }
  ::unlink(temp.c_str());
  return err;
}

}  // namespace

Result<std::string> LoadOrCreateRelaySecret(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // Any stat failure other than a missing file is returned as is, and no file is created.
    if (errno != ENOENT) return Errorf("relay secret %q: %s", path, std::strerror(errno));
    if (auto err = CreateSecretFile(path)) return Errorf("relay secret: %w", err);
  }
  // This reads the file whether it was found, created here, or created by a concurrent process.
  return relay::LoadSecret(path, nullptr);
}

}  // namespace torvik::service
