// What checking outside input costs: JSON parsing with the nesting limit, the relay's
// decoding of a client's hello, and the escaping of control characters in each log line.
//
//   build/<dir>/benchmarks/parse_bench
#include <benchmark/benchmark.h>

#include <string>

#include "base/json_read.h"
#include "base/log.h"
#include "relay_protocol/messages.h"

namespace torvik {
namespace {

// A "peers" message of a full room, as the client reads it.
std::string PeersMessage(int members) {
  std::vector<relay_protocol::PeerRecord> peers;
  for (int i = 1; i <= members; ++i) {
    peers.push_back({"10.66.0." + std::to_string(i), "player-" + std::to_string(i)});
  }
  return relay_protocol::EncodePeers(peers);
}

void BM_ParseJsonPeers(benchmark::State& state) {
  const std::string text = PeersMessage(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto value = ParseJson(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseJsonPeers)->Arg(2)->Arg(64);

void BM_ParseJsonTooDeep(benchmark::State& state) {
  const std::string text = std::string(100000, '[') + std::string(100000, ']');
  for (auto _ : state) {
    auto value = ParseJson(text);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ParseJsonTooDeep);

void BM_DecodeHello(benchmark::State& state) {
  const std::string text =
      R"({"capabilities":[],"token":")" + std::string(200, 'a') + R"(.sig","version":1})";
  for (auto _ : state) {
    auto hello = relay_protocol::DecodeHello(text);
    benchmark::DoNotOptimize(hello);
  }
}
BENCHMARK(BM_DecodeHello);

void BM_EscapeControlCharacters(benchmark::State& state) {
  // A typical line: nothing to escape, so the cost is one copy.
  const std::string line = R"(relay: join room="r1" user="player-7" ip=10.66.0.7 peers=3)";
  for (auto _ : state) {
    auto escaped = EscapeControlCharacters(line);
    benchmark::DoNotOptimize(escaped);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_EscapeControlCharacters);

}  // namespace
}  // namespace torvik
