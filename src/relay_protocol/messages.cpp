/*
 * Turns the relay protocol's control messages into JSON text and back. The relay's messages are
 * built as boost::json objects whose members are inserted in ascending key order, and the client's
 * hello and join are written through JsonWriter in that same order, so both ends produce the same
 * compact, sorted form. The relay's strict readers share ParseObject, which uses the depth-limited
 * parser and rejects non-objects, and ReadString. The client's lenient DecodeRelayJSON goes
 * through ParseJson and JsonObjectReader instead.
 */
#include "relay_protocol/messages.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "base/format.h"
#include "base/json_read.h"
#include "base/json_writer.h"

namespace torvik::relay_protocol {
namespace {

namespace json = boost::json;

// Errors name only `what` and the parser's message, never the input, so a token in the text cannot
// leak into them.
Result<json::object> ParseObject(std::string_view text, std::string_view what) {
  boost::system::error_code ec;
  json::value value = ParseJsonLimited(text, ec);
  if (ec) return Errorf("%s is not JSON: %s", what, ec.message());
  if (!value.is_object()) return Errorf("%s is not a JSON object", what);
  return std::move(value.get_object());
}

// Reads a string member; an absent one leaves `out` empty.
Error ReadString(const json::object& object, std::string_view what, std::string_view key,
                 std::string* out) {
  const json::value* v = object.if_contains(key);
  // An absent key is not an error, and out keeps whatever it held.
  if (!v) return Error();
  if (!v->is_string()) return Errorf("%s: %q is not a string", what, key);
  *out = std::string(v->get_string());
  return Error();
}

}  // namespace

Result<Hello> DecodeHello(std::string_view text) {
  auto object = ParseObject(text, "hello");
  if (!object) return object.error();
  Hello hello;
  const json::value* token = object->if_contains("token");
  // The token is checked before the version, so a missing token is reported first; its value is
  // never put into an error.
  if (!token || !token->is_string()) return Error::New("hello: \"token\" is not a string");
  hello.token = std::string(token->get_string());
  const json::value* version = object->if_contains("version");
  if (!version || !version->is_int64()) {
    return Error::New("hello: \"version\" is not an integer");
  }
  hello.version = version->get_int64();
  // Capabilities are only checked for shape and then dropped; null counts as present and so fails.
  if (const json::value* caps = object->if_contains("capabilities"); caps && !caps->is_array()) {
    return Error::New("hello: \"capabilities\" is not an array");
  }
  return hello;
}

Result<JoinRequest> DecodeJoin(std::string_view text) {
  auto object = ParseObject(text, "join");
  if (!object) return object.error();
  std::string type;
  JoinRequest join;
  if (auto err = ReadString(*object, "join", "type", &type)) return err;
  // The type is compared exactly, so a missing type (read as empty) or "Join" is refused.
  if (type != "join") return Errorf("expected a join message, got type %q", type);
  if (auto err = ReadString(*object, "join", "ip", &join.ip)) return err;
  if (auto err = ReadString(*object, "join", "room", &join.room)) return err;
  return join;
}

// Members are inserted in ascending key order; json::object keeps insertion order.
std::string EncodeAuthResponse(std::string_view status, std::string_view user,
                               std::string_view reason) {
  json::object o;
  o["reason"] = reason;
  o["status"] = status;
  o["user"] = user;
  return json::serialize(o);
}

// A fixed literal: with one member there is no key order to keep.
std::string EncodeReady() { return R"({"type":"ready"})"; }

std::string EncodeError(std::string_view reason) {
  json::object o;
  o["reason"] = reason;
  o["type"] = "error";
  return json::serialize(o);
}

// Each peer object gets ip before user, and the outer object gets peers before type, so the keys
// stay sorted at every level; an empty list still writes "peers":[].
std::string EncodePeers(const std::vector<PeerRecord>& peers) {
  json::array list;
  for (const auto& peer : peers) {
    json::object p;
    p["ip"] = peer.ip;
    p["user"] = peer.user;
    list.push_back(std::move(p));
  }
  json::object o;
  o["peers"] = std::move(list);
  o["type"] = "peers";
  return json::serialize(o);
}

std::string EncodePeerJoined(std::string_view ip, std::string_view user) {
  json::object o;
  o["ip"] = ip;
  o["type"] = "peer_joined";
  o["user"] = user;
  return json::serialize(o);
}

std::string EncodePeerLeft(std::string_view ip) {
  json::object o;
  o["ip"] = ip;
  o["type"] = "peer_left";
  return json::serialize(o);
}

std::string EncodeHello(std::string_view relay_token) {
  JsonWriter w;
  w.BeginObject();
  // Capabilities are always sent as an empty array, which DecodeHello accepts.
  w.Key("capabilities");
  w.BeginArray();
  w.EndArray();
  w.Member("token", relay_token);
  w.Member("version", kProtocolVersion);
  w.EndObject();
  return w.Take();
}

std::string EncodeJoin(std::string_view virtual_ip, std::string_view room_id) {
  JsonWriter w;
  w.BeginObject();
  w.Member("ip", virtual_ip);
  w.Member("room", room_id);
  w.Member("type", "join");
  w.EndObject();
  return w.Take();
}

Error DecodeRelayJSON(std::string_view payload, AuthResponse& out) {
  auto value = ParseJson(payload);
  if (!value) return value.error();
  JsonObjectReader r(*value);
  // The three reads are chained on one reader, and r.error() returned after them carries any
  // failure from the chain.
  r.Read("status", out.Status).Read("user", out.User).Read("reason", out.Reason);
  return r.error();
}

Error DecodeRelayJSON(std::string_view payload, SetupReply& out) {
  auto value = ParseJson(payload);
  if (!value) return value.error();
  JsonObjectReader r(*value);
  r.Read("type", out.Type).Read("reason", out.Reason);
  return r.error();
}

}  // namespace torvik::relay_protocol
