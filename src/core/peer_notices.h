#pragma once

#include <optional>
#include <string>

namespace torvik::core {

// How a peer's coming or going reaches the user: the interface event while the main window
// is on screen, a toast otherwise.
struct PeerNotice {
  std::string event;       // "peer:joined" or "peer:left"
  std::string value_json;  // the event's one value: {"ip":...,"username":...}
  std::string title;       // the toast's
  std::string body;
};

// A peer came in.
PeerNotice JoinedNotice(const std::string& address, const std::string& username);
// A peer went away; nothing is said of a peer that was never known by name.
std::optional<PeerNotice> LeftNotice(const std::string& address, const std::string& username);

}  // namespace torvik::core
