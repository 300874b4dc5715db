// Signing in and out.
#include "core/accounts.h"

#include <utility>

#include "base/sync.h"
#include "identity/hwid.h"

namespace torvik::core {
namespace {

// The monitor's polling; the task keeps the monitor alive, and stops its notices before
// letting go, so that the monitor is never destroyed with work of its own on the loop.
Awaitable<void> RunMonitor(std::shared_ptr<billing::Monitor> monitor, Context ctx) {
  co_await monitor->Run(ctx);
  co_await monitor->StopAsync();
}

Awaitable<void> PollMonitor(std::shared_ptr<billing::Monitor> monitor, Context ctx) {
  co_await monitor->ForcePoll(ctx);
}

// The revoke of a signed-out session's token; `done` is set once it has ended, however.
Awaitable<void> RevokeToken(Awaitable<Result<api::Done>> revoke, LogFunc logf,
                            std::shared_ptr<Event> done) {
  auto revoked = co_await std::move(revoke);
  if (!revoked.ok()) logf("auth: logout: revoke token: %v", revoked.error());
  done->Set();
}

}  // namespace

Accounts::Accounts(Backend& backend, RoomController& rooms, AsyncMutex& transitions, Logger& log,
                   std::shared_ptr<notify::Notifier> notifier, Clock* clock,
                   asio::any_io_executor executor)
    : backend_(backend),
      rooms_(rooms),
      transitions_(transitions),
      log_(log),
      notifier_(std::move(notifier)),
      clock_(clock),
      tasks_(std::move(executor)) {}

Accounts::~Accounts() { Stop(); }

void Accounts::SetHWID(std::string hwid) {
  std::lock_guard lock(mu_);
  hwid_ = std::move(hwid);
}

std::string Accounts::HWID() const { return HWIDFor(backend_.Current()); }

std::string Accounts::HWIDFor(const WiredServices& wired) const {
  std::string hwid;
  {
    std::lock_guard lock(mu_);
    hwid = hwid_;
  }
  // The digest only fails when the crypto library is broken; the raw value is never the way out.
  auto value = identity::ServerHWID(hwid, wired.base_url);
  return value.ok() ? *value : std::string(identity::kUnknownHWID);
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

std::shared_ptr<billing::Monitor> Accounts::Monitor() const {
  std::lock_guard lock(mu_);
  return monitor_;
}

void Accounts::RefreshBalance() {
  std::shared_ptr<billing::Monitor> monitor;
  Context ctx;
  {
    std::lock_guard lock(mu_);
    monitor = monitor_;
    ctx = monitor_ctx_;
  }
  if (monitor) tasks_.Spawn(PollMonitor(std::move(monitor), std::move(ctx)));
}

void Accounts::StartBillingMonitor(const Context& ctx, const WiredServices& wired,
                                   const identity::UserPtr& user) {
  auto monitor = std::make_shared<billing::Monitor>(
      wired.services.billing, notifier_, user->ID, user->Balance, log_.Func(),
      billing::MonitorOptions{.executor = tasks_.executor(), .clock = clock_});
  auto [run_ctx, cancel] = Context::WithCancel(ctx);
  CancelFunc previous;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(monitor_cancel_, cancel);
    monitor_ = monitor;
    monitor_ctx_ = run_ctx;
  }
  previous();  // the earlier monitor stops polling
  tasks_.Spawn(RunMonitor(std::move(monitor), std::move(run_ctx)));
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
  if (!auth) co_return NoBackend();
  auto result = co_await auth->Login(ctx, login, std::move(password), HWIDFor(wired));
  if (!result.ok()) {
    log_.Logf("auth: login error: %v", result.error());
    co_return result.error();
  }
  const auto& user = *result;
  log_.Logf("auth: login ok user_id=%s", user->ID);
  auto signed_in = SignedIn(wired, user, user->IsGuest, user->Balance);
  StartBillingMonitor(ctx, wired, user);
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
  if (!auth) co_return NoBackend();
  auto result = co_await auth->Register(ctx, name, std::move(email), std::move(password),
                                        HWIDFor(wired), std::move(referral_code));
  if (!result.ok()) {
    log_.Logf("auth: register error: %v", result.error());
    co_return result.error();
  }
  const auto& user = *result;
  log_.Logf("auth: register ok user_id=%s", user->ID);
  auto signed_in = SignedIn(wired, user, false, user->Balance);
  StartBillingMonitor(ctx, wired, user);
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
  if (!auth) co_return NoBackend();
  auto result = co_await auth->LoginGuest(ctx, HWIDFor(wired));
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
  if (!auth) co_return NoBackend();
  auto result = co_await auth->ValidateToken(ctx, std::move(token));
  if (!result.ok()) {
    log_.Logf("auth: auto-login error: %v", result.error());
    co_return result.error();
  }
  const auto& user = *result;
  log_.Logf("auth: auto-login ok user_id=%s is_guest=%v", user->ID, user->IsGuest);
  auto signed_in = SignedIn(wired, user, user->IsGuest, user->Balance);
  if (!user->IsGuest) StartBillingMonitor(ctx, wired, user);
  co_return signed_in;
}

Awaitable<void> Accounts::Logout(Context ctx) {
  log_.Logf("auth: logout");
  auto transition = co_await transitions_.Lock(ctx);
  if (!transition.ok()) co_return;  // the app is ending: nothing is signed in after it
  auto session = rooms_.Clear(*transition);
  // The token of the session that ends, by the token rule of its backend.
  const WiredServices wired = backend_.Current();
  identity::UserPtr user;
  CancelFunc stop_monitor;
  {
    std::lock_guard lock(mu_);
    user = std::exchange(user_, nullptr);
    // The monitor polls with the token revoked below: it ends with the session it served.
    stop_monitor = std::exchange(monitor_cancel_, CancelFunc());
    monitor_ = nullptr;
    monitor_ctx_ = Context();
  }
  stop_monitor();
  const std::string token = user && wired.tokens ? wired.tokens->Token(user) : std::string();
  auto done = std::make_shared<Event>();
  if (!token.empty() && wired.services.auth) {
    // Called under the transition mutex, so that the backend has dropped its bearer token
    // before the next sign-in may begin; the request itself goes out as a task of ours.
    auto revoke = wired.services.auth->Logout(tasks_.context(), token);
    if (!tasks_.Spawn(RevokeToken(std::move(revoke), log_.Func(), done))) done->Set();
  } else {
    done->Set();
  }
  if (session) co_await session->StopAsync();
  transition->Unlock();
  // A slow or unreachable service holds the caller up for kRevokeWait at most.
  auto [wait, end_wait] = Context::WithTimeout(ctx, *clock_, kRevokeWait);
  (void)co_await done->Wait(wait);
  end_wait();
}

void Accounts::Stop() {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = monitor_cancel_;
  }
  cancel();
  tasks_.Stop();
}

}  // namespace torvik::core
