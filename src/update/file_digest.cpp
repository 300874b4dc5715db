/*
 * Computes a file's SHA-256 with OpenSSL's EVP interface, reading 64 KiB at a time so memory use
 * does not grow with the file. The file and the digest context are held by unique_ptr with their
 * own deleters, so every return closes the file and frees the context.
 */
#include "update/file_digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "base/hex.h"

namespace torvik::update {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Result<std::string> FileSHA256Hex(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return Errorf("open %s: %s", path, std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Error::New("sha256: cannot start the digest");
  }
  char buf[64 * 1024];
  for (;;) {
    // A read shorter than the buffer means end of file or an error, and ferror tells which; a full
    // read loops again.
    const size_t n = std::fread(buf, 1, sizeof buf, file.get());
    if (n > 0) EVP_DigestUpdate(ctx.get(), buf, n);
    if (n < sizeof buf) {
      if (std::ferror(file.get())) return Errorf("read %s: %s", path, std::strerror(errno));
      break;
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // For SHA-256, length comes back as 32, giving 64 hex digits.
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return HexLower({digest, length});
}

}  // namespace torvik::update
