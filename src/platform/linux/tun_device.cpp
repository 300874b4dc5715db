// The TUN device on Linux: /dev/net/tun in IFF_TUN | IFF_NO_PI | IFF_VNET_HDR mode,
// non-blocking, read through the Asio reactor. With TCP segmentation offload the kernel
// hands over whole TCP bursts, which are cut into MTU-sized packets here: one system call
// per burst instead of one per packet.
#include "platform/tun_device.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "platform/linux/errno_text.h"
#include "platform/linux/tun_offload.h"
#include "platform/linux/tun_open.h"

namespace torvik::platform {
namespace {

class LinuxTunDevice final : public TunDevice, public std::enable_shared_from_this<LinuxTunDevice> {
 public:
  LinuxTunDevice(const asio::any_io_executor& executor, int fd, std::string name)
      : name_(std::move(name)), fd_(fd), descriptor_(executor, fd) {}

  Error Close() override {
    std::optional<PendingRead> pending;
    Error result;
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
      pending = std::move(pending_);
      pending_.reset();
      // Put /dev/null in the device's place under the same descriptor number: the last
      // reference to the device goes, so the kernel removes the adapter now, while the
      // reactor's registration and a read in progress stay valid until the reader returns.
      const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null_fd < 0 || ::dup3(null_fd, fd_, O_CLOEXEC) < 0) {
        result = Errorf("close %s: %s", name_, ErrnoText(errno));
      }
      if (null_fd >= 0) ::close(null_fd);
    }
    if (pending) Cancel(*pending);
    return result;
  }

  Result<std::string> Name() const override { return name_; }

  Awaitable<Result<size_t>> Read(Context ctx, std::span<uint8_t> buffer) override {
    for (;;) {
      if (auto n = TakePending(buffer)) co_return *n;
      auto n = co_await ReadFrame(ctx);
      if (!n) co_return n.error();
      Unpack(*n);
    }
  }

  Result<size_t> TryRead(std::span<uint8_t> buffer) override {
    // The descriptor is non-blocking (the reactor set it so); after Close it reads
    // /dev/null, which gives 0 like an empty queue.
    for (;;) {
      if (auto n = TakePending(buffer)) return *n;
      const ssize_t n = ::read(fd_, frame_.data(), frame_.size());
      if (n > 0) {
        Unpack(static_cast<size_t>(n));
        continue;
      }
      if (n == 0) return size_t{0};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
      return Errorf("read %s: %s", name_, ErrnoText(errno));
    }
  }

  Error WriteBatch(std::span<const std::vector<uint8_t>> packets) override {
    // Runs of one TCP flow go to the kernel as one burst.
    const auto frames = offload::MergeForWrite(packets);
    std::lock_guard lock(mu_);
    if (closed_) return TunClosed();
    for (const auto& frame : frames) {
      iovec part = {const_cast<uint8_t*>(frame.data()), frame.size()};
      if (auto err = WriteLocked(&part, 1)) return err;
    }
    return {};
  }

  Error Write(std::span<const uint8_t> packet) override {
    std::lock_guard lock(mu_);  // keeps Close from swapping the descriptor mid-write
    if (closed_) return TunClosed();
    // A plain packet: an all-zero virtio-net header in front of it.
    static const uint8_t kPlainHeader[offload::kHeaderSize] = {};
    iovec parts[2] = {{const_cast<uint8_t*>(kPlainHeader), sizeof kPlainHeader},
                      {const_cast<uint8_t*>(packet.data()), packet.size()}};
    return WriteLocked(parts, 2);
  }

 private:
  // One frame to the device; the caller holds mu_.
  Error WriteLocked(const iovec* parts, int count) {
    for (;;) {
      if (::writev(fd_, parts, count) >= 0) return {};
      if (errno == EINTR) continue;
      // No room in the device's queue: dropped, like on a busy wire.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return {};
      return Errorf("write %s: %s", name_, ErrnoText(errno));
    }
  }

