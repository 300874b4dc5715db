/*
 * Implements the in-memory adapter: injected packets reach Read through a queue, writes are
 * recorded under mu_, and Close counts calls and closes the queue.
 */
#include "tunnel/device_fake.h"

#include <algorithm>
#include <cstring>

namespace torvik::tunnel {

FakeTunDevice::FakeTunDevice(std::string name) : name_(std::move(name)) {}

Error FakeTunDevice::Close() {
  {
    // The count rises before the queue closes, so a Read that resumes after the close already sees
    // Closed().
    std::lock_guard lock(mu_);
    ++close_calls_;
  }
  inbound_.Close();
  return {};
}

Awaitable<Result<size_t>> FakeTunDevice::Read(Context ctx, std::span<uint8_t> buffer) {
  if (Closed()) co_return TunClosed();
  auto packet = co_await inbound_.Pop(ctx);
  // A closed device fails reads even while injected packets are still queued.
  if (Closed()) co_return TunClosed();
  if (!packet.ok()) co_return packet.error();
  // Long packets are cut to the buffer: a 100-byte packet read into 64 bytes returns 64, and the
  // rest is lost.
  const size_t n = std::min(buffer.size(), packet->size());
  if (n > 0) std::memcpy(buffer.data(), packet->data(), n);
  co_return n;
}

Error FakeTunDevice::Write(std::span<const uint8_t> packet) {
  std::lock_guard lock(mu_);
  // Closure is checked first, so a closed device reports TunClosed even while FailWrites is set.
  if (close_calls_ > 0) return TunClosed();
  if (write_error_) return write_error_;
  written_.emplace_back(packet.begin(), packet.end());
  return {};
}

void FakeTunDevice::FailWrites(Error err) {
  std::lock_guard lock(mu_);
  write_error_ = std::move(err);
}

std::vector<FakeTunDevice::Packet> FakeTunDevice::Written() const {
  std::lock_guard lock(mu_);
  return written_;
}

int FakeTunDevice::CloseCalls() const {
  std::lock_guard lock(mu_);
  return close_calls_;
}

bool FakeTunDevice::Closed() const { return CloseCalls() > 0; }

}  // namespace torvik::tunnel
