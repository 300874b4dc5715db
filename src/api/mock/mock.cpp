#include "api/mock/mock.h"

namespace torvik::api::mock {

MockServices NewMockServices(MockSettings settings) {
  return MockServices{
      .auth = std::make_shared<AuthService>(settings),
      .rooms = std::make_shared<RoomService>(settings),
      .billing = std::make_shared<BillingService>(),
  };
}

}  // namespace torvik::api::mock
