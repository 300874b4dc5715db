#pragma once

#include <string>

namespace torvik::service {

// What the API needs to know of the relays: where this process's own relay is, the secret
// tokens are signed with, and who is connected now. Users are named as in their relay tokens
// (the account name). Turning members out needs no call here: every relay follows the
// store's room changes (Store::WatchRoomChanges).
class RelayDirectory {
 public:
  virtual ~RelayDirectory() = default;
  // The relay URL of this process's own relay ("" when it runs none).
  virtual std::string LocalRelayUrl() const = 0;
  // The token secret shared with every relay of the deployment.
  virtual const std::string& Secret() const = 0;
  // True while the user is connected to a relay this process knows of.
  virtual bool Online(const std::string& user) const = 0;
};

}  // namespace torvik::service
