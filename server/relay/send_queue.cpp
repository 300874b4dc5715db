#include "send_queue.h"

#include "base/sync.h"

namespace torvik::relay {

SendQueue::SendQueue(size_t max_packets, size_t max_packet_bytes, size_t max_texts)
    : max_packets_(max_packets), max_packet_bytes_(max_packet_bytes), max_texts_(max_texts) {}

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
  items_.push_back(OutMessage{std::move(packet), false});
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
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return QueueClosed();
      if (!items_.empty()) {
        size_t bytes = 0;
        do {
          bytes += items_.front().data->size();
          batch->push_back(TakeFront());
        } while (!items_.empty() && batch->size() < max_messages &&
                 bytes + items_.front().data->size() <= max_bytes);
        co_return Error();
      }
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
