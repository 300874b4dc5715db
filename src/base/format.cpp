/*
 * Implements printf-style formatting over FormatArg lists, plus the Quote escaper. FormatList and
 * ErrorfList build a Formatter whose Run scans the format once and parses each directive into a
 * Spec. One renders the argument for that Spec, dispatching by kind, and Pad adds width padding
 * into out_. DecodeRune supports rune-aware precision and quoting, and ShortestFloat gives the %v
 * and bare %g forms of doubles.
 */
#include "base/format.h"

#include <cctype>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace torvik {
namespace {

// One parsed directive: the flag characters, the width and precision (-1 when absent) and the verb
// letter.
struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

const char* KindName(FormatArg::Kind kind) {
  switch (kind) {
    case FormatArg::Kind::kBool:
      return "bool";
    case FormatArg::Kind::kInt:
      return "int";
    case FormatArg::Kind::kUint:
      return "uint";
    case FormatArg::Kind::kDouble:
      return "float64";
    case FormatArg::Kind::kString:
      return "string";
    case FormatArg::Kind::kError:
      return "error";
    case FormatArg::Kind::kDuration:
      return "time.Duration";
  }
  return "?";
}

// Decodes one UTF-8 sequence at `s`; returns its length, or 0 when invalid.
size_t DecodeRune(std::string_view s, char32_t& rune) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  // The lead byte fixes the sequence length. Continuation bytes and the lead bytes 0xC0 and 0xC1
  // give 0, and leads above 0xF4 are rejected just after.
  size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  if (length == 0 || b0 > 0xF4 || s.size() < length) return 0;
  // Keeps the payload bits of the lead byte: 0x1F for two-byte, 0x0F for three-byte and 0x07 for
  // four-byte sequences.
  char32_t r = b0 & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values past 0x10FFFF and surrogate halves, so only the shortest
  // encoding of a rune is accepted.
  const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < minimum[length] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  rune = r;
  return length;
}

bool IsPrintableRune(char32_t r) {
  // Code points below 0x20, 0x7F, 0x80 to 0x9F and four single code points count as unprintable,
  // and Quote escapes them.
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  return r != 0xAD && r != 0x2028 && r != 0x2029 && r != 0xFEFF;
}

std::string FormatUnsigned(uint64_t value, int base, bool upper) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, base);
  std::string text(buffer, end);
  if (upper) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

// The shortest text that reads back as `value`, in plain notation unless the exponent is
// below -4 or at least `exponent_limit` (then 1e+06 style).
std::string ShortestFloat(double value, int exponent_limit) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  // Example: 250.0 comes out as 2.5e+02, which gives digits 25 and exponent 2. That exponent is
  // below the limit of 21, so one zero is appended, giving 250.
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, end - buffer);
  const size_t e = sci.find('e');
  std::string mantissa(sci.substr(0, e));
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));
  std::string sign;
  if (mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // 1e21 has exponent 21, which reaches the limit of 21, so it keeps the exponent form 1e+21. The
  // exponent always shows at least two digits.
  if (exponent < -4 || exponent >= exponent_limit) {
    std::string text = sign + digits.substr(0, 1);
    if (digits.size() > 1) text += "." + digits.substr(1);
    char exp[16];
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return text + exp;
  }
  // 0.00123 arrives as digits 123 with exponent -3, which gives 0. followed by two zeros and then
  // the digits.
  if (exponent < 0) return sign + "0." + std::string(-exponent - 1, '0') + digits;
  if (static_cast<int>(digits.size()) <= exponent + 1) {
    return sign + digits + std::string(exponent + 1 - digits.size(), '0');
  }
  // 12.5 has digits 125 and exponent 1, so the point goes after the first two digits.
  return sign + digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
}

// Holds copies of the FormatArg values and the growing output. Run moves the output out, so each
// Formatter serves a single Run.
class Formatter {
 public:
  explicit Formatter(std::initializer_list<FormatArg> args) : args_(args.begin(), args.end()) {}

