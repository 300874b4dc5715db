// The logic half of pings on Windows (the ping command and the reading of its output),
// built and tested on every system; pinger_system.cpp runs it.
#include "platform/windows/pinger.h"

#include <regex>

#include "base/format.h"
#include "base/strings.h"

namespace torvik::platform {
namespace {

// The summary line of both languages ("Average = 12ms", "Среднее = 7 мсек"); compiled once
// when the program starts.
const std::regex kAverage(R"((?:Average|Среднее)\s*=\s*<?\s*(\d+)\s*(?:ms|мс|мсек))");

}  // namespace

Command WindowsPingCommand(std::string_view address) {
  return {"cmd", {"/c", "chcp 65001 >nul 2>&1 && ping -n 1 -w 2000 " + std::string(address)}};
}

std::string ParseWindowsPingOutput(std::string_view output) {
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(output.begin(), output.end(), match, kAverage)) return "?";
  const std::string ms = match[1].str();
  return ms == "0" ? "<1ms" : ms + "ms";
}

PingResult WindowsPingHost(ProcessRunner& runner, std::string_view address, Context ctx) {
  if (!IsIPLiteral(address)) return {"timeout", ""};
  auto run = runner.Run(WindowsPingCommand(address),
                        {.capture = Capture::kStdout, .timeout = kPingCommandTimeout, .ctx = ctx});
  std::string raw(TrimAsciiSpace(run.output));
  if (run.error) return {"timeout", std::move(raw)};
  return {ParseWindowsPingOutput(raw), std::move(raw)};
}

CommandPinger::CommandPinger(ProcessRunner& runner)
    : runner_(runner), pool_(kPingThreads, kPingsQueued) {}

Awaitable<PingResult> CommandPinger::Ping(Context ctx, std::string address) {
  ProcessRunner* runner = &runner_;
  // Named first: GCC 12 moves a lambda that is a temporary of a co_await expression
  // byte by byte, leaving its strings pointing into the coroutine frame.
  auto ping = [runner, ctx, address] { return WindowsPingHost(*runner, address, ctx); };
  auto call = RunBlocking(&pool_, ctx, std::move(ping));
  auto pinged = co_await std::move(call);
  if (!pinged)
    co_return PingResult{"timeout", Format("ping %s: %s", address, pinged.error().Text())};
  co_return std::move(*pinged);
}

}  // namespace torvik::platform
