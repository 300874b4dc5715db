#pragma once

namespace torvik::desktop {

// The desktop's own texts for the user.

// The title of the message shown when the window cannot start.
inline constexpr const char* kStartFailedTitle = "torvik.lan не удалось запустить";

// The title of the notice that says why the room's adapter cannot be made (its body is the
// helper's problem, which says how to put it right).
inline constexpr const char* kAdapterProblemTitle = "torvik.lan не может создать сетевой адаптер";

}  // namespace torvik::desktop
