// The Secret Service of the desktop session (gnome-keyring, KeePassXC, ...) through
// libsecret. Its synchronous calls run a main context of their own on the calling thread, so
// they neither need nor touch the window's main loop.
#include "secret_store/secret_store.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/format.h"

namespace torvik::secret_store {
namespace {

// Our items: two attributes, the account and the server. Lookups name both, so an item
// stored without a server (by earlier versions) is never found.
const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "lan.torvik.Token",
      SECRET_SCHEMA_NONE,
      {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

// The text of a GError, which it frees.
Error Take(const char* step, GError* error) {
  Error err =
      Errorf("secret service: %s: %s", step, error && error->message ? error->message : "failed");
  if (error) g_error_free(error);
  return err;
}

// Whether a session bus is there to ask. Without one GLib would try to start a bus of its own
// (X11 autolaunch), which a client without a desktop session must not do.
bool SessionBusKnown() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st;
  const std::string bus = std::string(runtime) + "/bus";
  return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

class LibsecretStore final : public SecretStore {
 public:
  bool Available() override {
    if (!SessionBusKnown()) return false;
    // Opening a session asks the service itself; a bus without one answers at once.
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (error) g_error_free(error);
    if (!service) return false;
    g_object_unref(service);
    return true;
  }

  Result<std::string> Load(const SecretKey& key) override {
    GError* error = nullptr;
    gchar* secret =
        secret_password_lookup_sync(Schema(), nullptr, &error, "account", key.account.c_str(),
                                    "server", key.server.c_str(), nullptr);
    if (error) return Take("read", error);
    if (!secret) return std::string();
    std::string value(secret);
    secret_password_free(secret);  // wipes the copy before freeing it
    return value;
  }

  Error Save(const SecretKey& key, const std::string& label, const std::string& secret) override {
    GError* error = nullptr;
    secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                               nullptr, &error, "account", key.account.c_str(), "server",
                               key.server.c_str(), nullptr);
    if (error) return Take("save", error);
    return {};
  }

  Error Forget(const SecretKey& key) override {
    GError* error = nullptr;
    secret_password_clear_sync(Schema(), nullptr, &error, "account", key.account.c_str(), "server",
                               key.server.c_str(), nullptr);
    if (error) return Take("forget", error);
    return {};
  }
};

}  // namespace

std::unique_ptr<SecretStore> NewSystemSecretStore() { return std::make_unique<LibsecretStore>(); }

}  // namespace torvik::secret_store
