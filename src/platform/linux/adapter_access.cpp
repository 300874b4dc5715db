// The adapter on Linux: in-process with CAP_NET_ADMIN, otherwise through the helper program.
#include "platform/adapter_access.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

#include "base/format.h"
#include "platform/linux/adapter_helper_run.h"
#include "platform/linux/process_capabilities.h"
#include "platform/linux/tun_open.h"
#include "platform/linux/unique_fd.h"

namespace torvik::platform {
namespace {

// Where the package installs the helper.
constexpr const char* kInstalledAdapterHelperPath = "/usr/lib/torvik-lan/torvik-adapter-helper";

constexpr const char* kReinstall = "sudo apt install --reinstall torvik-lan";

// The adapter as the runner holds it between new_tun and setup: a name, and from setup on
// the device the helper handed over, to which every call goes.
class HelperTunDevice final : public TunDevice {
 public:
  HelperTunDevice(asio::any_io_executor executor, std::string name)
      : executor_(std::move(executor)), name_(std::move(name)) {}

  // Takes over the adapter the helper handed over; fails (and lets the adapter go) when the
  // device was closed meanwhile.
  Error Attach(HandedAdapter handed) {
    auto device = AdoptTun(executor_, handed.tun.Release(), name_);
    if (!device) return device.error();
    std::lock_guard lock(mu_);
    if (closed_ || device_) {
      (void)(*device)->Close();
      return TunClosed();
    }
    device_ = std::move(*device);
    hold_ = std::move(handed.hold);
    inner_.store(device_.get(), std::memory_order_release);
    return {};
  }

  Error Close() override {
    std::shared_ptr<TunDevice> device;
    Fd hold;
    {
      std::lock_guard lock(mu_);
      if (closed_) return {};
      closed_ = true;
      device = device_;
      hold = std::move(hold_);
    }
    Error err = device ? device->Close() : Error();
    // Now the helper's watcher deletes the adapter, and its ping rule, should anything still
    // keep it (it is gone already when our descriptor was its last).
    hold.Reset();
    return err;
  }

  Result<std::string> Name() const override { return name_; }

  Awaitable<Result<size_t>> Read(Context ctx, std::span<uint8_t> buffer) override {
    // The device lives as long as this object, which the reader's caller holds.
    if (TunDevice* device = inner_.load(std::memory_order_acquire)) {
      return device->Read(std::move(ctx), buffer);
    }
    return Fail(NotReady());
  }

  Result<size_t> TryRead(std::span<uint8_t> buffer) override {
    if (TunDevice* device = inner_.load(std::memory_order_acquire)) return device->TryRead(buffer);
    return NotReady();
  }

  Error Write(std::span<const uint8_t> packet) override {
    if (TunDevice* device = inner_.load(std::memory_order_acquire)) return device->Write(packet);
    return NotReady();
  }

  Error WriteBatch(std::span<const std::vector<uint8_t>> packets) override {
    if (TunDevice* device = inner_.load(std::memory_order_acquire)) {
      return device->WriteBatch(packets);
    }
    return NotReady();
  }

 private:
  Error NotReady() const {
    std::lock_guard lock(mu_);
    return closed_ ? TunClosed() : Errorf("adapter %s is not set up", name_);
  }

  static Awaitable<Result<size_t>> Fail(Error err) { co_return err; }

  const asio::any_io_executor executor_;
  const std::string name_;
  mutable std::mutex mu_;  // guards closed_, device_ and hold_
  bool closed_ = false;
  std::shared_ptr<TunDevice> device_;  // set once, by Attach
  Fd hold_;  // the helper's socket: the adapter lasts while it is open (closed by Close)
  std::atomic<TunDevice*> inner_{nullptr};  // device_, for the calls on the packet path
};

// The adapters named by new_tun and not yet set up, by name.
struct PendingAdapters {
  std::mutex mu;  // guards by_name
  std::map<std::string, std::weak_ptr<HelperTunDevice>> by_name;
};

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool CanCreateAdapterInProcess() { return caps::HasEffectiveNetAdmin(); }

std::string AdapterHelperPath() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string path(self, static_cast<size_t>(n));
    path.erase(path.rfind('/') + 1);
    path += kAdapterHelperFileName;
    if (IsExecutableFile(path)) return path;
  }
  return kInstalledAdapterHelperPath;
}

Error CheckAdapterHelper(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Errorf(
        "Не найдена программа %s, которая создаёт сетевой адаптер комнаты. Переустановите "
        "пакет: %s",
        path, kReinstall);
  }
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    return Errorf(
        "Программу %s, которая создаёт сетевой адаптер комнаты, нельзя запустить. "
        "Переустановите пакет: %s",
        path, kReinstall);
  }
  auto granted = caps::ReadFileCapabilities(path);
  if (!granted || !caps::GrantsNetAdmin(*granted)) {
    return Errorf(
        "У программы %s нет права CAP_NET_ADMIN, без которого нельзя создать сетевой адаптер "
        "комнаты. Переустановите пакет (%s) или выдайте право командой: sudo setcap "
        "cap_net_admin+ep %s",
        path, kReinstall, path);
  }
  struct statvfs fs;
  if (::statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID) != 0) {
    return Errorf(
        "Программа %s лежит в файловой системе, смонтированной с параметром nosuid, поэтому "
        "её право CAP_NET_ADMIN не действует. Установите пакет в системную файловую систему: %s",
        path, kReinstall);
  }
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
    return Errorf(
        "Нет доступа к устройству /dev/net/tun, через которое создаётся сетевой адаптер комнаты. "
        "Обычно оно открыто всем пользователям; проверьте права на него (crw-rw-rw-) или "
        "загрузите модуль tun: sudo modprobe tun");
  }
  if (caps::NoNewPrivileges()) {
    return Errorf(
        "torvik.lan запущен с запретом на повышение прав (no_new_privs), поэтому программа %s "
        "не получит право CAP_NET_ADMIN и не сможет создать сетевой адаптер комнаты. Запустите "
        "torvik.lan без этого ограничения.",
        path);
  }
  return {};
}

AdapterHooks AdapterHelperHooks(std::string path) {
  auto pending = std::make_shared<PendingAdapters>();
  AdapterHooks hooks;
  hooks.new_tun = [pending](asio::any_io_executor executor,
                            std::string name) -> Result<std::shared_ptr<TunDevice>> {
    if (name.empty()) name = kDefaultAdapterName;
    auto device = std::make_shared<HelperTunDevice>(std::move(executor), name);
    std::lock_guard lock(pending->mu);
    std::erase_if(pending->by_name, [](const auto& entry) { return entry.second.expired(); });
    pending->by_name[name] = device;
    return std::shared_ptr<TunDevice>(device);
  };
  hooks.setup = [pending, path = std::move(path)](const std::string& name,
                                                  const std::string& cidr) -> Error {
    std::shared_ptr<HelperTunDevice> device;
    {
      std::lock_guard lock(pending->mu);
      auto it = pending->by_name.find(name);
      if (it != pending->by_name.end()) {
        device = it->second.lock();
        pending->by_name.erase(it);
      }
    }
    if (!device) return Errorf("set address: adapter %q was not created", name);
    auto handed = RunAdapterHelper(path, name, cidr);
    if (!handed) return handed.error();
    return device->Attach(std::move(*handed));
  };
  return hooks;
}

}  // namespace torvik::platform
