/*
 * Runs the in-process relay with admission decided by the store and names the URL clients should
 * reach it at. The constructor hands server_ a pointer to admission_, which is constructed first.
 * Once server_ exists, admission_ is given a way to close sessions on it. Start begins following
 * the store before serving, and Stop shuts down in the reverse order.
 */
#include "service/node/local_relay.h"

#include "base/format.h"

namespace torvik::service {

std::string RelayUrlFor(const boost::asio::ip::tcp::endpoint& endpoint, bool tls,
                        const std::string& advertised_host) {
  std::string host;
  if (endpoint.address().is_unspecified()) {
    host = advertised_host.empty() ? "127.0.0.1" : advertised_host;
  } else if (endpoint.address().is_v6()) {
    host = Format("[%s]", endpoint.address().to_string());
  } else {
    host = endpoint.address().to_string();
  }
  return Format("%s://%s:%d/ws", tls ? "wss" : "ws", host, endpoint.port());
}

namespace {

// Copies the options with the admission pointer set, so the server can be built from them in the
// member initializer list.
relay::RelayServerOptions WithAdmission(relay::RelayServerOptions options,
                                        relay::Admission* admission) {
  options.admission = admission;
  return options;
}

}  // namespace

LocalRelay::LocalRelay(relay::RelayServerOptions options, Store& store, std::string advertised_host,
                       Clock& clock, LogFunc log)
    : secret_(options.secret),
      advertised_host_(std::move(advertised_host)),
      admission_(store, clock, log),
      server_(WithAdmission(std::move(options), &admission_), clock, std::move(log)) {
  // This can only happen in the body, once server_ is built. It lets a store change that revokes
  // access end the sessions concerned.
  admission_.SetClose(ClosingOn(server_));
}

// Stopping here means a relay dropped without Stop still shuts down its server and store feed.
LocalRelay::~LocalRelay() { Stop(); }

Error LocalRelay::Start() {
  admission_.Start();
  return server_.Start();
}

void LocalRelay::Stop() {
  server_.Stop();
  admission_.Stop();
}

std::string LocalRelay::LocalRelayUrl() const {
  return RelayUrlFor(server_.endpoint(), server_.tls(), advertised_host_);
}

bool LocalRelay::Online(const std::string& user) const { return server_.Online(user); }

size_t LocalRelay::MemberCount(const std::string& room_id) const {
  return server_.MemberCount(room_id);
}

}  // namespace torvik::service
