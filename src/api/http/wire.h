#pragma once

// The wire format of the service's REST API: request bodies, path segments, reply shapes
// and the error body. Pure functions without I/O, so that they are tested and fuzzed on
// their own.

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "base/result.h"

namespace torvik::api::http {

// A flat request body. The map keeps the keys in ascending byte order, which is the order
// the service expects them in.
using JsonFields = std::map<std::string, std::variant<std::string, bool>>;

// Compact JSON: {"hwid":"…","login":"…","password":"…"}. Never fails.
std::string EncodeBody(const JsonFields& fields);

// `arg` as exactly one path segment: every byte other than ASCII letters, digits and
// - . _ ~ becomes %XX (upper-case hex), so "/", "?", "#" and "%" cannot change the path.
std::string PathSegment(std::string_view arg);

// The first JSON value of a reply body; anything after it is ignored. An empty body (or
// one of white space only) fails with "json: unexpected end of input", malformed JSON with
// "json: <reason>".
Result<boost::json::value> ParseReply(std::string_view body);

// Reply readers. Keys match without regard to letter case, unknown keys are ignored, an
// absent key or a null leaves the field as it is; a value of the wrong JSON type fails
// with a "json: cannot unmarshal ..." error (the other fields are still read). A null in
// place of the whole object reads as an empty object.

// The three sign-in replies, each with its own keys:
//   kAccount     "id", "name", "email" (read, not used), "balance", "is_guest", "token", "hwid"
//   kNewAccount  "id", "name", "balance", "token", "hwid"
//   kMe          "id", "name", "balance", "is_guest", "hwid"
enum class AccountShape { kAccount, kNewAccount, kMe };

struct AccountReply {
  std::string ID;
  std::string Name;
  std::string HWID;
  std::string Token;
  bool IsGuest = false;
  double Balance = 0;
};

Error ReadAccount(const boost::json::value& v, AccountShape shape, AccountReply& out);

// The four room replies:
//   kFull     "id", "name", "is_active", "is_owner", "relay_token", "relay_url",
//             "virtual_ip", "invite_url", "deep_link", "tariff" (object or null:
//             "name", "bandwidth_bps", "price_per_minute")
//   kChanged  kFull without "is_owner"
//   kJoined   kChanged without "tariff"
//   kCreated  kJoined without "invite_url" and "deep_link"
// OwnerID is never set.
enum class RoomShape { kFull, kChanged, kJoined, kCreated };

Error ReadRoom(const boost::json::value& v, RoomShape shape, Room& out);
// "id", "name", "max_peers", "bandwidth_bps", "price_per_minute".
Error ReadTariff(const boost::json::value& v, Tariff& out);
// "username", "virtual_ip".
Error ReadMember(const boost::json::value& v, RoomMember& out);
// "id", "name", "owner", "deep_link".
Error ReadRoomInvite(const boost::json::value& v, RoomInvite& out);
// "id", "name", "location", "ping_url".
Error ReadNode(const boost::json::value& v, Node& out);
// "id", "room_id", "room_name", "inviter_name".
Error ReadInvitation(const boost::json::value& v, Invitation& out);
// "id", "type", "amount", "description", "created_at".
Error ReadTransaction(const boost::json::value& v, Transaction& out);
// "balance".
Error ReadBalance(const boost::json::value& v, double& out);
// "id", "name", "is_guest", "online".
Error ReadFriend(const boost::json::value& v, Friend& out);
// "id", "from_id", "from_name", "created_at".
Error ReadFriendRequest(const boost::json::value& v, FriendRequest& out);
// An array of texts, null elements read as "" (null itself is an empty list); nullopt for
// anything else.
std::optional<std::vector<std::string>> ReadTexts(const boost::json::value& v);

// A JSON array (or null, read as empty) of records, each read by `read` (null elements
// give empty records), in the array's order. Fails with the first element's error, or
// with "json: cannot unmarshal <kind> into an array" when `v` is not an array.
template <class T, class Read>
Error ReadList(const boost::json::value& v, std::vector<T>& out, Read read);
template <class T, class Read>
Error ReadList(const boost::json::value& v, std::vector<std::shared_ptr<T>>& out, Read read);

// The body the service sends with a failure status: "message" and "errors" (field name to
// its messages).
struct ErrorBody {
  std::string message;
  std::map<std::string, std::vector<std::string>> errors;  // field names in byte order
};

// Never fails: an empty or malformed body gives an empty ErrorBody, and a part of the
// wrong JSON type (such as "errors" given as an array) is left empty while the other part
// is still taken. Within "errors", a field whose value is not an array of strings keeps
// only its string messages.
ErrorBody ParseErrorBody(std::string_view body);

// The error text for a failure status: all field messages joined with "; " (fields in
// name order, each field's messages in their order; empty messages skipped); else the
// message; else "HTTP <status>".
std::string ErrorText(int status, const ErrorBody& body);

// ---- implementation of the templates ----

namespace detail {
Error NotAnArray(const boost::json::value& v);
}

template <class T, class Read>
Error ReadList(const boost::json::value& v, std::vector<T>& out, Read read) {
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return detail::NotAnArray(v);
  Error first;
  for (const boost::json::value& item : v.get_array()) {
    T record;
    Error err = read(item, record);
    if (err && !first) first = err;
    out.push_back(std::move(record));
  }
  return first;
}

template <class T, class Read>
Error ReadList(const boost::json::value& v, std::vector<std::shared_ptr<T>>& out, Read read) {
  std::vector<T> records;
  Error err = ReadList(v, records, read);
  out.clear();
  out.reserve(records.size());
  for (T& r : records) out.push_back(std::make_shared<T>(std::move(r)));
  return err;
}

}  // namespace torvik::api::http
