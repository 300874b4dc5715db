// Signing in and out.
#include "core/accounts.h"

namespace torvik::core {
namespace {

// Only until every base URL wires a backend.
Error NotWired() { return Error::New("not implemented"); }

}  // namespace

Accounts::Accounts(Backend& backend, RoomController& rooms, AsyncMutex& transitions, Logger& log,
                   asio::any_io_executor executor)
    : backend_(backend),
      rooms_(rooms),
      transitions_(transitions),
      log_(log),
      tasks_(std::move(executor)) {}

Accounts::~Accounts() { Stop(); }

void Accounts::SetHWID(std::string hwid) {
  std::lock_guard lock(mu_);
  hwid_ = std::move(hwid);
}

std::string Accounts::HWID() const {
  std::lock_guard lock(mu_);
  return hwid_;
}

identity::UserPtr Accounts::User() const {
  std::lock_guard lock(mu_);
  return user_;
}

std::string Accounts::Token() const {
  auto tokens = backend_.Current().tokens;
  return tokens ? tokens->Token(User()) : std::string();
}

LoginResult Accounts::SignedIn(const WiredServices& wired, const identity::UserPtr& user,
                               bool is_guest, double balance) {
  {
    std::lock_guard lock(mu_);
    user_ = user;
  }
  return LoginResult{
      .UserID = user->ID,
      .Username = user->Username,
      .IsGuest = is_guest,
      .Balance = balance,
      .Token = wired.tokens ? wired.tokens->Token(user) : std::string(),
  };
}

void Accounts::StartBillingMonitor(const identity::UserPtr&) {
  // The balance monitor belongs to the billing subsystem; it is started here, on tasks_,
  // once it exists.
}

Awaitable<Result<LoginResult>> Accounts::Login(Context ctx, std::string login,
                                               std::string password) {
  log_.Logf("auth: login username=%q", login);
  auto transition = co_await transitions_.Lock(ctx);
  if (!transition.ok()) {
    log_.Logf("auth: login error: %v", transition.error());
    co_return transition.error();
  }
  // The backend current once it is our turn: the sign-in and its token go together.
  const WiredServices wired = backend_.Current();
  auto auth = wired.services.auth;
  if (!auth) co_return NotWired();
  auto result = co_await auth->Login(ctx, login, std::move(password), HWID());
  if (!result.ok()) {
    log_.Logf("auth: login error: %v", result.error());
    co_return result.error();
  }
  const auto& user = *result;
  log_.Logf("auth: login ok user_id=%s", user->ID);
  auto signed_in = SignedIn(wired, user, user->IsGuest, user->Balance);
  StartBillingMonitor(user);
  co_return signed_in;
}

Awaitable<Result<LoginResult>> Accounts::Register(Context ctx, std::string name, std::string email,
                                                  std::string password, std::string referral_code) {
  log_.Logf("auth: register name=%q", name);
  auto transition = co_await transitions_.Lock(ctx);
  if (!transition.ok()) {
    log_.Logf("auth: register error: %v", transition.error());
    co_return transition.error();
  }
  // The backend current once it is our turn: the sign-in and its token go together.
  const WiredServices wired = backend_.Current();
  auto auth = wired.services.auth;
  if (!auth) co_return NotWired();
  auto result = co_await auth->Register(ctx, name, std::move(email), std::move(password), HWID(),
                                        std::move(referral_code));
  if (!result.ok()) {
    log_.Logf("auth: register error: %v", result.error());
    co_return result.error();
  }
  const auto& user = *result;
  log_.Logf("auth: register ok user_id=%s", user->ID);
  auto signed_in = SignedIn(wired, user, false, user->Balance);
  StartBillingMonitor(user);
  co_return signed_in;
}

Awaitable<Result<LoginResult>> Accounts::LoginAsGuest(Context ctx) {
  log_.Logf("auth: login as guest");
  auto transition = co_await transitions_.Lock(ctx);
  if (!transition.ok()) {
    log_.Logf("auth: guest login error: %v", transition.error());
    co_return transition.error();
  }
  // The backend current once it is our turn: the sign-in and its token go together.
  const WiredServices wired = backend_.Current();
  auto auth = wired.services.auth;
  if (!auth) co_return NotWired();
  auto result = co_await auth->LoginGuest(ctx, HWID());
  if (!result.ok()) {
    log_.Logf("auth: guest login error: %v", result.error());
    co_return result.error();
  }
  const auto& user = *result;
  log_.Logf("auth: guest login ok user_id=%s username=%q", user->ID, user->Username);
  co_return SignedIn(wired, user, true, 0);
}

Awaitable<Result<LoginResult>> Accounts::AutoLogin(Context ctx, std::string token) {
  log_.Logf("auth: auto-login (token present)");
  auto transition = co_await transitions_.Lock(ctx);
  if (!transition.ok()) {
    log_.Logf("auth: auto-login error: %v", transition.error());
    co_return transition.error();
  }
  // The backend current once it is our turn: the sign-in and its token go together.
  const WiredServices wired = backend_.Current();
  auto auth = wired.services.auth;
  if (!auth) co_return NotWired();
  auto result = co_await auth->ValidateToken(ctx, std::move(token));
  if (!result.ok()) {
    log_.Logf("auth: auto-login error: %v", result.error());
    co_return result.error();
  }
  const auto& user = *result;
  log_.Logf("auth: auto-login ok user_id=%s is_guest=%v", user->ID, user->IsGuest);
  auto signed_in = SignedIn(wired, user, user->IsGuest, user->Balance);
  if (!user->IsGuest) StartBillingMonitor(user);
  co_return signed_in;
}

Awaitable<void> Accounts::Logout(Context ctx) {
  log_.Logf("auth: logout");
  auto transition = co_await transitions_.Lock(ctx);
  if (!transition.ok()) co_return;  // the app is ending: nothing is signed in after it
  rooms_.Clear(*transition);
  std::lock_guard lock(mu_);
  user_ = nullptr;
}

void Accounts::Stop() { tasks_.Stop(); }

}  // namespace torvik::core
