/*
 * Keeps one room's peer list and feeds it from three sources: the relay's control messages, direct
 * calls from the client, and a periodic ping task. Control messages are decoded into ControlPeer
 * records, screened by Refuses against the room network, and applied through Join and Leave; pings
 * land in RecordPing. Every change takes peers_mu_ for writing and checks the room context while
 * holding it, then copies session_ out so that Session calls, PeerEvents and telemetry run after
 * the lock is released. The ping task snapshots the addresses, pings them in parallel and waits
 * for the last before the next tick.
 */
#include "room/peer_table.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/json_read.h"
#include "base/sync.h"
#include "base/task.h"
#include "base/waiter.h"
#include "platform/cidr.h"

namespace torvik::room {
namespace {

// A member of "peers" and the body of "peer_joined" / "peer_left".
struct ControlPeer {
  std::string IP;
  std::string User;
};

// Both keys must hold strings, so {"user": false} fails, and the reader's error is what returns.
Error DecodePeer(const boost::json::value& value, ControlPeer& out) {
  JsonObjectReader r(value);
  r.Read("ip", out.IP).Read("user", out.User);
  return r.error();
}

// Stops at the first element that fails; earlier ones stay in out, but the caller discards the
// list on error, so one bad element voids the message.
Error DecodePeerList(const boost::json::value& value, std::vector<ControlPeer>& out) {
  if (!value.is_array()) return Errorf("peers: cannot decode %s", JsonKind(value));
  for (const auto& element : value.as_array()) {
    ControlPeer peer;
    if (Error err = DecodePeer(element, peer)) return err;
    out.push_back(std::move(peer));
  }
  return {};
}

std::string JoinAddresses(const std::vector<std::string>& addresses) {
  std::string out = "[";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out += ' ';
    out += addresses[i];
  }
  return out + "]";
}

}  // namespace

// The tasks of one ping pass; the last one to finish wakes the pass.
struct PeerTable::PassState {
  // Set to the number of pings before any is spawned, so an early finisher cannot reach zero while
  // others are still being started.
  std::atomic<size_t> remaining;
  std::shared_ptr<Waiter> done = Waiter::Create();
};

PeerTable::PeerTable(PeerTableHooks hooks, std::optional<RoomNetwork> network)
    : hooks_(std::move(hooks)), network_(network) {}

bool PeerTable::Refuses(const std::string& address) {
  if (!network_ || network_->IsHost(address)) return false;
  // Once per table: a relay may repeat them without end, and the log keeps few lines.
  if (!logged_refusal_.exchange(true)) {
    hooks_.logf(
        "peer: ignoring %q: not a member address of the room network %s (further "
        "ones are not logged)",
        address, network_->Text());
  }
  return true;
}

void PeerTable::SetSession(std::shared_ptr<SessionPeers> session) {
  std::unique_lock lock(peers_mu_);
  session_ = std::move(session);
}

bool PeerTable::AddSelf(std::string_view virtual_ip, const std::string& username) {
  auto cidr = platform::ParseCIDR(virtual_ip);
  if (!cidr) return false;
  const std::string address = cidr->AddressText();
  if (Refuses(address)) return false;
  size_t before, count;
  {
    std::unique_lock lock(peers_mu_);
    before = peers_.size();
    // Replaces any existing entry outright, resetting its RTT and its ping failure count.
    peers_[address] = PeerEntry{PeerInfo{username, address, "", true}, 0};
    count = peers_.size();
  }
  CountChanged(before, count);
  return true;
}

size_t PeerTable::PreloadMembers(const std::vector<api::RoomMember>& members) {
  size_t added = 0, count;
  {
    std::unique_lock lock(peers_mu_);
    for (const auto& member : members) {
      if (member.VirtualIP.empty()) continue;
      auto cidr = platform::ParseCIDR(member.VirtualIP);
      if (!cidr) continue;
      const std::string address = cidr->AddressText();
      // Skips addresses already present, including those added earlier in this same list, so a
      // duplicate member keeps the first name.
      if (peers_.count(address) || Refuses(address)) continue;
      peers_[address] = PeerEntry{PeerInfo{member.Username, address, "", false}, 0};
      ++added;
    }
    count = peers_.size();
  }
  // Only additions happen under the lock, so count minus added is the size before; one event
  // covers the whole preload and none is sent when nothing was added.
  CountChanged(count - added, count);
  return added;
}

