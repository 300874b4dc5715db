#pragma once

#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace torvik {

// How deep arrays and objects may nest in JSON that comes from outside. Our own messages
// and files nest a few levels; the limit keeps a hostile text from costing deep recursion.
inline constexpr int kMaxJsonDepth = 64;

// Parses one JSON text (white space around it allowed, nothing else). Numbers that are not
// integers are read exactly (the nearest double). Texts keep invalid UTF-8 bytes; the
// readers below replace them with U+FFFD. Nesting deeper than kMaxJsonDepth is an error.
Result<boost::json::value> ParseJson(std::string_view text);

// boost::json::parse (which validates UTF-8 and keeps its own number conversion) with the
// nesting limited to kMaxJsonDepth: for code that parses outside input without ParseJson.
boost::json::value ParseJsonLimited(std::string_view text, boost::system::error_code& ec);

// The kind of a JSON value as error texts name it: "string", "number", "bool", "array",
// "object" or "null".
const char* JsonKind(const boost::json::value& v);

// True when `a` and `b` are equal apart from the letter case of ASCII letters.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The member that decoding a record field named `key` ends up with: keys are matched
// without regard to ASCII letter case, and of several matching members the last one wins,
// as when they are decoded one after the other. Null when there is none.
const boost::json::value* FindKey(const boost::json::object& object, std::string_view key);

// Reads record fields from a JSON object in a few lines:
//
//   JsonObjectReader r(value);
//   r.Read("server_url", cfg.ServerURL).Read("telemetry", cfg.Telemetry);
//   if (r.error()) ...
//
// Field rules: keys match as in FindKey; unknown members are ignored; an absent member or a
// null leaves the field as it was, except that null empties an optional; a member of the
// wrong type leaves the field as it was and records an error naming the key, and reading
// goes on. A null in place of the whole object reads as an empty object; any other
// non-object is an error.
class JsonObjectReader {
 public:
  // `value` must outlive the reader.
  explicit JsonObjectReader(const boost::json::value& value);
  explicit JsonObjectReader(boost::json::value&&) = delete;

  JsonObjectReader& Read(std::string_view key, std::string& field);
  JsonObjectReader& Read(std::string_view key, bool& field);
  // Integers only: 1.5 or 1e3 is a type error, as is a value out of range.
  JsonObjectReader& Read(std::string_view key, int64_t& field);
  JsonObjectReader& Read(std::string_view key, double& field);
  JsonObjectReader& Read(std::string_view key, std::optional<bool>& field);

  // For nested values: calls `decode` with the member unless it is absent or null, and
  // records the error it returns, if any.
  template <class Decode>
  JsonObjectReader& ReadWith(std::string_view key, Decode&& decode) {
    if (const boost::json::value* v = Find(key); v && !v->is_null()) Fail(decode(*v));
    return *this;
  }

  // The first error met; empty when every field read cleanly.
  const Error& error() const { return error_; }

 private:
  const boost::json::value* Find(std::string_view key) const;
  void Fail(Error e);
  void TypeError(std::string_view key, const boost::json::value& v, std::string_view type);

  const boost::json::object* object_ = nullptr;
  Error error_;
};

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string ToValidUTF8(std::string_view text);

}  // namespace torvik
