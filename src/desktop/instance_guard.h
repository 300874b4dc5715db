#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace torvik::desktop {

// The longest invite one start hands over to the running instance; a longer message is
// dropped as a whole.
inline constexpr size_t kMaxHandedOverInvite = 2048;

// Receives what a later start of the program handed over: the invite of its deep link, ""
// when it was started without one. Called on a thread of the guard's own (never on the GUI's
// or an Asio thread), one message at a time; it must return soon, so it posts the work to
// where it belongs.
using InviteHandler = std::function<void(std::string invite)>;

// What claiming the instance found.
enum class Claimed {
  kFirst,       // no other instance runs: this one keeps the instance for its whole run
  kHandedOver,  // another runs and confirmed that it took the invite; this start ends
  kNoAnswer,    // another runs but did not answer (starting, or hung); this start ends too
};

// One instance of the client per user: a later start hands its deep link's invite over to the
// running instance (which shows its window) and ends. Destroying the guard of the first
// instance releases the instance; no handler call runs or starts afterwards.
class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;

  // Claims the instance, once. As the first instance, `on_invite` receives every later
  // start's invite; otherwise `invite` is handed over and `on_invite` is not used. An error
  // means the guard cannot work here (a folder or a lock that cannot be set up): the caller
  // decides whether to run unguarded.
  virtual Result<Claimed> Claim(const std::string& invite, InviteHandler on_invite) = 0;
};

// This system's guard.
std::unique_ptr<InstanceGuard> NewInstanceGuard();

// Whether `text` is an invite the running instance accepts from a later start: at most
// kMaxHandedOverInvite bytes, none of them a control character.
bool IsAcceptableInvite(std::string_view text);

}  // namespace torvik::desktop
