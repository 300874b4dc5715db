#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace torvik::platform {

// The longest invite one start hands over to the running instance; a longer message is
// dropped as a whole.
inline constexpr size_t kMaxHandedOverInvite = 2048;

// Receives what a later start of the program handed over: the invite of its deep link, ""
// when it was started without one. Called on the listener's own thread (never on a GTK or
// Asio thread), one message at a time; it must return soon, so it posts the work to where it
// belongs.
using InviteHandler = std::function<void(std::string invite)>;

// The first instance's hold on the instance: the lock and the listener for later starts.
// Destroying it stops the listener (no handler call runs or starts afterwards), removes the
// socket and releases the lock.
class FirstInstance {
 public:
  virtual ~FirstInstance() = default;
};

// What claiming the instance found.
struct InstanceClaim {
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
Result<InstanceClaim> ClaimInstance(const std::string& folder, const std::string& invite,
                                    InviteHandler on_invite);

// Whether `text` is an invite the running instance accepts from a later start: at most
// kMaxHandedOverInvite bytes, none of them a control character.
bool IsAcceptableInvite(std::string_view text);

}  // namespace torvik::platform
