#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "base/result.h"

// The capabilities of this process and of program files, as far as the adapter needs them:
// CAP_NET_ADMIN creates and configures network devices.
namespace torvik::platform::caps {

// True when this process holds CAP_NET_ADMIN in its effective set (root normally does).
bool HasEffectiveNetAdmin();

// Lets the programs this process starts hold CAP_NET_ADMIN too (it goes into the inheritable
// and the ambient set). Needs it in the permitted set.
Error PassNetAdminToChildren();

// Empties every capability set of this process, the ambient one included. What it has
// opened stays open.
Error DropAll();

// Empties every capability set of this process but for CAP_NET_ADMIN, which stays
// permitted and effective, and inheritable and ambient when it was passed to children.
// Fails when CAP_NET_ADMIN is not permitted.
Error KeepOnlyNetAdmin();

// True when this process may never gain privileges again (PR_SET_NO_NEW_PRIVS, inherited
// from whoever started it): the capabilities of program files then do not apply.
bool NoNewPrivileges();

// What the file capabilities of a program grant (its "security.capability" attribute).
struct FileCapabilities {
  uint64_t permitted = 0;
  uint64_t inheritable = 0;
  bool effective = false;  // the permitted ones are effective at once
  // Version 3 only: the user namespace root they are meant for; 0 is the system's own.
  uint32_t root_id = 0;

  bool operator==(const FileCapabilities&) const = default;
};

// Reads the attribute's bytes (versions 1 to 3, little-endian).
Result<FileCapabilities> ParseFileCapabilities(std::span<const uint8_t> data);

// The file capabilities of the program at `path`; an error when it has none.
Result<FileCapabilities> ReadFileCapabilities(const std::string& path);

// True when `caps` makes a program started by any user hold CAP_NET_ADMIN effectively.
bool GrantsNetAdmin(const FileCapabilities& caps);

}  // namespace torvik::platform::caps
