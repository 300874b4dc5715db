#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "token.h"

namespace torvik::relay {

// Whether the holder of a good token (signature and expiry checked) may join its room: the
// embedding service refuses rooms that are paused or gone and members turned out of them.
// An error refuses the member with its text, which the client logs ("room is paused").
// Methods are called on connection threads, for many connections at once.
class Admission {
 public:
  virtual ~Admission() = default;
  // Before the join. May wait for a fresh look at the room's state, but not past `ctx`.
  virtual Awaitable<Error> Admit(RelayClaims claims, Context ctx) = 0;
  // Right after the join: a revocation that swept the room between Admit and the join did
  // not see this member, and this look closes that gap. Quick; never waits.
  virtual Error StillAdmitted(const RelayClaims& claims) = 0;
};

}  // namespace torvik::relay
