#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ui_bundle/embedded_file.h"

namespace torvik::ui_bundle {

// A file of the bundle with what an HTTP answer needs besides its bytes.
struct Asset {
  std::string_view path;
  std::string_view content_type;
  std::string etag;  // strong: the quoted SHA-256 of the bytes
  std::span<const unsigned char> bytes;
  // Built files under assets/ carry a hash of their contents in their names, so a name never
  // gets other contents and caches may keep them for good; index.html and the rest may change.
  bool immutable = false;
};

// The files of a built page, found by path. Views into `files`, which must be static.
class Bundle {
 public:
  explicit Bundle(std::span<const EmbeddedFile> files);

  // The file at `path` ('/'-separated, without the leading '/'), or null.
  const Asset* Find(std::string_view path) const;
  const std::vector<Asset>& assets() const { return assets_; }

 private:
  std::vector<Asset> assets_;  // sorted by path
};

// The media type served for a file, by its extension; "application/octet-stream" for one
// that is not known. Texts are UTF-8.
std::string_view ContentTypeFor(std::string_view path);

// The bundle built into this program.
const Bundle& InterfaceBundle();

}  // namespace torvik::ui_bundle
