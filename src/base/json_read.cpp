/*
 * Parses JSON text into boost::json values and reads record fields from objects. ParseJson drives
 * a basic_parser with ValueBuilder, which rebuilds each value on a value_stack and converts
 * non-integer numbers again with from_chars. JsonObjectReader keeps a pointer to an object and
 * finds fields by FindKey's case-insensitive, last-match rule. Through Fail it records only the
 * first error, while later reads still proceed.
 */
#include "base/json_read.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <limits>

#include "base/format.h"
#include "base/json_writer.h"

namespace torvik {
namespace {

namespace json = boost::json;

// Builds the value like boost::json::parser does, except for non-integer numbers: the
// parser's own conversion can be off by one unit in the last place for long mantissas, so
// they are converted again from their text.
struct ValueBuilder {
  // basic_parser takes these size limits from its handler type; here they equal the boost::json
  // container maxima.
  static constexpr size_t max_object_size = json::object::max_size();
  static constexpr size_t max_array_size = json::array::max_size();
  static constexpr size_t max_key_size = json::string::max_size();
  static constexpr size_t max_string_size = json::string::max_size();

  json::value_stack st;
  // Gathers the number's text across on_number_part calls, since a number may arrive in pieces.
  // The integer callbacks clear it unused.
  std::string number;  // the text of the number being read

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(size_t n, json::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(size_t n, json::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, size_t, json::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, size_t, json::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, json::string_view, json::error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, json::string_view, json::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  // The last piece completes the text, which from_chars converts to the nearest double. Any
  // failure, such as a value outside double range, is reported as exponent_overflow and stops
  // parsing.
  bool on_double(double d, json::string_view s, json::error_code& ec) {
    number.append(s.data(), s.size());
    auto [end, err] = std::from_chars(number.data(), number.data() + number.size(), d);
    number.clear();
    if (err != std::errc()) {
      ec = json::error::exponent_overflow;
      return false;
    }
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

json::parse_options Options() {
  json::parse_options opt;
  opt.max_depth = kMaxJsonDepth;
  // Strings keep invalid UTF-8 bytes; the string read of JsonObjectReader repairs them with
  // ToValidUTF8.
  opt.allow_invalid_utf8 = true;
  return opt;
}

std::string ParseErrorText(const json::error_code& ec) {
  // The depth error gets its own text naming the limit, for example nested deeper than 64 levels.
  if (ec == json::error::too_deep) return Format("nested deeper than %d levels", kMaxJsonDepth);
  return ec.message();
}

}  // namespace

Result<json::value> ParseJson(std::string_view text) {
  json::basic_parser<ValueBuilder> p(Options());
  // The value_stack must be reset before the parser pushes into it.
  p.handler().st.reset();
  json::error_code ec;
  // more=false marks the text as complete, so a value cut short is an error. Parsing stops after
  // one value, and any unread bytes count as extra data.
  const size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = json::error::extra_data;
  if (ec) return Errorf("json: %s", ParseErrorText(ec));
  return p.handler().st.release();
}

json::value ParseJsonLimited(std::string_view text, json::error_code& ec) {
  json::parse_options opt;
  opt.max_depth = kMaxJsonDepth;
  // Uses the default options apart from depth, so unlike ParseJson, invalid UTF-8 is rejected.
  return json::parse(text, ec, {}, opt);
}

const char* JsonKind(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string:
      return "string";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::bool_:
      return "bool";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
    case json::kind::null:
      return "null";
  }
  return "value";
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Only A to Z fold; every other byte, including non-ASCII ones, must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const json::value* FindKey(const json::object& object, std::string_view key) {
  const json::value* found = nullptr;
  // Scans every member without stopping at the first match. For {"Name":1,"name":2} and key name,
  // the result is 2.
  for (const auto& member : object) {
    if (EqualFoldASCII(std::string_view(member.key().data(), member.key().size()), key)) {
      found = &member.value();
    }
  }
  return found;
}

std::string ToValidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t rune;
    size_t n = DecodeUtf8(text, &rune);
    // A byte that starts no valid sequence is replaced by the three-byte U+FFFD and skipped alone,
    // so two bad bytes give two replacement characters.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

JsonObjectReader::JsonObjectReader(const json::value& value) {
  // A null value leaves object_ null and sets no error, so every Find returns null and all fields
  // keep their values.
  if (value.is_object()) {
    object_ = &value.get_object();
  } else if (!value.is_null()) {
    error_ = Errorf("json: cannot unmarshal %s into an object", JsonKind(value));
  }
}

const json::value* JsonObjectReader::Find(std::string_view key) const {
  return object_ ? FindKey(*object_, key) : nullptr;
}

void JsonObjectReader::Fail(Error e) {
  // Only the first non-empty error is kept. Empty errors, which ReadWith passes on success, change
  // nothing.
  if (e && !error_) error_ = std::move(e);
}

void JsonObjectReader::TypeError(std::string_view key, const json::value& v,
                                 std::string_view type) {
  Fail(Errorf("json: cannot unmarshal %s into field %q of type %s", JsonKind(v), key, type));
}

JsonObjectReader& JsonObjectReader::Read(std::string_view key, std::string& field) {
  const json::value* v = Find(key);
  if (!v || v->is_null()) return *this;
  if (!v->is_string()) {
    TypeError(key, *v, "string");
  } else {
    const json::string& s = v->get_string();
    field = ToValidUTF8(std::string_view(s.data(), s.size()));
  }
  return *this;
}

JsonObjectReader& JsonObjectReader::Read(std::string_view key, bool& field) {
  const json::value* v = Find(key);
  if (!v || v->is_null()) return *this;
  if (!v->is_bool()) {
    TypeError(key, *v, "bool");
  } else {
    field = v->get_bool();
  }
  return *this;
}

JsonObjectReader& JsonObjectReader::Read(std::string_view key, int64_t& field) {
  const json::value* v = Find(key);
  if (!v || v->is_null()) return *this;
  if (v->is_int64()) {
    field = v->get_int64();
  } else if (v->is_uint64() && v->get_uint64() <= uint64_t{std::numeric_limits<int64_t>::max()}) {
    field = static_cast<int64_t>(v->get_uint64());
  } else {
    TypeError(key, *v, "int64");
  }
  return *this;
}

JsonObjectReader& JsonObjectReader::Read(std::string_view key, double& field) {
  const json::value* v = Find(key);
  if (!v || v->is_null()) return *this;
  if (v->is_number()) {
    // to_number<double> accepts all three number kinds, so an integer such as 3 reads as 3.0.
    field = v->to_number<double>();
  } else {
    TypeError(key, *v, "float64");
  }
  return *this;
}

JsonObjectReader& JsonObjectReader::Read(std::string_view key, std::optional<bool>& field) {
  const json::value* v = Find(key);
  if (!v) return *this;
  // Unlike the plain bool read, a null here clears the optional instead of leaving it.
  if (v->is_null()) {
    field.reset();
  } else if (!v->is_bool()) {
    TypeError(key, *v, "bool");
  } else {
    field = v->get_bool();
  }
  return *this;
}

}  // namespace torvik
