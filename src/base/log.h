#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/format.h"

namespace torvik {

// A log function value handed to subsystems (the HTTP client, the room session, the
// balance monitor): call it like Format, and the line goes wherever its owner decided.
// An empty LogFunc drops every line.
class LogFunc {
 public:
  LogFunc() = default;
  explicit LogFunc(std::function<void(const std::string& message)> sink) : sink_(std::move(sink)) {}

  template <class... Args>
  void operator()(std::string_view format, const Args&... args) const {
    if (sink_) sink_(Format(format, args...));
  }
  explicit operator bool() const { return static_cast<bool>(sink_); }

 private:
  std::function<void(const std::string&)> sink_;
};

// `message` with every control character (below 0x20, and 0x7f) written as a visible escape:
// \n, \r and \t by name, the others as \xHH (ESC is \x1b). Messages carry names and texts
// that other people chose (a relay's room or peer names); escaped, they can neither start a
// forged line nor send a terminal commands. Other bytes, backslashes included, stay as they are.
std::string EscapeControlCharacters(std::string_view message);

// The client's log: every message becomes a line "HH:MM:SS.mmm message" (local time) in a
// buffer of the newest 200 lines that the interface reads, and a copy
// "YYYY/MM/DD HH:MM:SS message" goes to standard error. The message's control characters
// are escaped (EscapeControlCharacters), so one call is always one line. Safe to call from any
// thread, also while the caller holds other locks: the buffer lock is taken last and only for the
// append.
class Logger {
 public:
  static constexpr size_t kMaxLines = 200;

  // `clock` supplies the wall time of each line; `copy_to_stderr` is off in tests.
  explicit Logger(const Clock& clock, bool copy_to_stderr = true)
      : clock_(clock), copy_to_stderr_(copy_to_stderr) {}

  template <class... Args>
  void Logf(std::string_view format, const Args&... args) {
    Log(Format(format, args...));
  }
  void Log(const std::string& message);

  // A copy of the buffer, oldest line first; empty (never null) when nothing was logged.
  std::vector<std::string> Lines() const;

  // A function value that logs through this logger.
  LogFunc Func();

 private:
  const Clock& clock_;
  const bool copy_to_stderr_;
  mutable std::mutex mu_;  // guards lines_
  std::deque<std::string> lines_;
};

}  // namespace torvik
