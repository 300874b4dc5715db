// Room management and queries that do not enter a room.
#include <utility>

#include "api/invite_text.h"
#include "core/invite_token.h"
#include "core/room_operations.h"

namespace torvik::core {
namespace {

// The three overloads are picked by record type inside ToInfos; they copy fields one to one.
NodeInfo ToInfo(const api::Node& n) {
  return NodeInfo{.ID = n.ID, .Name = n.Name, .Location = n.Location, .PingURL = n.PingURL};
}

TariffInfo ToInfo(const api::Tariff& t) {
  return TariffInfo{.ID = t.ID,
                    .Name = t.Name,
                    .MaxPeers = t.MaxPeers,
                    .BandwidthBps = t.BandwidthBps,
                    .PricePerMinute = t.PricePerMinute};
}

InvitationInfo ToInfo(const api::Invitation& i) {
  return InvitationInfo{
      .ID = i.ID, .RoomID = i.RoomID, .RoomName = i.RoomName, .InviterName = i.InviterName};
}

// Every record of the service's list in the interface's form, in order.
template <class Info, class Ptr>
std::vector<Info> ToInfos(const std::vector<Ptr>& records) {
  // Null records are skipped, so the result can be shorter than `records`; the reservation is its
  // upper bound.
  std::vector<Info> infos;
  infos.reserve(records.size());
  for (const auto& record : records) {
    if (record) infos.push_back(ToInfo(*record));
  }
  return infos;
}

}  // namespace

Awaitable<Result<std::vector<api::Room>>> RoomOperations::GetRooms(Context ctx) {
  auto user = d_.accounts.User();
  if (!user) co_return Error::New("not authenticated");
  auto rooms = d_.backend.Current().services.rooms;
  if (!rooms) co_return NoBackend();
  // Rooms are listed for the signed-in user's ID. Null records are skipped, and the rest are
  // copied out of their shared pointers.
  auto listed = co_await rooms->ListRooms(ctx, user->ID);
  if (!listed.ok()) co_return listed.error();
  std::vector<api::Room> list;
  for (const auto& room : *listed) {
    if (room) list.push_back(*room);
  }
  co_return list;
}

Awaitable<Result<InvitePreview>> RoomOperations::PreviewInvite(Context ctx, std::string text) {
  const std::string token = ExtractInviteToken(text, d_.settings.ApiBaseURL());
  // A blank token fails before the service is asked, and nothing about it is logged.
  if (token.empty()) co_return Error::New("пустое приглашение");
  d_.log.Logf("invite: preview token=%s", api::ShortInviteToken(token));
  auto rooms = d_.backend.Current().services.rooms;
  if (!rooms) co_return NoBackend();
  auto found = co_await rooms->GetRoomByInvite(ctx, token);
  if (!found.ok()) {
    d_.log.Logf("invite: preview error: %v", found.error());
    co_return found.error();
  }
  // A successful call whose record is null is turned into an error, so the fields below are never
  // read through a null pointer.
  if (!*found) co_return Error::New("пустой ответ сервиса");
  co_return InvitePreview{
      .Name = (*found)->Name, .Owner = (*found)->Owner, .Members = (*found)->Members};
}

Awaitable<Error> RoomOperations::UpdateRoom(Context ctx, std::string name, std::string tariff_id) {
  // Holding the transition lock keeps a room entry from switching rooms between reading the
  // current room and storing the service's answer.
  auto transition = co_await d_.transitions.Lock(ctx);
  if (!transition.ok()) co_return transition.error();
  const api::RoomPtr current = d_.rooms.CurrentRoom();
  if (!current) co_return Error::New("no room selected");
  auto rooms = d_.backend.Current().services.rooms;
  if (!rooms) co_return NoBackend();
  auto updated =
      co_await rooms->UpdateRoom(ctx, current->ID, std::move(name), std::move(tariff_id));
  if (!updated.ok()) co_return updated.error();
  // Only the controller's record changes; a running tunnel keeps the record it started with.
  d_.rooms.UpdateCurrentRoom(*transition, *updated);
  co_return Error();
}

Awaitable<Result<std::shared_ptr<RoomInfo>>> RoomOperations::ReplaceInviteCode(
    Context ctx, std::string room_id) {
  if (!d_.accounts.User()) co_return Error::New("not authenticated");
  // The lock is taken although `room_id` need not be the current room, so the check and
  // replacement below cannot interleave with an entry.
  auto transition = co_await d_.transitions.Lock(ctx);
  if (!transition.ok()) co_return transition.error();
  auto rooms = d_.backend.Current().services.rooms;
  if (!rooms) co_return NoBackend();
  auto replaced = co_await rooms->ReplaceInviteCode(ctx, room_id);
  if (!replaced.ok()) {
    d_.log.Logf("room: replace invite link error: %v", replaced.error());
    co_return replaced.error();
  }
  d_.log.Logf("room: invite link replaced room=%s", room_id);
  api::RoomPtr room = *replaced;
  // For the current room, only the two link fields are taken from the answer. Another room returns
  // the service's record as it is.
  if (const api::RoomPtr current = d_.rooms.CurrentRoom(); current && current->ID == room->ID) {
    // Only the link changes: the rest of the current record stays as the entry made it.
    auto updated = std::make_shared<api::Room>(*current);
    updated->InviteURL = room->InviteURL;
    updated->DeepLink = room->DeepLink;
    d_.rooms.UpdateCurrentRoom(*transition, updated);
    room = std::move(updated);
  }
  co_return std::make_shared<RoomInfo>(ToRoomInfo(*room));
}

// Creating a room does not enter it; the created record is dropped and only the error is returned.
Awaitable<Error> RoomOperations::CreateRoom(Context ctx, std::string name, std::string tariff_id,
                                            std::string node_id) {
  if (!d_.accounts.User()) co_return Error::New("not authenticated");
  auto rooms = d_.backend.Current().services.rooms;
  if (!rooms) co_return NoBackend();
  auto created =
      co_await rooms->CreateRoom(ctx, std::move(name), std::move(tariff_id), std::move(node_id));
  co_return created.error();
}

Awaitable<Error> RoomOperations::InviteUser(Context ctx, std::string login) {
  // Any member of the current room may invite; only kicking checks the owner flag.
  const api::RoomPtr current = d_.rooms.CurrentRoom();
  if (!current) co_return Error::New("нет активной комнаты");
  auto rooms = d_.backend.Current().services.rooms;
  if (!rooms) co_return NoBackend();
  auto invited = co_await rooms->InviteUser(ctx, current->ID, std::move(login));
  co_return invited.error();
}

Awaitable<Error> RoomOperations::KickMember(Context ctx, std::string username) {
  const api::RoomPtr current = d_.rooms.CurrentRoom();
  if (!current || !d_.rooms.IsOwner()) co_return Error::New("недостаточно прав");
  auto rooms = d_.backend.Current().services.rooms;
  if (!rooms) co_return NoBackend();
  auto kicked = co_await rooms->KickMember(ctx, current->ID, std::move(username));
  co_return kicked.error();
}

Awaitable<Result<std::shared_ptr<std::vector<InvitationInfo>>>> RoomOperations::GetInvitations(
    Context ctx) {
  // Signed out, the call succeeds with a null list rather than an error.
  if (!d_.accounts.User()) co_return std::shared_ptr<std::vector<InvitationInfo>>();
  auto rooms = d_.backend.Current().services.rooms;
  if (!rooms) co_return NoBackend();
  auto listed = co_await rooms->GetInvitations(ctx);
  if (!listed.ok()) co_return listed.error();
  co_return std::make_shared<std::vector<InvitationInfo>>(ToInfos<InvitationInfo>(*listed));
}

Awaitable<Error> RoomOperations::DeclineInvitation(Context ctx, std::string invitation_id) {
  // No signed-in check: the call goes straight to the service when a backend exists.
  auto rooms = d_.backend.Current().services.rooms;
  if (!rooms) co_return NoBackend();
  auto declined = co_await rooms->DeclineInvitation(ctx, std::move(invitation_id));
  co_return declined.error();
}

Awaitable<Result<std::vector<NodeInfo>>> RoomOperations::GetNodes(Context ctx) {
  auto rooms = d_.backend.Current().services.rooms;
  if (!rooms) co_return NoBackend();
  auto listed = co_await rooms->GetNodes(ctx);
  if (!listed.ok()) {
    d_.log.Logf("GetNodes error: %v", listed.error());
    co_return listed.error();
  }
  co_return ToInfos<NodeInfo>(*listed);
}

// Not a coroutine: it returns the pinger's awaitable, which takes the moved context and URL.
Awaitable<int64_t> RoomOperations::PingNode(Context ctx, std::string ping_url) {
  return d_.node_pinger.Ping(std::move(ctx), std::move(ping_url));
}

Awaitable<Result<std::vector<TariffInfo>>> RoomOperations::GetTariffs(Context ctx) {
  auto rooms = d_.backend.Current().services.rooms;
  if (!rooms) co_return NoBackend();
  auto listed = co_await rooms->GetTariffs(ctx);
  if (!listed.ok()) {
    d_.log.Logf("GetTariffs error: %v", listed.error());
    co_return listed.error();
  }
  co_return ToInfos<TariffInfo>(*listed);
}

Awaitable<Result<std::vector<api::Transaction>>> RoomOperations::GetTransactions(Context ctx) {
  // Transactions come from the billing service, not the rooms service, and its result is passed
  // through unchanged.
  auto billing = d_.backend.Current().services.billing;
  if (!billing) co_return NoBackend();
  co_return co_await billing->GetTransactions(ctx);
}

}  // namespace torvik::core
