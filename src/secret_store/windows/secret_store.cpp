// The Windows client has no secret store yet: the sign-in token stays in memory there.
#include "secret_store/secret_store.h"

namespace torvik::secret_store {
namespace {

class NoSecretStore final : public SecretStore {
 public:
  bool Available() override { return false; }
  Result<std::string> Load(const SecretKey&) override { return Unavailable(); }
  Error Save(const SecretKey&, const std::string&, const std::string&) override {
    return Unavailable();
  }
  Error Forget(const SecretKey&) override { return Unavailable(); }

 private:
  static Error Unavailable() { return Error::New("secret store: none on this system"); }
};

}  // namespace

std::unique_ptr<SecretStore> NewSystemSecretStore() { return std::make_unique<NoSecretStore>(); }

}  // namespace torvik::secret_store
