#pragma once

#include <mutex>
#include <string>

#include "base/result.h"

namespace torvik::core {

// Keeps the sign-in token for automatic sign-in on behalf of the interface, so that the
// page never writes the credential into its own storage. An implementation may keep it in
// the system's secret store; it never logs it.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The stored token, "" when none. Safe from any thread.
  virtual std::string Load() const = 0;
  // Replaces the stored token; storing "" forgets it. Safe from any thread.
  virtual Error Save(std::string token) = 0;
  // Forgets the stored token; does nothing when none is stored. Safe from any thread.
  virtual void Forget() = 0;
};

// A token longer than this is refused: no real token comes near it, and the store should not
// grow without bound at a caller's wish.
inline constexpr size_t kMaxStoredTokenBytes = 8192;

// Keeps the token in memory for the life of the process.
class MemoryTokenStore : public TokenStore {
 public:
  std::string Load() const override;
  Error Save(std::string token) override;
  void Forget() override;

 private:
  mutable std::mutex mu_;  // guards token_
  std::string token_;
};

}  // namespace torvik::core
