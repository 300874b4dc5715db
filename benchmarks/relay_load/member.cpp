/*
 * Drives one simulated relay client over a nonblocking TCP socket registered with epoll, with the
 * Member itself as the event's data pointer. Connect starts the connection, and each readiness
 * goes to OnEvent. OnEvent handles writability before readability and moves the member through
 * connecting, the WebSocket upgrade, the hello and the join to ready; reaching ready yields
 * kBecameReady once. Any error goes through Fail, which closes the socket and makes later events
 * no-ops. Once ready, a flooder writes a prebuilt ring of binary frames while flooding is on, and
 * a quiet member sends time-stamped packets and records their delays. UpdateInterest asks for
 * writability only when there is something to write.
 */
#include "member.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "packet.h"

namespace torvik::relay_load {
namespace {

namespace ws = net::ws;

// At most this many bytes are read per readiness; the reader makes room for them before each read.
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxMessage = 64 * 1024;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A substring test on the raw bytes rather than a JSON parse; it is used to tell the relay's
// replies apart.
bool Contains(std::span<const uint8_t> bytes, std::string_view needle) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return text.find(needle) != std::string_view::npos;
}

std::string AsText(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Error SystemError(const char* what) { return Errorf("%s: %s", what, std::strerror(errno)); }

}  // namespace

Member::Member(MemberConfig config)
    : config_(std::move(config)),
      reader_(ws::Role::kClient, kMaxMessage),
      out_(ws::Role::kClient),
      packet_(std::max(config_.packet_size, kMinPacketSize)) {
  WriteUdpPacket(config_.address, config_.peer, packet_);
  // Frames are appended until the ring holds at least flood_ring_bytes, so it can exceed that by
  // up to one frame. Each frame gets its own mask key.
  if (config_.role == MemberRole::kFlooder) {
    // Each frame has its own mask key, as a real client's would.
    ws::FrameWriter frames(ws::Role::kClient);
    while (frames.size() < config_.flood_ring_bytes) frames.Append(ws::Opcode::kBinary, packet_);
    flood_ring_.assign(frames.data().begin(), frames.data().end());
  }
  // push_back below the reserved capacity never reallocates, and OnMessage stops recording at that
  // capacity. So the sample store, at least max_delay_samples long, is allocated before measuring
  // and never grows.
  delays_ns_.reserve(config_.max_delay_samples);
}

Member::~Member() {
  if (fd_ >= 0) ::close(fd_);
}

// A nonblocking connect normally fails with EINPROGRESS; the EPOLLOUT interest lets OnWritable
// learn the outcome. Each failure goes through Fail, so state_ and the returned error_ agree.
Error Member::Connect(int epoll_fd, const sockaddr_in& relay) {
  epoll_fd_ = epoll_fd;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    Fail(SystemError("socket"));
    return error_;
  }
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&relay), sizeof relay) != 0 &&
      errno != EINPROGRESS) {
    Fail(SystemError("connect"));
    return error_;
  }
  state_ = State::kConnecting;
  epoll_event event{};
  event.events = interest_ = EPOLLIN | EPOLLOUT;
  event.data.ptr = this;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd_, &event) != 0) {
    Fail(SystemError("epoll_ctl"));
    return error_;
  }
  return Error();
}

// Only the first error is kept: a second call returns kNone, so the caller sees each member fail
// once.
Member::Outcome Member::Fail(Error error) {
  if (state_ == State::kFailed) return Outcome::kNone;
  state_ = State::kFailed;
  error_ = std::move(error);
  if (fd_ >= 0) {
    ::close(fd_);  // also takes it out of the epoll set
    fd_ = -1;
  }
  return Outcome::kFailed;
}

// EPOLLERR and EPOLLHUP reach both handlers, so a failed connect surfaces through SO_ERROR and a
// dropped connection through read.
Member::Outcome Member::OnEvent(uint32_t events, uint64_t* packets) {
  if (state_ == State::kFailed) return Outcome::kNone;
  bool became_ready = false;
  if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
    if (auto err = OnWritable()) return Fail(std::move(err));
  }
  if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
    if (auto err = OnReadable(packets, &became_ready)) return Fail(std::move(err));
  }
  UpdateInterest();
  return became_ready ? Outcome::kBecameReady : Outcome::kNone;
}

