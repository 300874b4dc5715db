#pragma once

#include <string>

namespace torvik::service {

// What the API needs to know of the relays: who is connected now, and how to turn a member
// out of a room at once (kick, leave, room deleted). Users are named as in their relay
// tokens (the account name).
class RelayDirectory {
 public:
  virtual ~RelayDirectory() = default;
  // The relay URL of this process's own relay ("" when it runs none).
  virtual std::string LocalRelayUrl() const = 0;
  // The token secret shared with every relay of the deployment.
  virtual const std::string& Secret() const = 0;
  // True while the user is connected to a relay this process knows of.
  virtual bool Online(const std::string& user) const = 0;
  // Closes the user's connection to the room, if any, and refuses the user's tokens for
  // that room issued before now.
  virtual void Evict(const std::string& room_id, const std::string& user) = 0;
  // The user is a member of the room again (joined by invite, accepted an invitation): its
  // tokens for that room are good again, also one issued in the second it was turned out.
  virtual void Readmit(const std::string& room_id, const std::string& user) = 0;
};

}  // namespace torvik::service
