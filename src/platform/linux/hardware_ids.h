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

// The files the Linux collector reads, in the order it reads them.
inline constexpr std::string_view kProductUUIDPath = "/sys/class/dmi/id/product_uuid";
inline constexpr std::string_view kBoardSerialPath = "/sys/class/dmi/id/board_serial";
inline constexpr std::string_view kMachineIDPath = "/etc/machine-id";
inline constexpr std::string_view kDbusMachineIDPath = "/var/lib/dbus/machine-id";
inline constexpr std::string_view kHostNamePath = "/proc/sys/kernel/hostname";

// False for the values firmware writes when a DMI field was left blank: empty text, "None",
// "Not Specified", "Not Applicable", "Not Available", "N/A", "Unknown", "To be filled by
// O.E.M.", "To Be Filled By OEM", "Default string", "System Serial Number", "Base Board
// Serial Number", "Chassis Serial Number", "Serial", "0123456789", "123456789" (ignoring case
// and surrounding white space), the AMI placeholder UUID
// "03000200-0400-0500-0006-000700080009", and any value made of one repeated character once
// "-", ".", ":" and blanks are left out (all-zero and all-F UUIDs, "00000000", "XXXXXXXX").
bool IsMeaningfulDMIValue(std::string_view value);

// The hardware identifier's parts on Linux, from two sources tried in this order and never
// mixed:
//  1. the firmware's DMI data: the product UUID, then the board serial, each trimmed and
//     taken when readable and meaningful (IsMeaningfulDMIValue); they are only readable by
//     root, which the client is;
//  2. else "machine-id:" followed by the systemd machine id (/etc/machine-id, else
//     /var/lib/dbus/machine-id; empty, "uninitialized" and all-zero ids are ignored) and
//     "host:" followed by the kernel's host name (ignored when empty, "(none)", "localhost"
//     or "localhost.localdomain"), whichever of the two is there.
// NoHardwareIdentifiers() when nothing usable is readable.
Result<std::vector<std::string>> CollectLinuxHWIDParts(FileReader& files);

}  // namespace torvik::platform
