#pragma once

#include <string>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "relay/server.h"
#include "service/api/relay_directory.h"
#include "service/node/store_admission.h"
#include "service/storage/store.h"

namespace torvik::service {

// The relay that runs inside the service process, as the API sees it. It admits exactly what
// the store says (StoreAdmission): members of active rooms, each at its own address; a pause,
// a deletion or a member turned out ends the sessions concerned as soon as the store's change
// feed tells of it.
class LocalRelay : public RelayDirectory {
 public:
  // `options.secret` is the deployment's token secret. `advertised_host` is the host clients
  // reach the relay at when it listens on every address (0.0.0.0 or ::); ignored otherwise.
  // `store`, `clock` and `log` must outlive the relay.
  LocalRelay(relay::RelayServerOptions options, Store& store, std::string advertised_host,
             Clock& clock, LogFunc log);
  ~LocalRelay() override;

  // Starts following the store, then serving.
  Error Start();
  void Stop();  // idempotent

  std::string LocalRelayUrl() const override;
  const std::string& Secret() const override { return secret_; }
  bool Online(const std::string& user) const override;

  // Members on this relay in `room_id` now.
  size_t MemberCount(const std::string& room_id) const;
  relay::RelayServer& server() { return server_; }
  StoreAdmission& admission() { return admission_; }

 private:
  const std::string secret_;
  const std::string advertised_host_;
  StoreAdmission admission_;
  relay::RelayServer server_;
};

// The directory of a process that runs no relay (--no-relay): every room's relay is a node
// of its own, out of this process's reach.
class NoRelay : public RelayDirectory {
 public:
  explicit NoRelay(std::string secret) : secret_(std::move(secret)) {}
  std::string LocalRelayUrl() const override { return ""; }
  const std::string& Secret() const override { return secret_; }
  bool Online(const std::string&) const override { return false; }

 private:
  const std::string secret_;
};

// "ws://HOST:PORT/ws" (wss with TLS) for a relay bound to `endpoint`; `advertised_host`
// stands in for an unspecified address (0.0.0.0, ::), "127.0.0.1" when it is empty.
std::string RelayUrlFor(const boost::asio::ip::tcp::endpoint& endpoint, bool tls,
                        const std::string& advertised_host);

}  // namespace torvik::service