Error Member::OnWritable() {
  if (state_ == State::kConnecting) {
    int so_error = 0;
    socklen_t len = sizeof so_error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &len);
    // so_error holds the nonblocking connect's result, for example ECONNREFUSED when nothing
    // listens on the port.
    if (so_error != 0) return Errorf("connect: %s", std::strerror(so_error));
    // A new key for each connection; ReadUpgradeAnswer checks the answer's Sec-WebSocket-Accept
    // against it.
    handshake_key_ = ws::NewHandshakeKey();
    const std::string request = Format(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n",
        handshake_key_);
    // A fresh connection's send buffer takes the whole request.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return SystemError("send upgrade request");
    }
    state_ = State::kUpgrading;
    return Error();
  }
  // Queued frames go first, and the ring is written only once out_ is empty, so a queued frame
  // never lands inside a ring frame.
  if (auto err = Flush()) return err;
  if (flooding_ && out_.empty()) return Flood();
  return Error();
}

// out_sent_ records how much of out_ has gone out, so a send cut short by EAGAIN resumes at the
// same byte. out_ is cleared only once it has all been sent, and until then UpdateInterest keeps
// EPOLLOUT set.
Error Member::Flush() {
  while (out_sent_ < out_.size()) {
    const ssize_t n = ::send(fd_, out_.data().data() + out_sent_, out_.size() - out_sent_,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return Error();
      return SystemError("send");
    }
    out_sent_ += static_cast<size_t>(n);
  }
  out_.clear();  // keeps its capacity
  out_sent_ = 0;
  return Error();
}

// flood_offset_ marks the ring's next byte; a write may stop mid-frame and the next one resumes
// there, so the relay still sees whole frames. With a 65600-byte ring at offset 65000, the parts
// are 600 and 65000 bytes, and sending 1000 gives (65000 + 1000) % 65600 = 400.
Error Member::Flood() {
  // One system call carries the rest of the ring and its start: hundreds of frames.
  iovec parts[2] = {
      {flood_ring_.data() + flood_offset_, flood_ring_.size() - flood_offset_},
      {flood_ring_.data(), flood_offset_},
  };
  const ssize_t n = ::writev(fd_, parts, flood_offset_ > 0 ? 2 : 1);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return Error();
    return SystemError("write");
  }
  flood_offset_ = (flood_offset_ + static_cast<size_t>(n)) % flood_ring_.size();
  return Error();
}

Error Member::OnReadable(uint64_t* packets, bool* became_ready) {
  // Readability before the connect completes is ignored; OnWritable handles that step.
  if (state_ == State::kConnecting) return Error();
  if (state_ == State::kUpgrading) {
    bool upgraded = false;
    if (auto err = ReadUpgradeAnswer(&upgraded)) return err;
    if (!upgraded) return Error();
  } else {
    // One read per readiness, so that members on one worker take turns.
    auto room = reader_.Prepare(kReadChunk);
    const ssize_t n = ::read(fd_, room.data(), room.size());
    if (n == 0) return Error::New("the relay closed the connection");
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return Error();
      return SystemError("read");
    }
    reader_.Commit(static_cast<size_t>(n));
  }
  // Every complete message in the reader is handled before returning, including frames that
  // arrived together with the upgrade answer.
  for (;;) {
    auto message = reader_.Next();
    if (!message) return Errorf("bad frame from the relay: %w", message.error());
    if (!*message) return Error();
    if (auto err = OnMessage(**message, packets, became_ready)) return err;
  }
}

// Accumulates the answer until the blank line that ends the HTTP head, giving up beyond 16 KiB.
// The status line must be 101, and the Accept header must match the key sent.
Error Member::ReadUpgradeAnswer(bool* upgraded) {
  char chunk[4096];
  const ssize_t n = ::read(fd_, chunk, sizeof chunk);
  if (n == 0)
    return Errorf("the relay closed the connection during the upgrade: %q", handshake_answer_);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return Error();
    return SystemError("read upgrade answer");
  }
  handshake_answer_.append(chunk, static_cast<size_t>(n));
  const size_t end = handshake_answer_.find("\r\n\r\n");
  if (end == std::string::npos) {
    if (handshake_answer_.size() > 16 * 1024) return Error::New("upgrade answer too long");
    return Error();
  }
  const std::string_view head(handshake_answer_.data(), end + 4);
  if (head.rfind("HTTP/1.1 101", 0) != 0 ||
      head.find("Sec-WebSocket-Accept: " + ws::AcceptKey(handshake_key_) + "\r\n") ==
          std::string_view::npos) {
    return Errorf("upgrade refused: %q", head);
  }
  // Bytes after the head already belong to the WebSocket stream, so they are handed to the reader
  // rather than dropped.
  const auto* rest = reinterpret_cast<const uint8_t*>(handshake_answer_.data()) + end + 4;
  reader_.Feed({rest, handshake_answer_.size() - end - 4});
  // Swapping with an empty string releases the buffer, which clear would keep.
  std::string().swap(handshake_answer_);
  state_ = State::kHello;
  // The hello is queued and flushed at once, without waiting for another writability event.
  SendText(Format(R"({"capabilities":[],"token":"%s","version":1})", config_.token));
  *upgraded = true;
  return Flush();
}

