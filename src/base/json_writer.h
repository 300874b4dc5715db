#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace torvik {

// Writes compact JSON, byte for byte the way the service and the interface expect it (the
// output of Go's encoding/json): no white space, commas inserted automatically, texts
// escaped as described at String(), numbers as described at Number().
//
// The caller keeps the structure valid: every Begin has its End, and inside an object each
// value is preceded by Key().
class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  // `"`, `\` and control characters are escaped (\n, \r, \t by name, the others as
  // \u00XX); so are <, > and & (\u003c, \u003e, \u0026) and U+2028, U+2029, which keeps
  // the output safe to embed in HTML and script. Bytes that are not valid UTF-8 become
  // \ufffd.
  void String(std::string_view text);
  void Int(int64_t value);
  void Uint(uint64_t value);
  // The shortest text that reads back as the same double: whole values without a fraction
  // (250), exponent form only below 1e-6 or from 1e21 on (1e-7, 1e+21). NaN and the
  // infinities have no JSON form and are written as null.
  void Number(double value);
  void Bool(bool value);
  void Null();
  // Appends `json`, which must be one complete compact JSON value.
  void Raw(std::string_view json);

  // Key(key) followed by the value as WriteJson writes it.
  template <class T>
  void Member(std::string_view key, const T& value) {
    Key(key);
    WriteJson(*this, value);
  }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  bool need_comma_ = false;  // a value or member was written at the current level
};

// `compact` (valid compact JSON, as JsonWriter writes it) laid out with one member or
// element per line, indented by two spaces per level, "key": value, empty objects and
// arrays kept as {} and []; no line break at the end. Texts are copied unchanged.
std::string IndentJson(std::string_view compact);

// The length of the valid UTF-8 sequence at the start of `s` (1 to 4), storing its code
// point in `rune`; 0 when `s` is empty or starts with an invalid, overlong or truncated
// sequence, a surrogate or a value above U+10FFFF.
size_t DecodeUtf8(std::string_view s, char32_t* rune);

// WriteJson overloads for the common types. Records define their own
// `void WriteJson(JsonWriter&, const Record&)` in their namespace; ToJson and the
// container overloads find them there.
inline void WriteJson(JsonWriter& w, std::string_view v) { w.String(v); }
inline void WriteJson(JsonWriter& w, const std::string& v) { w.String(v); }
inline void WriteJson(JsonWriter& w, const char* v) { w.String(v); }
inline void WriteJson(JsonWriter& w, bool v) { w.Bool(v); }
inline void WriteJson(JsonWriter& w, double v) { w.Number(v); }
template <std::signed_integral T>
void WriteJson(JsonWriter& w, T v) {
  w.Int(v);
}
template <std::unsigned_integral T>
requires(!std::is_same_v<T, bool>) void WriteJson(JsonWriter& w, T v) { w.Uint(v); }

// An empty list is [].
template <class T>
void WriteJson(JsonWriter& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const auto& item : list) WriteJson(w, item);
  w.EndArray();
}

// A null pointer is null.
template <class T>
void WriteJson(JsonWriter& w, const std::shared_ptr<T>& p) {
  if (p) {
    WriteJson(w, *p);
  } else {
    w.Null();
  }
}

template <class T>
void WriteJson(JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    WriteJson(w, *v);
  } else {
    w.Null();
  }
}

// Members in ascending byte order of their keys.
template <class T>
void WriteJson(JsonWriter& w, const std::map<std::string, T>& map) {
  w.BeginObject();
  for (const auto& [key, value] : map) {
    w.Key(key);
    WriteJson(w, value);
  }
  w.EndObject();
}

template <class T>
std::string ToJson(const T& value) {
  JsonWriter w;
  WriteJson(w, value);
  return w.Take();
}

}  // namespace torvik
