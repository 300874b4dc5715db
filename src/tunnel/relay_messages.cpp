/*
 * Builds the hello and join messages sent to the relay, and decodes the relay's replies into
 * AuthResponse or SetupReply records. Keys are written in alphabetical order, matching the formats
 * in the header.
 */
#include "tunnel/relay_messages.h"

#include "base/json_read.h"
#include "base/json_writer.h"

namespace torvik::tunnel {

std::string HelloMessage(std::string_view relay_token) {
  JsonWriter w;
  w.BeginObject();
  w.Key("capabilities");
  w.BeginArray();
  // Empty on purpose: the hello advertises no capabilities.
  w.EndArray();
  w.Member("token", relay_token);
  w.Member("version", 1);
  w.EndObject();
  return w.Take();
}

std::string JoinMessage(std::string_view virtual_ip, std::string_view room_id) {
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
  // A payload that is not JSON returns here, before any field of `out` is touched.
  if (!value) return value.error();
  JsonObjectReader r(*value);
  // The reads are chained on one reader, and r.error() reports any field of the wrong type.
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

}  // namespace torvik::tunnel
