// A load generator for torvik-relay: starts the relay as a child process on loopback, joins
// many members to it over plain ws, and prints one table row per measurement.
//
//   relay_load [--scenario all|throughput|quiet|memory] [--relay PATH] [flags]
//
// See benchmarks/README.md for what each row means.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "relay_process.h"
#include "scenarios.h"
#include "stats.h"

namespace torvik::relay_load {
namespace {

// Printed in full for -h or --help, and appended to the missing-value, unknown-flag and
// unknown-scenario errors.
constexpr char kUsage[] = R"(usage: relay_load [flags]
  --scenario NAME       all (default), throughput, quiet or memory
  --relay PATH          the torvik-relay to start (default: this build's)
  --relay-log FILE      the relay's standard error (default /dev/null)
  --workers N           generator threads for the flooding and idle members (2)
  --setup-window N      member set-ups in flight at once (12; the relay allows 16 per address)
  --flood-ring BYTES    ready-made frames each flooder writes round and round (65536)
  --warmup S            seconds of flooding before a measurement (1)
throughput:
  --rooms N             rooms of 4 flooding members (100)
  --sizes A,B           packet sizes in bytes (100,1400)
  --relay-threads A,B   relay thread counts to compare (1,2)
  --window S            seconds measured (3)
quiet pair:
  --flood-rooms N       rooms of 2 flooding members beside the pair (50)
  --flood-size BYTES    their packet size, also the pair's (100)
  --quiet-rate N        packets a second each member of the pair sends (200)
  --quiet-seconds S     seconds the pair sends (5)
  --drain S             seconds to wait for packets on their way (0.5)
  --threads N           relay threads for the quiet pair and idle memory (2)
idle memory:
  --idle-rooms N        rooms of 4 silent members (500)
  --settle S            seconds between the last join and the reading (1)
)";

// Splits on commas and parses each item with std::stod before the cast, so "100,1400" gives {100,
// 1400} and "1.9" in an int list gives 1. A bad item throws, and Main reports that as a bad value.
// An empty text gives an empty list, which Main's checks reject.
template <class T>
std::vector<T> ParseList(const std::string& text) {
  std::vector<T> values;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) values.push_back(static_cast<T>(std::stod(item)));
  return values;
}

int Main(int argc, char** argv) {
  Settings settings;
  std::string scenario = "all";
  using Setter = std::function<void(const std::string&)>;
  // Makes a setter for an integer field of any width: std::stoll parses the value, which is then
  // cast to the field's own type. Text after a leading number is ignored by std::stoll, so "4x"
  // still sets 4.
  auto count = [](auto* field) {
    return [field](const std::string& v) {
      *field = static_cast<std::remove_reference_t<decltype(*field)>>(std::stoll(v));
    };
  };
  // Setter for double fields; --quiet-rate uses it too, because that rate is stored as a double.
  auto seconds = [](double* field) {
    return [field](const std::string& v) { *field = std::stod(v); };
  };
  // Every setter holds a pointer or reference into settings or scenario, both of which outlive the
  // map. Lookups use the flag name with any "=value" part already cut off.
  const std::map<std::string, Setter> flags = {
      {"--scenario", [&](const std::string& v) { scenario = v; }},
      {"--relay", [&](const std::string& v) { settings.relay_binary = v; }},
      {"--relay-log", [&](const std::string& v) { settings.relay_log = v; }},
      {"--workers", count(&settings.workers)},
      {"--setup-window", count(&settings.setup_window)},
      {"--flood-ring", count(&settings.flood_ring)},
      {"--warmup", seconds(&settings.warmup_s)},
      {"--rooms", count(&settings.rooms)},
      {"--sizes", [&](const std::string& v) { settings.packet_sizes = ParseList<size_t>(v); }},
      {"--relay-threads",
       [&](const std::string& v) { settings.relay_thread_counts = ParseList<int>(v); }},
      {"--window", seconds(&settings.window_s)},
      {"--flood-rooms", count(&settings.flood_rooms)},
      {"--flood-size", count(&settings.flood_size)},
      {"--quiet-rate", seconds(&settings.quiet_rate)},
      {"--quiet-seconds", seconds(&settings.quiet_s)},
      {"--drain", seconds(&settings.drain_s)},
      {"--threads", count(&settings.relay_threads)},
      {"--idle-rooms", count(&settings.idle_rooms)},
      {"--settle", seconds(&settings.settle_s)},
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::string value;
    // Both "--rooms=10" and "--rooms 10" are accepted. In the second form the next argument is
    // always taken as the value, even if it starts with "--".
    if (const size_t eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      std::fprintf(stderr, "relay_load: %s needs a value\n%s", arg.c_str(), kUsage);
      return 2;
    }
    const auto flag = flags.find(arg);
    if (flag == flags.end()) {
      std::fprintf(stderr, "relay_load: unknown flag %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
    // std::stoll and std::stod throw on text with no number or a number out of range; catching
    // here turns that into status 2 instead of an uncaught exception.
    try {
      flag->second(value);
    } catch (const std::exception&) {
      std::fprintf(stderr, "relay_load: bad value %s for %s\n", value.c_str(), arg.c_str());
      return 2;
    }
  }
  // Only the counts and lists are checked; durations and rates may be zero or negative.
  if (settings.workers < 1 || settings.setup_window < 1 || settings.rooms < 1 ||
      settings.flood_rooms < 1 || settings.idle_rooms < 1 || settings.packet_sizes.empty() ||
      settings.relay_thread_counts.empty() || settings.flood_ring < 1) {
    std::fprintf(stderr, "relay_load: counts and sizes must be at least 1\n");
    return 2;
  }
  // All scenarios read the same Settings; "all" runs the three in the order given below.
  const std::map<std::string, std::function<Error(const Settings&)>> scenarios = {
      {"throughput", RunThroughput}, {"quiet", RunQuietPair}, {"memory", RunIdleMemory}};
  std::vector<std::string> chosen;
  if (scenario == "all") {
    chosen = {"throughput", "quiet", "memory"};
  } else if (scenarios.count(scenario)) {
    chosen = {scenario};
  } else {
    std::fprintf(stderr, "relay_load: unknown scenario %s\n%s", scenario.c_str(), kUsage);
    return 2;
  }
  // Filled in only after parsing, so an explicit --relay always takes precedence.
  if (settings.relay_binary.empty()) settings.relay_binary = DefaultRelayBinary();

  ::signal(SIGPIPE, SIG_IGN);
  // SIGPIPE is ignored just before this, so a write to a connection the relay has closed returns
  // EPIPE instead of killing the process. That matters for the flooders' writev, which has no
  // MSG_NOSIGNAL.
  RaiseFileLimit();
  std::printf("relay: %s\n\n", settings.relay_binary.c_str());
  PrintHeader();
  // A failing scenario reports its error and the rest still run; the exit status is 1 if any
  // scenario failed.
  int status = 0;
  for (const auto& name : chosen) {
    if (auto err = scenarios.at(name)(settings)) {
      std::fprintf(stderr, "relay_load: %s\n", err.Text().c_str());
      status = 1;
    }
  }
  return status;
}

}  // namespace
}  // namespace torvik::relay_load

int main(int argc, char** argv) { return torvik::relay_load::Main(argc, argv); }
