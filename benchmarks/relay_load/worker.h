#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "member.h"

namespace torvik::relay_load {

// What the members of a worker do; the main thread moves them from one to the next.
enum class Phase {
  kSetUp,  // connect and join, at most a few set-ups at once
  kRun,    // flooders flood; quiet members send at their rate
  kPause,  // nobody sends; reading goes on
  kStop,   // close every connection and end the thread
};

// One thread with its own epoll loop driving many members. The counters it publishes are
// updated once per batch of events, never per packet.
class Worker {
 public:
  // `setup_window`: how many of its members may be in their set-up at once (the relay
  // closes a source address's connections beyond 16 in set-up). `stamped_rate`: packets a
  // second each quiet member sends in kRun.
  Worker(sockaddr_in relay, size_t setup_window, double stamped_rate);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Before Start only.
  void Add(MemberConfig config);
  size_t size() const { return members_.size(); }

  void Start();
  void SetPhase(Phase phase);
  // Waits for the thread after SetPhase(kStop).
  void Join();

  size_t ready() const { return ready_.load(std::memory_order_relaxed); }
  size_t failed() const { return failed_.load(std::memory_order_relaxed); }
  std::string first_error() const;
  uint64_t packets_received() const { return packets_.load(std::memory_order_relaxed); }

  // After Join: the members with what they measured.
  const std::vector<std::unique_ptr<Member>>& members() const { return members_; }

 private:
  void Run();
  void ConnectMore();
  void Handle(Member* member, Member::Outcome outcome);
  void EnterPhase(Phase phase);
  int SendStampedDue();  // the milliseconds until the next one is due, or -1

  const sockaddr_in relay_;
  const size_t setup_window_;
  const double stamped_rate_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd: SetPhase rings it
  std::thread thread_;
  std::vector<std::unique_ptr<Member>> members_;
  std::vector<Member*> stamped_senders_;

  // The worker thread's own.
  Phase phase_seen_ = Phase::kSetUp;
  size_t next_to_connect_ = 0;
  size_t in_setup_ = 0;
  uint64_t packets_local_ = 0;
  std::chrono::steady_clock::time_point stamped_start_;

  std::atomic<Phase> phase_{Phase::kSetUp};
  std::atomic<size_t> ready_{0};
  std::atomic<size_t> failed_{0};
  std::atomic<uint64_t> packets_{0};
  mutable std::mutex error_mu_;  // guards first_error_
  std::string first_error_;
};

}  // namespace torvik::relay_load