void PeerTable::HandleTunnelControl(const Context& room_ctx, std::string_view self_address,
                                    std::string_view message) {
  // A cancelled room drops the message before anything is parsed or logged.
  if (room_ctx.Done()) return;
  auto parsed = ParseJson(message);
  if (!parsed) return;
  std::string type;
  // A missing or non-string "type" drops the message; unknown types fall through every branch
  // below.
  if (JsonObjectReader(*parsed).Read("type", type).error()) return;

  if (type == "peers") {
    std::vector<ControlPeer> peers;
    // The whole list decodes before any peer joins, so a malformed message never applies part of
    // itself.
    if (JsonObjectReader(*parsed)
            .ReadWith("peers", [&](const auto& v) { return DecodePeerList(v, peers); })
            .error()) {
      return;
    }
    for (const auto& peer : peers) {
      // Rechecked per peer so a room switch stops a long list midway; list entries are never
      // tracked, unlike single announcements.
      if (room_ctx.Done()) return;
      if (Refuses(peer.IP)) continue;
      hooks_.logf("tunnel: existing peer ip=%s user=%s", peer.IP, peer.User);
      Join(room_ctx, peer.IP, peer.User);
    }
  } else if (type == "peer_joined") {
    ControlPeer peer;
    if (DecodePeer(*parsed, peer)) return;
    if (Refuses(peer.IP)) return;
    hooks_.logf("tunnel: peer_joined ip=%s user=%s", peer.IP, peer.User);
    if (Join(room_ctx, peer.IP, peer.User)) Track("peer_joined");
  } else if (type == "peer_left") {
    ControlPeer peer;
    if (DecodePeer(*parsed, peer)) return;
    // The relay may still report our previous connection leaving after we reconnected:
    // our own entry never turns offline that way.
    if (!self_address.empty() && peer.IP == self_address) {
      hooks_.logf("tunnel: ignoring peer_left for self ip=%s (reconnect race)", peer.IP);
      return;
    }
    if (Refuses(peer.IP)) return;
    hooks_.logf("tunnel: peer_left ip=%s", peer.IP);
    if (Leave(room_ctx, peer.IP)) Track("peer_left");
  }
}

void PeerTable::PeerJoinedEvent(const std::string& address, const std::string& username) {
  // Goes straight to Join with the background context, skipping Refuses and Track, so the address
  // is taken as given and nothing is tracked.
  Join(Context::Background(), address, username);
}

void PeerTable::PeerLeftEvent(const std::string& address) { Leave(Context::Background(), address); }

bool PeerTable::Join(const Context& room_ctx, const std::string& address,
                     const std::string& username) {
  hooks_.logf("peer: joined username=%q ip=%s", username, address);
  std::shared_ptr<SessionPeers> session;
  size_t before, count;
  {
    std::unique_lock lock(peers_mu_);
    // Checked under the write lock: a switch that cancels room_ctx either comes first, and nothing
    // changes, or comes after this entry is written.
    if (room_ctx.Done()) return false;
    before = peers_.size();
    peers_[address] = PeerEntry{PeerInfo{username, address, "", true}, 0};
    count = peers_.size();
    // Copied under the lock so a concurrent SetSession cannot swap it mid-call; the calls below
    // run unlocked.
    session = session_;
  }
  if (session) session->OnPeerJoined();
  if (hooks_.events) hooks_.events->PeerJoined(address, username);
  CountChanged(before, count);
  return true;
}

bool PeerTable::Leave(const Context& room_ctx, const std::string& address) {
  std::string username;
  std::shared_ptr<SessionPeers> session;
  {
    std::unique_lock lock(peers_mu_);
    if (room_ctx.Done()) return false;
    // An unknown address gets no entry and keeps username empty, yet is still reported below.
    if (auto it = peers_.find(address); it != peers_.end()) {
      username = it->second.info.Username;
      it->second.info.Online = false;
    }
    session = session_;
  }
  hooks_.logf("peer: left username=%q ip=%s", username, address);
  if (session) session->OnPeerLeft();
  if (hooks_.events) hooks_.events->PeerLeft(address, username);
  return true;
}

void PeerTable::CountChanged(size_t before, size_t count) {
  if (count != before && hooks_.events) hooks_.events->PeerCountChanged(count);
}

void PeerTable::Track(const char* event) {
  if (!hooks_.tracker) return;
  // Size takes its own shared lock, so Track runs only after Join or Leave released the write
  // lock; the own entry is counted.
  hooks_.tracker->Track(event, {{"peer_count", static_cast<int64_t>(Size())}});
}

