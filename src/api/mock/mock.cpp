/*
 * Builds the four mock services, each with its own state and lock. Auth and rooms are given the
 * settings, while billing and friends take none.
 */
#include "api/mock/mock.h"

namespace torvik::api::mock {

MockServices NewMockServices(MockSettings settings) {
  return MockServices{
      .auth = std::make_shared<AuthService>(settings),
      .rooms = std::make_shared<RoomService>(settings),
      .billing = std::make_shared<BillingService>(),
      .friends = std::make_shared<FriendService>(),
  };
}

}  // namespace torvik::api::mock
