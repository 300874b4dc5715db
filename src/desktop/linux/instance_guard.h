#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/instance_guard.h"

// The instance guard on Linux: a lock file and a Unix socket, in a folder of the user's own.
namespace torvik::desktop {

// The first instance's hold on the instance: the lock and the listener for later starts.
// Destroying it stops the listener (no handler call runs or starts afterwards), removes the
// socket and releases the lock.
class FirstInstance {
 public:
  virtual ~FirstInstance() = default;
};

// What claiming the instance found.
struct FolderClaim {
  // Set when no other instance runs: this process is the first and keeps this for its whole
  // run. Null when another instance runs; this start then ends.
  std::unique_ptr<FirstInstance> first;
  // Another instance runs and confirmed that it took the invite. False when it did not answer
  // (it is still starting or hangs); the start ends all the same.
  bool handed_over = false;
};

// The folder that holds the lock and the socket: "torvik.lan" in the user's runtime folder,
// or "/tmp/torvik.lan-<uid>" when the environment names none.
std::string InstanceFolder();
// The rule of InstanceFolder from the value of $XDG_RUNTIME_DIR and the user id; a relative
// runtime folder counts as none.
std::string InstanceFolderFor(std::string_view xdg_runtime_dir, unsigned uid);

// Claims the instance in `folder`, creating it (mode 0700) when missing. A folder that is not
// a real folder of this user, or that others may enter, is refused with an error, as is a
// folder whose lock or socket cannot be set up: the caller decides whether to run unguarded.
// When another instance holds the lock, `invite` is handed over to it and `on_invite` is not
// used. A socket left behind by a run that crashed does not stand in the way.
Result<FolderClaim> ClaimInstance(const std::string& folder, const std::string& invite,
                                  InviteHandler on_invite);

}  // namespace torvik::desktop
