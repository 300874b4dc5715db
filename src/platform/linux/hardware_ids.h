#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace torvik::platform {

// Reads small system files for the Linux collector; tests point it at a folder of their own.
class FileReader {
 public:
  virtual ~FileReader() = default;
  // The whole content of the file at `path`, an absolute path such as "/etc/machine-id"; an
  // error when it cannot be opened or read.
  virtual Result<std::string> Read(const std::string& path) = 0;
};

// Reads `path` below `root`: with root "/tmp/x", "/etc/machine-id" is "/tmp/x/etc/machine-id".
// Files are read up to 64 KiB; anything longer is cut there (every file read here is one line).
class RootedFileReader final : public FileReader {
 public:
  explicit RootedFileReader(std::string root = "/") : root_(std::move(root)) {}
  Result<std::string> Read(const std::string& path) override;

 private:
  std::string root_;
};

// The files the Linux collector reads, in the order it reads them. Every one is readable by
// any user, so the client finds the same values whatever its privileges: a run under sudo
// and the desktop client are one machine. (The firmware's DMI serials are readable by root
// only, which is why they are not among them.)
inline constexpr std::string_view kMachineIDPath = "/etc/machine-id";
inline constexpr std::string_view kDbusMachineIDPath = "/var/lib/dbus/machine-id";
inline constexpr std::string_view kHostNamePath = "/proc/sys/kernel/hostname";

// The hardware identifier's parts on Linux: one part from the first of these sources that
// gives a usable value, tried in this order and never mixed:
//  1. "machine-id:" followed by the systemd machine id of /etc/machine-id, else of
//     /var/lib/dbus/machine-id (trimmed; empty, "uninitialized" and all-zero ids are ignored);
//  2. "host:" followed by the kernel's host name (ignored when empty, "(none)", "localhost"
//     or "localhost.localdomain"); a machine without a machine id has nothing steadier.
// The host name is left out when a machine id exists, so renaming the machine keeps its
// identifier. NoHardwareIdentifiers() when nothing usable is readable.
Result<std::vector<std::string>> CollectLinuxHWIDParts(FileReader& files);

}  // namespace torvik::platform
