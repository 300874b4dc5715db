#pragma once

#include <span>

#include "ui_bundle/embedded_file.h"

namespace torvik::ui_bundle {

// Built from src/ui_bundle/testdata/bundle (TORVIK_UI_FIXTURE_DIR).
std::span<const EmbeddedFile> FixtureFiles();
// Built from the placeholder page (TORVIK_UI_PLACEHOLDER_DIR), served when the interface was
// not built.
std::span<const EmbeddedFile> PlaceholderFiles();

}  // namespace torvik::ui_bundle
