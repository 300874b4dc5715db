/*
 * Fuzz bodies that abort on any broken reader contract. FuzzReply parses the input with
 * ParseReply, then runs every account, room, list and scalar reader over the same value. It
 * demands "json: " error texts, list lengths that match the array, valid UTF-8 names and an empty
 * OwnerID. FuzzErrorBody takes a status from the first byte and requires ErrorText to give
 * non-empty, valid UTF-8 text.
 */
#include "api/http/fuzz/fuzz_targets.h"

#include <cstdlib>
#include <string_view>

#include "api/http/wire.h"
#include "base/json_read.h"

namespace torvik::api::http::fuzz {
namespace {

// Aborting turns a failed check into a crash that the fuzzer records.
void Check(bool ok) {
  if (!ok) std::abort();
}

// An empty Error means success; only a real error has its text checked.
void CheckError(const Error& err) {
  if (err) Check(err.Text().starts_with("json: "));
}

template <class T, class Read>
void CheckList(const boost::json::value& v, Read read) {
  // The list holds pointers, so the check also covers ReadList allocating every entry.
  std::vector<std::shared_ptr<T>> list;
  Error err = ReadList(v, list, read);
  CheckError(err);
  // The length check runs even when err is set, so a bad item must still leave one entry per array
  // element.
  if (v.is_array()) Check(list.size() == v.get_array().size());
  for (const auto& item : list) Check(item != nullptr);
}

}  // namespace

void FuzzReply(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = ParseReply(body);
  if (!parsed.ok()) {
    CheckError(parsed.error());
    return;
  }
  const boost::json::value& v = *parsed;
  for (AccountShape shape :
       {AccountShape::kAccount, AccountShape::kNewAccount, AccountShape::kMe}) {
    AccountReply account;
    CheckError(ReadAccount(v, shape, account));
    Check(ToValidUTF8(account.Name) == account.Name);
  }
  for (RoomShape shape :
       {RoomShape::kFull, RoomShape::kChanged, RoomShape::kJoined, RoomShape::kCreated}) {
    Room room;
    CheckError(ReadRoom(v, shape, room));
    // No room shape reads an owner id, so OwnerID must stay at its default.
    Check(room.OwnerID.empty());
    CheckList<Room>(
        v, [shape](const boost::json::value& item, Room& r) { return ReadRoom(item, shape, r); });
  }
  CheckList<Tariff>(v, ReadTariff);
  CheckList<RoomMember>(v, ReadMember);
  CheckList<Node>(v, ReadNode);
  CheckList<Invitation>(v, ReadInvitation);
  std::vector<Transaction> transactions;
  CheckError(ReadList(v, transactions, ReadTransaction));
  RoomInvite invite;
  CheckError(ReadRoomInvite(v, invite));
  double balance = 0;
  CheckError(ReadBalance(v, balance));
}

void FuzzErrorBody(const uint8_t* data, size_t size) {
  if (size == 0) return;
  // The status falls in 400–599; a first byte of 255 gives 400 + 55 = 455.
  const int status = 400 + data[0] % 200;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  ErrorBody parsed = ParseErrorBody(body);
  const std::string text = ErrorText(status, parsed);
  Check(!text.empty());
  Check(ToValidUTF8(text) == text);
}

}  // namespace torvik::api::http::fuzz
