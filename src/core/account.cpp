// Signing in and out.
#include "api/mock/token.h"
#include "core/app.h"

namespace torvik::core {
namespace {

// Only until every base URL wires a backend.
Error NotWired() { return Error::New("not implemented"); }

}  // namespace

// Prefers a non-empty token from the auth service when it is a TokenProvider; otherwise builds the
// mock token from the signed-in user's ID. With no user it returns an empty string.
std::string App::authToken() const {
  auto auth = services().auth;
  if (auto provider = std::dynamic_pointer_cast<api::TokenProvider>(auth)) {
    if (std::string token = provider->Token(); !token.empty()) return token;
  }
  auto signed_in = user();
  return signed_in ? api::mock::MockToken(signed_in->ID) : std::string();
}

// Stores the user under mu_ before calling authToken, so a mock token is built from this user and
// not the previous one.
LoginResult App::signedIn(const identity::UserPtr& user, bool is_guest, double balance) {
  {
    std::lock_guard lock(mu_);
    user_ = user;
  }
  return LoginResult{
      .UserID = user->ID,
      .Username = user->Username,
      .IsGuest = is_guest,
      .Balance = balance,
      .Token = authToken(),
  };
}

void App::startBillingMonitor(const identity::UserPtr&) {
  // The balance monitor belongs to the billing subsystem; it is started here once it exists.
}

// With no auth service this returns NotWired before any request. On failure signedIn is never
// called, so the user already signed in stays.
Awaitable<Result<LoginResult>> App::Login(std::string login, std::string password) {
  logf("auth: login username=%q", login);
  auto auth = services().auth;
  if (!auth) co_return NotWired();
  auto result = co_await auth->Login(ctx(), login, std::move(password), GetHWID());
  if (!result.ok()) {
    logf("auth: login error: %v", result.error());
    co_return result.error();
  }
  const auto& user = *result;
  logf("auth: login ok user_id=%s", user->ID);
  // IsGuest comes from the user record; Register below always reports false.
  auto signed_in = signedIn(user, user->IsGuest, user->Balance);
  startBillingMonitor(user);
  co_return signed_in;
}

Awaitable<Result<LoginResult>> App::Register(std::string name, std::string email,
                                             std::string password, std::string referral_code) {
  logf("auth: register name=%q", name);
  auto auth = services().auth;
  if (!auth) co_return NotWired();
  auto result = co_await auth->Register(ctx(), name, std::move(email), std::move(password),
                                        GetHWID(), std::move(referral_code));
  if (!result.ok()) {
    logf("auth: register error: %v", result.error());
    co_return result.error();
  }
  const auto& user = *result;
  logf("auth: register ok user_id=%s", user->ID);
  auto signed_in = signedIn(user, false, user->Balance);
  startBillingMonitor(user);
  co_return signed_in;
}

Awaitable<Result<LoginResult>> App::LoginAsGuest() {
  logf("auth: login as guest");
  auto auth = services().auth;
  if (!auth) co_return NotWired();
  auto result = co_await auth->LoginGuest(ctx(), GetHWID());
  if (!result.ok()) {
    logf("auth: guest login error: %v", result.error());
    co_return result.error();
  }
  const auto& user = *result;
  logf("auth: guest login ok user_id=%s username=%q", user->ID, user->Username);
  // A guest always reports a balance of 0, and no billing monitor is started for it.
  co_return signedIn(user, true, 0);
}

Awaitable<Result<LoginResult>> App::AutoLogin(std::string token) {
  logf("auth: auto-login (token present)");
  auto auth = services().auth;
  if (!auth) co_return NotWired();
  auto result = co_await auth->ValidateToken(ctx(), std::move(token));
  if (!result.ok()) {
    logf("auth: auto-login error: %v", result.error());
    co_return result.error();
  }
  const auto& user = *result;
  logf("auth: auto-login ok user_id=%s is_guest=%v", user->ID, user->IsGuest);
  auto signed_in = signedIn(user, user->IsGuest, user->Balance);
  // Only non-guest sessions get a billing monitor, as in Login and Register.
  if (!user->IsGuest) startBillingMonitor(user);
  co_return signed_in;
}

// Also works when nobody is signed in; it logs and clears fields that may already be empty.
void App::Logout() {
  logf("auth: logout");
  std::optional<CancelFunc> tunnel;
  {
    std::lock_guard lock(mu_);
    tunnel = std::exchange(tunCancel_, std::nullopt);
    user_ = nullptr;
    currentRoom_ = nullptr;
    isRoomOwner_ = false;
  }
  // The tunnel's cancel function is taken under mu_ and called only after the lock is released.
  if (tunnel) (*tunnel)();
}

// Returns a copy taken under mu_.
Context App::ctx() const {
  std::lock_guard lock(mu_);
  return ctx_;
}

}  // namespace torvik::core
