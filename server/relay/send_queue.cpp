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

Awaitable<Result<OutMessage>> SendQueue::Pop(Context ctx) {
  for (;;) {
    auto waiter = Waiter::Create();
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return QueueClosed();
      if (!items_.empty()) {
        OutMessage message = std::move(items_.front());
        items_.pop_front();
        if (message.text) {
          --texts_;
        } else {
          --packets_;
          packet_bytes_ -= message.data->size();
        }
        co_return message;
      }
      if (ctx.Done()) co_return ctx.Err();
      reader_ = waiter;
    }
    if (auto err = co_await WaitOrDone(ctx, waiter)) {
      std::lock_guard lock(mu_);
      if (reader_ == waiter) reader_.reset();
      co_return err;
    }
  }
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