// For an online entry at "12ms", two timeouts keep "12ms" with 1 and 2 fails and the third shows
// "timeout"; an offline entry's timeout clears the RTT instead.
void PeerTable::RecordPing(const Context& room_ctx, const std::string& address,
                           const std::string& rtt) {
  std::unique_lock lock(peers_mu_);
  if (room_ctx.Done()) return;
  auto it = peers_.find(address);
  if (it == peers_.end()) return;
  PeerEntry& entry = it->second;
  if (rtt == "timeout") {
    ++entry.pingFails;
    if (!entry.info.Online) {
      entry.info.RTT.clear();
    } else if (entry.pingFails > 2) {
      entry.info.RTT = "timeout";  // one or two lost answers keep the last time
    }
    return;
  }
  // "?" counts as an answer: it resets the failures and brings the peer online but leaves the
  // shown RTT as it was.
  if (rtt != "?") entry.info.RTT = rtt;
  entry.pingFails = 0;
  // Coming back through a ping tells neither the Session nor PeerEvents.
  if (!entry.info.Online) {
    hooks_.logf("peer: %s reachable via ping — marking online", address);
    entry.info.Online = true;
  }
}

std::vector<PeerInfo> PeerTable::CollectPeers() {
  std::vector<PeerInfo> list;
  {
    std::unique_lock lock(peers_mu_);
    list.reserve(peers_.size());
    for (const auto& [address, entry] : peers_) list.push_back(entry.info);
  }
  std::sort(list.begin(), list.end(), [](const PeerInfo& a, const PeerInfo& b) {
    if (a.Online != b.Online) return a.Online;
    return a.IP < b.IP;
  });
  return list;
}

size_t PeerTable::Size() const {
  std::shared_lock lock(peers_mu_);
  return peers_.size();
}

std::optional<PeerEntry> PeerTable::Find(const std::string& address) const {
  std::shared_lock lock(peers_mu_);
  auto it = peers_.find(address);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

int PeerTable::OnTunnelDisconnect(const Context& room_ctx) {
  int marked = 0;
  std::shared_ptr<SessionPeers> session;
  {
    std::unique_lock lock(peers_mu_);
    if (room_ctx.Done()) return 0;
    // Only entries still online count, so a second call right after returns 0.
    for (auto& [address, entry] : peers_) {
      if (!entry.info.Online) continue;
      entry.info.Online = false;
      ++marked;
    }
    session = session_;
  }
  if (session) {
    // One OnPeerLeft per entry turned offline; PeerEvents hears nothing of a disconnect.
    for (int i = 0; i < marked; ++i) session->OnPeerLeft();
  }
  return marked;
}

Awaitable<void> PeerTable::PingAllPeers(Context room_ctx, std::string self_address) {
  hooks_.logf("ping: task started (every %s)", kPingPeriod);
  Ticker ticker(*hooks_.clock, kPingPeriod);
  while (!room_ctx.Done()) {
    // Awaited in full before the next tick, so passes never overlap; ticks that fall due meanwhile
    // collapse into one immediate pass.
    co_await PingPass(room_ctx, self_address);
    if (co_await ticker.Next(room_ctx)) break;
  }
  hooks_.logf("ping: task stopped");
}

Awaitable<void> PeerTable::PingPass(Context room_ctx, std::string self_address) {
  // Snapshot under the shared lock so pings run unlocked; offline entries and entries that are not
  // addresses are pinged too.
  std::vector<std::string> addresses;
  {
    std::shared_lock lock(peers_mu_);
    for (const auto& [address, entry] : peers_) {
      if (address != self_address) addresses.push_back(address);
    }
  }
  hooks_.logf("ping: tick, peers: %s", JoinAddresses(addresses));
  if (addresses.empty() || !hooks_.pinger) co_return;

  auto pass = std::make_shared<PassState>();
  pass->remaining = addresses.size();
  auto executor = co_await asio::this_coro::executor;
  for (auto& address : addresses) Spawn(executor, PingOne(room_ctx, std::move(address), pass));
  // Pings end by themselves within their timeout, and at once when the room ends.
  co_await pass->done->Wait();
}

Awaitable<void> PeerTable::PingOne(Context room_ctx, std::string address,
                                   std::shared_ptr<PassState> pass) {
  PingResult result = co_await PingHostDebug(hooks_.pinger.get(), room_ctx, address);
  // Results of an ended room are neither logged nor recorded; RecordPing checks again under the
  // lock.
  if (!room_ctx.Done()) {
    hooks_.logf("ping %s: rtt=%s raw=%q", address, result.rtt, result.raw);
    RecordPing(room_ctx, address, result.rtt);
  }
  // Runs whether or not the room ended, so the pass always wakes once every ping has returned.
  if (--pass->remaining == 0) pass->done->Wake();
}

}  // namespace torvik::room
