// tunnel_probe: runs the client's tunnel for one room record from the command line, with the
// real TUN device, until SIGINT or SIGTERM. A test tool for end-to-end runs in network
// namespaces (ip netns exec ns1 tunnel_probe ...); it is not shipped.

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "api/records.h"
#include "base/format.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/task.h"
#include "notify/notifier.h"
#include "room/peer_table.h"
#include "telemetry/tracker.h"
#include "tunnel/address_setup.h"
#include "tunnel/runner.h"

namespace torvik {
namespace {

constexpr const char* kUsage =
    "usage: tunnel_probe --relay-url URL --token TOKEN --room ID --ip ADDRESS/PREFIX\n"
    "                    [--token-file FILE] [--ca-file FILE] [--ping]\n"
    "Runs the tunnel of one room with a real TUN adapter until SIGINT or SIGTERM.\n"
    "  --token-file  reads the relay token from FILE instead (keeps it out of ps)\n"
    "  --ca-file     trusts the PEM certificates in FILE besides the system's (wss tests)\n"
    "  --ping        also pings the room's peers every 5 s\n";

// Telemetry goes to the log, so that a test can follow the run on standard error.
class LogTracker final : public telemetry::Tracker {
 public:
  explicit LogTracker(LogFunc logf) : logf_(std::move(logf)) {}
  void Track(const std::string& name, const telemetry::Attrs& attrs) override {
    JsonWriter w;
    w.BeginObject();
    for (const auto& [key, value] : attrs) {
      w.Key(key);
      if (const auto* text = std::get_if<std::string>(&value)) {
        w.String(*text);
      } else {
        w.Int(std::get<int64_t>(value));
      }
    }
    w.EndObject();
    logf_("probe: telemetry %s %s", name, w.str());
  }

 private:
  LogFunc logf_;
};

struct Options {
  std::string relay_url;
  std::string token;
  std::string room;
  std::string ip;
  std::string ca_pem;
  bool ping = false;
};

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("cannot read %q", path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string TrimSpace(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

Result<Options> ParseArgs(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--ping") {
      options.ping = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") return Error::New("");
    if (i + 1 >= argc) return Errorf("%s needs a value", arg);
    const std::string value = argv[++i];
    if (arg == "--relay-url") {
      options.relay_url = value;
    } else if (arg == "--token") {
      options.token = value;
    } else if (arg == "--token-file") {
      auto text = ReadFile(value);
      if (!text) return text.error();
      options.token = TrimSpace(*text);
    } else if (arg == "--room") {
      options.room = value;
    } else if (arg == "--ip") {
      options.ip = value;
    } else if (arg == "--ca-file") {
      auto text = ReadFile(value);
      if (!text) return text.error();
      options.ca_pem = *text;
    } else {
      return Errorf("unknown option %s", arg);
    }
  }
  if (options.relay_url.empty() || options.room.empty() || options.ip.empty()) {
    return Error::New("--relay-url, --room and --ip are required");
  }
  return options;
}

Awaitable<void> RunAndSignal(Awaitable<void> run, std::shared_ptr<std::promise<void>> done) {
  co_await std::move(run);
  done->set_value();
}

int Main(int argc, char** argv) {
  auto parsed = ParseArgs(argc, argv);
  if (!parsed) {
    if (!parsed.error().Text().empty()) {
      std::fprintf(stderr, "tunnel_probe: %s\n", parsed.error().Text().c_str());
    }
    std::fputs(kUsage, stderr);
    return 2;
  }
  const Options& options = *parsed;

  Logger logger(SystemClock());
  LogFunc logf = logger.Func();
  LogTracker tracker(logf);

  room::PeerTableHooks hooks;
  hooks.logf = logf;
  hooks.tracker = &tracker;
  if (options.ping) hooks.pinger = room::NewSystemPinger(SystemClock());
  // Bounded by the room's network like the client's; the run refuses an unusable one.
  std::optional<room::RoomNetwork> network;
  if (auto parsed = room::RoomNetwork::Parse(options.ip)) network = *parsed;
  auto table = std::make_shared<room::PeerTable>(std::move(hooks), network);
  const std::string self = tunnel::AddressOfCIDR(options.ip);
  table->AddSelf(options.ip, "probe");

  tunnel::TunnelDeps deps;
  deps.logf = logf;
  deps.tracker = &tracker;
  deps.notifier = std::make_shared<notify::LogNotifier>();
  deps.emit = [logf](const std::string& name) { logf("probe: event %s", name); };
  deps.dial = [ca = options.ca_pem](Context ctx, std::string relay_url, std::string token,
                                    std::string room_id, std::string virtual_ip) {
    tunnel::RelayDialOptions dial_options;
    dial_options.extra_ca_pem = ca;
    return tunnel::DialRelay(std::move(ctx), std::move(relay_url), std::move(token),
                             std::move(room_id), std::move(virtual_ip), std::move(dial_options));
  };
  api::Room room;
  room.ID = options.room;
  room.Token = options.token;
  room.RelayURL = options.relay_url;
  room.VirtualIP = options.ip;

  // Declared after everything its tasks use, so that its threads are joined first.
  // One thread: the tunnel's tasks share a strand anyway, and a second thread would only
  // take turns with the first, waking it for every packet.
  IoThreads io(1);
  // Stopped (and its tasks waited for) before the loop's thread is joined.
  tunnel::TunnelRunner runner(io.executor(), std::move(deps));
  auto [room_ctx, leave] = Context::WithCancel(Context::Background());
  std::atomic<bool> signalled{false};
  asio::signal_set signals(io.context(), SIGINT, SIGTERM);
  signals.async_wait(
      [&signalled, leave = leave, logf](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        logf("probe: signal %d, leaving the room", signal);
        signalled = true;
        leave();
      });

  logf("probe: room %q relay %s ip %s", room.ID, room.RelayURL, room.VirtualIP);
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  Spawn(io.executor(), RunAndSignal(runner.RunTunnel(room_ctx, room, table), done));
  if (options.ping) Spawn(io.executor(), table->PingAllPeers(room_ctx, self));
  finished.wait();
  leave();  // ends the ping task when the run ended by itself
  signals.cancel();
  if (!signalled) {
    logf("probe: the tunnel could not run");
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace torvik

int main(int argc, char** argv) { return torvik::Main(argc, argv); }
