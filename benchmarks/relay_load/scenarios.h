#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace torvik::relay_load {

// Every size and duration of a run; the defaults make a whole run take about a minute.
struct Settings {
  std::string relay_binary;
  std::string relay_log = "/dev/null";
  int workers = 2;           // generator threads that drive the flooding and idle members
  size_t setup_window = 12;  // set-ups in flight at once, over all workers
  size_t flood_ring = 64 * 1024;
  double warmup_s = 1;

  // throughput
  int rooms = 100;  // of 4 members each
  std::vector<size_t> packet_sizes = {100, 1400};
  std::vector<int> relay_thread_counts = {1, 2};
  double window_s = 3;

  // quiet pair
  int flood_rooms = 50;  // of 2 flooding members each
  size_t flood_size = 100;
  double quiet_rate = 200;  // packets a second each way
  double quiet_s = 5;
  double drain_s = 0.5;
  int relay_threads = 2;  // for the quiet pair and idle memory

  // idle memory
  int idle_rooms = 500;  // of 4 members each
  double settle_s = 1;
};

// Each prints its rows as it finishes them; an error ends the scenario.
Error RunThroughput(const Settings& settings);
Error RunQuietPair(const Settings& settings);
Error RunIdleMemory(const Settings& settings);

}  // namespace torvik::relay_load
