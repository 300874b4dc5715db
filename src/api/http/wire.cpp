/*
 * Turns reply bodies into records and error texts, and builds request bodies. ParseReply finds
 * where the first JSON value ends with a parser that builds nothing, then builds only that prefix
 * with ParseJson. The Read* functions map object keys onto record fields through JsonObjectReader,
 * with some keys read only for certain reply shapes. ReadTexts reads string lists. ParseErrorBody
 * and ErrorText turn an error reply into one line of text, falling back step by step when parts
 * are missing.
 */
#include "api/http/wire.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cstddef>

#include "base/format.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/path_segment.h"

namespace torvik::api::http {
namespace {

namespace json = boost::json;

// Parser events that build nothing: used to find where the first value ends.
struct SkipHandler {
  // basic_parser needs these limits; setting them to Boost.JSON's own maxima lets the skip pass
  // accept any size the building parser would.
  static constexpr size_t max_object_size = json::object::max_size();
  static constexpr size_t max_array_size = json::array::max_size();
  static constexpr size_t max_key_size = json::string::max_size();
  static constexpr size_t max_string_size = json::string::max_size();

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(size_t, json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view, size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, size_t, json::error_code&) { return true; }
  bool on_string_part(json::string_view, size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, size_t, json::error_code&) { return true; }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Keys are written in the order of fields. Each value is written as a string when it holds one and
// as a bool otherwise.
std::string EncodeBody(const JsonFields& fields) {
  JsonWriter w;
  w.BeginObject();
  for (const auto& [key, value] : fields) {
    w.Key(key);
    if (const auto* text = std::get_if<std::string>(&value)) {
      w.String(*text);
    } else {
      w.Bool(std::get<bool>(value));
    }
  }
  w.EndObject();
  return w.Take();
}

std::string PathSegment(std::string_view arg) { return EncodePathSegment(arg); }

Result<json::value> ParseReply(std::string_view body) {
  size_t start = 0;
  while (start < body.size() && IsJsonSpace(body[start])) ++start;
  // A body of only whitespace, or an empty one, fails here with a "json: " text.
  if (start == body.size()) return Error::New("json: unexpected end of input");
  // Find the end of the first value, then build it with the shared reader, which reads
  // numbers exactly.
  json::parse_options opt;
  // With allow_invalid_utf8 set, the skip pass does not reject bad bytes in strings, so ParseJson
  // decides how they are handled.
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;
  json::basic_parser<SkipHandler> skip(opt);
  json::error_code ec;
  // With more set to false the input counts as complete, and write_some stops after the first
  // value. The second array of "[] []" is never read.
  const size_t n = skip.write_some(false, body.data(), body.size(), ec);
  if (ec) return Errorf("json: %s", ec.message());
  // Only the first n bytes go to ParseJson, so an error in trailing data cannot fail the reply.
  return ParseJson(body.substr(0, n));
}

Error ReadAccount(const json::value& v, AccountShape shape, AccountReply& out) {
  JsonObjectReader r(v);
  // Each Read goes through the same reader, whose error() is returned at the end.
  r.Read("id", out.ID).Read("name", out.Name);
  if (shape == AccountShape::kAccount) {
    std::string email;  // part of the reply, not of the user record
    // The email is read into a local and dropped, so only the kAccount shape consumes that key.
    r.Read("email", email);
  }
  r.Read("balance", out.Balance);
  // kNewAccount skips "is_guest" and kMe skips "token"; every other field is read for all three
  // shapes.
  if (shape != AccountShape::kNewAccount) r.Read("is_guest", out.IsGuest);
  if (shape != AccountShape::kMe) r.Read("token", out.Token);
  r.Read("hwid", out.HWID);
  return r.error();
}

Error ReadRoom(const json::value& v, RoomShape shape, Room& out) {
  JsonObjectReader r(v);
  r.Read("id", out.ID).Read("name", out.Name).Read("is_active", out.Active);
  if (shape == RoomShape::kFull) r.Read("is_owner", out.IsOwner);
  r.Read("relay_token", out.Token)
      .Read("relay_url", out.RelayURL)
      .Read("virtual_ip", out.VirtualIP);
  // kCreated replies skip the invite link and deep link; only kFull and kChanged read the nested
  // tariff object.
  if (shape != RoomShape::kCreated)
    r.Read("invite_url", out.InviteURL).Read("deep_link", out.DeepLink);
  if (shape == RoomShape::kFull || shape == RoomShape::kChanged) {
    // The tariff fields are read from a nested object and written straight into the room record.
    r.ReadWith("tariff", [&out](const json::value& tariff) {
      JsonObjectReader t(tariff);
      t.Read("name", out.TariffName)
          .Read("bandwidth_bps", out.BandwidthBps)
          .Read("price_per_minute", out.PricePerMinute);
      return t.error();
    });
  }
  return r.error();
}

Error ReadTariff(const json::value& v, Tariff& out) {
  JsonObjectReader r(v);
  r.Read("id", out.ID)
      .Read("name", out.Name)
      .Read("max_peers", out.MaxPeers)
      .Read("bandwidth_bps", out.BandwidthBps)
      .Read("price_per_minute", out.PricePerMinute);
  return r.error();
}

Error ReadMember(const json::value& v, RoomMember& out) {
  JsonObjectReader r(v);
  r.Read("username", out.Username).Read("virtual_ip", out.VirtualIP);
  return r.error();
}

Error ReadRoomInvite(const json::value& v, RoomInvite& out) {
  JsonObjectReader r(v);
  r.Read("id", out.ID)
      .Read("name", out.Name)
      .Read("owner", out.Owner)
      .Read("members", out.Members)
      .Read("deep_link", out.DeepLink);
  return r.error();
}

Error ReadNode(const json::value& v, Node& out) {
  JsonObjectReader r(v);
  r.Read("id", out.ID)
      .Read("name", out.Name)
      .Read("location", out.Location)
      .Read("ping_url", out.PingURL);
  return r.error();
}

Error ReadInvitation(const json::value& v, Invitation& out) {
  JsonObjectReader r(v);
  r.Read("id", out.ID)
      .Read("room_id", out.RoomID)
      .Read("room_name", out.RoomName)
      .Read("inviter_name", out.InviterName);
  return r.error();
}

Error ReadTransaction(const json::value& v, Transaction& out) {
  JsonObjectReader r(v);
  r.Read("id", out.ID)
      .Read("type", out.Type)
      .Read("amount", out.Amount)
      .Read("description", out.Description)
      .Read("created_at", out.CreatedAt);
  return r.error();
}

Error ReadFriend(const json::value& v, Friend& out) {
  JsonObjectReader r(v);
  r.Read("id", out.ID)
      .Read("name", out.Name)
      .Read("is_guest", out.IsGuest)
      .Read("online", out.Online);
  return r.error();
}

Error ReadFriendRequest(const json::value& v, FriendRequest& out) {
  JsonObjectReader r(v);
  r.Read("id", out.ID)
      .Read("from_id", out.FromID)
      .Read("from_name", out.FromName)
      .Read("created_at", out.CreatedAt);
  return r.error();
}

std::optional<std::vector<std::string>> ReadTexts(const json::value& v) {
  std::vector<std::string> texts;
  // A null value gives an empty list, which matches a JSON null body.
  if (v.is_null()) return texts;
  if (!v.is_array()) return std::nullopt;
  for (const json::value& item : v.get_array()) {
    if (item.is_null()) {
      // A null item becomes an empty string, so ["a", null] gives "a" and "".
      texts.emplace_back();
    } else if (item.is_string()) {
      texts.push_back(ToValidUTF8(item.get_string()));
    } else {
      // Any other item kind, such as a number, rejects the whole list, not just that item.
      return std::nullopt;
    }
  }
  return texts;
}

Error ReadBalance(const json::value& v, double& out) {
  JsonObjectReader r(v);
  r.Read("balance", out);
  return r.error();
}

Error detail::NotAnArray(const json::value& v) {
  // For an object this gives "json: cannot unmarshal object into an array", the text the list
  // tests expect.
  return Errorf("json: cannot unmarshal %s into an array", JsonKind(v));
}

ErrorBody ParseErrorBody(std::string_view body) {
  ErrorBody out;
  auto parsed = ParseReply(body);
  // A body that does not parse, or whose value is not an object, gives an empty ErrorBody, which
  // ErrorText turns into "HTTP <status>".
  if (!parsed.ok() || !parsed->is_object()) return out;
  const json::object& object = parsed->get_object();
  // A "message" that is not a string is ignored.
  if (const json::value* m = FindKey(object, "message"); m && m->is_string()) {
    out.message = ToValidUTF8(std::string_view(m->get_string().data(), m->get_string().size()));
  }
  const json::value* errors = FindKey(object, "errors");
  if (!errors || !errors->is_object()) return out;
  for (const auto& field : errors->get_object()) {
    std::vector<std::string> messages;
    // A field whose value is not an array keeps its name with no messages, and non-string items
    // are skipped.
    if (field.value().is_array()) {
      for (const json::value& m : field.value().get_array()) {
        if (!m.is_string()) continue;
        messages.push_back(
            ToValidUTF8(std::string_view(m.get_string().data(), m.get_string().size())));
      }
    }
    // A repeated field name: the last one wins, as with any repeated key.
    out.errors[ToValidUTF8(std::string_view(field.key().data(), field.key().size()))] =
        std::move(messages);
  }
  return out;
}

std::string ErrorText(int status, const ErrorBody& body) {
  std::string joined;
  for (const auto& [field, messages] : body.errors) {
    for (const std::string& m : messages) {
      // Empty messages are skipped, so they add no stray separators.
      if (m.empty()) continue;
      if (!joined.empty()) joined += "; ";
      // One field {"name": ["too short", "", "taken"]} gives "too short; taken".
      joined += m;
    }
  }
  // Field errors come before the message, and the message comes before the bare status. A body
  // with neither gives, for example, "HTTP 404".
  if (!joined.empty()) return joined;
  if (!body.message.empty()) return body.message;
  return Format("HTTP %d", status);
}

}  // namespace torvik::api::http
