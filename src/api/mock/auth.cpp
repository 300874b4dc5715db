/*
 * The in-memory account store behind the mock AuthService. Each coroutine runs a plain Do*
 * function that takes the mutex, reads or changes users_, revoked_ and next_id_, and returns
 * before the coroutine completes, so no lock is held across a suspension. Tokens are not stored: a
 * token is checked by pulling the user id out of it and looking for a stored user with that ID
 * that has not been revoked.
 */
#include <string_view>

#include "api/mock/mock.h"
#include "api/mock/token.h"
#include "base/format.h"

namespace torvik::api::mock {
namespace {

// The key the demo account is stored under in users_. Guests are keyed by hardware id and
// registered users by name.
constexpr std::string_view kDemoKey = "__alice__";
constexpr std::string_view kUnbound = "any";  // the HWID of an account bound to no machine

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The user id a mock token names: the run of non-space characters after the prefix and any
// white space; "" when the prefix does not match or no id follows.
std::string_view TokenUserID(std::string_view token) {
  // Example: the prefix followed by "  u7 extra" yields "u7". The leading white space is skipped
  // and everything after the id is ignored.
  if (!token.starts_with(kMockTokenPrefix)) return {};
  token.remove_prefix(kMockTokenPrefix.size());
  size_t begin = 0;
  while (begin < token.size() && IsSpace(token[begin])) ++begin;
  size_t end = begin;
  while (end < token.size() && !IsSpace(token[end])) ++end;
  return token.substr(begin, end - begin);
}

}  // namespace

// The demo account starts unbound with a balance of 250, the same amount BillingService starts
// with, though the two are kept separately.
AuthService::AuthService(const MockSettings& settings) : demo_password_(settings.demo_password) {
  users_.emplace(kDemoKey, std::make_shared<identity::User>(identity::User{
                               .ID = std::string(kDemoUserID),
                               .Username = std::string(kDemoUsername),
                               .HWID = std::string(kUnbound),
                               .IsGuest = false,
                               .Balance = 250.0,
                           }));
}

Awaitable<Result<identity::UserPtr>> AuthService::Login(Context, std::string login,
                                                        std::string password, std::string hwid) {
  // The work is done synchronously in DoLogin, so the coroutine finishes without suspending.
  co_return DoLogin(login, password, hwid);
}

Awaitable<Result<identity::UserPtr>> AuthService::LoginGuest(Context, std::string hwid) {
  co_return DoLoginGuest(hwid);
}

Awaitable<Result<identity::UserPtr>> AuthService::Register(Context, std::string name, std::string,
                                                           std::string, std::string hwid,
                                                           std::string) {
  co_return DoRegister(name, hwid);
}

Awaitable<Result<identity::UserPtr>> AuthService::ValidateToken(Context, std::string token) {
  co_return DoValidateToken(token);
}

Awaitable<Result<Done>> AuthService::Logout(Context, std::string token) {
  if (Error err = DoLogout(token)) co_return err;
  co_return Done{};
}

Result<identity::UserPtr> AuthService::DoLogin(const std::string& login,
                                               const std::string& password,
                                               const std::string& hwid) {
  // The credentials are checked before locking, because they depend only on constant data.
  if (login != kDemoUsername || password != demo_password_) {
    return Error::New("invalid credentials");
  }
  std::lock_guard lock(mu_);
  // The entry is created by the constructor and nothing erases it, so dereferencing the find
  // result is valid.
  identity::UserPtr& user = users_.find(kDemoKey)->second;
  // The first successful login binds the demo account to that hwid. After that, only the same hwid
  // can sign in, and any other gets the mismatch error.
  if (user->HWID == kUnbound) {
    // Bind by replacing the record: records already handed out are never changed.
    auto bound = std::make_shared<identity::User>(*user);
    bound->HWID = hwid;
    user = std::move(bound);
  } else if (user->HWID != hwid) {
    return Error::New("HWID mismatch: account is bound to another device");
  }
  // Signing in makes the token valid again after an earlier Logout.
  ReinstateLocked(user);
  return user;
}

identity::UserPtr AuthService::DoLoginGuest(const std::string& hwid) {
  std::lock_guard lock(mu_);
  // The same hardware id always gets back the same guest record.
  if (auto it = users_.find(hwid); it != users_.end()) {
    ReinstateLocked(it->second);
    return it->second;
  }
  // next_id_ starts at 1, so the first new user is number 2, for example "mock-guest-00000002"
  // with the name "guest_2". Guests and registered users share this counter.
  ++next_id_;
  auto user = std::make_shared<identity::User>(identity::User{
      .ID = Format("mock-guest-%08d", next_id_),
      .Username = Format("guest_%d", next_id_),
      .HWID = hwid,
      .IsGuest = true,
      .Balance = 0,
  });
  users_[hwid] = user;
  return user;
}

identity::UserPtr AuthService::DoRegister(const std::string& name, const std::string& hwid) {
  std::lock_guard lock(mu_);
  ++next_id_;
  auto user = std::make_shared<identity::User>(identity::User{
      .ID = Format("mock-user-%08d", next_id_),
      .Username = name,
      .HWID = hwid,
      .IsGuest = false,
      .Balance = 0,
  });
  // Registering a name that is already stored replaces that entry with the new record.
  users_[name] = user;
  return user;
}

Result<identity::UserPtr> AuthService::DoValidateToken(std::string_view token) {
  std::lock_guard lock(mu_);
  return FindByTokenLocked(token);
}

Error AuthService::DoLogout(std::string_view token) {
  std::lock_guard lock(mu_);
  auto user = FindByTokenLocked(token);
  if (!user.ok()) return user.error();
  // The revocation is by user ID, so it lasts until ReinstateLocked runs on that user's next
  // sign-in.
  revoked_.insert((*user)->ID);
  return Error();
}

Result<identity::UserPtr> AuthService::FindByTokenLocked(std::string_view token) const {
  std::string_view id = TokenUserID(token);
  // The revocation check comes before the lookup. An id that is both revoked and unknown gives the
  // same "token not found".
  if (id.empty()) return Error::New("invalid token");
  if (revoked_.contains(id)) return Error::New("token not found");
  // users_ is keyed by login key, not by user ID, so the lookup scans every record.
  for (const auto& [key, user] : users_) {
    if (user->ID == id) return user;
  }
  return Error::New("token not found");
}

}  // namespace torvik::api::mock
