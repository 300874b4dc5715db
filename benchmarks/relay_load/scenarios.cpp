/*
 * Runs the three benchmark scenarios, each against a freshly started relay, and prints one table
 * row per measurement. Every run follows the same order. StartRelay creates a new secret, the
 * Workers get members whose tokens that secret signs, and StartAndJoin waits until every member is
 * ready. Phase changes then drive the traffic while counters are sampled. Last comes StopAll,
 * which joins the workers before stopping the relay. Throughput samples forwarded packets and CPU
 * over a window; the quiet pair gathers one-way delays of stamped packets with and without a
 * flood; idle memory compares the relay's resident memory before and after members join.
 */
#include "scenarios.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include "base/format.h"
#include "packet.h"
#include "relay/token.h"
#include "relay_process.h"
#include "stats.h"
#include "worker.h"

namespace torvik::relay_load {
namespace {

using Workers = std::vector<std::unique_ptr<Worker>>;

void Sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// Seconds on the steady clock, whose epoch is arbitrary; only the difference between two calls
// means anything.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// CPU time of the whole generator process, every worker thread included. MeasureThroughput turns
// its difference into cores used.
double OwnCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A running relay with the secret its tokens are signed with.
struct Relay {
  std::string secret;
  std::unique_ptr<RelayProcess> process;
  sockaddr_in address{};
};

Result<Relay> StartRelay(const Settings& settings, int threads) {
  Relay relay;
  relay.secret = RandomSecret();
  auto process = RelayProcess::Start(
      {.binary = settings.relay_binary, .threads = threads, .log_path = settings.relay_log},
      relay.secret);
  if (!process) return process.error();
  relay.process = std::move(*process);
  relay.address.sin_family = AF_INET;
  relay.address.sin_port = htons(relay.process->port());
  // The members connect over loopback to the port the child reported.
  relay.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return relay;
}

// Member `index` (from 0) of a room of `capacity`, sending to member `peer`.
Result<MemberConfig> MakeMember(const Relay& relay, MemberRole role, const std::string& room,
                                int index, int peer, int capacity) {
  relay::RelayClaims claims;
  claims.room = room;
  // Member index k gets user "ROOM-k" and virtual address 10.66.0.(k+1). Index 0 is .1, and the
  // token's ip agrees with config.address.
  claims.user = Format("%s-%d", room, index);
  claims.ip = Format("10.66.0.%d/24", index + 1);
  claims.capacity = capacity;
  // Tokens expire an hour after issue.
  claims.expires = static_cast<int64_t>(std::time(nullptr)) + 3600;
  auto token = relay::IssueRelayToken(claims, relay.secret);
  if (!token) return Errorf("issue a token: %w", token.error());
  MemberConfig config;
  config.role = role;
  config.token = std::move(*token);
  config.room = room;
  config.address = MemberAddress(index + 1);
  config.peer = MemberAddress(peer + 1);
  return config;
}

Workers MakeWorkers(const Relay& relay, const Settings& settings, int count, double rate = 0) {
  Workers workers;
  // setup_window is split evenly with integer division: the default 12 over 2 workers gives 6
  // each, and 12 over 5 would give 2 each. With count 0 the loop never runs, so no division
  // happens and the result is empty, which RunQuietPair uses when there is no flood.
  for (int i = 0; i < count; ++i) {
    workers.push_back(std::make_unique<Worker>(
        relay.address, settings.setup_window / static_cast<size_t>(count), rate));
  }
  return workers;
}

// Adds `rooms` rooms of `per_room` flooders (or idle members), each sending to the next
// member of its room, spread over the workers.
Error AddRooms(const Relay& relay, const Settings& settings, Workers& workers, MemberRole role,
               const std::string& prefix, int rooms, int per_room, size_t packet_size) {
  // Hands members out round-robin across rooms: with 2 workers and rooms of 4, each worker gets 2
  // members of every room. Needs at least one worker.
  size_t next = 0;
  for (int r = 0; r < rooms; ++r) {
    for (int k = 0; k < per_room; ++k) {
      auto config =
          MakeMember(relay, role, Format("%s-%d", prefix, r), k, (k + 1) % per_room, per_room);
      if (!config) return config.error();
      config->packet_size = packet_size;
      config->flood_ring_bytes = settings.flood_ring;
      workers[next++ % workers.size()]->Add(std::move(*config));
    }
  }
  return Error();
}

size_t CountMembers(const Workers& workers) {
  size_t n = 0;
  for (const auto& worker : workers) n += worker->size();
  return n;
}

Error FirstFailure(const Workers& workers) {
  for (const auto& worker : workers) {
    if (worker->failed() > 0) {
      // Reports only the first worker that has failures, with its count and first error.
      return Errorf("%d member(s) failed, the first: %s", worker->failed(), worker->first_error());
    }
  }
  return Error();
}

// Starts the workers and waits until every member has joined.
Error StartAndJoin(const std::vector<Workers*>& groups) {
  size_t total = 0;
  for (Workers* group : groups) {
    total += CountMembers(*group);
    for (auto& worker : *group) worker->Start();
  }
  // The join deadline grows with the member count: 30 s plus 10 ms per member, so 400 members get
  // 34 s.
  const double deadline = Now() + 30 + static_cast<double>(total) * 0.01;
  for (;;) {
    size_t ready = 0;
    for (Workers* group : groups) {
      // A single member failure ends the wait at once rather than at the deadline.
      if (auto err = FirstFailure(*group)) return Errorf("join: %w", err);
      for (auto& worker : *group) ready += worker->ready();
    }
    if (ready == total) return Error();
    if (Now() > deadline) return Errorf("only %d of %d members joined in time", ready, total);
    Sleep(0.01);
  }
}

void SetPhase(Workers& workers, Phase phase) {
  for (auto& worker : workers) worker->SetPhase(phase);
}

uint64_t Received(const Workers& workers) {
  uint64_t n = 0;
  for (const auto& worker : workers) n += worker->packets_received();
  return n;
}

// Stops the workers and the relay; the first failure of a member or of the relay's exit.
Error StopAll(Relay& relay, const std::vector<Workers*>& groups) {
  // Every worker is told to stop before any is joined, so they wind down together. The relay is
  // stopped only after all of them have ended.
  for (Workers* group : groups) SetPhase(*group, Phase::kStop);
  for (Workers* group : groups) {
    for (auto& worker : *group) worker->Join();
  }
  Error failure;
  for (Workers* group : groups) {
    if (!failure) failure = FirstFailure(*group);
  }
  Error stop = relay.process->Stop();
  // A member failure takes precedence over the relay's exit status, but the relay is stopped in
  // both cases.
  return failure ? failure : stop;
}

struct Throughput {
  double forwarded_per_s = 0;
  double relay_cores = 0;
  double generator_cores = 0;
};

Result<Throughput> MeasureThroughput(const Settings& settings, int threads, size_t size) {
  auto relay = StartRelay(settings, threads);
  if (!relay) return relay.error();
  Workers workers = MakeWorkers(*relay, settings, settings.workers);
  if (auto err = AddRooms(*relay, settings, workers, MemberRole::kFlooder, "flood", settings.rooms,
                          4, size)) {
    return err;
  }
  if (auto err = StartAndJoin({&workers})) return err;
  SetPhase(workers, Phase::kRun);
  Sleep(settings.warmup_s);

  // Sampled after the warmup. Rates divide the differences by the measured elapsed time rather
  // than by window_s, since the sleep can overrun.
  auto relay_cpu0 = relay->process->CpuSeconds();
  const double own_cpu0 = OwnCpuSeconds();
  const uint64_t received0 = Received(workers);
  const double t0 = Now();
  Sleep(settings.window_s);
  auto relay_cpu1 = relay->process->CpuSeconds();
  const double own_cpu1 = OwnCpuSeconds();
  const uint64_t received1 = Received(workers);
  const double elapsed = Now() - t0;

  // StopAll comes before the CPU results are checked, so the relay is stopped even when a /proc
  // read failed.
  if (auto err = StopAll(*relay, {&workers})) return err;
  if (!relay_cpu0) return relay_cpu0.error();
  if (!relay_cpu1) return relay_cpu1.error();
  Throughput figures;
  figures.forwarded_per_s = static_cast<double>(received1 - received0) / elapsed;
  figures.relay_cores = (*relay_cpu1 - *relay_cpu0) / elapsed;
  figures.generator_cores = (own_cpu1 - own_cpu0) / elapsed;
  return figures;
}

}  // namespace

Error RunThroughput(const Settings& settings) {
  constexpr double kTargetPerCore = 1'000'000;
  std::vector<std::pair<int, double>> small_packet_rates;  // relay threads, packets/s
  for (size_t size : settings.packet_sizes) {
    for (int threads : settings.relay_thread_counts) {
      auto figures = MeasureThroughput(settings, threads, size);
      if (!figures)
        return Errorf("throughput, %d-byte packets, %d relay threads: %w", size, threads,
                      figures.error());
      // Forwarded rate per relay core, or 0 when the relay used no CPU. For example, 800,000 pkt/s
      // at 0.5 cores gives 1,600,000 per core.
      const double per_core =
          figures->relay_cores > 0 ? figures->forwarded_per_s / figures->relay_cores : 0;
      Row row;
      row.scenario = Format("throughput, %d B", size);
      row.relay_threads = std::to_string(threads);
      row.load = Format("%d rooms x 4, all flooding", settings.rooms);
      // The bit rate counts whole packets: 100,000 pkt/s of 100 B is 80 Mbit/s.
      row.result = Format(
          "%s pkt/s (%.0f Mbit/s); relay %.2f cores -> %s pkt/s per core; "
          "generator %.2f cores",
          WithThousands(figures->forwarded_per_s),
          figures->forwarded_per_s * static_cast<double>(size) * 8 / 1e6, figures->relay_cores,
          WithThousands(per_core), figures->generator_cores);
      // The per-core target is judged only for packets of 100 bytes or less.
      if (size <= 100) {
        row.target = Format(">= 1,000,000 pkt/s per core: %s", Verdict(per_core >= kTargetPerCore));
      }
      // Only the first listed packet size feeds the scaling row, with one rate per thread count in
      // list order.
      if (size == settings.packet_sizes.front()) {
        small_packet_rates.emplace_back(threads, figures->forwarded_per_s);
      }
      PrintRow(row);
    }
  }
  // Scaling: the most threads against one, with the smallest packets.
  if (small_packet_rates.size() >= 2) {
    // front and back are the first and last thread counts as listed. "Most against one" holds for
    // an ascending list that starts at 1, like the default {1, 2}.
    const auto& [one, base] = small_packet_rates.front();
    const auto& [many, rate] = small_packet_rates.back();
    PrintRow({.scenario = Format("scaling, %d B", settings.packet_sizes.front()),
              .relay_threads = Format("%d vs %d", many, one),
              .load = "as above",
              .result = base > 0 ? Format("%.2fx the forwarded packets/s", rate / base)
                                 : std::string("n/a: nothing forwarded with one thread"),
              .target = ""});
  }
  return Error();
}

Error RunQuietPair(const Settings& settings) {
  // Each pass starts its own relay: first the quiet pair alone, then the pair alongside the flood
  // rooms.
  for (bool flood : {false, true}) {
    auto relay = StartRelay(settings, settings.relay_threads);
    if (!relay) return relay.error();
    // The pair has a worker of its own, so that the flood's members never delay its reads.
    Workers quiet = MakeWorkers(*relay, settings, 1, settings.quiet_rate);
    for (int k = 0; k < 2; ++k) {
      auto config = MakeMember(*relay, MemberRole::kQuiet, "quiet", k, 1 - k, 2);
      if (!config) return config.error();
      // Packets are at least kMinPacketSize so that the stamp fits.
      config->packet_size = std::max<size_t>(settings.flood_size, kMinPacketSize);
      // Room for 1.5 times the packets expected over quiet_s plus one second, plus 100. At 200
      // pkt/s for 5 s that is 200 x 6 x 1.5 + 100 = 1900 samples.
      config->max_delay_samples =
          static_cast<size_t>(settings.quiet_rate * (settings.quiet_s + 1) * 1.5) + 100;
      quiet[0]->Add(std::move(*config));
    }
    // Without a flood this group is empty, and StartAndJoin and SetPhase simply pass over it.
    Workers flooders = MakeWorkers(*relay, settings, flood ? settings.workers : 0);
    if (flood) {
      if (auto err = AddRooms(*relay, settings, flooders, MemberRole::kFlooder, "flood",
                              settings.flood_rooms, 2, settings.flood_size)) {
        return err;
      }
    }
    if (auto err = StartAndJoin({&quiet, &flooders})) return Errorf("quiet pair: %w", err);
    SetPhase(flooders, Phase::kRun);
    if (flood) Sleep(settings.warmup_s);
    // The flood rate is measured over the same interval the quiet pair runs.
    const uint64_t flood0 = Received(flooders);
    const double t0 = Now();
    SetPhase(quiet, Phase::kRun);
    Sleep(settings.quiet_s);
    // The quiet senders pause before the flood does. drain_s then lets stamped packets still in
    // flight arrive before the counts are read.
    SetPhase(quiet, Phase::kPause);
    const double flood_rate = static_cast<double>(Received(flooders) - flood0) / (Now() - t0);
    SetPhase(flooders, Phase::kPause);
    Sleep(settings.drain_s);  // what is still on its way arrives
    if (auto err = StopAll(*relay, {&quiet, &flooders})) return Errorf("quiet pair: %w", err);

    uint64_t sent = 0, received = 0;
    std::vector<int64_t> delays;
    for (const auto& member : quiet[0]->members()) {
      sent += member->stamped_sent();
      received += member->stamped_received();
      delays.insert(delays.end(), member->delays_ns().begin(), member->delays_ns().end());
    }
    // Loss counts stamped packets not received, over both directions, and is reported as 100 %
    // when nothing was sent. For example, 2000 sent and 1990 received gives 0.50 %.
    const double loss = sent > 0 ? 100.0 * (1.0 - static_cast<double>(received) / sent) : 100;
    // Percentile sorts delays in place, and the results are converted from ns to ms.
    const double p50 = Percentile(delays, 0.50) / 1e6;
    const double p99 = Percentile(delays, 0.99) / 1e6;
    const double p999 = Percentile(delays, 0.999) / 1e6;
    Row row;
    row.scenario = flood ? "quiet pair, others flood" : "quiet pair, no flood";
    row.relay_threads = std::to_string(settings.relay_threads);
    row.load = flood ? Format(
                           "1 room x 2 at %.0f pkt/s each way; %d rooms x 2 flooding %d B "
                           "(%s pkt/s forwarded)",
                           settings.quiet_rate, settings.flood_rooms, settings.flood_size,
                           WithThousands(flood_rate))
                     : Format("1 room x 2 at %.0f pkt/s each way", settings.quiet_rate);
    row.result = Format("%d sent, loss %.2f %%; one-way p50 %.3f ms, p99 %.3f ms, p99.9 %.3f ms",
                        sent, loss, p50, p99, p999);
    if (flood) {
      row.target = Format("loss < 1 %% and p99 < 5 ms: %s", Verdict(loss < 1 && p99 < 5));
    }
    PrintRow(row);
  }
  return Error();
}

Error RunIdleMemory(const Settings& settings) {
  auto relay = StartRelay(settings, settings.relay_threads);
  if (!relay) return relay.error();
  // The baseline is read before any member connects.
  auto before = relay->process->RssKiB();
  if (!before) return before.error();
  Workers workers = MakeWorkers(*relay, settings, settings.workers);
  if (auto err = AddRooms(*relay, settings, workers, MemberRole::kIdle, "idle", settings.idle_rooms,
                          4, kMinPacketSize)) {
    return err;
  }
  if (auto err = StartAndJoin({&workers})) return Errorf("idle memory: %w", err);
  // Gives the relay's memory time to settle after the joins.
  Sleep(settings.settle_s);
  auto after = relay->process->RssKiB();
  if (auto err = StopAll(*relay, {&workers})) return Errorf("idle memory: %w", err);
  if (!after) return after.error();
  const size_t members = CountMembers(workers);
  // RSS growth divided by the member count: 500 rooms of 4 growing by 64,000 KiB gives 32 KiB per
  // member.
  const double per_member = static_cast<double>(*after - *before) / static_cast<double>(members);
  PrintRow({.scenario = "idle memory",
            .relay_threads = std::to_string(settings.relay_threads),
            .load = Format("%d rooms x 4 joined, silent", settings.idle_rooms),
            .result = Format("VmRSS %s KiB -> %s KiB: %.1f KiB per member",
                             WithThousands(static_cast<double>(*before)),
                             WithThousands(static_cast<double>(*after)), per_member),
            .target = Format("<= 64 KiB per member: %s", Verdict(per_member <= 64))});
  return Error();
}

}  // namespace torvik::relay_load
