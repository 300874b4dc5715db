/*
 * Keeps the token in one string under a mutex. Save refuses anything longer than
 * kMaxStoredTokenBytes before locking, and saving "" leaves nothing stored, as Forget does.
 */
#include "core/token_store.h"

#include "base/format.h"

namespace torvik::core {

std::string MemoryTokenStore::Load() const {
  std::lock_guard lock(mu_);
  return token_;
}

Error MemoryTokenStore::Save(std::string token) {
  if (token.size() > kMaxStoredTokenBytes) {
    return Errorf("store token: longer than %d bytes", static_cast<int>(kMaxStoredTokenBytes));
  }
  std::lock_guard lock(mu_);
  token_ = std::move(token);
  return Error();
}

void MemoryTokenStore::Forget() {
  std::lock_guard lock(mu_);
  token_.clear();
}

}  // namespace torvik::core
