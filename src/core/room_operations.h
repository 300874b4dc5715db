#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/async_mutex.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "core/accounts.h"
#include "core/backend.h"
#include "core/node_ping.h"
#include "core/records.h"
#include "core/room_controller.h"
#include "core/settings.h"
#include "notify/notifier.h"
#include "tunnel/runner.h"

namespace torvik::core {

// What the interface does with rooms: the four ways into a room (choosing one, an invite,
// an accepted invitation, a move to another relay node), leaving, the activation switch,
// and the queries and management calls that do not enter a room.
//
// A room entry asks the service first; only once it has answered does it end what ran for
// the previous room (its tunnel and ping task; its Session, stopped here) and install the
// new room in RoomController: a fresh peer table, the room's new Session, the user's own
// entry, the member preload, and, for a room with a relay and an address, a new room
// context under which the tunnel runner and the ping task run. A failure before that leaves
// the previous room running. Entries, leaving and UpdateRoom hold the transition mutex from
// their first to their last step, so they run one at a time, in the order asked.
//
// A room's Session tells the tunnel runner when it sees the room turn active (SetRoomActive
// or its status sync): the runner then ends its back-off and dials at once, since the relay
// refuses the sessions of a paused room and takes them again once it is active.
//
// Every operation takes the application's context: contexts of rooms and Sessions are
// derived from it, and service calls run in it.
class RoomOperations {
 public:
  struct Deps {
    Backend& backend;
    Accounts& accounts;
    RoomController& rooms;
    const Settings& settings;  // the service's address, for its invite links
    AsyncMutex& transitions;
    Logger& log;
    std::shared_ptr<notify::Notifier> notifier;  // the Sessions' notices
    Clock* clock;
    asio::any_io_executor executor;  // the Sessions' tasks
    tunnel::TunnelRunner& runner;
    NodePinger& node_pinger;
  };

  explicit RoomOperations(Deps deps) : d_(std::move(deps)) {}

  // --- entering and leaving --------------------------------------------------------------

  Awaitable<Error> SelectRoom(Context ctx, std::string room_id);
  // Signs in as a guest first when nobody is signed in, and returns that sign-in; null when
  // somebody was signed in already.
  Awaitable<Result<std::shared_ptr<LoginResult>>> JoinByInvite(Context ctx, std::string text);
  Awaitable<Error> AcceptInvitation(Context ctx, std::string invitation_id);
  // The owner moves the current room to another relay node: new relay, new tunnel and
  // table, same Session.
  Awaitable<Error> ChangeRoomNode(Context ctx, std::string node_id);
  // Activating needs a positive balance when a balance monitor exists.
  Awaitable<Error> SetRoomActive(Context ctx, bool active);
  // Outside a room: nothing. The owner deletes the room, anybody else leaves it.
  Awaitable<Error> LeaveRoom(Context ctx);

  // --- queries and management ------------------------------------------------------------

  Awaitable<Result<std::vector<api::Room>>> GetRooms(Context ctx);
  // The room an invite (a bare token or any link ExtractInviteToken reads) leads to. Asks
  // the service only; signs nobody in and enters nothing. A blank invite fails with
  // "пустое приглашение" without asking; an unknown one with the service's message.
  Awaitable<Result<InvitePreview>> PreviewInvite(Context ctx, std::string text);
  Awaitable<Error> UpdateRoom(Context ctx, std::string name, std::string tariff_id);
  // The owner replaces the invite link of room `room_id`; the old link stops working. The
  // room as the interface sees it, with its new link; when it is the current room, that
  // record is replaced too.
  Awaitable<Result<std::shared_ptr<RoomInfo>>> ReplaceInviteCode(Context ctx, std::string room_id);
  Awaitable<Error> CreateRoom(Context ctx, std::string name, std::string tariff_id,
                              std::string node_id);
  Awaitable<Error> InviteUser(Context ctx, std::string login);
  Awaitable<Error> KickMember(Context ctx, std::string username);
  // Signed out: no list (null) and no service call.
  Awaitable<Result<std::shared_ptr<std::vector<InvitationInfo>>>> GetInvitations(Context ctx);
  Awaitable<Error> DeclineInvitation(Context ctx, std::string invitation_id);
  Awaitable<Result<std::vector<NodeInfo>>> GetNodes(Context ctx);
  // Milliseconds until the node's ping address answered; -1 for none.
  Awaitable<int64_t> PingNode(Context ctx, std::string ping_url);
  Awaitable<Result<std::vector<TariffInfo>>> GetTariffs(Context ctx);
  Awaitable<Result<std::vector<api::Transaction>>> GetTransactions(Context ctx);

 private:
  // How a room is entered; decides the owner flag, the log lines, and what is kept.
  enum class Way { kSelect, kInvite, kInvitation, kNodeChange };

  // Steps 1 to 7 of every entry, after the service has answered with `room`: returns the
  // Session it replaced, whose context has ended, for the caller to stop. The caller holds
  // `transition` (the guard is taken as proof).
  std::shared_ptr<session::Session> SwitchTo(const Context& ctx,
                                             const AsyncMutex::Guard& transition, api::RoomPtr room,
                                             Way way);

  Deps d_;
};

}  // namespace torvik::core
