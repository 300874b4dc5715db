#pragma once

#include <cstdint>
#include <functional>

namespace torvik::update {

// Counts the bytes of a download and reports its progress as a whole percentage of the
// declared size: only when the percentage changes, so at most once per percent, and never
// when no size was declared (0 or negative). It never reports 0 itself: the caller reports
// the start. Not safe for concurrent use: one download feeds it.
class ProgressCounter {
 public:
  ProgressCounter(int64_t total, std::function<void(int percent)> report)
      : total_(total), report_(std::move(report)) {}

  // `n` more bytes have arrived.
  void Add(int64_t n);

  int64_t read() const { return read_; }

 private:
  const int64_t total_;
  std::function<void(int)> report_;
  int64_t read_ = 0;
  int last_percent_ = 0;
};

}  // namespace torvik::update
