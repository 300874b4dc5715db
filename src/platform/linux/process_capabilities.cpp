/*
 * Reads and changes this process's capability sets through raw capget and capset calls in the
 * version 3 layout. In that layout each 64-bit set travels as two 32-bit words, and GetSets and
 * SetSets convert between the two forms. Built on these, the public functions test for
 * CAP_NET_ADMIN, raise it into the inheritable and ambient sets so that children keep it, drop
 * every capability, or narrow the process to CAP_NET_ADMIN alone. Separately, ReadFileCapabilities
 * fetches a file's security.capability attribute, and ParseFileCapabilities decodes it into
 * FileCapabilities.
 */
#include "platform/linux/process_capabilities.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "platform/linux/errno_text.h"

namespace torvik::platform::caps {
namespace {

constexpr uint64_t kNetAdmin = uint64_t{1} << CAP_NET_ADMIN;

// The three sets of this process, 64 bits each (the kernel's version 3 layout).
struct ProcessSets {
  uint64_t effective = 0;
  uint64_t permitted = 0;
  uint64_t inheritable = 0;
};

Result<ProcessSets> GetSets() {
  // Pid 0 means the calling process; version 3 expects an array of two data words.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return Errorf("capget: %s", ErrnoText(errno));
  // data[0] holds capability bits 0–31 and data[1] holds bits 32–63.
  auto join = [](uint32_t low, uint32_t high) { return uint64_t{low} | (uint64_t{high} << 32); };
  return ProcessSets{join(data[0].effective, data[1].effective),
                     join(data[0].permitted, data[1].permitted),
                     join(data[0].inheritable, data[1].inheritable)};
}

Error SetSets(const ProcessSets& sets) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  for (int i = 0; i < 2; ++i) {
    // The inverse of GetSets' join: word i takes bits 32*i to 32*i+31.
    data[i].effective = static_cast<uint32_t>(sets.effective >> (32 * i));
    data[i].permitted = static_cast<uint32_t>(sets.permitted >> (32 * i));
    data[i].inheritable = static_cast<uint32_t>(sets.inheritable >> (32 * i));
  }
  if (::syscall(SYS_capset, &header, data) != 0) return Errorf("capset: %s", ErrnoText(errno));
  return {};
}

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

}  // namespace

bool HasEffectiveNetAdmin() {
  auto sets = GetSets();
  return sets.ok() && (sets->effective & kNetAdmin) != 0;
}

Error PassNetAdminToChildren() {
  auto sets = GetSets();
  if (!sets) return sets.error();
  if ((sets->permitted & kNetAdmin) == 0) return Error::New("CAP_NET_ADMIN is not permitted");
  // An ambient raise needs the capability in both the permitted and the inheritable set, so it
  // enters the inheritable set first, unless it is already there.
  if ((sets->inheritable & kNetAdmin) == 0) {
    sets->inheritable |= kNetAdmin;
    if (Error err = SetSets(*sets)) return err;
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) != 0) {
    return Errorf("raise ambient CAP_NET_ADMIN: %s", ErrnoText(errno));
  }
  return {};
}

Error DropAll() {
  // Fails only on kernels without ambient capabilities, which then have none to clear.
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  // Setting all three sets to zero empties permitted too, so nothing can be raised again
  // afterwards.
  return SetSets({});
}

Error KeepOnlyNetAdmin() {
  auto sets = GetSets();
  if (!sets) return sets.error();
  if ((sets->permitted & kNetAdmin) == 0) return Error::New("CAP_NET_ADMIN is not permitted");
  // Lowering the inheritable set clears the ambient capabilities it no longer holds.
  return SetSets({kNetAdmin, kNetAdmin, sets->inheritable & kNetAdmin});
}

bool NoNewPrivileges() { return ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1; }

Result<FileCapabilities> ParseFileCapabilities(std::span<const uint8_t> data) {
  auto invalid = [] { return Error::New("malformed file capabilities"); };
  if (data.size() < 4) return invalid();
  // The first little-endian word holds the revision in its revision bits and the flags in its flag
  // bits.
  const uint32_t magic = Le32(data.data());
  FileCapabilities caps;
  caps.effective = (magic & VFS_CAP_FLAGS_EFFECTIVE) != 0;
  // Any flag other than the effective flag makes the data malformed.
  if ((magic & VFS_CAP_FLAGS_MASK & ~uint32_t{VFS_CAP_FLAGS_EFFECTIVE}) != 0) return invalid();
  size_t words = 0;
  switch (magic & VFS_CAP_REVISION_MASK) {
    case VFS_CAP_REVISION_1:
      // Each revision has one exact size: revision 1 carries one permitted/inheritable pair,
      // revisions 2 and 3 carry two, and revision 3 adds a root id.
      if (data.size() != XATTR_CAPS_SZ_1) return invalid();
      words = 1;
      break;
    case VFS_CAP_REVISION_2:
      if (data.size() != XATTR_CAPS_SZ_2) return invalid();
      words = 2;
      break;
    case VFS_CAP_REVISION_3:
      if (data.size() != XATTR_CAPS_SZ_3) return invalid();
      words = 2;
      // The root id follows the magic word and two 8-byte pairs, at byte 4 + 16 = 20.
      caps.root_id = Le32(data.data() + 4 + 16);
      break;
    default:
      return invalid();
  }
  for (size_t i = 0; i < words; ++i) {
    // Pair i sits at byte 4 + 8*i, with its permitted word before its inheritable word; bit 12 set
    // in pair 0's permitted word gives permitted = 1 << 12.
    const uint8_t* pair = data.data() + 4 + 8 * i;
    caps.permitted |= uint64_t{Le32(pair)} << (32 * i);
    caps.inheritable |= uint64_t{Le32(pair + 4)} << (32 * i);
  }
  return caps;
}

Result<FileCapabilities> ReadFileCapabilities(const std::string& path) {
  // 64 bytes exceed the largest layout, so a value this large yields an ERANGE error, not a cut.
  uint8_t buf[64];
  const ssize_t n = ::getxattr(path.c_str(), "security.capability", buf, sizeof buf);
  if (n < 0) {
    // ENODATA means the file has no such attribute.
    if (errno == ENODATA) return Error::New("no file capabilities");
    return Errorf("read file capabilities: %s", ErrnoText(errno));
  }
  return ParseFileCapabilities({buf, static_cast<size_t>(n)});
}

bool GrantsNetAdmin(const FileCapabilities& caps) {
  // All three conditions must hold together: the effective flag, the CAP_NET_ADMIN bit in
  // permitted, and a root id of 0.
  return caps.effective && (caps.permitted & kNetAdmin) != 0 && caps.root_id == 0;
}

}  // namespace torvik::platform::caps
