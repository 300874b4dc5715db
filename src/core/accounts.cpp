// Signing in and out.
#include "core/accounts.h"

namespace torvik::core {
namespace {

// Only until every base URL wires a backend.
Error NotWired() { return Error::New("not implemented"); }

// The monitor's polling; the task keeps the monitor alive, and stops its notices before
// letting go, so that the monitor is never destroyed with work of its own on the loop.
Awaitable<void> RunMonitor(std::shared_ptr<billing::Monitor> monitor, Context ctx) {
  co_await monitor->Run(ctx);
  co_await monitor->StopAsync();
}

Awaitable<void> PollMonitor(std::shared_ptr<billing::Monitor> monitor, Context ctx) {
  co_await monitor->ForcePoll(ctx);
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
    ctx = monitorCtx_;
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
    previous = std::exchange(monitorCancel_, cancel);
    monitor_ = monitor;
    monitorCtx_ = run_ctx;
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
  if (!auth) co_return NotWired();
  auto result = co_await auth->Login(ctx, login, std::move(password), HWID());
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
  if (!user->IsGuest) StartBillingMonitor(ctx, wired, user);
  co_return signed_in;
}

Awaitable<void> Accounts::Logout(Context ctx) {
  log_.Logf("auth: logout");
  auto transition = co_await transitions_.Lock(ctx);
  if (!transition.ok()) co_return;  // the app is ending: nothing is signed in after it
  auto session = rooms_.Clear(*transition);
  {
    std::lock_guard lock(mu_);
    user_ = nullptr;
  }
  if (session) co_await session->StopAsync();
}

void Accounts::Stop() {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = monitorCancel_;
  }
  cancel();
  tasks_.Stop();
}

}  // namespace torvik::core
