// Invitations into rooms and friends.
#include "api_handlers.h"
#include "base/json_writer.h"
#include "request_body.h"
#include "time_text.h"

namespace torvik::service {

Awaitable<ServerResponse> ApiHandlers::Invitations(ServerRequest req) {
  auto auth = Authenticate(req);
  Caller caller = co_await std::move(auth);
  if (!caller.account) co_return caller.refusal;
  Store* store = deps_.store;
  auto task =
      Call(req.scope, [store, id = caller.account->id] { return store->InvitationsFor(id); });
  auto invitations = co_await std::move(task);
  if (!invitations) co_return Failure(req, invitations.error());
  JsonWriter w;
  w.BeginArray();
  // Each invitation carries its own room and inviter names, so no further lookups are made.
  for (const auto& invitation : *invitations) {
    w.BeginObject();
    w.Member("id", invitation.id);
    w.Member("room_id", invitation.room_id);
    w.Member("room_name", invitation.room_name);
    w.Member("inviter_name", invitation.inviter_name);
    // Times are written as RFC 3339 UTC text.
    w.Member("created_at", Rfc3339(invitation.created_at));
    w.EndObject();
  }
  w.EndArray();
  co_return JsonReply(200, w.Take());
}

Awaitable<ApiHandlers::OwnInvitation> ApiHandlers::FindOwnInvitation(ServerRequest req,
                                                                     Account account) {
  // On return, exactly one of refusal and invitation is set; callers test invitation first.
  OwnInvitation out;
  Store* store = deps_.store;
  auto task =
      Call(req.scope, [store, id = req.Param("invitation")] { return store->InvitationById(id); });
  auto found = co_await std::move(task);
  if (!found) {
    out.refusal = Failure(req, found.error());
  } else if (!*found || (*found)->invitee_id != account.id) {
    out.refusal = ErrorReply(404, "Приглашение не найдено");
  } else {
    out.invitation = std::move(**found);
  }
  co_return out;
}

Awaitable<ServerResponse> ApiHandlers::AcceptInvitation(ServerRequest req) {
  auto auth = Authenticate(req);
  Caller caller = co_await std::move(auth);
  if (!caller.account) co_return caller.refusal;
  auto lookup = FindOwnInvitation(req, *caller.account);
  OwnInvitation own = co_await std::move(lookup);
  if (!own.invitation) co_return own.refusal;
  const Invitation invitation = *own.invitation;
  Store* store = deps_.store;
  auto room_task =
      Call(req.scope, [store, id = invitation.room_id] { return store->RoomById(id); });
  auto room = co_await std::move(room_task);
  if (!room) co_return Failure(req, room.error());
  // The invitation can outlive its room; in that case the reply is 404 and the invitation is not
  // deleted.
  if (!*room) co_return ErrorReply(404, "Комната удалена");
  auto join = JoinRoom(req, *caller.account, **room);
  ServerResponse response = co_await std::move(join);
  // The invitation is deleted only when JoinRoom answered 200; any other reply leaves it in place
  // and is returned as it is.
  if (response.status == 200) {
    auto remove =
        Call(req.scope, [store, id = invitation.id] { return store->DeleteInvitation(id); });
    Error err = co_await std::move(remove);
    if (err) co_return Failure(req, err);
  }
  co_return response;
}

Awaitable<ServerResponse> ApiHandlers::DeclineInvitation(ServerRequest req) {
  auto auth = Authenticate(req);
  Caller caller = co_await std::move(auth);
  if (!caller.account) co_return caller.refusal;
  // Declining runs the same ownership check as accepting but does not look at the room.
  auto lookup = FindOwnInvitation(req, *caller.account);
  OwnInvitation own = co_await std::move(lookup);
  if (!own.invitation) co_return own.refusal;
  const Invitation invitation = *own.invitation;
  Store* store = deps_.store;
  auto remove =
      Call(req.scope, [store, id = invitation.id] { return store->DeleteInvitation(id); });
  Error err = co_await std::move(remove);
  if (err) co_return Failure(req, err);
  co_return NoContentReply();
}

Awaitable<ServerResponse> ApiHandlers::Friends(ServerRequest req) {
  auto auth = Authenticate(req);
  Caller caller = co_await std::move(auth);
  if (!caller.account) co_return caller.refusal;
  Store* store = deps_.store;
  const std::string me = caller.account->id;
  auto task = Call(req.scope, [store, me] { return store->FriendshipsOf(me); });
  auto friendships = co_await std::move(task);
  if (!friendships) co_return Failure(req, friendships.error());
  JsonWriter w;
  w.BeginArray();
  for (const auto& friendship : *friendships) {
    // Pending requests in either direction are left out.
    if (!friendship.accepted) continue;
    bool mine = friendship.from_id == me;
    // The friend is whichever side of the friendship is not the caller.
    std::string friend_id = mine ? friendship.to_id : friendship.from_id;
    // One account lookup per friend, each awaited in turn.
    auto lookup = Call(req.scope, [store, friend_id] { return store->AccountById(friend_id); });
    auto account = co_await std::move(lookup);
    if (!account) co_return Failure(req, account.error());
    // A friendship whose other account no longer exists is skipped rather than failing the list.
    if (!*account) continue;
    w.BeginObject();
    w.Member("id", friend_id);
    w.Member("name", (*account)->name);
    w.Member("is_guest", (*account)->is_guest);
    w.Member("online", deps_.relays->Online((*account)->name));
    w.EndObject();
  }
  w.EndArray();
  co_return JsonReply(200, w.Take());
}

Awaitable<ServerResponse> ApiHandlers::FriendRequests(ServerRequest req) {
  auto auth = Authenticate(req);
  Caller caller = co_await std::move(auth);
  if (!caller.account) co_return caller.refusal;
  Store* store = deps_.store;
  auto task =
      Call(req.scope, [store, id = caller.account->id] { return store->FriendshipsOf(id); });
  auto friendships = co_await std::move(task);
  if (!friendships) co_return Failure(req, friendships.error());
  JsonWriter w;
  w.BeginArray();
  for (const auto& request : *friendships) {
    // Only pending requests sent to the caller are listed; requests the caller sent are left out.
    if (request.accepted || request.to_id != caller.account->id) continue;
    w.BeginObject();
    w.Member("id", request.id);
    w.Member("from_id", request.from_id);
    w.Member("from_name", request.from_name);
    w.Member("created_at", Rfc3339(request.created_at));
    w.EndObject();
  }
  w.EndArray();
  co_return JsonReply(200, w.Take());
}

Awaitable<ServerResponse> ApiHandlers::SendFriendRequest(ServerRequest req) {
  auto auth = Authenticate(req);
  Caller caller = co_await std::move(auth);
  if (!caller.account) co_return caller.refusal;
  auto object = ParseBodyObject(req.body);
  // A bad body gets 400 with its error text, as BadBody gives in the room handlers.
  if (!object) co_return ErrorReply(400, object.error().Text());
  BodyFields fields(*object);
  std::string username = fields.String("username").value_or("");
  if (fields.error()) co_return ErrorReply(400, fields.error().Text());
  if (username.empty()) {
    co_return ValidationReply({{"username", {"Укажите имя пользователя"}}},
                              "Укажите имя пользователя");
  }
  Store* store = deps_.store;
  // The target is found by name only.
  auto lookup = Call(req.scope, [store, username] { return store->AccountByName(username); });
  auto target = co_await std::move(lookup);
  if (!target) co_return Failure(req, target.error());
  if (!*target) co_return ErrorReply(404, "Пользователь не найден");
  // The check is by id after the lookup, so it holds whatever name form found the account.
  if ((*target)->id == caller.account->id) {
    co_return ErrorReply(409, "Нельзя добавить в друзья самого себя");
  }
  Friendship request;
  request.id = NewId();
  request.from_id = caller.account->id;
  request.from_name = caller.account->name;
  request.to_id = (*target)->id;
  request.to_name = (*target)->name;
  request.created_at = Now();
  auto task = Call(req.scope, [store, request] { return store->CreateFriendRequest(request); });
  Error err = co_await std::move(task);
  // AlreadyExists is answered with 409 before the general failure check.
  if (err.Is(AlreadyExists())) {
    co_return ErrorReply(409, "Заявка уже отправлена, или вы уже друзья");
  }
  if (err) co_return Failure(req, err);
  JsonWriter w;
  w.BeginObject();
  w.Member("id", request.id);
  w.EndObject();
  co_return JsonReply(201, w.Take());
}

Awaitable<ServerResponse> ApiHandlers::AcceptFriend(ServerRequest req) {
  auto auth = Authenticate(req);
  Caller caller = co_await std::move(auth);
  if (!caller.account) co_return caller.refusal;
  Store* store = deps_.store;
  auto task = Call(req.scope, [store, id = req.Param("id")] { return store->FriendshipById(id); });
  auto request = co_await std::move(task);
  if (!request) co_return Failure(req, request.error());
  // A request that is missing, already accepted or addressed to someone else gets the same 404, so
  // only the recipient can accept a pending request.
  if (!*request || (*request)->accepted || (*request)->to_id != caller.account->id) {
    co_return ErrorReply(404, "Заявка в друзья не найдена");
  }
  auto accept =
      Call(req.scope, [store, id = (*request)->id] { return store->AcceptFriendship(id); });
  Error err = co_await std::move(accept);
  if (err) co_return Failure(req, err);
  co_return NoContentReply();
}

// The id is a request's (declining or withdrawing it, or ending the friendship it became)
// or a friend's account id (ending that friendship).
Awaitable<ServerResponse> ApiHandlers::DeleteFriend(ServerRequest req) {
  auto auth = Authenticate(req);
  Caller caller = co_await std::move(auth);
  if (!caller.account) co_return caller.refusal;
  Store* store = deps_.store;
  const std::string me = caller.account->id;
  const std::string id = req.Param("id");
  auto task = Call(req.scope, [store, id] { return store->FriendshipById(id); });
  auto found = co_await std::move(task);
  if (!found) co_return Failure(req, found.error());
  std::optional<Friendship> friendship;
  // The id first counts as a friendship id, but only one the caller is a party to.
  if (*found && ((*found)->from_id == me || (*found)->to_id == me)) friendship = **found;
  if (!friendship) {
    // Otherwise the id is tried as the other account's id. Worked: for a friend with account id B,
    // FriendshipById(B) finds nothing of the caller's, then FriendshipBetween(me, B) finds the
    // friendship.
    auto between_task =
        Call(req.scope, [store, me, id] { return store->FriendshipBetween(me, id); });
    auto between = co_await std::move(between_task);
    if (!between) co_return Failure(req, between.error());
    if (*between) friendship = **between;
  }
  if (!friendship) co_return ErrorReply(404, "Заявка или друг не найдены");
  auto remove =
      Call(req.scope, [store, fid = friendship->id] { return store->DeleteFriendship(fid); });
  Error err = co_await std::move(remove);
  if (err) co_return Failure(req, err);
  co_return NoContentReply();
}

}  // namespace torvik::service
