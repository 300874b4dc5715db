#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

// One message with at most one open descriptor over a Unix socket (SCM_RIGHTS): how the
// adapter helper hands the adapter it made to the client. The socket is of the
// SOCK_SEQPACKET kind, so a message arrives whole or not at all.
namespace torvik::platform {

// The longest text a message carries.
inline constexpr size_t kMaxPassedText = 4096;

// Sends `text` (1 to kMaxPassedText bytes) and, when `fd` is not negative, a copy of that
// descriptor in one message. Does not wait for room: the socket is fresh.
Error SendWithFd(int socket, std::string_view text, int fd);

struct ReceivedMessage {
  std::string text;
  int fd = -1;  // owned by the caller, close-on-exec; -1 when the message carried none
};

// Receives one message; an empty text and no descriptor when the other side closed the
// socket without sending. Waits up to `timeout_ms` (negative: without limit).
Result<ReceivedMessage> ReceiveWithFd(int socket, int timeout_ms);

}  // namespace torvik::platform
