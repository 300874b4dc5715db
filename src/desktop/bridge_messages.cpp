/*
 * Turns the page's call text into a BridgeCall or a ready refusal, and builds the answer, error
 * and event messages sent back. DecodeCall parses with ParseJsonLimited, then checks the message's
 * shape one step at a time, so each refusal after the id has been read carries that id.
 * AnswerMessage falls through to ErrorMessage for a failed result. The id, the result and the
 * event values go in through Raw, so they are expected to be JSON text already; error texts and
 * event names go through String.
 */
#include "desktop/bridge_messages.h"

#include <boost/json/error.hpp>
#include <boost/json/serialize.hpp>

#include "base/format.h"
#include "base/json_read.h"
#include "base/json_writer.h"

namespace torvik::desktop {
namespace {

// A refusal is a decode with ok false whose refusal field holds the finished error answer; call
// stays default-constructed.
DecodedMessage Refuse(std::string_view id_json, const std::string& text) {
  return DecodedMessage{.ok = false, .refusal = ErrorMessage(id_json, text)};
}

}  // namespace

DecodedMessage DecodeCall(std::string_view text) {
  boost::system::error_code parse_error;
  boost::json::value message = ParseJsonLimited(text, parse_error);
  // Depth is checked before the generic failure so that the refusal names the limit: a 100-deep
  // array with kMaxJsonDepth at 64 gives "nested deeper than 64 levels".
  if (parse_error == boost::json::error::too_deep) {
    return Refuse("null", Format("bad request: JSON nested deeper than %d levels", kMaxJsonDepth));
  }
  // Unparsable text and any non-object, such as [1], share one refusal, with id null because no id
  // could be read.
  if (parse_error || !message.is_object()) {
    return Refuse("null", "bad request: expected a JSON object");
  }
  auto& object = message.get_object();
  const auto* id = object.if_contains("id");
  // The id is kept as serialized JSON whatever its type, so the answer echoes it exactly: 7 stays
  // 7, "x" stays "x", and a missing id becomes null.
  std::string id_json = id ? boost::json::serialize(*id) : "null";
  const auto* method = object.if_contains("method");
  if (method == nullptr || !method->is_string()) {
    return Refuse(id_json, "bad request: \"method\" must be a string");
  }
  BridgeCall call{.id_json = std::move(id_json), .method = std::string(method->get_string())};
  // A null args counts as absent and leaves args empty; any other non-array, such as {}, is
  // refused with the id already read.
  if (auto* given = object.if_contains("args"); given != nullptr && !given->is_null()) {
    if (!given->is_array()) return Refuse(call.id_json, "bad request: \"args\" must be an array");
    // Moves the array out of the parsed value, which is not used again after this.
    call.args = std::move(given->get_array());
  }
  return DecodedMessage{.ok = true, .call = std::move(call)};
}

std::string AnswerMessage(std::string_view id_json, const Result<std::string>& result) {
  if (!result.ok()) return ErrorMessage(id_json, result.error().Text());
  JsonWriter w;
  w.BeginObject();
  w.Key("id");
  w.Raw(id_json);
  w.Key("result");
  w.Raw(*result);
  w.EndObject();
  return w.Take();
}

std::string ErrorMessage(std::string_view id_json, const std::string& text) {
  JsonWriter w;
  w.BeginObject();
  w.Key("id");
  w.Raw(id_json);
  w.Key("error");
  w.String(text);
  w.EndObject();
  return w.Take();
}

std::string EventMessage(const std::string& name, const std::vector<std::string>& json_values) {
  JsonWriter w;
  w.BeginObject();
  w.Key("event");
  w.String(name);
  w.Key("data");
  w.BeginArray();
  for (const auto& value : json_values) w.Raw(value);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace torvik::desktop
