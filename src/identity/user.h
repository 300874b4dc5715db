#pragma once

#include <memory>
#include <string>

namespace torvik::identity {

// The signed-in account.
struct User {
  std::string ID;
  std::string Username;
  std::string HWID;  // the hardware identifier the account is bound to
  bool IsGuest = false;
  double Balance = 0;  // the balance at sign-in
};

using UserPtr = std::shared_ptr<User>;

}  // namespace torvik::identity
