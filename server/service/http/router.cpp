/*
 * Matches request paths against registered method and pattern routes and parses query strings. Add
 * splits each pattern into segments once. Find splits the path on "/" before percent-decoding each
 * piece, then checks every route of the same segment count. It keeps the best route for the method
 * and collects the methods of routes that fit the path but not the method. ParseQuery turns "+"
 * into a space and then percent-decodes each key and value, so it shares the decoder with Find.
 */
#include "router.h"

#include <algorithm>

namespace torvik::service {
namespace {

// Returns -1 for anything but 0-9, a-f or A-F, which PercentDecode treats as a malformed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One leading "/" is dropped and every other "/" separates, so "/api/rooms/" gives "api", "rooms",
// "" and both "" and "/" give a single empty segment.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

bool IsParam(const std::string& segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

}  // namespace

// A "%" needs two characters after it: for "%4" (size 2) at i = 0, i + 2 = 2 is not below 2, so
// the result is empty. Decoded bytes are not checked further, so "%2F" becomes "/" inside one
// segment.
std::optional<std::string> PercentDecode(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    if (i + 2 >= segment.size()) return std::nullopt;
    int high = HexValue(segment[i + 1]);
    int low = HexValue(segment[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Pairs are split on "&", keys on the first "=". An empty pair from "&&" or a trailing "&" is
// skipped. A pair without "=" keeps its key with an empty value.
std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view pair =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string key(pair.substr(0, eq));
      std::string value(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
      // Replacing "+" before decoding lets "%2B" survive as a literal "+", while "a+b%21" becomes
      // "a b!".
      std::replace(key.begin(), key.end(), '+', ' ');
      std::replace(value.begin(), value.end(), '+', ' ');
      auto k = PercentDecode(key);
      auto v = PercentDecode(value);
      // emplace leaves an existing key untouched, so "x=a&x=b" keeps "a". A pair whose key or
      // value fails to decode is dropped whole.
      if (k && v) out.emplace(std::move(*k), std::move(*v));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

void Router::Add(std::string method, std::string_view pattern, Handler handler) {
  Route route;
  route.method = std::move(method);
  route.pattern = std::string(pattern);
  for (auto segment : SplitPath(pattern)) route.segments.emplace_back(segment);
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

// Only an undecodable segment gives kBadPath. That check runs before any route is looked at, so a
// bad escape wins over a not-found path.
Router::Match Router::Find(std::string_view method, std::string_view path) const {
  Match match;
  std::vector<std::string> decoded;
  for (auto segment : SplitPath(path)) {
    auto text = PercentDecode(segment);
    if (!text) {
      match.outcome = Outcome::kBadPath;
      return match;
    }
    decoded.push_back(std::move(*text));
  }

  const Route* best = nullptr;
  for (const Route& route : routes_) {
    // The segment count must be equal, so "/api/rooms/r1/members/m/extra" (6 segments) can fit no
    // 5-segment pattern.
    if (route.segments.size() != decoded.size()) continue;
    bool fits = true;
    for (size_t i = 0; i < decoded.size() && fits; ++i) {
      // A parameter accepts any non-empty decoded text, and a literal must equal it exactly. For
      // example, "/api/rooms//members" has an empty third segment, which "{room}" refuses.
      fits = IsParam(route.segments[i]) ? !decoded[i].empty() : route.segments[i] == decoded[i];
    }
    if (!fits) continue;
    // A route that fits the path under another method only records that method for a possible 405.
    // It never becomes the best route.
    if (route.method != method) {
      match.allowed.push_back(route.method);
      continue;
    }
    if (best == nullptr) {
      best = &route;
      continue;
    }
    // Prefer the route whose first differing segment is literal.
    for (size_t i = 0; i < decoded.size(); ++i) {
      bool best_param = IsParam(best->segments[i]);
      bool this_param = IsParam(route.segments[i]);
      if (best_param != this_param) {
        if (best_param) best = &route;
        break;
      }
    }
  }
  if (best == nullptr) {
    // Sorting and then std::unique leaves each method once, since two patterns of one method may
    // both fit.
    std::sort(match.allowed.begin(), match.allowed.end());
    match.allowed.erase(std::unique(match.allowed.begin(), match.allowed.end()),
                        match.allowed.end());
    match.outcome = match.allowed.empty() ? Outcome::kNotFound : Outcome::kMethodNotAllowed;
    return match;
  }
  // Methods collected from other routes are dropped once a route matches, so `allowed` stays empty
  // on kFound.
  match.allowed.clear();
  match.outcome = Outcome::kFound;
  // The pointer is into routes_, so it is valid only while routes_ is not grown by another Add.
  match.handler = &best->handler;
  match.pattern = best->pattern;
  for (size_t i = 0; i < decoded.size(); ++i) {
    const std::string& segment = best->segments[i];
    // The parameter name is the segment without its braces. If a pattern repeats a name, the later
    // segment's value is kept.
    if (IsParam(segment)) match.params[segment.substr(1, segment.size() - 2)] = decoded[i];
  }
  return match;
}

}  // namespace torvik::service
