#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "base/sync.h"
#include "tunnel/device.h"

namespace torvik::tunnel {

// An in-memory adapter for tests of the code above the device: the test plays the system,
// handing packets to Read with Inject and looking at what was written.
class FakeTunDevice final : public TunDevice {
 public:
  using Packet = std::vector<uint8_t>;

  explicit FakeTunDevice(std::string name = "tun0");

  Error Close() override;
  Result<std::string> Name() const override { return name_; }
  Awaitable<Result<size_t>> Read(Context ctx, std::span<uint8_t> buffer) override;
  Error Write(std::span<const uint8_t> packet) override;

  // Queues `packet` for Read, as if the system had routed it into the adapter.
  void Inject(Packet packet) { inbound_.TryPush(std::move(packet)); }
  // Makes every later Write fail with `err` (an empty error makes writes succeed again).
  void FailWrites(Error err);

  // Every packet written so far, oldest first.
  std::vector<Packet> Written() const;
  // How often Close was called.
  int CloseCalls() const;
  bool Closed() const;

 private:
  const std::string name_;
  Queue<Packet> inbound_{1 << 16};
  mutable std::mutex mu_;  // guards the fields below
  std::vector<Packet> written_;
  Error write_error_;
  int close_calls_ = 0;
};

}  // namespace torvik::tunnel
