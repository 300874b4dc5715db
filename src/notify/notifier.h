#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace torvik::notify {

// Hands a notice (a title and a body) to the user. Safe from any thread.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Error Send(std::string_view title, std::string_view body) = 0;
};

// Writes each notice as the line "[notify] <title>: <body>" to standard error, stamped like
// every standard-error line of the process ("YYYY/MM/DD HH:MM:SS ", local time). Never
// fails.
class LogNotifier : public Notifier {
 public:
  // Receives one whole line, without the line break.
  using Writer = std::function<void(const std::string& line)>;

  // `write` replaces standard error (tests); `clock` supplies the time stamps.
  explicit LogNotifier(Writer write = nullptr, const Clock& clock = SystemClock());

  Error Send(std::string_view title, std::string_view body) override;

 private:
  const Clock& clock_;
  std::mutex mu_;  // held while writing, so that lines never interleave
  Writer write_;
};

}  // namespace torvik::notify
