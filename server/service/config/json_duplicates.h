#pragma once

#include <string_view>

#include "base/error.h"

namespace torvik::service {

// Fails when an object anywhere in the JSON text has two members with the same key, naming
// the key. A parsed value keeps only one of them silently, so hand-edited files are checked
// before they are read. Other syntax errors are left to the parser that reads the file.
Error CheckDuplicateKeys(std::string_view json);

}  // namespace torvik::service
