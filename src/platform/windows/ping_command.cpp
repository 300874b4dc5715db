/*
 * Builds the Windows ping command, reads the round-trip average from its English or Russian
 * summary, and turns one run into a PingResult. WindowsPingHost rejects anything that is not an IP
 * literal before starting a process, trims the captured output, and parses it only when the run
 * succeeded.
 */
#include "platform/windows/ping_command.h"

#include <regex>

namespace torvik::tunnel {
namespace {

// The summary line of both languages ("Average = 12ms", "Среднее = 7 мсек"); compiled once
// when the program starts.
const std::regex kAverage(R"((?:Average|Среднее)\s*=\s*<?\s*(\d+)\s*(?:ms|мс|мсек))");

std::string_view TrimSpace(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

platform::Command WindowsPingCommand(std::string_view address) {
  return {"cmd", {"/c", "chcp 65001 >nul 2>&1 && ping -n 1 -w 2000 " + std::string(address)}};
}

std::string ParseWindowsPingOutput(std::string_view output) {
  std::match_results<std::string_view::const_iterator> match;
  // Output with no summary line, such as a lone reply line containing "time<1ms", gives "?".
  // Otherwise the digits of the first match are used, so "Average = 12ms" gives "12ms".
  if (!std::regex_search(output.begin(), output.end(), match, kAverage)) return "?";
  const std::string ms = match[1].str();
  return ms == "0" ? "<1ms" : ms + "ms";
}

PingResult WindowsPingHost(platform::ProcessRunner& runner, std::string_view address) {
  if (!IsIPLiteral(address)) return {"timeout", ""};
  auto run = runner.Run(WindowsPingCommand(address), platform::Capture::kStdout);
  std::string raw(TrimSpace(run.output));
  if (run.error) return {"timeout", std::move(raw)};
  return {ParseWindowsPingOutput(raw), std::move(raw)};
}

}  // namespace torvik::tunnel
