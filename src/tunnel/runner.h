#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/asio.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "notify/notifier.h"
#include "platform/adapter_access.h"
#include "platform/blocking_pool.h"
#include "room/peer_table.h"
#include "room/room_network.h"
#include "telemetry/tracker.h"
#include "tunnel/device.h"
#include "tunnel/relay_client.h"

namespace torvik::tunnel {

// Packets read from the adapter wait here for the relay connection; when it is full the
// adapter reader pauses.
inline constexpr size_t kOutboundQueueCapacity = 64;
// Keepalive of an open relay connection, and how long one ping may take to leave.
inline constexpr Duration kRelayPingPeriod = std::chrono::seconds(25);
inline constexpr Duration kRelayPingDeadline = std::chrono::seconds(5);
// Backoff after failed dials: 2, 4, 8, ... seconds, at most 60.
inline constexpr Duration kFirstDialDelay = std::chrono::seconds(2);
inline constexpr Duration kMaxDialDelay = std::chrono::seconds(60);
// A full room is asked again at this pace, without touching the backoff.
inline constexpr Duration kRoomFullWait = std::chrono::seconds(30);
// The pause after a lost connection; the backoff then starts from twice this.
inline constexpr Duration kReconnectPause = std::chrono::seconds(2);

using Packet = std::vector<uint8_t>;
using PacketQueue = Queue<Packet>;

// DialRelay with the options of the run; tests put a fake here.
using RelayDialer = std::function<Awaitable<Result<RelayDialResult>>(
    Context ctx, std::string relay_url, std::string relay_token, std::string room_id,
    std::string virtual_ip)>;

// Everything the tunnel runner calls out to. App fills it once; members left empty get the
// defaults named below (the hooks then do nothing).
struct TunnelDeps {
  Clock* clock = &SystemClock();
  LogFunc logf;
  // The adapter's two steps, each run on the runner's blocking pool: new_tun creates the
  // adapter (default NewTUN), setup gives it the room's address (default Setup; blocks while
  // system tools run).
  platform::AdapterHooks adapter;
  // Default: DialRelay measuring its bounds on `clock`, with the environment's proxy.
  RelayDialer dial;
  // Receives the full-room notice.
  std::shared_ptr<notify::Notifier> notifier;
  telemetry::Tracker* tracker = nullptr;
  // The interface event emitter, for "tunnel:room_full" (sent without data).
  std::function<void(const std::string& name)> emit;
};

// The tunnel of one room: brings up the adapter for the room's virtual IP, keeps a relay
// connection open for as long as the room context lives (reconnecting with backoff), and
// pumps packets between adapter and relay. The runner owns every task of its runs (the
// run itself, the adapter reader, the pumps of each connection): Stop, or the destructor,
// ends them all and waits until they have finished.
class TunnelRunner {
 public:
  // The runs' tasks get strands of `executor`.
  TunnelRunner(asio::any_io_executor executor, TunnelDeps deps);
  ~TunnelRunner();  // Stop()
  TunnelRunner(const TunnelRunner&) = delete;
  TunnelRunner& operator=(const TunnelRunner&) = delete;

  // Starts a run as a task of the runner and returns when the run is over, that
  // is when the room context has ended or the runner stopped, or at once when the room has
  // no relay or address, its address is not a usable room network (RoomNetwork::Parse), or
  // the adapter cannot be brought up. Packets from the relay reach the adapter only when
  // the room's network admits them; the drops of each connection are counted in its
  // "ws disconnected" line. The adapter is closed exactly
  // once on every way out. Runs make their adapters one after another, in the order
  // RunTunnel was called: a run waits until the previous run has ended and closed its own,
  // whose name may be the same. The runner must be alive when the returned task starts; if
  // that task is dropped, the run goes on.
  //
  // `peers` is the room's peer table (null: none). The run hands it every text message of
  // an open connection (PeerTable::HandleTunnelControl, with the room's own address) and
  // each lost connection of a live room (PeerTable::OnTunnelDisconnect; not once the run
  // has seen the room end); the table checks `room_ctx` before it changes anything.
  Awaitable<void> RunTunnel(Context room_ctx, api::Room room,
                            std::shared_ptr<room::PeerTable> peers);

  // Ends the back-off wait after a failed dial at once, in every run: the run dials again
  // now, with the delay and the attempt count back at their start. A run whose dial is
  // under way dials again at once should that dial fail. Meant for a room that has turned
  // active: its relay refuses the sessions of a paused room, and the back-off would keep it
  // waiting up to kMaxDialDelay. Other waits (a full room, the pause after a lost
  // connection) are left alone. Safe from any thread; returns at once.
  void RetryNow();

  // Ends every run and waits until all their tasks, and any adapter set-up still running
  // for them, have finished. Blocks: call it from
  // outside the runs' executor. Idempotent; runs started afterwards end at once.
  void Stop();

  // Copies every packet the adapter yields into `queue`, waiting for room when
  // it is full. Ends on a read error (logged unless the room context has ended) or when
  // the room context ends.
  Awaitable<void> TunReader(Context room_ctx, std::shared_ptr<TunDevice> device,
                            std::shared_ptr<PacketQueue> queue) const;

  // Pumps one open connection with a writer task (queued packets and a ping every
  // 25 s) and a reader task (control messages to `peers`, if any, packets into `device`).
  // Packets that `network` does not admit (RoomNetwork::AdmitsInbound) are dropped and
  // counted in `dropped` (may be null), which the reader updates until it ends.
  // Returns as soon as either task stops or the room context ends; the caller closes the
  // connection, which ends the other task at its next step. The pumps are tasks of the
  // runner, which must be alive when the returned task starts.
  Awaitable<void> PipeWS(Context room_ctx, room::RoomNetwork network,
                         std::shared_ptr<room::PeerTable> peers, RelayConnectionPtr conn,
                         std::shared_ptr<TunDevice> device, std::shared_ptr<PacketQueue> queue,
                         std::shared_ptr<std::atomic<uint64_t>> dropped = nullptr);

  const TunnelDeps& deps() const { return *deps_; }

 private:
  // What RetryNow signals: each generation is a context that ends at the next RetryNow.
  class RetrySignal {
   public:
    RetrySignal();
    // The current generation. A run takes it before each dial.
    Context Current() const;
    void Next();

   private:
    mutable std::mutex mu_;  // guards the two fields below
    Context current_;
    CancelFunc end_current_;
  };

  std::shared_ptr<const TunnelDeps> deps_;
  RetrySignal retry_;  // outlives the runs: tasks_ is stopped first
  // The adapter's creation and address set-up, which run child processes, off the loop.
  platform::BlockingPool blocking_{1, 4};
  std::mutex turn_mu_;                     // guards last_turn_done_
  std::shared_ptr<Event> last_turn_done_;  // set once the last started run's turn has passed
  TaskGroup tasks_;                        // last: its tasks use deps_ and blocking_
};

}  // namespace torvik::tunnel
