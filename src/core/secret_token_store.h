#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/log.h"
#include "core/token_store.h"
#include "platform/secret_store.h"

namespace torvik::core {

// Where the sign-in token lies in the secret store, and the label the user sees there.
inline constexpr const char* kTokenSecretKey = "torvik_token";
inline constexpr const char* kTokenSecretLabel = "torvik.lan: токен входа";

// The log line when the token cannot be kept for the next run.
inline constexpr const char* kTokenInMemoryLine =
    "token store: no secret service; the sign-in token is kept in memory for this run";

// The sign-in token kept in the system's secret store, so that the next run signs in by
// itself, and written nowhere else. The store is read once, at the first Load; what Save and
// Forget were given is what later Loads answer, also when the store failed to keep it (which
// is logged). The calls block while the store answers: the bridge's threads make them, never
// the window's. The token is never logged.
class SecretTokenStore final : public TokenStore {
 public:
  SecretTokenStore(std::unique_ptr<platform::SecretStore> secrets, LogFunc logf);

  std::string Load() const override;
  Error Save(std::string token) override;
  void Forget() override;

 private:
  mutable std::mutex mu_;  // guards token_ and loaded_, and makes the store's calls one at a time
  const std::unique_ptr<platform::SecretStore> secrets_;
  const LogFunc logf_;
  mutable std::string token_;    // the token as last read or given
  mutable bool loaded_ = false;  // the store has been read (or written) already
};

// The token store of this run: over the system's secret store when one answers now,
// otherwise in memory only, which the log says in one line (kTokenInMemoryLine).
std::unique_ptr<TokenStore> OpenTokenStore(LogFunc logf);
// The same over `secrets` (tests give their own).
std::unique_ptr<TokenStore> OpenTokenStore(std::unique_ptr<platform::SecretStore> secrets,
                                           LogFunc logf);

}  // namespace torvik::core