Error Member::OnMessage(const ws::Message& message, uint64_t* packets, bool* became_ready) {
  switch (message.opcode) {
    case ws::Opcode::kBinary:
      // Binary frames are counted for the caller's totals, and before ready they fail the member.
      if (state_ != State::kReady) return Error::New("a packet before \"ready\"");
      ++*packets;
      if (config_.role == MemberRole::kQuiet) {
        uint64_t sequence;
        int64_t sent_ns;
        if (ReadStamp(message.payload, &sequence, &sent_ns)) {
          ++stamped_received_;
          // The delay is receive time minus the stamp. Both values come from NowNs on the steady
          // clock, which SendStampedPacket also uses.
          if (delays_ns_.size() < delays_ns_.capacity()) delays_ns_.push_back(NowNs() - sent_ns);
        }
      }
      return Error();
    case ws::Opcode::kText:
      if (state_ == State::kHello) {
        // A hello reply without "status":"ok" fails the member.
        if (!Contains(message.payload, R"("status":"ok")")) {
          return Errorf("hello refused: %s", AsText(message.payload));
        }
        state_ = State::kJoining;
        char ip[INET_ADDRSTRLEN];
        // config_.address is held in host order, hence htonl before inet_ntop formats it.
        const in_addr address{htonl(config_.address)};
        ::inet_ntop(AF_INET, &address, ip, sizeof ip);
        SendText(Format(R"({"ip":"%s","room":"%s","type":"join"})", ip, config_.room));
        return Flush();
      }
      if (state_ == State::kJoining) {
        if (Contains(message.payload, R"("type":"error")")) {
          return Errorf("join refused: %s", AsText(message.payload));
        }
        // Any other text during the join is ignored; "ready" moves the member to kReady just once.
        if (Contains(message.payload, R"("type":"ready")")) {
          state_ = State::kReady;
          joined_ = true;
          *became_ready = true;
        }
      }
      return Error();  // the peer notices
    case ws::Opcode::kPing:
      // A flooder is never silent long enough to be pinged, and a pong must not land
      // inside a frame of its ring.
      if (!flooding_) {
        // The pong echoes the ping's payload, as WebSocket requires.
        out_.Append(ws::Opcode::kPong, message.payload);
        return Flush();
      }
      return Error();
    case ws::Opcode::kClose: {
      const auto reason = ws::ParseClosePayload(message.payload);
      // A close frame always ends the member as a failure, reporting the relay's code and reason.
      return Errorf("the relay closed the connection: %d %s", reason.code, reason.reason);
    }
    default:
      return Error();
  }
}

void Member::SendText(std::string_view text) {
  out_.Append(ws::Opcode::kText, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// Leaves state_ and error_ as they are, so a closed member is not counted as failed.
void Member::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  flooding_ = false;
}

// Ignored unless the member is a ready flooder. Turning flooding on adds EPOLLOUT, so the next
// writability event calls Flood.
void Member::SetFlooding(bool on) {
  if (state_ != State::kReady || config_.role != MemberRole::kFlooder) return;
  flooding_ = on;
  UpdateInterest();
}

// Stamps packet_ with the next sequence number and the current time, queues it and tries to send
// it at once; a send error fails the member.
Member::Outcome Member::SendStampedPacket() {
  if (state_ != State::kReady) return Outcome::kNone;
  WriteStamp(packet_, stamped_sent_, NowNs());
  out_.Append(ws::Opcode::kBinary, packet_);
  ++stamped_sent_;
  if (auto err = Flush()) return Fail(std::move(err));
  UpdateInterest();
  return Outcome::kNone;
}

// epoll_ctl runs only when the wanted set changes. EPOLLOUT is wanted while connecting, while out_
// holds unsent bytes, or while flooding; otherwise it is dropped so that an idle writable socket
// doesn't keep waking the worker.
void Member::UpdateInterest() {
  if (fd_ < 0) return;
  uint32_t wanted = EPOLLIN;
  if (state_ == State::kConnecting || !out_.empty() || flooding_) wanted |= EPOLLOUT;
  if (wanted == interest_) return;
  epoll_event event{};
  event.events = interest_ = wanted;
  event.data.ptr = this;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd_, &event);
}

}  // namespace torvik::relay_load
