#include "send_queue.h"

#include "base/sync.h"

namespace torvik::relay {

SendQueue::SendQueue(size_t max_packets, size_t max_packet_bytes, size_t max_texts,
                     const Clock* clock, Duration max_delay)
    : max_packets_(max_packets),
      max_packet_bytes_(max_packet_bytes),
      max_texts_(max_texts),
      clock_(max_delay > Duration::zero() ? clock : nullptr),
      max_delay_(max_delay) {}

void SendQueue::WakeReader(std::unique_lock<std::mutex>& lock) {
  auto reader = std::move(reader_);
  lock.unlock();
  if (reader) reader->Wake();
}

bool SendQueue::PushPacket(std::shared_ptr<const std::string> packet) {
  std::unique_lock lock(mu_);
  if (closed_ || packets_ >= max_packets_ || packet_bytes_ + packet->size() > max_packet_bytes_) {
    ++dropped_packets_;
    return false;
  }
  ++packets_;
  packet_bytes_ += packet->size();
  items_.push_back(OutMessage{std::move(packet), false, clock_ ? clock_->Now() : TimePoint{}});
  WakeReader(lock);
  return true;
}

bool SendQueue::PushText(std::string text) {
  std::unique_lock lock(mu_);
  if (closed_ || texts_ >= max_texts_) return false;
  ++texts_;
  items_.push_back(OutMessage{std::make_shared<const std::string>(std::move(text)), true});
  WakeReader(lock);
  return true;
}

OutMessage SendQueue::TakeFront() {
  OutMessage message = std::move(items_.front());
  items_.pop_front();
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
      while (!items_.empty() && batch->size() < max_messages &&
             (batch->empty() || bytes + items_.front().data->size() <= max_bytes)) {
        OutMessage message = TakeFront();
        if (!message.text && clock_ && now - message.queued > max_delay_) {
          ++dropped_packets_;  // stale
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
  items_.clear();
  packets_ = packet_bytes_ = texts_ = 0;
  WakeReader(lock);
}

uint64_t SendQueue::dropped_packets() const {
  std::lock_guard lock(mu_);
  return dropped_packets_;
}

}  // namespace torvik::relay
