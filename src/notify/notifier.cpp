#include "notify/notifier.h"

#include <cstdio>
#include <ctime>

#include "base/format.h"
#include "base/local_time.h"

namespace torvik::notify {
namespace {

void WriteToStderr(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

// "YYYY/MM/DD HH:MM:SS " in local time.
std::string Stamp(WallTime now) {
  const std::tm local = LocalTime(now);
  return Format("%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

LogNotifier::LogNotifier(Writer write, const Clock& clock)
    : clock_(clock), write_(write ? std::move(write) : Writer(WriteToStderr)) {}

Error LogNotifier::Send(std::string_view title, std::string_view body) {
  std::string line = Stamp(clock_.WallNow()) + Format("[notify] %s: %s", title, body);
  std::lock_guard lock(mu_);
  write_(line);
  return Error();
}

}  // namespace torvik::notify
