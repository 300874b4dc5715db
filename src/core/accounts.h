#pragma once

#include <mutex>
#include <string>

#include "base/async_mutex.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/result.h"
#include "base/task_group.h"
#include "billing/monitor.h"
#include "core/backend.h"
#include "core/records.h"
#include "core/room_controller.h"
#include "identity/user.h"
#include "notify/notifier.h"

namespace torvik::core {

// The account: this machine's hardware identifier, the signed-in user, signing in and out,
// and the session token.
//
// The identifier itself never leaves the machine: each server is sent, and the interface
// shown, its own value of it (identity::ServerHWID for the backend's base URL), which a
// sign-in takes from the same backend it signs in with.
//
// Sign-ins and the sign-out take the transition mutex for their whole run, so they run one
// at a time with each other and with room entries and leaving: the user stored at the end
// is the one whose sign-in also set the backend's token last, and a sign-out queued behind
// a sign-in comes after it.
//
// Every account sign-in (not a guest's) starts a balance monitor for that account, which
// replaces the previous one; signing out stops it, as the token it polls with is revoked.
//
// Locking: `mu_` guards the user, the hardware identifier and the monitor, held only to copy
// or set them, never during a service call.
class Accounts {
 public:
  // How long Logout waits for the service to revoke the token before it returns anyway.
  static constexpr Duration kRevokeWait = std::chrono::seconds(2);

  Accounts(Backend& backend, RoomController& rooms, AsyncMutex& transitions, Logger& log,
           std::shared_ptr<notify::Notifier> notifier, Clock* clock,
           asio::any_io_executor executor);
  ~Accounts();  // Stop()
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // The service calls run in `ctx`; when it ends first (also while waiting for another
  // transition), the operation fails with its error.
  Awaitable<Result<LoginResult>> Login(Context ctx, std::string login, std::string password);
  Awaitable<Result<LoginResult>> Register(Context ctx, std::string name, std::string email,
                                          std::string password, std::string referral_code);
  Awaitable<Result<LoginResult>> LoginAsGuest(Context ctx);
  Awaitable<Result<LoginResult>> AutoLogin(Context ctx, std::string token);
  // Ends the room's tunnel and Session, forgets the room and signs out, then revokes the
  // session token on the service. The sign-out itself is local and always happens: the
  // backend drops its bearer token at once, and the revoke runs as a task of the account,
  // which Logout waits for at most kRevokeWait (on the injected clock) before it returns;
  // the revoke's failure is only logged. The balance monitor stops.
  Awaitable<void> Logout(Context ctx);

  // Sets this machine's identifier (identity::kUnknownHWID when it could not be collected).
  void SetHWID(std::string hwid);
  // The identifier's value for the current server.
  std::string HWID() const;
  identity::UserPtr User() const;
  // The token of the signed-in session, by the backend's token rule; "" when none.
  std::string Token() const;
  // The balance monitor of the signed-in account; null when none is (or a guest).
  std::shared_ptr<billing::Monitor> Monitor() const;
  // Starts a poll of the monitor's balance beside the caller, when a monitor exists.
  void RefreshBalance();

  // Ends the account's background tasks (the balance monitor, a revoke under way) and waits
  // for them. Idempotent.
  void Stop();

 private:
  // The identifier's value for the server of `wired`.
  std::string HWIDFor(const WiredServices& wired) const;
  // Stores a signed-in user and answers the interface with the token of `wired`, the
  // backend that signed the user in. The caller holds the transition mutex.
  LoginResult SignedIn(const WiredServices& wired, const identity::UserPtr& user, bool is_guest,
                       double balance);
  // Starts the balance monitor of a signed-in account under a context derived from `ctx`,
  // ending the previous monitor's polling. The caller holds the transition mutex.
  void StartBillingMonitor(const Context& ctx, const WiredServices& wired,
                           const identity::UserPtr& user);

  Backend& backend_;
  RoomController& rooms_;
  AsyncMutex& transitions_;
  Logger& log_;
  const std::shared_ptr<notify::Notifier> notifier_;
  Clock* const clock_;
  // The monitors' runs and polls.
  TaskGroup tasks_;

  mutable std::mutex mu_;  // guards the fields below
  identity::UserPtr user_;
  std::string hwid_;  // this machine's own: sent nowhere as it is
  std::shared_ptr<billing::Monitor> monitor_;
  Context monitor_ctx_;        // the context of the monitor's Run
  CancelFunc monitor_cancel_;  // ends it
};

}  // namespace torvik::core
