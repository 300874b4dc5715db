#include "service/node/store_admission.h"

#include <vector>

#include "relay/address.h"

namespace torvik::service {
namespace {

// Why `access` does not admit `claims`; "" when it does.
std::string_view Refusal(const std::optional<RoomAccess>& access,
                         const relay::RelayClaims& claims) {
  if (!access) return kRoomGone;
  if (!access->active) return kRoomPaused;
  auto prefix = relay::ParseIpv4Prefix(claims.ip);
  for (const auto& member : access->members) {
    if (member.user != claims.user) continue;
    // Every room has a /24 of its own, so the last octet is the member's place in it.
    if (!prefix || static_cast<int64_t>(prefix->address & 0xff) != member.host_index) {
      return kOldAddress;
    }
    return "";
  }
  return kNotMember;
}

// The members of an active room whose sessions `after` no longer admits.
std::vector<std::string> Revoked(const RoomAccess& before, const RoomAccess& after) {
  std::vector<std::string> users;
  for (const auto& old : before.members) {
    bool kept = false;
    for (const auto& now : after.members) {
      if (now.user == old.user && now.host_index == old.host_index) kept = true;
    }
    if (!kept) users.push_back(old.user);
  }
  return users;
}

}  // namespace

StoreAdmission::CloseFunc ClosingOn(relay::RelayServer& server) {
  return [&server](const std::string& room, const std::string& user, std::string_view reason) {
    if (user.empty()) {
      server.CloseRoom(room, reason);
    } else {
      server.CloseUser(room, user, reason);
    }
  };
}

StoreAdmission::StoreAdmission(Store& store, Clock& clock, LogFunc log)
    : store_(store), clock_(clock), log_(std::move(log)) {}

StoreAdmission::~StoreAdmission() { Stop(); }

void StoreAdmission::SetClose(CloseFunc close) { close_ = std::move(close); }

void StoreAdmission::Start() {
  thread_ = std::thread([this] { Run(); });
}

void StoreAdmission::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (feed_) feed_->Interrupt();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool StoreAdmission::Following() const {
  std::lock_guard lock(mu_);
  return following_;
}

int64_t StoreAdmission::NowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.WallNow().time_since_epoch())
      .count();
}

StoreAdmission::Verdict StoreAdmission::Check(const relay::RelayClaims& claims, int64_t now,
                                              std::string* reason) const {
  auto it = rooms_.find(claims.room);
  if (it == rooms_.end()) {
    *reason = kStateUnknown;
    return Verdict::kAskAgain;
  }
  const Known& known = it->second;
  *reason = Refusal(known.access, claims);
  if (reason->empty()) return Verdict::kAdmit;
  // A refusal stands when the look it rests on is newer than the token: the second after
  // the one it was issued in, as the issue time has whole seconds. Without a feed, a look
  // at most a second old stands, so that refused members cannot make a read per attempt.
  bool fresh = following_ ? claims.issued == 0 || known.read_started > claims.issued
                          : known.read_started >= now - 1;
  return fresh ? Verdict::kRefuse : Verdict::kAskAgain;
}

std::shared_ptr<Event> StoreAdmission::RequestRead(const std::string& room) {
  auto& event = requested_[room];
  if (!event) event = std::make_shared<Event>();
  if (feed_) feed_->Interrupt();
  wake_.notify_all();
  return event;
}

Awaitable<Error> StoreAdmission::Admit(relay::RelayClaims claims, Context ctx) {
  std::shared_ptr<Event> read;
  {
    std::lock_guard lock(mu_);
    std::string reason;
    switch (Check(claims, NowSeconds(), &reason)) {
      case Verdict::kAdmit:
        co_return Error();
      case Verdict::kRefuse:
        co_return Error::New(reason);
      case Verdict::kAskAgain:
        if (stopping_) co_return Error::New(std::string(kStateUnknown));
        read = RequestRead(claims.room);
        break;
    }
  }
  auto [wait, end_wait] = Context::WithTimeout(ctx, clock_, kRefreshWait);
  Error waited = co_await read->Wait(wait);
  end_wait();
  if (waited) co_return Error::New(std::string(kStateUnknown));
  std::lock_guard lock(mu_);
  std::string reason;
  if (Check(claims, NowSeconds(), &reason) == Verdict::kAdmit) co_return Error();
  // What the read found is the answer, even where the clocks of the service and this
  // machine disagree about which is newer.
  auto it = rooms_.find(claims.room);
  co_return Error::New(
      std::string(it == rooms_.end() ? kStateUnknown : Refusal(it->second.access, claims)));
}

