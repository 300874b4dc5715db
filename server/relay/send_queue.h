#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/waiter.h"

namespace torvik::relay {

struct SendLimits {
  size_t max_packets = 256;           // packets waiting for one member
  size_t max_packet_bytes = 1 << 20;  // their bytes
  size_t max_texts = 1024;            // control texts waiting for one member
  // A packet that has waited longer than this behind a backlog of at least
  // `stale_backlog_bytes` is dropped: on a slow link the count alone would let bulk data
  // queue a game's packets for hundreds of milliseconds. A packet with less ahead of it is
  // late only because the relay is, and is sent however long it waited.
  Duration max_packet_delay = std::chrono::milliseconds(20);
  size_t stale_backlog_bytes = 16 * 1024;
};

// One message on its way to a member: a control text or a packet. Packets forwarded to
// several members share one buffer.
struct OutMessage {
  std::shared_ptr<const std::string> data;
  bool text = false;
  TimePoint queued{};  // when a packet was queued, if the queue has a clock
  // Queued behind a backlog of the member's own (see SendLimits): may grow stale.
  bool backlogged = false;
};

// The messages waiting for one member's writer. Bounded so that a member who does not read
// costs the relay a fixed amount of memory and never slows the others down: packets beyond
// the limits are dropped (IP copes with loss); control texts are kept in order with the
// packets, up to their own limit, past which the member is too far behind to be served.
// With a clock, a packet queued behind a backlog that has waited longer than the limits'
// `max_packet_delay` is dropped when the writer comes to it, so that a slow link does not
// queue a game's packets behind bulk data for longer.
// Any thread may push; one task pops.
class SendQueue {
 public:
  // `clock` null: packets never grow stale.
  explicit SendQueue(const SendLimits& limits, const Clock* clock = nullptr);

  // False when the packet was dropped because the queue is full or closed.
  bool PushPacket(std::shared_ptr<const std::string> packet);
  // False when the member has too many control texts waiting, or the queue is closed.
  bool PushText(std::string text);

  // Moves the oldest messages into `batch`, which comes in empty, waiting while there are
  // none: always one, then more while the batch holds fewer than `max_messages` and their
  // bytes stay within `max_bytes`. The context's error once it ends, QueueClosed() once
  // closed. The writer sends a batch with one write.
  Awaitable<Error> PopBatch(Context ctx, std::vector<OutMessage>* batch, size_t max_messages,
                            size_t max_bytes);
  // The oldest message, the same way.
  Awaitable<Result<OutMessage>> Pop(Context ctx);

  // Drops what is waiting, refuses further pushes and wakes the popping task.
  void Close();

  struct Drops {
    uint64_t full = 0;   // refused because the queue was full
    uint64_t stale = 0;  // waited too long behind a backlog
  };
  Drops drops() const;

 private:
  void WakeReader(std::unique_lock<std::mutex>& lock);
  // Takes the front item off the counts and the queue.
  OutMessage TakeFront();
  void PushBack(OutMessage message);

  const SendLimits limits_;
  const Clock* const clock_;  // null: packets never grow stale
  mutable std::mutex mu_;     // guards everything below
  // The waiting messages, oldest first, in a ring that doubles when full: a member's queue
  // allocates nothing once it has grown to what the member's traffic needs.
  std::vector<OutMessage> ring_;  // its size is 0 or a power of two
  size_t head_ = 0;               // the slot of the oldest message
  size_t count_ = 0;              // messages waiting
  size_t packets_ = 0;
  size_t packet_bytes_ = 0;
  size_t texts_ = 0;
  Drops drops_;
  bool closed_ = false;
  std::shared_ptr<Waiter> reader_;  // the popping task, while it waits
};

}  // namespace torvik::relay
