/*
 * Adds up the bytes downloaded and calls report whenever the whole percentage of the declared
 * total changes.
 */
#include "update/progress_counter.h"

namespace torvik::update {

void ProgressCounter::Add(int64_t n) {
  read_ += n;
  if (total_ <= 0) return;
  const int percent = static_cast<int>(read_ * 100 / total_);
  if (percent == last_percent_) return;
  last_percent_ = percent;
  if (report_) report_(percent);
}

}  // namespace torvik::update