Error StoreAdmission::StillAdmitted(const relay::RelayClaims& claims) {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(claims.room);
  if (it == rooms_.end()) return Error::New(std::string(kStateUnknown));
  std::string_view reason = Refusal(it->second.access, claims);
  return reason.empty() ? Error() : Error::New(std::string(reason));
}

void StoreAdmission::Close(const std::string& room, const std::string& user,
                           std::string_view reason) {
  if (close_) close_(room, user, reason);
}

void StoreAdmission::Apply(const std::string& room, std::optional<RoomAccess> access,
                           int64_t read_started) {
  std::vector<std::string> revoked;
  std::string_view whole_room;  // why every session of the room ends; "" when none does
  {
    std::lock_guard lock(mu_);
    Known& known = rooms_[room];
    // A slower read that began earlier must not undo a newer one.
    if (known.read_started > read_started) return;
    if (!access) {
      whole_room = kRoomGone;
    } else if (!access->active) {
      whole_room = kRoomPaused;
    } else if (known.access && known.access->active) {
      revoked = Revoked(*known.access, *access);
    }
    known = Known{std::move(access), read_started};
  }
  if (!whole_room.empty()) {
    Close(room, "", whole_room);
    return;
  }
  for (const auto& user : revoked) Close(room, user, kNotMember);
}

void StoreAdmission::ReadRooms(std::set<std::string> rooms) {
  std::map<std::string, std::shared_ptr<Event>> waiting;
  {
    std::lock_guard lock(mu_);
    // Taken before the reads begin: a request made after this waits for a read of its own,
    // which begins after it.
    waiting.swap(requested_);
  }
  for (const auto& [room, event] : waiting) rooms.insert(room);
  for (const auto& room : rooms) {
    int64_t started = NowSeconds();
    auto access = store_.AccessOf(room);
    if (access) {
      Apply(room, std::move(*access), started);
    } else {
      log_("relay admission: read room %q: %v", room, access.error());
    }
    if (auto it = waiting.find(room); it != waiting.end()) it->second->Set();
  }
}

Error StoreAdmission::ReadAll() {
  int64_t started = NowSeconds();
  auto all = store_.ActiveAccess();
  if (!all) return all.error();
  std::set<std::string> active;
  for (auto& access : *all) {
    active.insert(access.room_id);
    std::string room = access.room_id;
    Apply(room, std::move(access), started);
  }
  std::set<std::string> vanished;
  {
    std::lock_guard lock(mu_);
    for (auto it = rooms_.begin(); it != rooms_.end();) {
      if (active.count(it->first)) {
        ++it;
      } else if (it->second.access && it->second.access->active) {
        vanished.insert(it->first);  // read below, which tells why and ends its sessions
        ++it;
      } else {
        it = rooms_.erase(it);  // asked about again when a token names it
      }
    }
  }
  ReadRooms(std::move(vanished));
  return Error();
}

void StoreAdmission::Run() {
  bool failing = false;  // logged the current failure already
  auto pause = [this] {
    std::unique_lock lock(mu_);
    wake_.wait_for(lock, kFeedWait, [this] { return stopping_ || !requested_.empty(); });
  };
  for (;;) {
    RoomChangeFeed* feed = nullptr;
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      feed = feed_.get();
    }
    if (!feed) {
      auto opened = store_.WatchRoomChanges();
      if (!opened) {
        if (!failing)
          log_("relay admission: follow room changes: %v; trying again", opened.error());
        failing = true;
        ReadRooms({});
        pause();
        continue;
      }
      std::lock_guard lock(mu_);
      feed_ = std::move(*opened);
      if (stopping_) feed_->Interrupt();
      continue;
    }
    auto batch = feed->Wait(kFeedWait);
    Error lost;
    if (!batch) {
      lost = batch.error();
    } else if (batch->resync) {
      lost = ReadAll();
      if (!lost) {
        if (failing) log_("relay admission: following room changes again");
        failing = false;
        std::lock_guard lock(mu_);
        following_ = true;
      }
    }
    if (lost) {
      if (!failing) log_("relay admission: room changes lost: %v; reading them all again", lost);
      failing = true;
      std::unique_ptr<RoomChangeFeed> old;
      {
        std::lock_guard lock(mu_);
        following_ = false;
        old = std::move(feed_);
      }
      old.reset();
      ReadRooms({});
      pause();
      continue;
    }
    ReadRooms(std::set<std::string>(batch->rooms.begin(), batch->rooms.end()));
  }
  std::map<std::string, std::shared_ptr<Event>> waiting;
  std::unique_ptr<RoomChangeFeed> feed;
  {
    std::lock_guard lock(mu_);
    waiting.swap(requested_);
    feed = std::move(feed_);
    following_ = false;
  }
  for (auto& [room, event] : waiting) event->Set();
}

}  // namespace torvik::service
