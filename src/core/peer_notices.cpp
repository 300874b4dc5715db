/*
 * Builds the notices for a peer's arrival and departure. Each carries the interface event with its
 * JSON payload, and the title and body used when a toast is shown instead.
 */
#include "core/peer_notices.h"

#include "core/records_json.h"

namespace torvik::core {

PeerNotice JoinedNotice(const std::string& address, const std::string& username) {
  return PeerNotice{
      .event = "peer:joined",
      .value_json = ToJson(PeerEvent{.IP = address, .Username = username}),
      .title = username + " подключился",
      .body = "Зашёл в комнату · " + address,
  };
}

std::optional<PeerNotice> LeftNotice(const std::string& address, const std::string& username) {
  // A departure with an empty name yields no notice at all, while an arrival is reported even when
  // the name is empty.
  if (username.empty()) return std::nullopt;
  return PeerNotice{
      .event = "peer:left",
      .value_json = ToJson(PeerEvent{.IP = address, .Username = username}),
      .title = username + " отключился",
      .body = "Покинул комнату",
  };
}

}  // namespace torvik::core
