#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace torvik::secret_store {

// The system's store of secrets (on Linux the Secret Service of the desktop session, such as
// gnome-keyring), where a secret is kept encrypted under the user's login. Secrets are found
// by a SecretKey of ours. Every call blocks until the store has answered (or the session bus gave
// up on it), and may wait for the user when the store asks to be unlocked: never call them
// on the window's thread. Safe from any thread. Nothing here logs a secret.
// Where a secret lies: the account it belongs to and the server it is for, both matched
// exactly. Entries written without a server (by earlier versions) match no key.
struct SecretKey {
  std::string account;
  std::string server;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Whether a store answers at all. Cheap enough to ask once at start.
  virtual bool Available() = 0;
  // The secret kept under `key`; "" when there is none.
  virtual Result<std::string> Load(const SecretKey& key) = 0;
  // Keeps `secret` under `key`, replacing what was there; `label` is what the user sees in
  // the store's own tools.
  virtual Error Save(const SecretKey& key, const std::string& label, const std::string& secret) = 0;
  // Removes the secret under `key`; nothing to remove is no error.
  virtual Error Forget(const SecretKey& key) = 0;
};

// The store of this system. Implemented per system under platform/<os>/secret_store.cpp; the
// Windows form has none yet (Available is false).
std::unique_ptr<SecretStore> NewSystemSecretStore();

}  // namespace torvik::secret_store
