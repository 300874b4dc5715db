#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace torvik::api {

// An invite token lets whoever holds it into the room, so logs and error texts carry only
// its start: at most 4 characters, and never more than half of the token, followed by
// "…" ("01HZ…" for "01HZX3K…"). "" stays "". Whole UTF-8 sequences are kept.
inline std::string ShortInviteToken(std::string_view token) {
  if (token.empty()) return {};
  size_t shown_chars = 0;
  size_t total_chars = 0;
  for (char c : token) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++total_chars;
  }
  const size_t keep_chars = std::min<size_t>(4, total_chars / 2);
  size_t end = 0;
  while (end < token.size()) {
    const bool starts_char = (static_cast<unsigned char>(token[end]) & 0xC0) != 0x80;
    if (starts_char && shown_chars == keep_chars) break;
    if (starts_char) ++shown_chars;
    ++end;
  }
  return std::string(token.substr(0, end)) + "…";
}

}  // namespace torvik::api
