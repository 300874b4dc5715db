/*
 * A bounded outgoing queue for one member, guarded by one mutex. Producers push packets or text
 * notices into a power-of-two ring and wake the one parked reader. The reader's PopBatch takes
 * messages in order up to count and byte limits, discarding backlogged packets older than
 * max_packet_delay. Packets and texts have separate limits, so a full packet queue does not block
 * notices. Close empties the ring, wakes the reader, and makes every later push and pop fail.
 */
#include "send_queue.h"

#include "base/sync.h"

namespace torvik::relay {

// The clock is kept only when max_packet_delay is positive; otherwise no packet is ever stamped as
// backlogged.
SendQueue::SendQueue(const SendLimits& limits, const Clock* clock)
    : limits_(limits), clock_(limits.max_packet_delay > Duration::zero() ? clock : nullptr) {}

// Moving reader_ out means each wait is woken at most once; Wake runs after unlocking, so the
// woken reader does not block on mu_.
void SendQueue::WakeReader(std::unique_lock<std::mutex>& lock) {
  auto reader = std::move(reader_);
  lock.unlock();
  if (reader) reader->Wake();
}

bool SendQueue::PushPacket(std::shared_ptr<const std::string> packet) {
  std::unique_lock lock(mu_);
  if (closed_ || packets_ >= limits_.max_packets ||
      packet_bytes_ + packet->size() > limits_.max_packet_bytes) {
    ++drops_.full;
    return false;
  }
  // Only a packet pushed while stale_backlog_bytes or more already wait gets a timestamp, so an
  // uncongested queue never reads the clock.
  const bool backlogged = clock_ && packet_bytes_ >= limits_.stale_backlog_bytes;
  ++packets_;
  packet_bytes_ += packet->size();
  PushBack(
      OutMessage{std::move(packet), false, backlogged ? clock_->Now() : TimePoint{}, backlogged});
  WakeReader(lock);
  return true;
}

bool SendQueue::PushText(std::string text) {
  std::unique_lock lock(mu_);
  if (closed_ || texts_ >= limits_.max_texts) return false;
  ++texts_;
  PushBack(OutMessage{std::make_shared<const std::string>(std::move(text)), true});
  WakeReader(lock);
  return true;
}

void SendQueue::PushBack(OutMessage message) {
  if (count_ == ring_.size()) {
    // Capacity starts at 16 and doubles, staying a power of two so that `& (size - 1)` wraps
    // indices; the old contents are unrolled from head_ into slot 0.
    std::vector<OutMessage> grown(ring_.empty() ? 16 : 2 * ring_.size());
    for (size_t i = 0; i < count_; ++i) {
      grown[i] = std::move(ring_[(head_ + i) & (ring_.size() - 1)]);
    }
    ring_ = std::move(grown);
    head_ = 0;
  }
  ring_[(head_ + count_) & (ring_.size() - 1)] = std::move(message);
  ++count_;
}

OutMessage SendQueue::TakeFront() {
  // Requires count_ > 0, which callers check under mu_.
  OutMessage message = std::move(ring_[head_]);
  head_ = (head_ + 1) & (ring_.size() - 1);
  --count_;
  if (message.text) {
    --texts_;
  } else {
    --packets_;
    packet_bytes_ -= message.data->size();
  }
  return message;
}

Awaitable<Error> SendQueue::PopBatch(Context ctx, std::vector<OutMessage>* batch,
                                     size_t max_messages, size_t max_bytes) {
  for (;;) {
    std::shared_ptr<Waiter> waiter;
    const TimePoint now = clock_ ? clock_->Now() : TimePoint{};
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return QueueClosed();
      size_t bytes = 0;
      while (count_ > 0 && batch->size() < max_messages &&
             (batch->empty() || bytes + ring_[head_].data->size() <= max_bytes)) {
        OutMessage message = TakeFront();
        // Stale packets are counted and skipped without filling the batch.
        if (message.backlogged && now - message.queued > limits_.max_packet_delay) {
          ++drops_.stale;
          continue;
        }
        bytes += message.data->size();
        batch->push_back(std::move(message));
      }
      if (!batch->empty()) co_return Error();
      if (ctx.Done()) co_return ctx.Err();
      waiter = Waiter::Create();  // only when there is nothing: no allocation per message
      reader_ = waiter;
    }
    // After a wake the loop rechecks under the lock. On cancellation, reader_ is cleared only if
    // it is still this waiter, since a push may already have taken it.
    if (auto err = co_await WaitOrDone(ctx, waiter)) {
      std::lock_guard lock(mu_);
      if (reader_ == waiter) reader_.reset();
      co_return err;
    }
  }
}

Awaitable<Result<OutMessage>> SendQueue::Pop(Context ctx) {
  std::vector<OutMessage> one;
  if (auto err = co_await PopBatch(std::move(ctx), &one, 1, 0)) co_return err;
  co_return std::move(one.front());
}

void SendQueue::Close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  ring_ = {};
  head_ = count_ = 0;
  packets_ = packet_bytes_ = texts_ = 0;
  WakeReader(lock);
}

SendQueue::Drops SendQueue::drops() const {
  std::lock_guard lock(mu_);
  return drops_;
}

}  // namespace torvik::relay
