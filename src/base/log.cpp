/*
 * Escapes control characters in log messages and implements Logger. Logger stamps each escaped
 * message with the clock's wall time and can print a dated copy to standard error. It then appends
 * a time-only line to a bounded deque under a mutex. Escaping comes first, so every later step
 * handles a single line.
 */
#include "base/log.h"

#include <cstdio>
#include <ctime>

#include "base/local_time.h"

namespace torvik {

std::string EscapeControlCharacters(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, so UTF-8 text is kept intact.
    if (byte >= 0x20 && byte != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

void Logger::Log(const std::string& raw_message) {
  const std::string message = EscapeControlCharacters(raw_message);
  const WallTime now = clock_.WallNow();
  const std::tm local = LocalTime(now);
  // The millisecond field is the epoch count modulo 1000; a count ending in 051 is printed with
  // %03d as 051.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;

  if (copy_to_stderr_) {
    std::fprintf(stderr, "%04d/%02d/%02d %02d:%02d:%02d %s\n", local.tm_year + 1900,
                 local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                 message.c_str());
  }

  // 16 bytes hold "HH:MM:SS.mmm " (13 characters) plus the terminator.
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(millis));
  std::string line = stamp + message;

  // The lock is taken only after all formatting and the standard-error write, so it covers nothing
  // but the append and the trim.
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  while (lines_.size() > kMaxLines) lines_.pop_front();
}

std::vector<std::string> Logger::Lines() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

// The returned function captures this, so the logger must outlive every copy of the LogFunc.
LogFunc Logger::Func() {
  return LogFunc([this](const std::string& message) { Log(message); });
}

}  // namespace torvik
