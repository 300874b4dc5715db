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

relay::RelayServerOptions WithAdmission(relay::RelayServerOptions options, relay::AdmitFunc admit) {
  options.admit = std::move(admit);
  return options;
}

}  // namespace

LocalRelay::LocalRelay(relay::RelayServerOptions options, Duration token_ttl,
                       std::string advertised_host, Clock& clock, LogFunc log)
    : secret_(options.secret),
      token_ttl_seconds_(std::chrono::duration_cast<std::chrono::seconds>(token_ttl).count()),
      advertised_host_(std::move(advertised_host)),
      clock_(clock),
      server_(WithAdmission(std::move(options),
                            [this](const relay::RelayClaims& claims) { return Admit(claims); }),
              clock, std::move(log)) {}

LocalRelay::~LocalRelay() { Stop(); }

Error LocalRelay::Start() { return server_.Start(); }

void LocalRelay::Stop() { server_.Stop(); }

std::string LocalRelay::LocalRelayUrl() const {
  return RelayUrlFor(server_.endpoint(), server_.tls(), advertised_host_);
}

bool LocalRelay::Online(const std::string& user) const { return server_.Online(user); }

size_t LocalRelay::MemberCount(const std::string& room_id) const {
  return server_.MemberCount(room_id);
}

int64_t LocalRelay::NowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch())
      .count();
}

void LocalRelay::Evict(const std::string& room_id, const std::string& user) {
  int64_t now = NowSeconds();
  {
    std::lock_guard lock(mu_);
    // Records whose tokens have all expired by now refuse nothing any more.
    std::erase_if(evicted_,
                  [&](const auto& entry) { return entry.second + token_ttl_seconds_ < now; });
    evicted_[{room_id, user}] = now;
  }
  // Recorded first: a member joining meanwhile is refused by the check after its join.
  server_.Evict(room_id, user);
}

void LocalRelay::Readmit(const std::string& room_id, const std::string& user) {
  std::lock_guard lock(mu_);
  evicted_.erase({room_id, user});
}

Error LocalRelay::Admit(const relay::RelayClaims& claims) const {
  std::lock_guard lock(mu_);
  auto entry = evicted_.find({claims.room, claims.user});
  if (entry != evicted_.end() && claims.expires <= entry->second + token_ttl_seconds_) {
    return Error::New("removed from the room");
  }
  return Error();
}

}  // namespace torvik::service
