/*
 * Keeps the current room's state: the room record, the ownership flag, the tunnel's cancel
 * function, the room session and the peer table. Enter replaces this state, and Clear ends the
 * room, tunnel and session while leaving the table. Enter, Clear and UpdateCurrentRoom require the
 * caller to hold the shared transition mutex and abort the process otherwise. mu_ guards the room,
 * tunnel, session and pending invite, and table_mu_ guards the peer table and its generation. Each
 * table's listener is tagged with its generation, and Deliver drops events from replaced tables
 * before sending a notice to the window or to a toast.
 */
#include "core/room_controller.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace torvik::core {

// The listener of one table: every event carries the table's generation, so that the
// controller can tell a replaced table's events from the current one's.
class RoomController::TableEvents : public room::PeerEvents {
 public:
  // rooms_ is not owned: a listener calls back into the controller that made its table.
  TableEvents(RoomController* rooms, uint64_t generation)
      : rooms_(rooms), generation_(generation) {}

  void PeerJoined(const std::string& address, const std::string& username) override {
    // JoinedNotice always yields a notice, while LeftNotice may yield none, which Deliver ignores.
    rooms_->Deliver(generation_, JoinedNotice(address, username));
  }
  void PeerLeft(const std::string& address, const std::string& username) override {
    rooms_->Deliver(generation_, LeftNotice(address, username));
  }
  // The interface reads the count with GetStatus; nothing is pushed.
  void PeerCountChanged(size_t) override {}

 private:
  RoomController* const rooms_;
  const uint64_t generation_;
};

// The starting table is made with generation 0 and no room network.
RoomController::RoomController(Hooks hooks, AsyncMutex& transitions, std::string pending_invite)
    : hooks_(std::move(hooks)),
      transitions_(transitions),
      tasks_(hooks_.executor),
      peers_(NewTable(0, std::nullopt)),
      pending_invite_(std::move(pending_invite)) {}

// Stop ends the tunnel, the session and the tasks, but leaves the room record and the table in
// place.
RoomController::~RoomController() { Stop(); }

std::shared_ptr<room::PeerTable> RoomController::NewTable(
    uint64_t generation, std::optional<room::RoomNetwork> network) {
  // Every table shares the controller's tracker, log, clock and pinger; only the listener's
  // generation and the network differ.
  return std::make_shared<room::PeerTable>(
      room::PeerTableHooks{
          .events = std::make_shared<TableEvents>(this, generation),
          .tracker = hooks_.tracker,
          .logf = hooks_.logf,
          .clock = hooks_.clock,
          .pinger = hooks_.pinger,
      },
      network);
}

// A caller without the transition lock ends the process with a message on stderr.
void RoomController::CheckHeld(const AsyncMutex::Guard& transition) const {
  if (transition.Holds(transitions_)) return;
  std::fprintf(stderr, "room change without the transition lock\n");
  std::abort();
}

RoomController::Entered RoomController::Enter(const AsyncMutex::Guard& transition,
                                              api::RoomPtr room, bool is_owner,
                                              std::optional<CancelFunc> tunnel,
                                              std::optional<RoomSession> session) {
  CheckHeld(transition);
  std::optional<CancelFunc> previous;
  {
    std::lock_guard lock(mu_);
    previous = std::exchange(tun_cancel_, std::nullopt);
  }
  // The old tunnel is cancelled after mu_ is released, so its cancel function runs without the
  // controller's lock held.
  if (previous) (*previous)();

  // The relay announces peers and the service lists members: the table keeps only those of
  // the room's network.
  std::optional<room::RoomNetwork> network;
  if (room) {
    // A VirtualIP that fails to parse leaves network empty, and the table is then built without a
    // network.
    if (auto parsed = room::RoomNetwork::Parse(room->VirtualIP)) network = *parsed;
  }
  std::shared_ptr<room::PeerTable> table;
  {
    // Waits for an event of the old table that is being handed out; later ones are dropped.
    std::unique_lock lock(table_mu_);
    // After the bump, events still arriving from older tables carry a lower number and are dropped
    // in Deliver.
    table = NewTable(++generation_, network);
    peers_ = table;
  }
  std::optional<RoomSession> replaced;
  std::shared_ptr<session::Session> current;
  {
    std::lock_guard lock(mu_);
    current_room_ = std::move(room);
    is_room_owner_ = is_owner;
    tun_cancel_ = std::move(tunnel);
    // With no session given, the current one is kept. Passing one, even with a null Session,
    // replaces it.
    if (session) {
      // A room whose Session could not be made has none; the old one goes all the same.
      std::optional<RoomSession> next;
      if (session->session) next = std::move(*session);
      replaced = std::exchange(sess_, std::move(next));
    }
    if (sess_) current = sess_->session;
  }
  // The replaced session is cancelled after mu_ is released.
  if (replaced) replaced->cancel();
  // The new table receives whatever session is in place now, which is the kept one when none was
  // passed.
  table->SetSession(current);
  // The caller gets the new table and the replaced Session object, or nullptr when none was
  // replaced.
  return Entered{.table = std::move(table),
                 .replaced = replaced ? std::move(replaced->session) : nullptr};
}

