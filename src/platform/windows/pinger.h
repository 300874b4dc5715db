#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "platform/blocking_pool.h"
#include "platform/pinger.h"
#include "platform/process_runner.h"

// The Windows form of one reachability ping: the system's ping program, run through the
// command interpreter, and the reading of its English or Russian output.
namespace torvik::platform {

// cmd /c "chcp 65001 >nul 2>&1 && ping -n 1 -w 2000 <address>": the console switched to
// UTF-8 first, both of chcp's streams discarded. `address` must be an IP address literal:
// it becomes part of a command interpreter's text.
Command WindowsPingCommand(std::string_view address);

// The result text of a ping whose program succeeded and printed `output`: "<1ms" for an
// average of 0, "12ms" for 12, "?" when the output has no summary line.
std::string ParseWindowsPingOutput(std::string_view output);

// How long the ping program may run before it is killed: its own wait and the start of
// the command interpreter.
inline constexpr Duration kPingCommandTimeout = kPingTimeout + 3s;

// One ping as the Windows client runs it: anything but an IP address literal gives
// "timeout" with an empty raw text and starts nothing; a program that cannot start, exits
// with non-zero or is killed (its deadline, or `ctx` ended) gives "timeout". The raw text
// is the trimmed standard output. Blocks while the program runs.
PingResult WindowsPingHost(ProcessRunner& runner, std::string_view address,
                           Context ctx = Context::Background());

// A pinger over the system's ping program (WindowsPingHost). Each ping blocks a thread of
// its own BlockingPool, never the event loop; at most kPingThreads run at once, and a ping
// the pool has no room for times out at once. Ending a ping's context kills its program.
// Destroying the pinger waits for the programs still running (each within its deadline).
class CommandPinger final : public Pinger {
 public:
  static constexpr size_t kPingThreads = 4;
  static constexpr size_t kPingsQueued = 64;

  // `runner` must outlive the pinger.
  explicit CommandPinger(ProcessRunner& runner);

  Awaitable<PingResult> Ping(Context ctx, std::string address) override;

 private:
  ProcessRunner& runner_;
  BlockingPool pool_;
};

}  // namespace torvik::platform
