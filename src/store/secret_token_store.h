#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.h"
#include "secret_store/secret_store.h"
#include "store/token_store.h"

namespace torvik::store {

// Where the sign-in tokens lie in the secret store (the account attribute; the server
// attribute holds the server's origin), and the label the user sees there, followed by the
// origin in parentheses.
inline constexpr const char* kTokenSecretKey = "torvik_token";
inline constexpr const char* kTokenSecretLabel = "torvik.lan: токен входа";

// The log line when the token cannot be kept for the next run.
inline constexpr const char* kTokenInMemoryLine =
    "token store: no secret service; the sign-in token is kept in memory for this run";

// The sign-in tokens kept in the system's secret store, one entry per server, so that the
// next run signs in by itself, and written nowhere else. A server's entry is read once, at
// the first Load for it; what Save and Forget were given is what later Loads for that server
// answer, also when the store failed to keep it (which is logged). The calls block while the
// store answers: the bridge's threads make them, never the window's. Tokens are never logged.
class SecretTokenStore final : public TokenStore {
 public:
  SecretTokenStore(std::unique_ptr<secret_store::SecretStore> secrets, LogFunc logf);

  std::string Load(const std::string& server) const override;
  Error Save(const std::string& server, std::string token) override;
  void Forget(const std::string& server) override;

 private:
  // mu_ guards tokens_ and makes the store's calls one at a time.
  mutable std::mutex mu_;
  const std::unique_ptr<secret_store::SecretStore> secrets_;
  const LogFunc logf_;
  // By server: the token as last read or given ("" for none). A server is here once its
  // entry has been read or written.
  mutable std::map<std::string, std::string> tokens_;
};

// The token store of this run: over the system's secret store when one answers now,
// otherwise in memory only, which the log says in one line (kTokenInMemoryLine).
std::unique_ptr<TokenStore> OpenTokenStore(LogFunc logf);
// The same over `secrets` (tests give their own).
std::unique_ptr<TokenStore> OpenTokenStore(std::unique_ptr<secret_store::SecretStore> secrets,
                                           LogFunc logf);

}  // namespace torvik::store
