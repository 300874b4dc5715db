#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/ws_frames.h"

namespace torvik::relay_load {

enum class MemberRole {
  kIdle,     // joins and then only answers pings
  kFlooder,  // writes packets to its peer as fast as TCP takes them
  kQuiet,    // sends stamped packets when told to, and measures the ones it receives
};

struct MemberConfig {
  MemberRole role = MemberRole::kIdle;
  std::string token;
  std::string room;
  uint32_t address = 0;  // its own virtual address (host byte order)
  uint32_t peer = 0;     // where its packets go
  size_t packet_size = 100;
  // A flooder writes from a ring of this many bytes of ready-made frames.
  size_t flood_ring_bytes = 64 * 1024;
  // A quiet member keeps the one-way delays of at most this many packets.
  size_t max_delay_samples = 0;
};

// One relay member on a non-blocking socket, driven by a worker's epoll loop (level
// triggered): connect, WebSocket upgrade, hello, join, then packets. Every buffer is made
// before the packets flow, so a packet costs no allocation.
class Member {
 public:
  enum class State { kNew, kConnecting, kUpgrading, kHello, kJoining, kReady, kFailed };
  enum class Outcome { kNone, kBecameReady, kFailed };

  explicit Member(MemberConfig config);
  ~Member();
  Member(const Member&) = delete;
  Member& operator=(const Member&) = delete;

  // Opens the socket, registers it with `epoll_fd` (its event data is this member) and
  // starts connecting.
  Error Connect(int epoll_fd, const sockaddr_in& relay);

  // Handles the socket's readiness; adds the packets it received to `*packets`.
  Outcome OnEvent(uint32_t events, uint64_t* packets);

  // Closes the socket without a close frame, as the client does.
  void Close();

  // A ready flooder starts or stops writing.
  void SetFlooding(bool on);
  // A ready quiet member sends one packet stamped with the time now.
  Outcome SendStampedPacket();

  MemberRole role() const { return config_.role; }
  State state() const { return state_; }
  // Whether the relay said "ready" to it (it may have failed since).
  bool joined() const { return joined_; }
  const Error& error() const { return error_; }
  uint64_t stamped_sent() const { return stamped_sent_; }
  uint64_t stamped_received() const { return stamped_received_; }
  std::span<const int64_t> delays_ns() const { return delays_ns_; }

 private:
  Outcome Fail(Error error);
  Error OnWritable();
  Error OnReadable(uint64_t* packets, bool* became_ready);
  Error ReadUpgradeAnswer(bool* progressed);
  Error OnMessage(const net::ws::Message& message, uint64_t* packets, bool* became_ready);
  Error Flush();
  Error Flood();
  void SendText(std::string_view text);
  void UpdateInterest();

  MemberConfig config_;
  State state_ = State::kNew;
  bool joined_ = false;
  Error error_;
  int fd_ = -1;
  int epoll_fd_ = -1;
  uint32_t interest_ = 0;
  std::string handshake_key_;
  std::string handshake_answer_;

  net::ws::FrameReader reader_;
  net::ws::FrameWriter out_;  // control frames and stamped packets waiting to go
  size_t out_sent_ = 0;       // bytes of out_ already written

  bool flooding_ = false;
  std::vector<uint8_t> flood_ring_;  // whole masked frames, written round and round
  size_t flood_offset_ = 0;

  std::vector<uint8_t> packet_;  // a stamped packet being built
  uint64_t stamped_sent_ = 0;
  uint64_t stamped_received_ = 0;
  std::vector<int64_t> delays_ns_;
};

}  // namespace torvik::relay_load
