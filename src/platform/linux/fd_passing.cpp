/*
 * Passes one text message over a Unix socket, optionally with one file descriptor attached as
 * SCM_RIGHTS. SendWithFd attaches the descriptor only when it is not negative. ReceiveWithFd waits
 * up to `timeout_ms` with poll, then reads without blocking. Any message that carries more than
 * one descriptor, or whose text or control data was truncated, is refused, and every descriptor it
 * brought is closed.
 */
#include "platform/linux/fd_passing.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "platform/linux/errno_text.h"

namespace torvik::platform {

Error SendWithFd(int socket, std::string_view text, int fd) {
  // An empty message would read as the other side's end.
  if (text.empty() || text.size() > kMaxPassedText) return Error::New("send: bad message size");
  // iovec takes a non-const pointer, although sendmsg only reads the text.
  iovec part{const_cast<char*>(text.data()), text.size()};
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&msg);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  for (;;) {
    // MSG_NOSIGNAL makes a closed peer return EPIPE instead of raising SIGPIPE.
    if (::sendmsg(socket, &msg, MSG_NOSIGNAL) >= 0) return {};
    if (errno != EINTR) return Errorf("send: %s", ErrnoText(errno));
  }
}

Result<ReceivedMessage> ReceiveWithFd(int socket, int timeout_ms) {
  pollfd wait{socket, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&wait, 1, timeout_ms);
    if (ready > 0) break;
    if (ready == 0) return Error::New("receive: timed out");
    if (errno != EINTR) return Errorf("receive: %s", ErrnoText(errno));
  }
  std::vector<char> text(kMaxPassedText);
  iovec part{text.data(), text.size()};
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  // Room for a few descriptors, so that a sender who sends more is noticed, not cut short.
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // MSG_DONTWAIT keeps recvmsg from blocking after poll, and MSG_CMSG_CLOEXEC marks received
    // descriptors close-on-exec.
    n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Errorf("receive: %s", ErrnoText(errno));

  std::vector<int> fds;
  for (cmsghdr* header = CMSG_FIRSTHDR(&msg); header; header = CMSG_NXTHDR(&msg, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // The number of ints after the control header, so two descriptors give a count of 2.
    const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  if (fds.size() > 1 || (msg.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0) {
    for (int fd : fds) ::close(fd);
    return Error::New("receive: unexpected message");
  }
  ReceivedMessage received;
  // Only the `n` bytes actually received become the text.
  received.text.assign(text.data(), static_cast<size_t>(n));
  if (!fds.empty()) received.fd = fds.front();
  return received;
}

}  // namespace torvik::platform