  // Arguments are consumed left to right, one per verb other than %%. When `wrapped` is non-null,
  // it receives the error argument of %w.
  std::string Run(std::string_view format, Error* wrapped) {
    size_t next_arg = 0;
    for (size_t i = 0; i < format.size();) {
      const char c = format[i];
      if (c != '%') {
        out_ += c;
        ++i;
        continue;
      }
      Spec spec;
      ++i;
      for (; i < format.size(); ++i) {
        const char f = format[i];
        if (f == '-')
          spec.minus = true;
        else if (f == '+')
          spec.plus = true;
        else if (f == ' ')
          spec.space = true;
        else if (f == '0')
          spec.zero = true;
        else if (f == '#')
          spec.sharp = true;
        else
          break;
      }
      spec.width = ReadNumber(format, i);
      if (i < format.size() && format[i] == '.') {
        ++i;
        spec.precision = ReadNumber(format, i);
        // A dot with no digits after it, as in %.f, means precision 0.
        if (spec.precision < 0) spec.precision = 0;
      }
      // A format that ends inside a directive writes %!(NOVERB) and stops scanning.
      if (i >= format.size()) {
        out_ += "%!(NOVERB)";
        break;
      }
      spec.verb = format[i++];
      if (spec.verb == '%') {
        out_ += '%';
        continue;
      }
      // With too few arguments, the directive prints as %!s(MISSING) and scanning goes on.
      if (next_arg >= args_.size()) {
        out_ += "%!";
        out_ += spec.verb;
        out_ += "(MISSING)";
        continue;
      }
      const FormatArg& arg = args_[next_arg++];
      // Each %w with an error argument overwrites *wrapped, so the last such %w becomes the cause.
      // A non-error argument under %w goes through One and keeps no cause.
      if (spec.verb == 'w' && wrapped != nullptr && arg.kind() == FormatArg::Kind::kError) {
        *wrapped = arg.AsError();
      }
      Pad(spec, One(spec, arg));
    }
    // Arguments left unused are listed after the text; for example, Format("x", 5) gives x%!(EXTRA
    // int=5).
    if (next_arg < args_.size()) {
      out_ += "%!(EXTRA ";
      for (size_t k = next_arg; k < args_.size(); ++k) {
        if (k > next_arg) out_ += ", ";
        Spec v;
        v.verb = 'v';
        out_ += KindName(args_[k].kind());
        out_ += "=" + One(v, args_[k]);
      }
      out_ += ")";
    }
    return std::move(out_);
  }

