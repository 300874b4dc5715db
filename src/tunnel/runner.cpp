#include "tunnel/runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <tuple>
#include <utility>

#include "base/executor.h"
#include "net/url.h"
#include "tunnel/address_setup.h"

namespace torvik::tunnel {
namespace {

using Deps = std::shared_ptr<const TunnelDeps>;
using std::chrono::duration_cast;
using std::chrono::seconds;

void Track(const Deps& d, const std::string& name, const telemetry::Attrs& attrs = {}) {
  if (d->tracker) d->tracker->Track(name, attrs);
}

int64_t WholeSeconds(Duration d) { return duration_cast<seconds>(d).count(); }

// One end of a connection's pump: each of its tasks leaves one token when it stops.
using EndSignal = Queue<int>;

// Packets of one connection that the relay sent from or to outside the room.
using DropCount = std::atomic<uint64_t>;

// Packet buffers the writer is done with, for the adapter reader to fill again, so that
// the way out allocates nothing in the steady state.
class PacketPool {
 public:
  // An empty packet with room for a whole one.
  Packet Take() {
    Packet packet;
    {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        packet = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    packet.resize(kTunMTU);
    return packet;
  }

  void Give(std::vector<Packet>& packets) {
    std::lock_guard lock(mu_);
    for (auto& packet : packets) {
      if (spare_.size() >= kSpare) break;
      spare_.push_back(std::move(packet));
    }
    packets.clear();
  }

 private:
  static constexpr size_t kSpare = 2 * kOutboundQueueCapacity;
  std::mutex mu_;
  std::vector<Packet> spare_;
};

Awaitable<void> TunReaderTask(Deps d, Context ctx, std::shared_ptr<TunDevice> device,
                              std::shared_ptr<PacketQueue> queue,
                              std::shared_ptr<PacketPool> pool) {
  Packet packet = pool->Take();  // always a whole packet's room when a read starts
  for (;;) {
    auto n = co_await device->Read(ctx, packet);
    // A burst is taken whole while the queue has room, so that the writer can send it with
    // one write instead of one per packet.
    for (size_t burst = 0; n && *n > 0; ++burst) {
      packet.resize(*n);
      // Never drops: a full queue pauses reading from the adapter.
      if (co_await queue->Push(ctx, std::move(packet))) co_return;
      packet = pool->Take();
      if (burst + 1 >= kOutboundQueueCapacity) break;
      n = device->TryRead(packet);
    }
    if (!n) {
      // Closing the adapter at the end of a run fails the pending read: not worth a line.
      if (!ctx.Done()) d->logf("tunnel: TUN read error: %v", n.error());
      co_return;
    }
  }
}

// Sends queued packets as binary messages, a burst in one write, until the connection's
// context ends or a write fails.
Awaitable<void> WriterTask(Deps d, Context conn_ctx, RelayConnectionPtr conn,
                           std::shared_ptr<PacketQueue> queue, std::shared_ptr<PacketPool> pool,
                           std::shared_ptr<EndSignal> end) {
  std::vector<Packet> batch;
  for (;;) {
    auto packet = co_await queue->Pop(conn_ctx);
    if (!packet) break;
    // Whatever else is queued goes with it.
    batch.push_back(std::move(*packet));
    while (batch.size() < kOutboundQueueCapacity) {
      auto more = queue->TryPop();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    Error err = co_await conn->WriteBinaries(batch);
    pool->Give(batch);
    if (err) {
      d->logf("tunnel: ws write error: %v", err);
      break;
    }
  }
  end->TryPush(1);
}

// A ping every 25 s keeps the connection alive and finds a dead path: one that cannot leave
// within its deadline closes the connection. Beside the writer rather than inside it, so
// that waiting for packets needs no timer.
Awaitable<void> KeepaliveTask(Deps d, Context conn_ctx, RelayConnectionPtr conn,
                              std::shared_ptr<EndSignal> end) {
  Ticker ticker(*d->clock, kRelayPingPeriod);
  for (;;) {
    if (co_await ticker.Next(conn_ctx)) break;
    if (auto err = co_await conn->WritePing(kRelayPingDeadline)) {
      d->logf("tunnel: ws ping error: %v", err);
      break;
    }
  }
  end->TryPush(1);
}

// Packets go into the adapter only when the room's network admits them: the system would
// otherwise deliver or route whatever a hostile relay sends. The check reads the header in
// place, so the way in still allocates nothing.
// Control messages go to the room's table, which checks `ctx` before it changes anything.
Awaitable<void> ReaderTask(Deps d, Context ctx, room::RoomNetwork network,
                           std::shared_ptr<room::PeerTable> peers, RelayConnectionPtr conn,
                           std::shared_ptr<TunDevice> device, std::shared_ptr<DropCount> dropped,
                           std::shared_ptr<EndSignal> end) {
  const std::string self = room::IPv4Text(network.address());
  // Packets that arrived together go to the adapter together, so that the system can take
  // a run of one flow in one go; control messages keep their place between them. The
  // buffers are kept from burst to burst: the way in allocates nothing in the steady state.
  std::vector<Packet> packets;
  size_t held = 0;  // packets[0, held) wait for the adapter
  auto flush = [&]() -> Error {
    Error err = device->WriteBatch(std::span<const Packet>(packets.data(), held));
    for (size_t i = 0; i < held; ++i) {
      // Only buffers of ordinary packets are kept for the next burst.
      if (packets[i].capacity() > 2 * kTunMTU) Packet().swap(packets[i]);
    }
    held = 0;
    return err;
  };
  RelayMessage current;
  for (;;) {
    auto message = co_await conn->Read();
    if (!message) {
      if (auto reason = RelayReason(message.error())) {
        d->logf("tunnel: relay closed the connection: %s", *reason);
      } else {
        d->logf("tunnel: ws read error: %v", message.error());
      }
      break;
    }
    current = std::move(*message);
    Error write_error;
    bool more = true;
    while (more && !write_error) {
      if (current.kind == MessageKind::kText) {
        write_error = flush();
        if (peers) {
          const auto& payload = current.payload;
          peers->HandleTunnelControl(
              ctx, self,
              std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
        }
      } else if (!network.AdmitsInbound(current.payload)) {
        dropped->fetch_add(1, std::memory_order_relaxed);
      } else {
        if (held == packets.size()) packets.emplace_back();
        std::swap(packets[held++], current.payload);
        if (held >= kOutboundQueueCapacity) write_error = flush();
      }
      more = conn->TryRead(current);
    }
    if (!write_error) write_error = flush();
    if (write_error) {
      d->logf("tunnel: TUN write error: %v", write_error);
      break;
    }
  }
  end->TryPush(1);
}

// `tasks` is used before the first suspension only: the pumps are its tasks. The reader
// counts its drops into `dropped`, also after this has returned.
Awaitable<void> PipeWSTask(TaskGroup* tasks, Deps d, Context ctx, room::RoomNetwork network,
                           std::shared_ptr<room::PeerTable> peers, RelayConnectionPtr conn,
                           std::shared_ptr<TunDevice> device, std::shared_ptr<PacketQueue> queue,
                           std::shared_ptr<PacketPool> pool, std::shared_ptr<DropCount> dropped) {
  // Both pumps run on the connection's strand, which is the run's own: a packet goes from
  // the adapter to the socket and back without changing threads.
  // The writer and the keepalive end with the connection; the reader ends when the
  // connection is closed after this returns. A pump the stopping runner refuses never
  // starts, and the run's context is ending then.
  auto executor = conn->executor();
  auto [conn_ctx, end_conn] = Context::WithCancel(ctx);
  auto end = std::make_shared<EndSignal>(3);
  tasks->SpawnOn(executor, WriterTask(d, conn_ctx, conn, std::move(queue), std::move(pool), end));
  tasks->SpawnOn(executor, KeepaliveTask(d, conn_ctx, conn, end));
  tasks->SpawnOn(executor, ReaderTask(d, ctx, network, std::move(peers), conn, std::move(device),
                                      std::move(dropped), end));
  (void)co_await end->Pop(ctx);
  end_conn();
}

// A run's turn with the adapter. Runs take turns in the order they were started: a room
// entered again, or a room whose address ends in the same number, asks for an adapter of
// the same name, which the system refuses while the previous run still holds its own. The
// turn passes on once the run has ended and its adapter (if it made one) is closed.
struct AdapterTurn {
  std::shared_ptr<Event> previous_done;  // set when the previous run's turn has passed
  std::shared_ptr<Event> done = std::make_shared<Event>();
  ~AdapterTurn() { done->Set(); }
};

// The adapter of a run, closed exactly once when its last holder lets go: by the run on
// its way out, or by the set-up thread when the run ended while the adapter was being made.
// The run's turn passes on after the close.
struct OpenAdapter {
  std::shared_ptr<TunDevice> device;
  std::shared_ptr<AdapterTurn> turn;
  ~OpenAdapter() {
    if (device) device->Close();
  }
};

// A task of `tasks`, which therefore outlives it, as do `blocking` and `retry_now` (the
// current generation of TunnelRunner::RetryNow).
Awaitable<void> RunTunnelTask(TaskGroup* tasks, platform::BlockingPool* blocking,
                              std::function<Context()> retry_now, Deps d, Context room_ctx,
                              api::Room room, std::shared_ptr<room::PeerTable> peers,
                              std::shared_ptr<AdapterTurn> turn) {
  // The run ends with the room or with the runner.
  auto [ctx, end_run] = Context::WithCancel(room_ctx);
  auto end_with_runner = tasks->context().OnDone(end_run);
  const LogFunc& logf = d->logf;
  // The previous run ends soon after its room did; only the runner's end cuts this short,
  // so that the turns pass on in order.
  if (turn->previous_done) (void)co_await turn->previous_done->Wait(tasks->context());
  if (ctx.Done()) co_return;
  if (room.RelayURL.empty()) {
    logf("tunnel: no relay URL in room, skipping TUN");
    co_return;
  }
  if (room.VirtualIP.empty()) {
    logf("tunnel: no virtual IP in room, skipping TUN");
    co_return;
  }
  // Also refuses a network that the service should never hand out, before anything is set up.
  auto parsed = room::RoomNetwork::Parse(room.VirtualIP);
  if (!parsed) {
    logf("tunnel: parse IP %s: %v", room.VirtualIP, parsed.error());
    co_return;
  }
  const room::RoomNetwork network = *parsed;
  const std::string address = room::IPv4Text(network.address());

  // Creating the adapter and setting its address run system tools: on the blocking pool,
  // not on the loop. (Each call is named before it is awaited, for GCC 12.)
  auto executor = PoolExecutor(co_await asio::this_coro::executor);
  auto create = [d, executor, name = AdapterName(address),
                 turn]() -> Result<std::shared_ptr<OpenAdapter>> {
    auto created = d->adapter.new_tun(executor, name);
    if (!created) return created.error();
    auto adapter = std::make_shared<OpenAdapter>();
    adapter->device = std::move(*created);
    adapter->turn = turn;
    return adapter;
  };
  auto creating = platform::RunBlocking(blocking, ctx, std::move(create));
  auto created = co_await std::move(creating);
  if (!created) {
    if (ctx.Done()) co_return;
    logf("tunnel: create TUN: %v", created.error());
    Track(d, "tun_setup_failed", {{"reason", created.error().Text()}});
    co_return;
  }
  // From here on the adapter is closed on every way out, exactly once.
  const std::shared_ptr<OpenAdapter> adapter = std::move(*created);
  const std::shared_ptr<TunDevice>& device = adapter->device;

  auto named = device->Name();
  const std::string name = named ? *named : std::string();
  auto set_up = [d, name, cidr = room.VirtualIP] { return d->adapter.setup(name, cidr); };
  auto setting_up = platform::RunBlocking(blocking, ctx, std::move(set_up));
  if (auto err = co_await std::move(setting_up)) {
    if (ctx.Done()) co_return;
    logf("tunnel: setup %s with %s: %v", name, room.VirtualIP, err);
    Track(d, "tun_setup_failed", {{"reason", err.Text()}});
    co_return;
  }
  logf("tunnel: TUN %s configured with %s", name, room.VirtualIP);

  auto queue = std::make_shared<PacketQueue>(kOutboundQueueCapacity);
  auto pool = std::make_shared<PacketPool>();  // shared by the reader and every writer
  tasks->SpawnOn(co_await asio::this_coro::executor, TunReaderTask(d, ctx, device, queue, pool));

  Clock& clock = *d->clock;
  Duration delay = kFirstDialDelay;
  int attempt = 0;
  while (!ctx.Done()) {
    // Taken before the dial, so that a RetryNow while it is under way counts too.
    const Context retry = retry_now();
    auto dialed = co_await d->dial(ctx, room.RelayURL, room.Token, room.ID, address);
    if (!dialed) {
      if (ctx.Done()) co_return;
      const Error err = dialed.error();
      if (RelayRefusalReason(err) == relay_protocol::Reason::kRoomFull) {
        logf("tunnel: %v", err);
        if (d->notifier) {
          (void)d->notifier->Send("Комната заполнена",
                                  "Все места заняты. Подождите пока кто-то выйдет.");
        }
        if (d->emit) d->emit("tunnel:room_full");
        Track(d, "room_full");
        if (co_await Sleep(ctx, &clock, kRoomFullWait)) co_return;
        continue;
      }
      ++attempt;
      if (auto reason = RelayReason(err)) {
        logf("tunnel: relay refused: %s — retry in %s (attempt %d)", *reason, delay, attempt);
      } else {
        logf("tunnel: dial relay: %v — retry in %s (attempt %d)", err, delay, attempt);
      }
      Track(d, "relay_error", {{"reason", err.Text()}, {"delay_s", WholeSeconds(delay)}});
      Track(d, "reconnect", {{"attempt", int64_t{attempt}}, {"delay_s", WholeSeconds(delay)}});
      auto [backoff, end_backoff] = Context::WithCancel(ctx);
      auto woken = retry.OnDone(end_backoff);
      const Error slept = co_await Sleep(backoff, &clock, delay);
      woken.Reset();
      end_backoff();
      if (ctx.Done()) co_return;
      if (slept) {
        logf("tunnel: retrying at once");
        attempt = 0;
        delay = kFirstDialDelay;
        continue;
      }
      if (delay < kMaxDialDelay) delay = std::min(delay * 2, kMaxDialDelay);
      continue;
    }

    RelayConnectionPtr conn = std::move(dialed->conn);
    logf("tunnel: active (room=%q relay=%s ip=%s)", room.ID, net::RedactURL(room.RelayURL),
         room.VirtualIP);
    const TimePoint started = clock.Now();
    Track(d, "tunnel_connect");
    auto dropped = std::make_shared<DropCount>(0);
    co_await PipeWSTask(tasks, d, ctx, network, peers, conn, device, queue, pool, dropped);

    conn->Close();
    // Once the room is gone its peer table belongs to the next room.
    if (!ctx.Done() && peers) peers->OnTunnelDisconnect(ctx);
    const Duration lifetime = clock.Now() - started;
    const Duration session = RoundDuration(lifetime, seconds(1));
    if (const uint64_t n = dropped->load(std::memory_order_relaxed); n > 0) {
      logf("tunnel: ws disconnected (session %s), dropped %d %s from outside the room", session, n,
           n == 1 ? "packet" : "packets");
    } else {
      logf("tunnel: ws disconnected (session %s)", session);
    }
    Track(d, "tunnel_disconnect", {{"duration_s", WholeSeconds(lifetime)}});
    if (ctx.Done()) co_return;

    logf("tunnel: reconnecting in %s…", kReconnectPause);
    if (co_await Sleep(ctx, &clock, kReconnectPause)) co_return;
    // The first dial after the pause comes at once; a failing one waits 4 s.
    attempt = 0;
    delay = 2 * kReconnectPause;
  }
}

Awaitable<void> RunThenSet(Awaitable<void> run, std::shared_ptr<Event> done) {
  co_await std::move(run);
  done->Set();
}

// `tasks` is used before the first suspension only; then the run is the runner's.
Awaitable<void> AwaitRun(TaskGroup* tasks, platform::BlockingPool* blocking,
                         std::function<Context()> retry_now, Deps d, Context room_ctx,
                         api::Room room, std::shared_ptr<room::PeerTable> peers,
                         std::shared_ptr<AdapterTurn> turn) {
  auto done = std::make_shared<Event>();
  if (!tasks->Spawn(
          RunThenSet(RunTunnelTask(tasks, blocking, std::move(retry_now), d, std::move(room_ctx),
                                   std::move(room), std::move(peers), std::move(turn)),
                     done))) {
    co_return;
  }
  (void)co_await done->Wait(Context::Background());
}

}  // namespace

TunnelRunner::TunnelRunner(asio::any_io_executor executor, TunnelDeps deps)
    : tasks_(std::move(executor)) {
  if (!deps.clock) deps.clock = &SystemClock();
  if (!deps.adapter.new_tun) deps.adapter.new_tun = NewTUN;
  if (!deps.adapter.setup) deps.adapter.setup = Setup;
  if (!deps.dial) {
    Clock* clock = deps.clock;
    deps.dial = [clock](Context ctx, std::string relay_url, std::string relay_token,
                        std::string room_id, std::string virtual_ip) {
      RelayDialOptions options;
      options.clock = clock;
      return DialRelay(std::move(ctx), std::move(relay_url), std::move(relay_token),
                       std::move(room_id), std::move(virtual_ip), std::move(options));
    };
  }
  deps_ = std::make_shared<const TunnelDeps>(std::move(deps));
}

TunnelRunner::~TunnelRunner() { Stop(); }

TunnelRunner::RetrySignal::RetrySignal() {
  std::tie(current_, end_current_) = Context::WithCancel(Context::Background());
}

Context TunnelRunner::RetrySignal::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

void TunnelRunner::RetrySignal::Next() {
  CancelFunc end;
  {
    std::lock_guard lock(mu_);
    end = end_current_;
    std::tie(current_, end_current_) = Context::WithCancel(Context::Background());
  }
  end();  // wakes the waits of the generation that ends, outside the lock
}

void TunnelRunner::RetryNow() { retry_.Next(); }

void TunnelRunner::Stop() {
  tasks_.Stop();
  // A set-up that a stopped run left behind ends by itself (its tools have deadlines).
  blocking_.Stop();
}

Awaitable<void> TunnelRunner::RunTunnel(Context room_ctx, api::Room room,
                                        std::shared_ptr<room::PeerTable> peers) {
  auto turn = std::make_shared<AdapterTurn>();
  {
    std::lock_guard lock(turn_mu_);
    turn->previous_done = std::exchange(last_turn_done_, turn->done);
  }
  return AwaitRun(
      &tasks_, &blocking_, [retry = &retry_] { return retry->Current(); }, deps_,
      std::move(room_ctx), std::move(room), std::move(peers), std::move(turn));
}

Awaitable<void> TunnelRunner::TunReader(Context room_ctx, std::shared_ptr<TunDevice> device,
                                        std::shared_ptr<PacketQueue> queue) const {
  return TunReaderTask(deps_, std::move(room_ctx), std::move(device), std::move(queue),
                       std::make_shared<PacketPool>());
}

Awaitable<void> TunnelRunner::PipeWS(Context room_ctx, room::RoomNetwork network,
                                     std::shared_ptr<room::PeerTable> peers,
                                     RelayConnectionPtr conn, std::shared_ptr<TunDevice> device,
                                     std::shared_ptr<PacketQueue> queue,
                                     std::shared_ptr<std::atomic<uint64_t>> dropped) {
  if (!dropped) dropped = std::make_shared<DropCount>(0);
  return PipeWSTask(&tasks_, deps_, std::move(room_ctx), network, std::move(peers), std::move(conn),
                    std::move(device), std::move(queue), std::make_shared<PacketPool>(),
                    std::move(dropped));
}

}  // namespace torvik::tunnel
