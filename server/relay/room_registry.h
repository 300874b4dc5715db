#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "address.h"
#include "routing.h"
#include "send_queue.h"

namespace torvik::relay {

struct RoomState;

// One joined connection as the rooms see it.
struct Member {
  // `close_code` 0: the socket just closes; otherwise the client gets a close frame with
  // that code and `reason` first.
  using CloseFunc = std::function<void(std::string_view reason, uint16_t close_code)>;

  // `clock` (which must outlive the member) times the packets in its queue; null: no
  // packet grows stale.
  Member(std::string room, Ipv4Prefix address, std::string user, const SendLimits& limits,
         CloseFunc close, const Clock* clock = nullptr)
      : room(std::move(room)),
        address(address),
        ip(FormatIpv4(address.address)),
        user(std::move(user)),
        queue(limits, clock),
        close(std::move(close)) {}

  const std::string room;
  const Ipv4Prefix address;  // from the token; packets must come from this address
  const std::string ip;      // the address as the others see it in "peers" and "peer_joined"
  const std::string user;
  SendQueue queue;  // everything the member's writer sends after the join
  // Ends the member's connection for `reason` (its leave line says it); quick, safe from any
  // thread and idempotent: the first reason stays.
  const CloseFunc close;
  // The room it joined; set by RoomRegistry::Join before the member's own reader forwards
  // anything, and read only by that reader, so packets need no registry-wide lock.
  std::shared_ptr<RoomState> joined;
};

// The rooms and their members. Safe from any thread. Each room has a lock of its own, which
// is all a packet takes: members of different rooms forward in parallel on every core. The
// registry's lock guards only which rooms exist and who is online, for joins and departures;
// it is taken before a room's lock. Both are held only for quick work (no waits, only
// pushes onto send queues).
class RoomRegistry {
 public:
  RoomRegistry() = default;
  // Members still in a room hold it, and it them: the registry lets go of both.
  ~RoomRegistry();
  RoomRegistry(const RoomRegistry&) = delete;
  RoomRegistry& operator=(const RoomRegistry&) = delete;

  struct JoinResult {
    bool full = false;
    // Another user's member holds the address: it stays, and the newcomer is refused.
    bool address_held = false;
    // The member of the same user that held the same address before; the caller closes it.
    std::shared_ptr<Member> replaced;
  };

  // Puts `member` into its room unless the room already holds `capacity` others or another
  // user's member holds its address. On success "ready" and "peers" (the members already
  // there) are queued for it and "peer_joined" for every other member, under one lock, so
  // that no packet or notice overtakes them. A member of the same user with the same address
  // is replaced (a client's new connection takes over from its stale one): the others are
  // told "peer_left" for it, then "peer_joined" for the new one, which keeps their counts
  // right. Only the same user replaces: a token for an address that the service has since
  // given to someone else must not push that member out.
  JoinResult Join(std::shared_ptr<Member> member, int64_t capacity);

  // Takes `member` out of its room and tells the others "peer_left". False when it had
  // already been replaced or had never joined (then nobody is told anything).
  bool Leave(const std::shared_ptr<Member>& member);

  // Routes one packet from `sender` and queues it for its recipients; a recipient whose
  // queue is full loses it.
  DropReason Forward(const Member& sender, std::span<const uint8_t> packet);

  // Takes back the packets of a batch a writer has sent, and empties it: buffers that nobody
  // else holds are reused by Forward on the same thread, so that forwarding allocates
  // nothing in the steady state and takes no shared lock for its buffers.
  static void Recycle(std::vector<OutMessage>& batch);

  // True while a member joined as `user` is in any room.
  bool UserOnline(const std::string& user) const;
  // How many members `room` holds now.
  size_t MemberCount(const std::string& room) const;
  // Closes every connection of `user` in `room` with `reason` and `close_code` (as
  // Member::close); how many there were.
  size_t CloseUser(const std::string& room, const std::string& user, std::string_view reason,
                   uint16_t close_code);
  // Closes every connection in `room` likewise; how many there were.
  size_t CloseRoom(const std::string& room, std::string_view reason, uint16_t close_code);

  struct Stats {
    size_t rooms = 0;
    size_t members = 0;
    uint64_t forwarded = 0;    // copies queued for recipients
    uint64_t route_drops = 0;  // packets dropped by routing
    uint64_t queue_drops = 0;  // copies dropped because a recipient's queue was full
  };
  Stats GetStats() const;

 private:
  // Queues `text` for every member of `room`; collects those that are too far behind to be
  // told, for closing once the locks are released. With the room's lock held.
  static void TellAll(RoomState& room, const std::string& text,
                      std::vector<std::shared_ptr<Member>>* overflowed);
  // Closes the members of `room` for which `match` is true, as CloseUser does.
  size_t CloseMatching(const std::string& room, std::string_view reason, uint16_t close_code,
                       const std::function<bool(const Member&)>& match);
  // Counts one member of `user` less; with mu_ held.
  void RemoveUser(const std::string& user);
  // Takes a room that has lost its last member out of rooms_, keeping its counts; with mu_
  // and the room's lock held.
  void RetireRoom(const std::string& id, RoomState& room);

  mutable std::mutex mu_;  // guards rooms_, users_ and the counts of retired rooms
  std::map<std::string, std::shared_ptr<RoomState>, std::less<>> rooms_;
  std::map<std::string, size_t, std::less<>> users_;  // members in all rooms, by user
  Stats retired_;  // the packet counts of rooms that no longer exist
};

}  // namespace torvik::relay
