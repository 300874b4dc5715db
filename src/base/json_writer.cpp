/*
 * Implements JsonWriter, which appends compact JSON to a single string, along with the UTF-8
 * decoder that String relies on and IndentJson, which lays out finished compact text. Comma
 * placement depends on one flag, need_comma_: each value calls BeforeValue, which writes a comma
 * when a sibling came before. Opening a container or writing a key clears the flag, so the first
 * child or the key's value gets no comma. Closing a container sets the flag, so the container
 * itself counts as a written value. IndentJson works on characters alone, tracking depth and
 * whether it is inside a string.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace torvik {

size_t DecodeUtf8(std::string_view s, char32_t* rune) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  // Lead byte: sequence length and the allowed range of the second byte, which rules out
  // overlong forms, surrogates and values above U+10FFFF.
  size_t n;
  // Only the second byte's range is narrowed; the third and fourth bytes must always be 0x80 to
  // 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes 0xC0 and 0xC1 fall through to the rejecting branch, because they could only encode
  // values below 0x80 (overlong forms).
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    // After 0xE0, a second byte below 0xA0 would be overlong; after 0xED, a second byte above 0x9F
    // would encode a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    // After 0xF0, a second byte below 0x90 would be overlong; after 0xF4, one above 0x8F would
    // exceed U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the input is rejected, even when the bytes that are present
  // are a valid start.
  if (s.size() < n) return 0;
  // 0x7F >> n keeps the lead byte's payload bits. For E2 82 AC: r starts at 0x2, then becomes
  // (0x2<<6)|0x02 = 0x82, then (0x82<<6)|0x2C = 0x20AC.
  char32_t r = b0 & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  *rune = r;
  return n;
}

void JsonWriter::BeforeValue() {
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  // The flag is cleared so that the first member or element after the bracket is written without a
  // comma.
  need_comma_ = false;
}

void JsonWriter::EndObject() {
  out_ += '}';
  // EndObject does not call BeforeValue; setting the flag makes the next sibling of the closed
  // object get a comma.
  need_comma_ = true;
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  need_comma_ = false;
}

void JsonWriter::EndArray() {
  out_ += ']';
  need_comma_ = true;
}

// String calls BeforeValue, so any comma goes before the key. Clearing the flag afterwards keeps a
// comma from appearing between the colon and the value, giving {"a":1,"b":2}.
void JsonWriter::Key(std::string_view key) {
  String(key);
  out_ += ':';
  need_comma_ = false;
}

void JsonWriter::String(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  BeforeValue();
  out_ += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out_ += "\\u00";
            out_ += kHex[b >> 4];
            out_ += kHex[b & 0xF];
          } else {
            out_ += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    char32_t rune = 0;
    const size_t n = DecodeUtf8(text.substr(i), &rune);
    if (n == 0) {
      out_ += "\\ufffd";
      ++i;
    } else if (rune == 0x2028 || rune == 0x2029) {
      out_ += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      // Valid multi-byte sequences are copied as their raw bytes, not escaped.
      out_.append(text.substr(i, n));
      i += n;
    }
  }
  out_ += '"';
}

void JsonWriter::Int(int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
}

void JsonWriter::Uint(uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
}

void JsonWriter::Number(double value) {
  // Null calls BeforeValue itself, so the function returns before its own BeforeValue call to
  // avoid a second comma.
  if (!std::isfinite(value)) {
    Null();
    return;
  }
  BeforeValue();
  // The shortest round-trip digits come from the scientific form ("d.ddde±XX"); the plain
  // form is built from them, since a fixed to_chars prints large values with all their
  // exact digits (123456789012345683968 where 123456789012345680000 is expected).
  char buf[32];
  // Scientific format without a precision gives the shortest digits that round-trip, and even
  // "-d.dddddddddddddddde-324" fits in the 32-byte buffer.
  const auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  std::string_view sci(buf, end - buf);
  const double abs = std::fabs(value);
  // Zero is sent down the plain path, so 0 and -0 come out as "0" and "-0".
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    // 1e-07 is written 1e-7; positive exponents keep two digits (1e+21).
    const size_t n = sci.size();
    // For "1e-07" (n = 5), the positions n-4, n-3 and n-2 hold 'e', '-' and '0', so "1e-" and "7"
    // are kept. Three-digit exponents such as e-300 do not match, because n-4 is not 'e'.
    if (sci[n - 4] == 'e' && sci[n - 3] == '-' && sci[n - 2] == '0') {
      out_.append(sci.substr(0, n - 2));
      out_ += sci[n - 1];
    } else {
      out_.append(sci);
    }
    return;
  }
  // The sign is removed first so that the leading digit and the point are at fixed offsets.
  if (sci.front() == '-') {
    out_ += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  // atoi reads signed exponents such as "+02" or "-06" directly.
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  std::string digits(sci.substr(0, 1));
  // e > 1 only when there is a fractional part; "2.5e+02" has e = 3 and gives the digits "25",
  // while "1e+20" keeps just "1".
  if (e > 1) digits.append(sci.substr(2, e - 2));  // skip the point
  const int ndigits = static_cast<int>(digits.size());
  // For "1.25e-06", this writes "0." plus five zeros plus "125", giving 0.00000125.
  if (exp < 0) {
    out_ += "0.";
    out_.append(-exp - 1, '0');
    out_ += digits;
  } else if (exp + 1 >= ndigits) {
    out_ += digits;
    out_.append(exp + 1 - ndigits, '0');
  } else {
    out_.append(digits, 0, exp + 1);
    out_ += '.';
    out_.append(digits, exp + 1);
  }
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

// Raw goes through BeforeValue, so an inserted value is separated by commas like any other.
void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
}

std::string IndentJson(std::string_view compact) {
  std::string out;
  int depth = 0;
  // Indenting is put off until the next character that is not a closer, so an empty {} or [] stays
  // on one line.
  bool need_indent = false;  // an object or array was opened; indent unless it is empty
  bool in_string = false;
  bool escaped = false;
  auto newline = [&] {
    out += '\n';
    out.append(2 * depth, ' ');
  };
  for (char c : compact) {
    // Inside a string every character is copied. The escaped flag makes sure an escaped quote does
    // not end the string, while in "a\\" the second backslash is consumed and the next quote does
    // end it.
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    // White space outside strings is dropped, so any spacing in the input does not affect the
    // layout.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // The first child of a container raises the depth and starts a new line.
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        need_indent = true;
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        // If need_indent is still set, the container had no children, so no line break is written
        // and {} or [] stays on one line; otherwise the depth drops before the closer.
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          newline();
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace torvik
