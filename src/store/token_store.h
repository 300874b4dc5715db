#pragma once

#include <map>
#include <mutex>
#include <string>

#include "base/result.h"

namespace torvik::store {

// Keeps the sign-in token for automatic sign-in on behalf of the interface, so that the
// page never writes the credential into its own storage. One token per server: `server` is
// the server's origin (identity::ServerOrigin of its base URL; "" for the in-process mock),
// and a token is only ever answered for the server it was stored for, so that pointing the
// client at another server never hands that server this one's token. An implementation may
// keep the tokens in the system's secret store; it never logs them.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // The token stored for `server`, "" when none. Safe from any thread.
  virtual std::string Load(const std::string& server) const = 0;
  // Replaces the token stored for `server`; storing "" forgets it. Safe from any thread.
  virtual Error Save(const std::string& server, std::string token) = 0;
  // Forgets the token stored for `server`; does nothing when none is. Safe from any thread.
  virtual void Forget(const std::string& server) = 0;
};

// A token longer than this is refused: no real token comes near it, and the store should not
// grow without bound at a caller's wish.
inline constexpr size_t kMaxStoredTokenBytes = 8192;

// The error of a token longer than kMaxStoredTokenBytes: "store token: longer than 8192 bytes".
Error TokenTooLong();

// Keeps the tokens in memory for the life of the process.
class MemoryTokenStore : public TokenStore {
 public:
  std::string Load(const std::string& server) const override;
  Error Save(const std::string& server, std::string token) override;
  void Forget(const std::string& server) override;

 private:
  mutable std::mutex mu_;                      // guards tokens_
  std::map<std::string, std::string> tokens_;  // by server; no empty tokens
};

}  // namespace torvik::store
