// Rooms: creating, listing, changing and leaving them, members and invitations into them.
#include "api_handlers.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "credentials.h"
#include "registration.h"
#include "request_body.h"

namespace torvik::service {
namespace {

// Body and field-type errors both become 400 with their text passed through, since that text is
// written for the user.
ServerResponse BadBody(const Error& err) { return ErrorReply(400, err.Text()); }

// A room name: 1 to 64 characters once trimmed of spaces.
std::optional<std::string> CleanRoomName(const std::string& name) {
  std::string clean(TrimBlanks(name));
  if (clean.empty()) return std::nullopt;
  // A byte bound of 64 * 4 = 256, the most 64 code points can take in UTF-8; callers still count
  // code points, so 65 Cyrillic letters (130 bytes) pass here and are refused there.
  if (clean.size() > 64 * 4) return std::nullopt;
  for (unsigned char c : clean) {
    // Control bytes below 0x20 and DEL are refused; every byte of a multibyte UTF-8 character is
    // 0x80 or above and passes.
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  return clean;
}

constexpr std::string_view kBadRoomName = "Название комнаты должно содержать от 1 до 64 символов";
constexpr std::string_view kUnknownTariff = "Такого тарифа нет";
constexpr std::string_view kUnknownNode = "Такого сервера нет";
constexpr std::string_view kNoInvite = "Приглашение недействительно или комната удалена";

// "Можно создать не более N комнат…", the noun in the case the number asks for.
std::string RoomLimitMessage(int64_t limit) {
  bool singular = limit % 10 == 1 && limit % 100 != 11;  // "не более 1 комнаты", "21 комнаты"
  // Worked: 11 has 11 % 10 == 1 but 11 % 100 == 11, so it takes "комнат"; 5 and 12 fail the first
  // test and take it too.
  return Format("Можно создать не более %d %s. Удалите ненужную комнату, чтобы создать новую",
                limit, singular ? "комнаты" : "комнат");
}

}  // namespace

Awaitable<ServerResponse> ApiHandlers::ListRooms(ServerRequest req) {
  auto auth = Authenticate(req);
  Caller caller = co_await std::move(auth);
  // Without an account, the refusal Authenticate prepared is returned unchanged.
  if (!caller.account) co_return caller.refusal;
  Store* store = deps_.store;
  // The lambda captures the store pointer and the id by value, so the work handed to Call refers
  // to none of the coroutine's locals.
  auto task = Call(req.scope, [store, id = caller.account->id] { return store->RoomsOf(id); });
  auto rooms = co_await std::move(task);
  if (!rooms) co_return Failure(req, rooms.error());
  std::string out = "[";
  for (const auto& room : *rooms) {
    auto json = RoomJson(room, *caller.account);
    // One room that cannot be rendered fails the whole list rather than leaving a gap in it.
    if (!json) co_return Failure(req, json.error());
    // A comma goes before every room but the first: out is just "[" until one is added, so an
    // empty list replies "[]".
    if (out.size() > 1) out += ",";
    out += *json;
  }
  out += "]";
  co_return JsonReply(200, std::move(out));
}

Awaitable<ServerResponse> ApiHandlers::CreateRoom(ServerRequest req) {
  auto auth = Authenticate(req);
  Caller caller = co_await std::move(auth);
  if (!caller.account) co_return caller.refusal;
  auto object = ParseBodyObject(req.body);
  if (!object) co_return BadBody(object.error());
  BodyFields fields(*object);
  // All three fields are read before fields.error() is checked, so a type error in any of them
  // stops the request with the first one recorded.
  auto name = fields.String("name");
  std::string tariff_id = fields.String("tariff_id").value_or("");
  std::string node_id = fields.String("node_id").value_or("");
  if (fields.error()) co_return BadBody(fields.error());

  FieldErrors errors;
  // A missing name reads as "", which CleanRoomName refuses, so it is reported under "name".
  auto clean = CleanRoomName(name.value_or(""));
  // Characters are counted here; CleanRoomName only bounds the bytes.
  if (!clean || CountCodePoints(*clean) > 64) errors["name"].push_back(std::string(kBadRoomName));
  // An empty tariff or node id falls back to the first one configured; with none configured, the
  // id stays empty and goes to the lookup below as it is.
  if (tariff_id.empty() && !deps_.config->tariffs.empty()) tariff_id = deps_.config->tariffs[0].id;
  if (node_id.empty() && !deps_.config->nodes.empty()) node_id = deps_.config->nodes[0].id;
  if (!FindTariff(tariff_id)) errors["tariff_id"].push_back(std::string(kUnknownTariff));
  if (!FindNode(node_id)) errors["node_id"].push_back(std::string(kUnknownNode));
  // All field errors are collected first, so one reply names every bad field.
  if (!errors.empty()) co_return ValidationReply(errors, "Проверьте параметры комнаты");

  Room room;
  room.id = NewId();
  room.name = *clean;
  room.owner_id = caller.account->id;
  room.tariff_id = tariff_id;
  room.node_id = node_id;
  room.invite_token = NewInviteCode();
  room.created_at = Now();
  // A new room is ready to play in, unless it would be paused at its first charge anyway;
  // then it is made paused, to be resumed once there is money.
  const TariffConfig* tariff = FindTariff(tariff_id);
  // FindTariff succeeded during validation above, so tariff is not null here. Worked: a free
  // tariff makes the room active whatever the balance; a paid tariff with balance 0 leaves it
  // paused.
  if (tariff->price_per_minute_minor == 0 || caller.account->balance_minor > 0) {
    room.is_active = true;
    // The active-since time and the heartbeat both start at the creation time.
    room.active_since = room.last_heartbeat = room.created_at;
  }
  Store* store = deps_.store;
  const int64_t max_owned = deps_.config->max_rooms_per_account;
  // The subnet count and the per-account limit go to the store with the room, and the store's
  // RoomLimit and NoFreeSubnet errors are told apart below.
  auto task = Call(req.scope, [store, room, subnets = SubnetCount(), max_owned] {
    return store->CreateRoom(room, subnets, max_owned);
  });
  auto created = co_await std::move(task);
  if (!created) {
    // The text uses the configured maximum, for example 3 gives "не более 3 комнат".
    if (created.error().Is(RoomLimit())) co_return ErrorReply(409, RoomLimitMessage(max_owned));
    if (created.error().Is(NoFreeSubnet())) {
      co_return ErrorReply(503, "Нет свободных адресов для новой комнаты, попробуйте позже");
    }
    // Any other store error goes to Failure.
    co_return Failure(req, created.error());
  }
  // The reply is built from the room the store returned rather than the local one.
  auto json = RoomJson(MemberRoom{*created, 1}, *caller.account);
  if (!json) co_return Failure(req, json.error());
  co_return JsonReply(201, std::move(*json));
}

Awaitable<ServerResponse> ApiHandlers::UpdateRoom(ServerRequest req) {
  std::optional<std::string> name, tariff_id;
  // Only the owner may change a room. The callback parses the body, fills name and tariff_id by
  // reference, and returns a reply for a bad body or nullopt to go on.
  auto entry = EnterRoom(req, RoomRole::kOwner, [&]() -> std::optional<ServerResponse> {
    auto object = ParseBodyObject(req.body);
    if (!object) return BadBody(object.error());
    BodyFields fields(*object);
    name = fields.String("name");
    tariff_id = fields.String("tariff_id");
    if (fields.error()) return BadBody(fields.error());
    return std::nullopt;
  });
  RoomCall call = co_await std::move(entry);
  if (!call) co_return call.refusal;

  FieldErrors errors;
  std::optional<std::string> new_name;
  // An absent or empty name means no change. A name of blanks only is not empty here, and it is
  // refused once trimmed.
  if (name && !name->empty()) {
    new_name = CleanRoomName(*name);
    if (!new_name || CountCodePoints(*new_name) > 64) {
      errors["name"].push_back(std::string(kBadRoomName));
    }
  }
  // An empty tariff_id means no change, the same as an absent one.
  if (tariff_id && tariff_id->empty()) tariff_id.reset();
  if (tariff_id && !FindTariff(*tariff_id)) {
    errors["tariff_id"].push_back(std::string(kUnknownTariff));
  }
  if (!errors.empty()) co_return ValidationReply(errors, "Проверьте параметры комнаты");

  Store* store = deps_.store;
  std::string room_id = call.room->room.id;
  auto task = Call(req.scope, [store, room_id, new_name, tariff_id] {
    // The node is passed as nullopt so this call leaves it alone; ChangeNode is where it is set.
    return store->UpdateRoom(room_id, new_name, tariff_id, std::nullopt);
  });
  Error err = co_await std::move(task);
  if (err) co_return Failure(req, err);
  // The room copy held by the call is patched only after the store succeeds, so the reply shows
  // the new values without reading the room again.
  if (new_name) call.room->room.name = *new_name;
  if (tariff_id) call.room->room.tariff_id = *tariff_id;
  auto json = RoomJson(*call.room, *call.account);
  if (!json) co_return Failure(req, json.error());
  co_return JsonReply(200, std::move(*json));
}

Awaitable<ServerResponse> ApiHandlers::ChangeNode(ServerRequest req) {
  std::string node_id;
  auto entry = EnterRoom(req, RoomRole::kOwner, [&]() -> std::optional<ServerResponse> {
    auto object = ParseBodyObject(req.body);
    if (!object) return BadBody(object.error());
    BodyFields fields(*object);
    // A missing node_id becomes "", which goes to FindNode like any other id; unlike CreateRoom,
    // there is no default node.
    node_id = fields.String("node_id").value_or("");
    if (fields.error()) return BadBody(fields.error());
    return std::nullopt;
  });
  RoomCall call = co_await std::move(entry);
  if (!call) co_return call.refusal;
  if (!FindNode(node_id)) {
    // The same message serves as both the field error and the summary.
    co_return ValidationReply({{"node_id", {std::string(kUnknownNode)}}}, kUnknownNode);
  }
  Store* store = deps_.store;
  std::string room_id = call.room->room.id;
  auto task = Call(req.scope, [store, room_id, node_id] {
    return store->UpdateRoom(room_id, std::nullopt, std::nullopt, node_id);
  });
  Error err = co_await std::move(task);
  if (err) co_return Failure(req, err);
  // As in UpdateRoom, the local copy changes only once the store has accepted the change.
  call.room->room.node_id = node_id;
  auto json = RoomJson(*call.room, *call.account);
  if (!json) co_return Failure(req, json.error());
  co_return JsonReply(200, std::move(*json));
}

Awaitable<ServerResponse> ApiHandlers::SetActive(ServerRequest req) {
  std::optional<bool> active;
  auto entry = EnterRoom(req, RoomRole::kOwner, [&]() -> std::optional<ServerResponse> {
    auto object = ParseBodyObject(req.body);
    if (!object) return BadBody(object.error());
    BodyFields fields(*object);
    active = fields.Bool("active");
    if (fields.error()) return BadBody(fields.error());
    // A missing active is refused here, so *active below always holds a value once the entry has
    // succeeded.
    if (!active) {
      return ValidationReply({{"active", {"Укажите, включить комнату или приостановить"}}},
                             "Укажите, включить комнату или приостановить");
    }
    return std::nullopt;
  });
  RoomCall call = co_await std::move(entry);
  if (!call) co_return call.refusal;
  const TariffConfig* tariff = FindTariff(call.room->room.tariff_id);
  // Only resuming is checked: pausing is always allowed, and a free tariff or one that is not
  // found skips the balance test. Worked: active true, price 2 per minute and balance 0 give 402.
  if (*active && tariff && tariff->price_per_minute_minor > 0 && call.account->balance_minor <= 0) {
    co_return ErrorReply(402, "Недостаточно средств на балансе, пополните его");
  }
  Store* store = deps_.store;
  std::string room_id = call.room->room.id;
  // The time is taken once, when the task is set up, and passed to the store with the new state.
  auto task = Call(req.scope, [store, room_id, on = *active, now = Now()] {
    return store->SetRoomActive(room_id, on, now);
  });
  Error err = co_await std::move(task);
  if (err) co_return Failure(req, err);
  call.room->room.is_active = *active;
  auto json = RoomJson(*call.room, *call.account);
  if (!json) co_return Failure(req, json.error());
  co_return JsonReply(200, std::move(*json));
}

Awaitable<ServerResponse> ApiHandlers::DeleteRoom(ServerRequest req) {
  // Only the owner may delete; success replies with no body.
  auto entry = EnterRoom(req, RoomRole::kOwner);
  RoomCall call = co_await std::move(entry);
  if (!call) co_return call.refusal;
  Store* store = deps_.store;
  std::string room_id = call.room->room.id;
  auto task = Call(req.scope, [store, room_id] { return store->DeleteRoom(room_id); });
  Error err = co_await std::move(task);
  if (err) co_return Failure(req, err);
  co_return NoContentReply();
}

Awaitable<ServerResponse> ApiHandlers::Members(ServerRequest req) {
  // Any member may list the members, not only the owner.
  auto entry = EnterRoom(req, RoomRole::kMember);
  RoomCall call = co_await std::move(entry);
  if (!call) co_return call.refusal;
  Store* store = deps_.store;
  auto task =
      Call(req.scope, [store, room_id = call.room->room.id] { return store->Members(room_id); });
  auto members = co_await std::move(task);
  if (!members) co_return Failure(req, members.error());
  JsonWriter w;
  w.BeginArray();
  for (const auto& member : *members) {
    w.BeginObject();
    w.Member("id", member.account_id);
    w.Member("username", member.name);
    // Each address is derived from the room's subnet index and the member's host index.
    w.Member("virtual_ip", VirtualIp(call.room->room.subnet_index, member.host_index));
    w.Member("is_owner", member.is_owner);
    // Presence is asked of the relays by account name, not by id.
    w.Member("online", deps_.relays->Online(member.name));
    w.EndObject();
  }
  w.EndArray();
  co_return JsonReply(200, w.Take());
}

Awaitable<ServerResponse> ApiHandlers::Kick(ServerRequest req) {
  auto entry = EnterRoom(req, RoomRole::kOwner);
  RoomCall call = co_await std::move(entry);
  if (!call) co_return call.refusal;
  Store* store = deps_.store;
  std::string room_id = call.room->room.id;
  auto members_task = Call(req.scope, [store, room_id] { return store->Members(room_id); });
  auto members = co_await std::move(members_task);
  if (!members) co_return Failure(req, members.error());
  // The member path parameter is a name, compared ignoring ASCII letter case.
  const std::string& name = req.Param("member");
  // target points into *members, which stays alive until the handler returns.
  const Member* target = nullptr;
  for (const auto& member : *members) {
    // The loop does not stop at a match, so if two names match, only the last one is kept.
    if (EqualFoldASCII(member.name, name)) target = &member;
  }
  if (!target) co_return ErrorReply(404, "Участник не найден");
  // The owner is the only member refused here, with 409.
  if (target->is_owner) co_return ErrorReply(409, "Владелец не может исключить себя из комнаты");
  // Kicked for good: the link no longer lets the account in, only the owner's invitation.
  auto task = Call(req.scope, [store, room_id, id = target->account_id, now = Now()] {
    return store->KickMember(room_id, id, now);
  });
  auto kicked = co_await std::move(task);
  if (!kicked) co_return Failure(req, kicked.error());
  co_return NoContentReply();
}

Awaitable<ServerResponse> ApiHandlers::Leave(ServerRequest req) {
  auto entry = EnterRoom(req, RoomRole::kMember);
  RoomCall call = co_await std::move(entry);
  if (!call) co_return call.refusal;
  // The owner is recognised by account id and refused with 409; any other member is removed.
  if (call.room->room.owner_id == call.account->id) {
    co_return ErrorReply(409, "Владелец не может покинуть свою комнату, её можно только удалить");
  }
  Store* store = deps_.store;
  std::string room_id = call.room->room.id;
  auto task = Call(req.scope, [store, room_id, id = call.account->id] {
    return store->RemoveMember(room_id, id);
  });
  auto removed = co_await std::move(task);
  if (!removed) co_return Failure(req, removed.error());
  co_return NoContentReply();
}

Awaitable<ServerResponse> ApiHandlers::Heartbeat(ServerRequest req) {
  auto entry = EnterRoom(req, RoomRole::kMember);
  RoomCall call = co_await std::move(entry);
  if (!call) co_return call.refusal;
  Store* store = deps_.store;
  // Any member's heartbeat is recorded against the room, stamped with Now() taken when the task is
  // set up.
  auto task = Call(req.scope, [store, room_id = call.room->room.id, now = Now()] {
    return store->Heartbeat(room_id, now);
  });
  Error err = co_await std::move(task);
  if (err) co_return Failure(req, err);
  co_return NoContentReply();
}

Awaitable<ServerResponse> ApiHandlers::Invite(ServerRequest req) {
  std::string login;
  // Any member, not only the owner, may invite.
  auto entry = EnterRoom(req, RoomRole::kMember, [&]() -> std::optional<ServerResponse> {
    auto object = ParseBodyObject(req.body);
    if (!object) return BadBody(object.error());
    BodyFields fields(*object);
    // A missing login reads as "" and gets a field error inside the callback.
    login = fields.String("login").value_or("");
    if (fields.error()) return BadBody(fields.error());
    if (login.empty()) {
      return ValidationReply({{"login", {"Укажите имя пользователя или e-mail"}}},
                             "Укажите имя пользователя или e-mail");
    }
    return std::nullopt;
  });
  RoomCall call = co_await std::move(entry);
  if (!call) co_return call.refusal;
  Store* store = deps_.store;
  auto lookup = Call(req.scope, [store, login] { return store->AccountByLogin(login); });
  auto invitee = co_await std::move(lookup);
  if (!invitee) co_return Failure(req, invitee.error());
  // A store error fails the request, while a lookup that finds nobody is a 404.
  if (!*invitee) co_return ErrorReply(404, "Пользователь не найден");
  const Room& room = call.room->room;
  auto member_task = Call(req.scope, [store, room_id = room.id, id = (*invitee)->id] {
    return store->RoomOf(room_id, id);
  });
  // An invitee who is already a member gets 409 before any invitation is stored.
  auto already = co_await std::move(member_task);
  if (!already) co_return Failure(req, already.error());
  if (*already) co_return ErrorReply(409, "Пользователь уже в этой комнате");

  Invitation invitation;
  invitation.id = NewId();
  invitation.room_id = room.id;
  // The room and inviter names are copied into the invitation, so Invitations can list it without
  // further lookups.
  invitation.room_name = room.name;
  invitation.inviter_id = call.account->id;
  invitation.inviter_name = call.account->name;
  invitation.invitee_id = (*invitee)->id;
  invitation.created_at = Now();
  auto task = Call(req.scope, [store, invitation] { return store->CreateInvitation(invitation); });
  Error err = co_await std::move(task);
  // The known store errors are checked before the general one; otherwise they would be reported
  // through Failure.
  if (err.Is(AlreadyExists())) co_return ErrorReply(409, "Приглашение уже отправлено");
  if (err.Is(Banned())) {
    co_return ErrorReply(
        403,
        "Этого пользователя исключил владелец комнаты; пригласить его снова может только "
        "владелец");
  }
  if (err) co_return Failure(req, err);
  JsonWriter w;
  w.BeginObject();
  w.Member("id", invitation.id);
  w.EndObject();
  // Only the new invitation's id is returned, with 201.
  co_return JsonReply(201, w.Take());
}

Awaitable<ServerResponse> ApiHandlers::ReplaceInviteCode(ServerRequest req) {
  auto entry = EnterRoom(req, RoomRole::kOwner);
  RoomCall call = co_await std::move(entry);
  if (!call) co_return call.refusal;
  Store* store = deps_.store;
  // A fresh code is made here and passed to the store, so the reply can show it without reading
  // the room back.
  std::string code = NewInviteCode();
  auto task = Call(req.scope, [store, room_id = call.room->room.id, code] {
    return store->ReplaceInvite(room_id, code);
  });
  Error err = co_await std::move(task);
  if (err) co_return Failure(req, err);
  // The local copy takes the new code only after the store has accepted it.
  call.room->room.invite_token = code;
  auto json = RoomJson(*call.room, *call.account);
  if (!json) co_return Failure(req, json.error());
  co_return JsonReply(200, std::move(*json));
}

Awaitable<ServerResponse> ApiHandlers::InvitePreview(ServerRequest req) {
  // There is no Authenticate here: anyone holding the token may see the preview.
  Store* store = deps_.store;
  auto task =
      Call(req.scope, [store, token = req.Param("token")] { return store->RoomByInvite(token); });
  auto room = co_await std::move(task);
  if (!room) co_return Failure(req, room.error());
  // An unknown token gets the same 404 text as a deleted room.
  if (!*room) co_return ErrorReply(404, kNoInvite);
  auto owner_task =
      Call(req.scope, [store, id = (*room)->owner_id] { return store->AccountById(id); });
  auto owner = co_await std::move(owner_task);
  if (!owner) co_return Failure(req, owner.error());
  // Only the count: the preview is public, the members' names are not.
  auto members_task = Call(req.scope, [store, id = (*room)->id] { return store->Members(id); });
  auto members = co_await std::move(members_task);
  if (!members) co_return Failure(req, members.error());
  JsonWriter w;
  w.BeginObject();
  w.Member("id", (*room)->id);
  w.Member("name", (*room)->name);
  // A missing owner account leaves the owner name empty instead of failing the request.
  w.Member("owner", *owner ? (*owner)->name : "");
  w.Member("members", static_cast<int64_t>(members->size()));
  // The deep link carries the room's stored token after the fixed scheme prefix.
  w.Member("deep_link", "torvik://join/" + (*room)->invite_token);
  w.EndObject();
  co_return JsonReply(200, w.Take());
}

Awaitable<ServerResponse> ApiHandlers::JoinByInvite(ServerRequest req) {
  auto auth = Authenticate(req);
  Caller caller = co_await std::move(auth);
  if (!caller.account) co_return caller.refusal;
  Store* store = deps_.store;
  auto task =
      Call(req.scope, [store, token = req.Param("token")] { return store->RoomByInvite(token); });
  auto room = co_await std::move(task);
  if (!room) co_return Failure(req, room.error());
  if (!*room) co_return ErrorReply(404, kNoInvite);
  // Joining, and the reply to it, are left to JoinRoom, which AcceptInvitation shares.
  auto join = JoinRoom(req, *caller.account, **room);
  co_return co_await std::move(join);
}

}  // namespace torvik::service
