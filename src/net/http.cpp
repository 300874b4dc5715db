/*
 * Case-insensitive lookup, replacement and removal of header fields kept in an ordered vector.
 * Each function scans the whole vector with EqualFold, so fields with the same name may occur more
 * than once and their order is preserved.
 */
#include "net/http.h"

#include <algorithm>

namespace torvik::net {
namespace {

// Only A-Z are folded, and every other byte, including non-ASCII, must match exactly.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

std::optional<std::string> HeaderValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (EqualFold(header.name, name)) return header.value;
  }
  return std::nullopt;
}

void SetHeader(HttpHeaders& headers, std::string_view name, std::string value) {
  auto first = std::find_if(headers.begin(), headers.end(),
                            [&](const HttpHeader& h) { return EqualFold(h.name, name); });
  if (first == headers.end()) {
    headers.push_back({std::string(name), std::move(value)});
    return;
  }
  first->value = std::move(value);
  // The first match keeps its place and its original name spelling. For example, setting "A" to 3
  // on [A:1, a:2] gives [A:3].
  headers.erase(std::remove_if(std::next(first), headers.end(),
                               [&](const HttpHeader& h) { return EqualFold(h.name, name); }),
                headers.end());
}

void RemoveHeader(HttpHeaders& headers, std::string_view name) {
  std::erase_if(headers, [&](const HttpHeader& h) { return EqualFold(h.name, name); });
}

}  // namespace torvik::net
