/*
 * Turns a static table of embedded files into Assets that carry what an HTTP answer needs: a media
 * type from the extension, the quoted SHA-256 as a strong ETag, and an immutable flag for paths
 * under assets/. The constructor sorts the assets by path once, so Find can binary-search them
 * with lower_bound. LessByPath is the mixed comparison that lets lower_bound weigh an Asset
 * against a bare path. InterfaceBundle builds the program's own bundle on its first call and keeps
 * it from then on.
 */
#include "ui_bundle/bundle.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace torvik::ui_bundle {
namespace {

// Searched in order and compared with an extension already lower-cased, so every key must be lower
// case and begin with its dot.
constexpr std::pair<std::string_view, std::string_view> kContentTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
};

bool LessByPath(const Asset& a, std::string_view path) { return a.path < path; }

}  // namespace

std::string_view ContentTypeFor(std::string_view path) {
  // Only the last path segment counts: in "dir.css/readme" the dot belongs to a folder, and
  // "readme" has no extension.
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A dot at position 0 marks a hidden file such as ".html", which has no extension and is served
  // as octet-stream.
  if (dot != std::string_view::npos && dot != 0) {
    // Lower-cased so that "a.SVG" matches ".svg".
    std::string extension(name.substr(dot));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [known, type] : kContentTypes) {
      if (extension == known) return type;
    }
  }
  return "application/octet-stream";
}

Bundle::Bundle(std::span<const EmbeddedFile> files) {
  assets_.reserve(files.size());
  for (const auto& file : files) {
    assets_.push_back(Asset{
        .path = file.path,
        .content_type = ContentTypeFor(file.path),
        .etag = "\"" + std::string(file.sha256) + "\"",
        .bytes = file.bytes,
        .immutable = file.path.starts_with("assets/"),
    });
  }
  // Find's binary search depends on this order.
  std::sort(assets_.begin(), assets_.end(),
            [](const Asset& a, const Asset& b) { return a.path < b.path; });
}

const Asset* Bundle::Find(std::string_view path) const {
  auto it = std::lower_bound(assets_.begin(), assets_.end(), path, LessByPath);
  // lower_bound gives the first asset whose path is not less than `path`; only an exact match
  // counts, so "assets" or "assets/" finds nothing.
  return it != assets_.end() && it->path == path ? &*it : nullptr;
}

const Bundle& InterfaceBundle() {
  // A function-local static is built on the first call only, and C++ makes that first build safe
  // when several threads call at once.
  static const Bundle bundle(InterfaceFiles());
  return bundle;
}

}  // namespace torvik::ui_bundle
