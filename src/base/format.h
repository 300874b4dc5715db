#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/duration.h"
#include "base/error.h"

namespace torvik {

// One argument of Format, captured by reference for the duration of the call.
class FormatArg {
 public:
  enum class Kind { kBool, kInt, kUint, kDouble, kString, kError, kDuration };

  FormatArg(bool v) : kind_(Kind::kBool), b_(v) {}
  template <std::signed_integral T>
  FormatArg(T v) : kind_(Kind::kInt), i_(v) {}
  template <std::unsigned_integral T>
  requires(!std::is_same_v<T, bool>) FormatArg(T v) : kind_(Kind::kUint), u_(v) {}
  template <std::floating_point T>
  FormatArg(T v) : kind_(Kind::kDouble), d_(v) {}
  FormatArg(std::string_view v) : kind_(Kind::kString), s_(v) {}
  FormatArg(const std::string& v) : kind_(Kind::kString), s_(v) {}
  FormatArg(const char* v) : kind_(Kind::kString), s_(v) {}
  FormatArg(const Error& v) : kind_(Kind::kError), e_(&v) {}
  template <class Rep, class Period>
  FormatArg(std::chrono::duration<Rep, Period> v)
      : kind_(Kind::kDuration), i_(std::chrono::duration_cast<Duration>(v).count()) {}

  Kind kind() const { return kind_; }
  bool AsBool() const { return b_; }
  int64_t AsInt() const { return i_; }
  uint64_t AsUint() const { return u_; }
  double AsDouble() const { return d_; }
  std::string_view AsString() const { return s_; }
  const Error& AsError() const { return *e_; }
  Duration AsDuration() const { return Duration(i_); }

 private:
  Kind kind_;
  union {
    bool b_;
    int64_t i_;
    uint64_t u_;
    double d_;
    const Error* e_;
  };
  std::string_view s_;
};

// printf-style formatting with the verbs used across the client:
//   %s  plain text; a duration in hours-minutes-seconds form (2h0m0s); an error's text
//   %q  a double-quoted text with Go-style escapes
//   %v  the default form: true/false for flags, the text of an error, numbers as %d/%g
//   %d  a decimal integer;  %x %X  hexadecimal
//   %f  a number; %.2f and %.0f with two and no decimals
//   %w  an error's text (Errorf keeps it as the cause)
//   %%  a percent sign
// Flags '-', '+', ' ', '0' and a width work as in printf (%08d). A verb that does not fit
// its argument, or a missing argument, prints as %!d(...) / %!d(MISSING) instead of failing.
std::string FormatList(std::string_view format, std::initializer_list<FormatArg> args);

template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
  return FormatList(format, {FormatArg(args)...});
}

// An error whose text is the formatted message; the argument formatted by %w, if any,
// becomes its cause.
Error ErrorfList(std::string_view format, std::initializer_list<FormatArg> args);

template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return ErrorfList(format, {FormatArg(args)...});
}

// `text` double-quoted with Go-style escapes (\", \\, \n, \t, \xNN, \u00NN for control and
// invalid bytes; printable UTF-8 kept as is), as %q prints it.
std::string Quote(std::string_view text);

}  // namespace torvik