 private:
  // Reads a run of decimal digits at i and advances i past it. Returns -1 when there are no
  // digits.
  static int ReadNumber(std::string_view format, size_t& i) {
    int value = -1;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      value = (value < 0 ? 0 : value * 10) + (format[i] - '0');
      ++i;
    }
    return value;
  }

  static std::string Bad(const Spec& spec, const FormatArg& arg) {
    Spec v;
    v.verb = 'v';
    return std::string("%!") + spec.verb + "(" + KindName(arg.kind()) + "=" + One(v, arg) + ")";
  }

  static std::string Signed(const Spec& spec, int64_t value) {
    const bool negative = value < 0;
    // Negates in unsigned arithmetic, so the most negative int64 yields its magnitude
    // 9223372036854775808 without signed overflow.
    const uint64_t magnitude = negative ? ~static_cast<uint64_t>(value) + 1 : value;
    return Integer(spec, magnitude, negative);
  }

  static std::string Integer(const Spec& spec, uint64_t magnitude, bool negative) {
    std::string digits;
    switch (spec.verb) {
      case 'd':
      case 'v':
        digits = FormatUnsigned(magnitude, 10, false);
        break;
      case 'x':
        digits = FormatUnsigned(magnitude, 16, false);
        break;
      case 'X':
        digits = FormatUnsigned(magnitude, 16, true);
        break;
      case 'o':
        digits = FormatUnsigned(magnitude, 8, false);
        break;
      case 'b':
        digits = FormatUnsigned(magnitude, 2, false);
        break;
      default:
        return "";
    }
    std::string sign = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
    // Zero padding fills up to the width after the sign and is ignored under '-'. %05d of -5 gives
    // target 4 and -0005, and Pad then adds nothing.
    if (spec.zero && !spec.minus && spec.width > 0) {
      const size_t target = static_cast<size_t>(spec.width) - sign.size();
      if (digits.size() < target) digits.insert(0, target - digits.size(), '0');
    }
    return sign + digits;
  }

  static std::string Float(const Spec& spec, double value) {
    char buffer[512];
    switch (spec.verb) {
      case 'f':
      case 'F':
      case 'e':
      case 'g': {
        const char format[] = {'%', '.', '*', spec.verb == 'F' ? 'f' : spec.verb, 0};
        // Without an explicit precision, %f and %e use 6 digits, while %g takes the same shortest
        // form as %v.
        const int precision = spec.precision >= 0 ? spec.precision : spec.verb == 'g' ? -1 : 6;
        if (precision < 0) return ShortestFloat(value, 21);
        std::snprintf(buffer, sizeof buffer, format, precision, value);
        std::string text = buffer;
        // The '+' flag is added here for non-negative values; negative values already carry '-'
        // from snprintf.
        if (spec.plus && value >= 0) text = "+" + text;
        return text;
      }
      case 'v':
        return ShortestFloat(value, 21);
      default:
        return "";
    }
  }

  static std::string One(const Spec& spec, const FormatArg& arg) {
    const char verb = spec.verb;
    switch (arg.kind()) {
      case FormatArg::Kind::kBool:
        if (verb == 'v' || verb == 't') return arg.AsBool() ? "true" : "false";
        return Bad(spec, arg);
      case FormatArg::Kind::kInt: {
        if (verb == 'f' || verb == 's' || verb == 'q' || verb == 'w') return Bad(spec, arg);
        return Signed(spec, arg.AsInt());
      }
      case FormatArg::Kind::kUint: {
        if (verb == 'f' || verb == 's' || verb == 'q' || verb == 'w') return Bad(spec, arg);
        return Integer(spec, arg.AsUint(), false);
      }
      case FormatArg::Kind::kDouble: {
        std::string text = Float(spec, arg.AsDouble());
        // Float signals an unsupported verb with empty text, which becomes the %!verb(...) form
        // here.
        return text.empty() ? Bad(spec, arg) : text;
      }
      case FormatArg::Kind::kString:
        if (verb == 's' || verb == 'v') return Precise(spec, arg.AsString());
        if (verb == 'q') return Quote(arg.AsString());
        if (verb == 'x' || verb == 'X') return Hex(arg.AsString(), verb == 'X');
        return Bad(spec, arg);
      case FormatArg::Kind::kError:
        if (verb == 's' || verb == 'v' || verb == 'w') return arg.AsError().Text();
        if (verb == 'q') return Quote(arg.AsError().Text());
        return Bad(spec, arg);
      case FormatArg::Kind::kDuration:
        if (verb == 's' || verb == 'v') return FormatDuration(arg.AsDuration());
        if (verb == 'q') return Quote(FormatDuration(arg.AsDuration()));
        // Numeric verbs on a duration print its raw tick count through Signed, not the
        // hours-minutes-seconds text.
        if (verb == 'd' || verb == 'x' || verb == 'X') return Signed(spec, arg.AsInt());
        return Bad(spec, arg);
    }
    return Bad(spec, arg);
  }

  static std::string Precise(const Spec& spec, std::string_view text) {
    if (spec.precision < 0) return std::string(text);
    // The precision counts characters (UTF-8 sequences), not bytes.
    size_t i = 0;
    // Advances one rune per unit of precision, and an invalid byte counts as one rune. So %.2s
    // never splits a valid multi-byte sequence.
    for (int n = 0; n < spec.precision && i < text.size(); ++n) {
      char32_t rune;
      size_t length = DecodeRune(text.substr(i), rune);
      i += length == 0 ? 1 : length;
    }
    return std::string(text.substr(0, i));
  }

  static std::string Hex(std::string_view text, bool upper) {
    std::string out;
    for (unsigned char c : text) {
      char buffer[3];
      std::snprintf(buffer, sizeof buffer, upper ? "%02X" : "%02x", c);
      out += buffer;
    }
    return out;
  }

  void Pad(const Spec& spec, const std::string& text) {
    size_t runes = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      // Counts runes as the bytes that are not continuation bytes (10xxxxxx), so the three-byte ₽
      // takes one column of width.
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++runes;
    }
    const size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
    if (runes >= width) {
      out_ += text;
      return;
    }
    const std::string padding(width - runes, ' ');
    if (spec.minus) {
      out_ += text + padding;
    } else {
      out_ += padding + text;
    }
  }

  std::vector<FormatArg> args_;
  std::string out_;
};

}  // namespace

std::string FormatList(std::string_view format, std::initializer_list<FormatArg> args) {
  return Formatter(args).Run(format, nullptr);
}

Error ErrorfList(std::string_view format, std::initializer_list<FormatArg> args) {
  Error cause;
  std::string text = Formatter(args).Run(format, &cause);
  // The cause is kept only when a %w argument held a non-empty error; otherwise the result is a
  // plain error with no cause.
  return cause ? Error::WithCause(std::move(text), cause) : Error::New(std::move(text));
}

std::string Quote(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Walks the text rune by rune. A byte that starts no valid UTF-8 sequence is written as \xNN and
  // skipped alone; for example, byte 0xff gives \xff.
  for (size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    const size_t length = DecodeRune(text.substr(i), rune);
    if (length == 0) {
      const auto byte = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
      ++i;
      continue;
    }
    switch (rune) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintableRune(rune)) {
          out.append(text.substr(i, length));
        } else if (rune < 0x80) {
          out += "\\x";
          out += kHex[rune >> 4];
          out += kHex[rune & 15];
        } else {
          char buffer[12];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(rune));
          out += buffer;
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

}  // namespace torvik
