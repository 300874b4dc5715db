#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "relay/server.h"
#include "service/api/relay_directory.h"

namespace torvik::service {

// The relay that runs inside the service process, as the API sees it. Turning a member out
// closes its connection and refuses the tokens the service issued it for that room before
// then: tokens expire at issue + ttl, so a token that expires no later than the eviction
// + ttl was issued before it. Joining the room again lifts that at once (Readmit), so a
// member invited back in the very second of the eviction is not refused.
class LocalRelay : public RelayDirectory {
 public:
  // `options.secret` is the deployment's token secret; `token_ttl` how long the service's
  // relay tokens last. `advertised_host` is the host clients reach the relay at when it
  // listens on every address (0.0.0.0 or ::); ignored otherwise. `clock` and `log` must
  // outlive the relay.
  LocalRelay(relay::RelayServerOptions options, Duration token_ttl, std::string advertised_host,
             Clock& clock, LogFunc log);
  ~LocalRelay() override;

  Error Start();
  void Stop();  // idempotent

  std::string LocalRelayUrl() const override;
  const std::string& Secret() const override { return secret_; }
  bool Online(const std::string& user) const override;
  void Evict(const std::string& room_id, const std::string& user) override;
  void Readmit(const std::string& room_id, const std::string& user) override;

  // Members on this relay in `room_id` now.
  size_t MemberCount(const std::string& room_id) const;
  relay::RelayServer& server() { return server_; }

 private:
  Error Admit(const relay::RelayClaims& claims) const;
  int64_t NowSeconds() const;

  const std::string secret_;
  const int64_t token_ttl_seconds_;
  const std::string advertised_host_;
  Clock& clock_;
  relay::RelayServer server_;

  mutable std::mutex mu_;  // guards evicted_
  // When each member was last turned out of each room, kept while its older tokens live.
  std::map<std::pair<std::string, std::string>, int64_t> evicted_;
};

// The directory of a process that runs no relay (--no-relay): every room's relay is a node
// of its own, out of this process's reach.
class NoRelay : public RelayDirectory {
 public:
  explicit NoRelay(std::string secret) : secret_(std::move(secret)) {}
  std::string LocalRelayUrl() const override { return ""; }
  const std::string& Secret() const override { return secret_; }
  bool Online(const std::string&) const override { return false; }
  void Evict(const std::string&, const std::string&) override {}
  void Readmit(const std::string&, const std::string&) override {}

 private:
  const std::string secret_;
};

// "ws://HOST:PORT/ws" (wss with TLS) for a relay bound to `endpoint`; `advertised_host`
// stands in for an unspecified address (0.0.0.0, ::), "127.0.0.1" when it is empty.
std::string RelayUrlFor(const boost::asio::ip::tcp::endpoint& endpoint, bool tls,
                        const std::string& advertised_host);

}  // namespace torvik::service
