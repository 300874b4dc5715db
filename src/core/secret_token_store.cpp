/*
 * Keeps the sign-in token in a platform secret store behind a mutex, and uses the in-memory token_
 * as the answer to every Load after the first read. Save and Forget write token_ first and then
 * the store, so a store failure is only logged, and later Loads still answer what was given.
 * OpenTokenStore chooses this class or MemoryTokenStore once, when it is called, by whether the
 * secret store exists and answers Available at that moment.
 */
#include "core/secret_token_store.h"

#include "base/format.h"

namespace torvik::core {

SecretTokenStore::SecretTokenStore(std::unique_ptr<platform::SecretStore> secrets, LogFunc logf)
    : secrets_(std::move(secrets)), logf_(std::move(logf)) {}

std::string SecretTokenStore::Load() const {
  std::lock_guard lock(mu_);
  if (!loaded_) {
    // Read once: a store that failed (a locked keyring whose prompt the user dismissed)
    // is not asked again and again.
    loaded_ = true;
    auto stored = secrets_->Load(kTokenSecretKey);
    if (stored) {
      token_ = std::move(*stored);
    } else {
      // A failed read leaves token_ empty, so this Load and all later ones answer "".
      logf_("token store: %v", stored.error());
    }
  }
  return token_;
}

Error SecretTokenStore::Save(std::string token) {
  if (token.size() > kMaxStoredTokenBytes) {
    return Errorf("store token: longer than %d bytes", static_cast<int>(kMaxStoredTokenBytes));
  }
  // Forget takes mu_ itself, so this branch must run before the lock below is taken.
  if (token.empty()) {
    Forget();
    return {};
  }
  std::lock_guard lock(mu_);
  loaded_ = true;
  token_ = std::move(token);
  if (Error err = secrets_->Save(kTokenSecretKey, kTokenSecretLabel, token_)) {
    logf_("token store: %v; the sign-in token is kept in memory for this run", err);
  }
  return {};
}

void SecretTokenStore::Forget() {
  std::lock_guard lock(mu_);
  loaded_ = true;
  token_.clear();
  if (Error err = secrets_->Forget(kTokenSecretKey)) logf_("token store: %v", err);
}

std::unique_ptr<TokenStore> OpenTokenStore(std::unique_ptr<platform::SecretStore> secrets,
                                           LogFunc logf) {
  if (!secrets || !secrets->Available()) {
    logf("%s", kTokenInMemoryLine);
    return std::make_unique<MemoryTokenStore>();
  }
  logf("token store: the sign-in token is kept by the secret service");
  return std::make_unique<SecretTokenStore>(std::move(secrets), std::move(logf));
}

std::unique_ptr<TokenStore> OpenTokenStore(LogFunc logf) {
  return OpenTokenStore(platform::NewSystemSecretStore(), std::move(logf));
}

}  // namespace torvik::core
