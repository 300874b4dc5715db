#pragma once

#include <string_view>

namespace torvik::service {

// Compares dotted version numbers field by field as numbers ("0.10.0" is newer than
// "0.9.9"; missing fields count as 0, so "1.2" equals "1.2.0"). A leading "v" is ignored;
// a field that is not a number counts as 0. Returns <0, 0 or >0.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace torvik::service
