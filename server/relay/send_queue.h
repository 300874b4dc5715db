#pragma once

#include <cstdint>
#include <deque>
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

// One message on its way to a member: a control text or a packet. Packets forwarded to
// several members share one buffer.
struct OutMessage {
  std::shared_ptr<const std::string> data;
  bool text = false;
  TimePoint queued{};  // when a packet was queued, if the queue has a clock
};

// The messages waiting for one member's writer. Bounded so that a member who does not read
// costs the relay a fixed amount of memory and never slows the others down: packets beyond
// the limits are dropped (IP copes with loss); control texts are kept in order with the
// packets, up to their own limit, past which the member is too far behind to be served.
// With a clock and a `max_delay`, a packet that has waited longer than that is dropped
// when the writer comes to it, so that a slow link does not queue a game's packets behind
// bulk data for longer.
// Any thread may push; one task pops.
class SendQueue {
 public:
  SendQueue(size_t max_packets, size_t max_packet_bytes, size_t max_texts,
            const Clock* clock = nullptr, Duration max_delay = Duration::zero());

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

  uint64_t dropped_packets() const;

 private:
  void WakeReader(std::unique_lock<std::mutex>& lock);
  // Takes the front item off the counts and the queue.
  OutMessage TakeFront();

  const size_t max_packets_;
  const size_t max_packet_bytes_;
  const size_t max_texts_;
  const Clock* const clock_;  // null: packets never grow stale
  const Duration max_delay_;
  mutable std::mutex mu_;  // guards everything below
  std::deque<OutMessage> items_;
  size_t packets_ = 0;
  size_t packet_bytes_ = 0;
  size_t texts_ = 0;
  uint64_t dropped_packets_ = 0;
  bool closed_ = false;
  std::shared_ptr<Waiter> reader_;  // the popping task, while it waits
};

}  // namespace torvik::relay
