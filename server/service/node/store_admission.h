#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/sync.h"
#include "relay/admission.h"
#include "relay/server.h"
#include "relay_protocol/reasons.h"
#include "service/storage/store.h"

namespace torvik::service {

// Why a relay refuses or ends a member's session, as the client logs it.
inline constexpr std::string_view kRoomPaused = ReasonText(relay_protocol::Reason::kRoomPaused);
inline constexpr std::string_view kRoomGone = ReasonText(relay_protocol::Reason::kRoomDeleted);
inline constexpr std::string_view kNotMember = ReasonText(relay_protocol::Reason::kRemovedFromRoom);
inline constexpr std::string_view kOldAddress = ReasonText(relay_protocol::Reason::kOldAddress);
inline constexpr std::string_view kStateUnknown =
    ReasonText(relay_protocol::Reason::kRoomStateUnavailable);

// Lets a relay admit exactly what the store says: a room carries traffic only while it is
// active, and only for its members, each at its own address. It keeps every active room's
// members in memory, follows the store's change feed to keep them current and ends the
// sessions a change revokes (a pause, a deletion, a member kicked or gone) within moments of
// the change's commit, on this machine and, with PostgreSQL, on every other.
//
// What it knows may lag behind the store by the feed's delay. A token the service issued
// after the last look at its room (the token's "issued" claim) is therefore never refused
// from memory: the room is read again first, so that a member who has just joined is not
// turned away. When the feed is lost, it keeps what it knew, reads rooms again when asked
// about them, and reads everything again once the feed is back, so that nothing changed
// meanwhile is missed.
class StoreAdmission : public relay::Admission {
 public:
  // Ends the sessions of `user` in `room` ("" for every member) for `reason`.
  using CloseFunc = std::function<void(const std::string& room, const std::string& user,
                                       std::string_view reason)>;

  // How long Admit waits for a look at a room it must read again.
  static constexpr Duration kRefreshWait = std::chrono::seconds(2);
  // How long the feed's Wait blocks, and the pause before a lost feed is opened again.
  static constexpr Duration kFeedWait = std::chrono::seconds(1);

  // `store`, `clock` and `log` must outlive this object.
  StoreAdmission(Store& store, Clock& clock, LogFunc log);
  ~StoreAdmission() override;  // Stop()

  // Where revoked sessions are ended; set before Start (may be replaced before then only).
  void SetClose(CloseFunc close);
  // Reads every active room, then follows the feed on a thread of its own until Stop.
  void Start();
  // Ends the thread; Admit calls waiting for a look then refuse at once. Idempotent.
  void Stop();

  Awaitable<Error> Admit(relay::RelayClaims claims, Context ctx) override;
  Error StillAdmitted(const relay::RelayClaims& claims) override;

  // True once a full read has succeeded over a working feed (tests wait for this).
  bool Following() const;

 private:
  // What is known of one room, and from when.
  struct Known {
    std::optional<RoomAccess> access;  // empty: no such room
    int64_t read_started = 0;          // wall seconds when the read that found it began
  };
  enum class Verdict { kAdmit, kRefuse, kAskAgain };

  // With mu_ held.
  Verdict Check(const relay::RelayClaims& claims, int64_t now, std::string* reason) const;
  // Asks the thread to read `room` again; the event is set once it has. With mu_ held.
  std::shared_ptr<Event> RequestRead(const std::string& room);

  void Run();
  // Reads the rooms asked for and announced; completes the waiting requests.
  void ReadRooms(std::set<std::string> rooms);
  // Reads every active room, replacing what is known.
  Error ReadAll();
  // Records the new state of `room` and ends what it revokes.
  void Apply(const std::string& room, std::optional<RoomAccess> access, int64_t read_started);
  void Close(const std::string& room, const std::string& user, std::string_view reason);
  int64_t NowSeconds() const;

  Store& store_;
  Clock& clock_;
  const LogFunc log_;
  CloseFunc close_;  // set before Start, read by the thread

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable wake_;
  std::map<std::string, Known, std::less<>> rooms_;
  std::map<std::string, std::shared_ptr<Event>> requested_;  // rooms to read, with waiters
  bool following_ = false;
  bool stopping_ = false;
  std::unique_ptr<RoomChangeFeed> feed_;  // replaced by the thread only
  std::thread thread_;
};

// Ends revoked sessions on `server`, which must outlive the admission's thread.
StoreAdmission::CloseFunc ClosingOn(relay::RelayServer& server);

}  // namespace torvik::service
