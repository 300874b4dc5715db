#include "desktop/call_dispatcher.h"

#include "desktop/bridge_messages.h"

namespace torvik::desktop {
namespace {

// A task of the dispatcher's group: `bridge` outlives it.
Awaitable<void> AnswerCall(core::Bridge* bridge, Context caller, BridgeCall call,
                           CallDispatcher::Reply reply) {
  auto result = co_await bridge->Call(caller, std::move(call.method), std::move(call.args));
  reply(AnswerMessage(call.id_json, result));
}

}  // namespace

void CallDispatcher::Dispatch(const Context& caller, std::string_view text, Reply reply) {
  if (text.size() > kMaxMessageBytes) {
    reply(ErrorMessage("null", "bad request: the message is too long"));
    return;
  }
  DecodedMessage message = DecodeCall(text);
  if (!message.ok) {
    reply(std::move(message.refusal));
    return;
  }
  // Each call is a task of its own, so a slow call never holds up the others.
  tasks_.Spawn(AnswerCall(&bridge_, caller, std::move(message.call), std::move(reply)));
}

}  // namespace torvik::desktop