std::shared_ptr<session::Session> RoomController::Clear(const AsyncMutex::Guard& transition) {
  CheckHeld(transition);
  // Unlike Enter, Clear leaves the peer table and its generation as they are, so that table's
  // events are still delivered.
  std::optional<CancelFunc> tunnel;
  std::optional<RoomSession> session;
  {
    std::lock_guard lock(mu_);
    tunnel = std::exchange(tun_cancel_, std::nullopt);
    session = std::exchange(sess_, std::nullopt);
    current_room_ = nullptr;
    is_room_owner_ = false;
  }
  if (tunnel) (*tunnel)();
  // Returns nullptr with no session. Otherwise the session is cancelled and handed back without
  // being stopped, unlike in Stop.
  if (!session) return nullptr;
  session->cancel();
  return std::move(session->session);
}

// Replaces only the room record; ownership, tunnel, session and table stay as they are.
void RoomController::UpdateCurrentRoom(const AsyncMutex::Guard& transition, api::RoomPtr room) {
  CheckHeld(transition);
  std::lock_guard lock(mu_);
  current_room_ = std::move(room);
}

api::RoomPtr RoomController::CurrentRoom() const {
  std::lock_guard lock(mu_);
  return current_room_;
}

bool RoomController::IsOwner() const {
  std::lock_guard lock(mu_);
  return is_room_owner_;
}

std::shared_ptr<session::Session> RoomController::Session() const {
  std::lock_guard lock(mu_);
  return sess_ ? sess_->session : nullptr;
}

bool RoomController::HasTunnel() const {
  std::lock_guard lock(mu_);
  return tun_cancel_.has_value();
}

// PricePerHour is 60 times the price per minute, so 0.5 per minute gives 30.
RoomInfo ToRoomInfo(const api::Room& room) {
  return RoomInfo{
      .ID = room.ID,
      .Name = room.Name,
      .InviteURL = room.InviteURL,
      .DeepLink = room.DeepLink,
      .VirtualIP = room.VirtualIP,
      .TariffName = room.TariffName,
      .BandwidthBps = room.BandwidthBps,
      .PricePerHour = 60 * room.PricePerMinute,
  };
}

// Returns nullptr with no room, which ToJson writes as null.
std::shared_ptr<RoomInfo> RoomController::GetCurrentRoom() const {
  api::RoomPtr room = CurrentRoom();
  if (!room) return nullptr;
  return std::make_shared<RoomInfo>(ToRoomInfo(*room));
}

// Copies from the table that is current at the time of the call.
std::vector<PeerInfo> RoomController::CollectPeers() const {
  std::vector<PeerInfo> peers;
  for (auto& peer : Peers()->CollectPeers()) {
    peers.push_back(PeerInfo{
        .Username = std::move(peer.Username),
        .IP = std::move(peer.IP),
        .RTT = std::move(peer.RTT),
        .Online = peer.Online,
    });
  }
  return peers;
}

// Many readers may take the pointer at once, while Enter swaps it under the exclusive lock.
std::shared_ptr<room::PeerTable> RoomController::Peers() const {
  std::shared_lock lock(table_mu_);
  return peers_;
}

// Reading the invite clears it, so a second call returns an empty string.
std::string RoomController::TakePendingInvite() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_invite_, std::string());
}

void RoomController::SetPendingInvite(std::string invite) {
  std::lock_guard lock(mu_);
  pending_invite_ = std::move(invite);
}

// Relay events go to whichever table is current when they arrive.
void RoomController::PeerJoinedEvent(const std::string& address, const std::string& username) {
  Peers()->PeerJoinedEvent(address, username);
}

void RoomController::PeerLeftEvent(const std::string& address) { Peers()->PeerLeftEvent(address); }

void RoomController::Deliver(uint64_t generation, const std::optional<PeerNotice>& notice) {
  if (!notice) return;
  // The shared lock is held through the emit or the toast, so Enter's swap waits for a delivery
  // that is under way.
  std::shared_lock lock(table_mu_);
  if (generation != generation_) return;  // a replaced table: its room is gone
  // An absent window_visible hook counts as a hidden window and leads to a toast. A missing emit
  // or toast hook drops the notice.
  if (hooks_.window_visible && hooks_.window_visible()) {
    if (hooks_.emit) hooks_.emit(notice->event, {notice->value_json});
  } else if (hooks_.toast) {
    hooks_.toast(notice->title, notice->body);
  }
}

// Stop leaves the room record and the ownership flag as they are.
void RoomController::Stop() {
  std::optional<CancelFunc> tunnel;
  std::optional<RoomSession> session;
  {
    std::lock_guard lock(mu_);
    tunnel = std::exchange(tun_cancel_, std::nullopt);
    session = std::exchange(sess_, std::nullopt);
  }
  if (tunnel) (*tunnel)();
  if (session) {
    session->cancel();
    // sess_ only ever holds a non-null Session, because Enter stores none otherwise, so no null
    // check is made here.
    session->session->Stop();
  }
  // The tasks are stopped last, after the tunnel and the session have been ended.
  tasks_.Stop();
}

}  // namespace torvik::core
