/*
 * The mock BillingService: a map of balances guarded by a mutex, and a transaction history that is
 * rebuilt on each call. Only the demo user ID has a balance.
 */
#include "api/mock/mock.h"
#include "base/format.h"

namespace torvik::api::mock {

// This amount matches the demo account's Balance in AuthService but is a separate value.
BillingService::BillingService() { balances_.emplace(kDemoUserID, 250.0); }

Awaitable<Result<double>> BillingService::GetBalance(Context, std::string user_id) {
  co_return DoGetBalance(user_id);
}

Awaitable<Result<std::vector<Transaction>>> BillingService::GetTransactions(Context) {
  // A new vector with the same two entries is returned on every call, whoever the user is.
  co_return std::vector<Transaction>{
      {.ID = "mock-tx-0001",
       .Type = "credit",
       .Amount = 250.0,
       .Description = "Пополнение баланса",
       .CreatedAt = "2026-05-21T10:00:00Z"},
      {.ID = "mock-tx-0002",
       .Type = "debit",
       .Amount = 0.5,
       .Description = "Тарификация: My LAN Party",
       .CreatedAt = "2026-05-21T11:00:00Z"},
  };
}

Awaitable<Result<Done>> BillingService::PauseRoom(Context, std::string) { co_return Done{}; }

Result<double> BillingService::DoGetBalance(const std::string& user_id) {
  std::lock_guard lock(mu_);
  auto it = balances_.find(user_id);
  // For example, GetBalance of a guest's ID fails with "user mock-guest-00000002 not found".
  if (it == balances_.end()) return Errorf("user %s not found", user_id);
  return it->second;
}

}  // namespace torvik::api::mock
