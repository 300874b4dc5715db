#include "store/secret_token_store.h"

#include "base/format.h"

namespace torvik::store {

namespace {

secret_store::SecretKey KeyOf(const std::string& server) {
  return {.account = kTokenSecretKey, .server = server};
}

}  // namespace

SecretTokenStore::SecretTokenStore(std::unique_ptr<secret_store::SecretStore> secrets, LogFunc logf)
    : secrets_(std::move(secrets)), logf_(std::move(logf)) {}

std::string SecretTokenStore::Load(const std::string& server) const {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(server);
  if (it == tokens_.end()) {
    // Read once per server: a store that failed (a locked keyring whose prompt the user
    // dismissed) is not asked again and again.
    auto stored = secrets_->Load(KeyOf(server));
    if (!stored) logf_("token store: %v", stored.error());
    it = tokens_.emplace(server, stored ? std::move(*stored) : std::string()).first;
  }
  return it->second;
}

Error SecretTokenStore::Save(const std::string& server, std::string token) {
  if (token.size() > kMaxStoredTokenBytes) return TokenTooLong();
  if (token.empty()) {
    Forget(server);
    return {};
  }
  std::lock_guard lock(mu_);
  std::string& kept = tokens_[server];
  kept = std::move(token);
  const std::string label = std::string(kTokenSecretLabel) + " (" + server + ")";
  if (Error err = secrets_->Save(KeyOf(server), label, kept)) {
    logf_("token store: %v; the sign-in token is kept in memory for this run", err);
  }
  return {};
}

void SecretTokenStore::Forget(const std::string& server) {
  std::lock_guard lock(mu_);
  tokens_[server].clear();
  if (Error err = secrets_->Forget(KeyOf(server))) logf_("token store: %v", err);
}

std::unique_ptr<TokenStore> OpenTokenStore(std::unique_ptr<secret_store::SecretStore> secrets,
                                           LogFunc logf) {
  if (!secrets || !secrets->Available()) {
    logf("%s", kTokenInMemoryLine);
    return std::make_unique<MemoryTokenStore>();
  }
  logf("token store: the sign-in token is kept by the secret service");
  return std::make_unique<SecretTokenStore>(std::move(secrets), std::move(logf));
}

std::unique_ptr<TokenStore> OpenTokenStore(LogFunc logf) {
  return OpenTokenStore(secret_store::NewSystemSecretStore(), std::move(logf));
}

}  // namespace torvik::store
