// Entering and leaving rooms, and the activation switch.
#include <tuple>
#include <utility>

#include "api/invite_text.h"
#include "core/invite_token.h"
#include "core/room_operations.h"
#include "room/room_network.h"
#include "session/session.h"
#include "tunnel/address_setup.h"

namespace torvik::core {
namespace {

// The member preload: offline entries for the room's members, in `table` only, so a
// preload that finishes after the next switch changes nothing of the next room.
Awaitable<void> PreloadRoomMembers(std::shared_ptr<api::RoomService> rooms,
                                   std::shared_ptr<room::PeerTable> table, Context ctx,
                                   std::string room_id, LogFunc logf) {
  // The service call runs under the new Session's context, so leaving or replacing the room
  // cancels it.
  auto members = co_await rooms->GetRoomMembers(ctx, std::move(room_id));
  if (!members.ok()) {
    logf("preloadRoomMembers: %v", members.error());
    co_return;
  }
  // A room left while the list was loading gets no entries, even though `table` might still be
  // shown.
  if (ctx.Done()) co_return;  // the room is gone
  std::vector<api::RoomMember> list;
  for (const auto& member : *members) {
    // Null records in the service's list are skipped.
    if (member) list.push_back(*member);
  }
  table->PreloadMembers(list);
}

// The ping task; keeps the table alive while it runs.
Awaitable<void> PingPeers(std::shared_ptr<room::PeerTable> table, Context room_ctx,
                          std::string self_address) {
  // Holding `table` by value keeps it alive for as long as the ping loop runs, even after a switch
  // has replaced it in the controller.
  co_await table->PingAllPeers(std::move(room_ctx), std::move(self_address));
}

// The service's room record sets the adapter's network. One that the tunnel cannot use is
// refused before the switch, so that the previous room goes on as it was. A virtual IP that
// does not parse at all is left to the tunnel, which logs it and does not start.
Error UnusableNetwork(const api::Room& room, Logger& log) {
  // A virtual IP that does not parse as CIDR is not refused here; only one that parses but that
  // RoomNetwork rejects stops the entry.
  if (!tunnel::ParseCIDR(room.VirtualIP)) return {};
  auto network = room::RoomNetwork::Parse(room.VirtualIP);
  if (network) return {};
  log.Logf("room: refused id=%s ip=%s: %v", room.ID, room.VirtualIP, network.error());
  return network.error();
}

}  // namespace

// Called once the service has answered and the network check has passed. It builds the new room's
// contexts and Session, hands them to RoomController::Enter (which ends the old tunnel), then adds
// the user's own entry and starts the room's tasks on the new table. It never suspends, so the
// switch is one step.
std::shared_ptr<session::Session> RoomOperations::SwitchTo(const Context& ctx,
                                                           const AsyncMutex::Guard& transition,
                                                           api::RoomPtr room, Way way) {
  const bool select = way == Way::kSelect;
  const bool keep_session = way == Way::kNodeChange;
  // One snapshot of the services for the whole switch; the Session and the preload both use this
  // one.
  const api::Services services = d_.backend.Current().services;

  if (select && d_.rooms.HasTunnel()) d_.log.Logf("room: stopping previous tunnel");

  // The room's own context exists exactly when its tunnel runs.
  std::optional<std::pair<Context, CancelFunc>> room_ctx;
  // Without both a relay URL and a virtual IP there is no room context: no tunnel, no ping task,
  // and HasTunnel() reports false.
  if (!room->RelayURL.empty() && !room->VirtualIP.empty()) {
    room_ctx = Context::WithCancel(ctx);
  }

  std::optional<RoomController::RoomSession> session;
  Context session_ctx;
  // Only a node change keeps the Session. Every other way makes a new Session under a context
  // derived from the application's context.
  if (!keep_session) {
    CancelFunc end_session;
    std::tie(session_ctx, end_session) = Context::WithCancel(ctx);
    auto created = session::Session::New(session_ctx, room,
                                         session::Session::Deps{
                                             .rooms = services.rooms,
                                             .billing = services.billing,
                                             .notifier = d_.notifier,
                                             .logf = d_.log.Func(),
                                             .clock = d_.clock,
                                             .executor = d_.executor,
                                             .on_activated =
                                                 [runner = &d_.runner, session_ctx] {
                                                   // A room left meanwhile has no tunnel here.
                                                   if (!session_ctx.Done()) runner->RetryNow();
                                                 },
                                         });
    if (created.ok()) {
      session = RoomController::RoomSession{.session = *created, .cancel = end_session};
    } else {
      d_.log.Logf("room: no session: %v", created.error());
      // A failed Session still replaces the old one: the old Session is handed back and stopped,
      // and Session() returns null, so SetRoomActive answers "no room selected".
      session = RoomController::RoomSession{.session = nullptr, .cancel = end_session};
    }
  }

  // Selecting takes the owner flag from the record, a node change is always the owner's
  // (ChangeRoomNode checks it), and entries by invite or invitation are never owned. For example,
  // kInvite gives false whatever the record says.
  const bool is_owner = select ? room->IsOwner : way == Way::kNodeChange;
  auto entered = d_.rooms.Enter(
      transition, room, is_owner,
      room_ctx ? std::optional<CancelFunc>(room_ctx->second) : std::nullopt, std::move(session));
  if (select) {
    d_.log.Logf("room: joined name=%q relay=%s ip=%s owner=%v", room->Name, room->RelayURL,
                room->VirtualIP, is_owner);
  }

  // addSelfToPeers
  if (auto user = d_.accounts.User()) entered.table->AddSelf(room->VirtualIP, user->Username);

  // The preload needs the new Session's context. A node change keeps the Session, so it does not
  // preload and its fresh table gets only the user's own entry and what pings and notices add.
  if (!keep_session && services.rooms) {
    d_.rooms.Spawn(
        PreloadRoomMembers(services.rooms, entered.table, session_ctx, room->ID, d_.log.Func()));
  }

  if (room_ctx) {
    // Both tasks share the room context, so the next switch or Clear ends them together; the ping
    // task's own address is the host part of the room's CIDR.
    d_.rooms.Spawn(d_.runner.RunTunnel(room_ctx->first, *room, entered.table));
    d_.rooms.Spawn(
        PingPeers(entered.table, room_ctx->first, tunnel::AddressOfCIDR(room->VirtualIP)));
  } else if (select) {
    d_.log.Logf("room: no relay/ip, TUN not started");
  }
  // For a node change this is empty, since Enter was given no Session to replace.
  return std::move(entered.replaced);
}

Awaitable<Error> RoomOperations::SelectRoom(Context ctx, std::string room_id) {
  // The sign-in check runs before the lock, so a signed-out call never waits on another
  // transition.
  if (!d_.accounts.User()) co_return Error::New("not authenticated");
  d_.log.Logf("room: select id=%s", room_id);
  auto transition = co_await d_.transitions.Lock(ctx);
  if (!transition.ok()) co_return transition.error();
  auto rooms = d_.backend.Current().services.rooms;
  if (!rooms) co_return NoBackend();
  auto room = co_await rooms->GetRoom(ctx, std::move(room_id));
  if (!room.ok()) {
    d_.log.Logf("room: select error: %v", room.error());
    co_return room.error();
  }
  // A refused network returns before SwitchTo, so the previous room, its tunnel and its Session
  // run on untouched.
  if (auto err = UnusableNetwork(**room, d_.log)) co_return err;
  auto replaced = SwitchTo(ctx, *transition, *room, Way::kSelect);
  // The transition guard lives until the coroutine ends, so the next entry or leave starts only
  // after the replaced Session has stopped.
  if (replaced) co_await replaced->StopAsync();
  co_return Error();
}

Awaitable<Result<std::shared_ptr<LoginResult>>> RoomOperations::JoinByInvite(Context ctx,
                                                                             std::string text) {
  // The token is taken from a bare token or from a link on the service's own address.
  const std::string token = ExtractInviteToken(text, d_.settings.ApiBaseURL());
  d_.log.Logf("invite: joining by token=%s", api::ShortInviteToken(token));
  std::shared_ptr<LoginResult> guest;
  if (!d_.accounts.User()) {
    // The guest sign-in happens before the transition lock; if a later step fails, that sign-in
    // stays in place and this call still returns the error.
    auto signed_in = co_await d_.accounts.LoginAsGuest(ctx);
    if (!signed_in.ok()) co_return Errorf("не удалось войти как гость: %w", signed_in.error());
    guest = std::make_shared<LoginResult>(*signed_in);
  }
  auto transition = co_await d_.transitions.Lock(ctx);
  if (!transition.ok()) co_return transition.error();
  auto rooms = d_.backend.Current().services.rooms;
  if (!rooms) co_return NoBackend();
  auto room = co_await rooms->JoinRoomByInvite(ctx, token);
  if (!room.ok()) co_return Errorf("комната не найдена: %w", room.error());
  const api::RoomPtr& joined = *room;
  d_.log.Logf("invite: joined room=%s name=%q relay=%s", joined->ID, joined->Name,
              joined->RelayURL);
  if (auto err = UnusableNetwork(*joined, d_.log)) co_return err;
  auto replaced = SwitchTo(ctx, *transition, joined, Way::kInvite);
  if (replaced) co_await replaced->StopAsync();
  // Null when somebody was signed in already, otherwise the guest sign-in, so the interface can
  // show the new account.
  co_return guest;
}

Awaitable<Error> RoomOperations::AcceptInvitation(Context ctx, std::string invitation_id) {
  // Unlike selecting, this does not check for a signed-in user first.
  auto transition = co_await d_.transitions.Lock(ctx);
  if (!transition.ok()) co_return transition.error();
  auto rooms = d_.backend.Current().services.rooms;
  if (!rooms) co_return NoBackend();
  auto room = co_await rooms->AcceptInvitation(ctx, std::move(invitation_id));
  if (!room.ok()) co_return room.error();
  if (auto err = UnusableNetwork(**room, d_.log)) co_return err;
  auto replaced = SwitchTo(ctx, *transition, *room, Way::kInvitation);
  if (replaced) co_await replaced->StopAsync();
  co_return Error();
}

Awaitable<Error> RoomOperations::ChangeRoomNode(Context ctx, std::string node_id) {
  auto transition = co_await d_.transitions.Lock(ctx);
  if (!transition.ok()) co_return transition.error();
  const api::RoomPtr current = d_.rooms.CurrentRoom();
  if (!current) co_return Error::New("нет активной комнаты");
  // Ownership is read from the controller's flag for the current room, under the transition lock,
  // so no entry can change it in between.
  if (!d_.rooms.IsOwner()) co_return Error::New("только владелец может менять сервер");
  auto rooms = d_.backend.Current().services.rooms;
  if (!rooms) co_return NoBackend();
  auto moved = co_await rooms->ChangeRoomNode(ctx, current->ID, std::move(node_id));
  if (!moved.ok()) {
    d_.log.Logf("ChangeRoomNode error: %v", moved.error());
    co_return moved.error();
  }
  if (auto err = UnusableNetwork(**moved, d_.log)) co_return err;
  auto room = std::make_shared<api::Room>(**moved);
  // The service's record is copied before the flag is set, so the service's shared record keeps
  // its own flag.
  room->IsOwner = true;
  d_.log.Logf("room: node changed relay=%s", room->RelayURL);
  // The Session stays: nothing is replaced.
  (void)SwitchTo(ctx, *transition, std::move(room), Way::kNodeChange);
  co_return Error();
}

Awaitable<Error> RoomOperations::SetRoomActive(Context ctx, bool active) {
  // This takes no transition lock; the Session is read once, and a switch after that read does not
  // change which Session is switched.
  auto session = d_.rooms.Session();
  if (!session) co_return Error::New("no room selected");
  auto monitor = d_.accounts.Monitor();
  const double balance = monitor ? monitor->Balance() : 0;
  // Only activation checks the balance. With a monitor and a balance of 0, active=true fails,
  // while active=false goes through. Without a monitor, the logged balance is 0 and nothing is
  // checked.
  if (active && monitor && balance <= 0) {
    co_return Error::New("недостаточно средств: пополните баланс");
  }
  d_.log.Logf("session: set active=%v (balance=%.2f)", active, balance);
  Error err = co_await session->SetActive(ctx, active);
  if (err) {
    d_.log.Logf("session: set active error: %v", err);
    co_return err;
  }
  // Activation starts or stops charging, so the balance is read again after a change succeeds.
  if (monitor) d_.accounts.RefreshBalance();
  co_return Error();
}

Awaitable<Error> RoomOperations::LeaveRoom(Context ctx) {
  auto transition = co_await d_.transitions.Lock(ctx);
  if (!transition.ok()) co_return transition.error();
  const api::RoomPtr room = d_.rooms.CurrentRoom();
  // Outside a room there is nothing to leave, so the call succeeds without a service call.
  if (!room) co_return Error();
  const bool owner = d_.rooms.IsOwner();
  // The local room, tunnel and Session end before the service is asked, so they are gone even when
  // no backend exists or the service call fails.
  auto session = d_.rooms.Clear(*transition);
  if (session) co_await session->StopAsync();
  auto rooms = d_.backend.Current().services.rooms;
  if (!rooms) co_return NoBackend();
  if (owner) {
    auto deleted = co_await rooms->DeleteRoom(ctx, room->ID);
    co_return deleted.error();
  }
  auto left = co_await rooms->LeaveRoom(ctx, room->ID);
  co_return left.error();
}

}  // namespace torvik::core
