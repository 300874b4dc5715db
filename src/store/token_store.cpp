/*
 * In-memory token store: a map from server to token under one mutex, where Save refuses oversized
 * tokens and turns an empty one into Forget.
 */
#include "store/token_store.h"

#include "base/format.h"

namespace torvik::store {

Error TokenTooLong() {
  return Errorf("store token: longer than %d bytes", static_cast<int>(kMaxStoredTokenBytes));
}

std::string MemoryTokenStore::Load(const std::string& server) const {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(server);
  return it == tokens_.end() ? std::string() : it->second;
}

Error MemoryTokenStore::Save(const std::string& server, std::string token) {
  if (token.size() > kMaxStoredTokenBytes) return TokenTooLong();
  // Forget takes the lock itself, so this branch runs before the lock below is taken; the map then
  // never holds empty tokens.
  if (token.empty()) {
    Forget(server);
    return Error();
  }
  std::lock_guard lock(mu_);
  tokens_[server] = std::move(token);
  return Error();
}

void MemoryTokenStore::Forget(const std::string& server) {
  std::lock_guard lock(mu_);
  tokens_.erase(server);
}

}  // namespace torvik::store
