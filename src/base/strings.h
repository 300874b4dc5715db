#pragma once

#include <string_view>

namespace torvik {

// True for the ASCII white space characters: space, \t, \n, \v, \f and \r.
bool IsAsciiSpace(char c);

// `text` without ASCII white space at either end; bytes outside ASCII are kept, so text in
// any encoding passes through unchanged inside. The result views `text`.
std::string_view TrimAsciiSpace(std::string_view text);

// `text` without the spaces and tabs around it, as list entries in header values are read.
// The result views `text`.
std::string_view TrimBlanks(std::string_view text);

}  // namespace torvik
