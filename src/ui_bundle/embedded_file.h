#pragma once

#include <span>
#include <string_view>

namespace torvik::ui_bundle {

// One file of a folder built into the program (embed_folder.cmake writes the tables). Every
// view points into static storage.
struct EmbeddedFile {
  std::string_view path;    // under the folder, '/'-separated, no leading '/'
  std::string_view sha256;  // of the bytes, lower-case hexadecimal
  std::span<const unsigned char> bytes;
};

// The interface's bundle as built into this program: the page built from frontend/, or a
// placeholder page that says the interface was not built.
std::span<const EmbeddedFile> InterfaceFiles();

}  // namespace torvik::ui_bundle
