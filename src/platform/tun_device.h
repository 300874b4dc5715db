#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace torvik::platform {

// The name used when the caller gives none.
inline constexpr std::string_view kDefaultAdapterName = "tun0";

// The MTU of every adapter we create; also the size of the runner's read buffer.
inline constexpr size_t kTunMTU = 1500;

// The error of every Read and Write after Close.
const Error& TunClosed();  // "tun device closed"

// A layer-3 virtual network adapter: the packets are raw IP packets, starting with the IP
// header, with nothing before them.
//
// Read and TryRead hand over one packet per call. Behind them a system may take several
// packets from the kernel in one go and keep the rest for the next calls (Linux with
// segmentation offload cuts a TCP burst into MTU-sized packets). Write gives the system one
// packet; WriteBatch gives it several, which it may pass on as one burst.
//
// Contract: one task reads, another may write at the same time; Close may come from any
// thread at any moment.
class TunDevice {
 public:
  virtual ~TunDevice() = default;

  // Ends the packet exchange and removes the adapter before returning, so that an adapter
  // of the same name can be created right after. A pending Read fails at once with
  // TunClosed(), and so does every later Read and Write. Idempotent, safe from any thread.
  virtual Error Close() = 0;

  // The adapter's name as the system created it (also after Close).
  virtual Result<std::string> Name() const = 0;

  // Waits until the system hands the adapter a packet and copies it into `buffer`, which
  // must stay valid until the read completes. Returns the number of bytes copied; a packet
  // longer than `buffer` is cut to its size. Fails with TunClosed() after Close and with
  // ctx.Err() as soon as `ctx` ends. One Read at a time; the calling coroutine must run on
  // a strand or a single-threaded loop.
  virtual Awaitable<Result<size_t>> Read(Context ctx, std::span<uint8_t> buffer) = 0;

  // A packet that is waiting already, without waiting: 0 when there is none. Lets the
  // reader take a burst in one go after Read returned. Not while a Read is pending.
  virtual Result<size_t> TryRead(std::span<uint8_t> buffer) {
    (void)buffer;
    return size_t{0};
  }

  // Hands `packet` to the system as one packet received by the adapter; does not wait. A
  // packet for which the system has no room at that moment is dropped without an error.
  // Fails after Close, or when the system refuses the packet.
  virtual Error Write(std::span<const uint8_t> packet) = 0;

  // Write for several packets at once, in order; the system may take a run of them in one
  // go. Stops at the first failure.
  virtual Error WriteBatch(std::span<const std::vector<uint8_t>> packets) {
    for (const auto& packet : packets) {
      if (auto err = Write(packet)) return err;
    }
    return {};
  }
};

// Creates the adapter `name` ("tun0" when empty) with an MTU of 1500. Its waits run on
// `executor`, whose io_context must outlive the device. Errors read "create TUN %q: %w" (the name
// in quotes, the system's reason). Needs administrator rights. Implemented per system under
// platform/<os>/tun_device.cpp.
Result<std::shared_ptr<TunDevice>> NewTUN(asio::any_io_executor executor, std::string name);

}  // namespace torvik::platform
