#pragma once

#include <boost/json/array.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace torvik::desktop {

// The JSON messages between the page and the bridge, the same over every transport (the
// headless shell's WebSocket, the window's script messages):
//   call   {"id": <any>, "method": "GetConfig", "args": [...]}
//   answer {"id": <same>, "result": <value>} or {"id": <same>, "error": "<text>"}
//   event  {"event": "peer:joined", "data": [<values>]}

// A call read from the page.
struct BridgeCall {
  std::string id_json;  // the call's id as JSON text, "null" when it has none
  std::string method;
  boost::json::array args;  // empty when the call gives none
};

// What decoding a message from the page gave: a call, or the answer that refuses it (an
// error answer that carries the message's id when it had a readable one).
struct DecodedMessage {
  bool ok = false;
  BridgeCall call;      // when ok
  std::string refusal;  // otherwise
};

// Reads a call; anything else (not JSON, nested too deep, not an object, no method name, args
// that are not an array) is refused with a clear "bad request: ..." text.
DecodedMessage DecodeCall(std::string_view text);

// The answer to the call with id `id_json`: its result's JSON text, or its error's text.
std::string AnswerMessage(std::string_view id_json, const Result<std::string>& result);
std::string ErrorMessage(std::string_view id_json, const std::string& text);

// An event with its values, each one JSON text.
std::string EventMessage(const std::string& name, const std::vector<std::string>& json_values);

}  // namespace torvik::desktop