  // The next packet of the last burst, cut to `buffer`; nullopt when none is left.
  std::optional<size_t> TakePending(std::span<uint8_t> buffer) {
    if (unpacked_.empty()) return std::nullopt;
    const auto& packet = unpacked_.front();
    const size_t n = std::min(packet.size(), buffer.size());
    std::memcpy(buffer.data(), packet.data(), n);
    unpacked_.pop_front();
    return n;
  }

  // Cuts the frame of `size` bytes in frame_ into packets. A frame the kernel got wrong
  // is dropped, as a damaged packet would be on a wire.
  void Unpack(size_t size) {
    scratch_.clear();
    (void)offload::SplitFrame({frame_.data(), size}, scratch_);
    for (auto& packet : scratch_) unpacked_.push_back(std::move(packet));
  }

  // Waits for the next frame (virtio-net header and packet) in frame_.
  Awaitable<Result<size_t>> ReadFrame(Context ctx) {
    auto self = shared_from_this();  // the device outlives the read
    auto executor = co_await asio::this_coro::executor;
    const PendingRead pending{executor, std::make_shared<asio::cancellation_signal>()};
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return TunClosed();
      pending_ = pending;
    }
    // Cancellation is posted to this coroutine's executor, so it cannot run between the
    // checks below and the start of the read.
    auto registration = ctx.OnDone([pending] { Cancel(pending); });
    if (ctx.Done()) {
      ForgetPending();
      co_return ctx.Err();
    }
    auto [ec, n] = co_await descriptor_.async_read_some(
        asio::buffer(frame_.data(), frame_.size()),
        asio::bind_cancellation_slot(pending.signal->slot(), asio::as_tuple(asio::use_awaitable)));
    // A cancellation posted while the read was completing must find nothing to cancel: the
    // device may be gone by the time it runs.
    pending.signal->slot().clear();
    registration.Reset();
    if (ForgetPending()) co_return TunClosed();
    if (ctx.Done()) co_return ctx.Err();
    if (ec) co_return Errorf("read %s: %s", name_, ec.message());
    co_return n;
  }

  struct PendingRead {
    asio::any_io_executor executor;  // the reading coroutine's executor
    std::shared_ptr<asio::cancellation_signal> signal;
  };

  // Aborts the read bound to `pending.signal`, on the reader's executor as Asio requires.
  static void Cancel(const PendingRead& pending) {
    asio::post(pending.executor,
               [signal = pending.signal] { signal->emit(asio::cancellation_type::all); });
  }

  // Drops the record of the read in progress; true when the device was closed meanwhile.
  bool ForgetPending() {
    std::lock_guard lock(mu_);
    pending_.reset();
    return closed_;
  }

  const std::string name_;
  const int fd_;
  // Used by the one reader only (and destroyed with the device, which closes the fd).
  asio::posix::stream_descriptor descriptor_;
  std::mutex mu_;  // guards closed_ and pending_; held across writes and the swap in Close
  bool closed_ = false;
  std::optional<PendingRead> pending_;
  // Used by the one reader only.
  std::vector<uint8_t> frame_ = std::vector<uint8_t>(offload::kMaxFrame);
  std::vector<std::vector<uint8_t>> scratch_;
  std::deque<std::vector<uint8_t>> unpacked_;
};

}  // namespace

Result<std::shared_ptr<TunDevice>> NewTUN(asio::any_io_executor executor, std::string name) {
  auto opened = OpenTun(std::move(name), /*exclusive=*/false);
  if (!opened) return opened.error();
  return AdoptTun(std::move(executor), opened->fd, std::move(opened->name));
}

Result<std::shared_ptr<TunDevice>> AdoptTun(asio::any_io_executor executor, int fd,
                                            std::string name) {
  // A descriptor that came from another process shares its open file, flags included; the
  // reactor needs it non-blocking all the same.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    const int err = errno;
    ::close(fd);
    return Errorf("create TUN %q: %s", name, ErrnoText(err));
  }
  return std::shared_ptr<TunDevice>(
      std::make_shared<LinuxTunDevice>(executor, fd, std::move(name)));
}

}  // namespace torvik::platform
