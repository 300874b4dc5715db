/*
 * Drives many members from one thread with an epoll loop. Run starts connections within a bounded
 * set-up window and passes each socket event to its member. Handle turns each member's outcome
 * into counters and another connection. The main thread changes the phase with SetPhase, which
 * stores the atomic and rings the eventfd so a blocked epoll_wait returns; the loop applies the
 * new phase through EnterPhase. In kRun, quiet members send stamped packets on a schedule counted
 * from the start of the run, and the loop's timeout is the wait until the next one is due.
 */
#include "worker.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace torvik::relay_load {

Worker::Worker(sockaddr_in relay, size_t setup_window, double stamped_rate)
    : relay_(relay), setup_window_(std::max<size_t>(1, setup_window)), stamped_rate_(stamped_rate) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  // Run tells the wake-up apart by this null pointer and casts every other event's pointer to a
  // Member.
  event.data.ptr = nullptr;  // the wake-up, not a member
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event);
}

Worker::~Worker() {
  if (thread_.joinable()) {
    // The thread is stopped before members_ is cleared, so the loop never touches a destroyed
    // member.
    SetPhase(Phase::kStop);
    thread_.join();
  }
  members_.clear();
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

void Worker::Add(MemberConfig config) {
  members_.push_back(std::make_unique<Member>(std::move(config)));
  if (members_.back()->role() == MemberRole::kQuiet)
    stamped_senders_.push_back(members_.back().get());
}

void Worker::Start() {
  thread_ = std::thread([this] { Run(); });
}

void Worker::SetPhase(Phase phase) {
  phase_.store(phase);
  const uint64_t one = 1;
  // The value only wakes epoll_wait. Run reads phase_ itself, so phases set between two turns of
  // the loop collapse into the latest.
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void Worker::Join() {
  if (thread_.joinable()) thread_.join();
}

std::string Worker::first_error() const {
  std::lock_guard lock(error_mu_);
  return first_error_;
}

void Worker::ConnectMore() {
  // Handle calls this again whenever a member leaves set-up, so the window refills until every
  // member has been tried.
  while (in_setup_ < setup_window_ && next_to_connect_ < members_.size()) {
    Member* member = members_[next_to_connect_++].get();
    ++in_setup_;
    // A true result from Connect is handled at once as a failure, which frees the slot it just
    // took.
    if (member->Connect(epoll_fd_, relay_)) Handle(member, Member::Outcome::kFailed);
  }
}

void Worker::Handle(Member* member, Member::Outcome outcome) {
  if (outcome == Member::Outcome::kNone) return;
  if (outcome == Member::Outcome::kBecameReady) {
    --in_setup_;
    ready_.fetch_add(1, std::memory_order_relaxed);
    // EnterPhase switched the members present at the start of kRun; this switches on one that
    // becomes ready later.
    if (phase_seen_ == Phase::kRun) member->SetFlooding(true);
  } else {
    // Only a member not yet joined still holds a set-up slot.
    if (!member->joined()) --in_setup_;
    {
      std::lock_guard lock(error_mu_);
      if (first_error_.empty()) first_error_ = member->error().Text();
    }
    failed_.fetch_add(1, std::memory_order_relaxed);
  }
  ConnectMore();
}

void Worker::EnterPhase(Phase phase) {
  phase_seen_ = phase;
  for (auto& member : members_) member->SetFlooding(phase == Phase::kRun);
  if (phase == Phase::kRun) stamped_start_ = std::chrono::steady_clock::now();
}

int Worker::SendStampedDue() {
  if (phase_seen_ != Phase::kRun || stamped_senders_.empty() || stamped_rate_ <= 0) return -1;
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stamped_start_).count();
  // Packet k is due at k/rate seconds. For example, rate 50 and elapsed 0.11 s give 5+1 = 6 due.
  const auto due = static_cast<uint64_t>(elapsed * stamped_rate_) + 1;
  uint64_t least_sent = UINT64_MAX;
  for (Member* member : stamped_senders_) {
    while (member->state() == Member::State::kReady && member->stamped_sent() < due) {
      Handle(member, member->SendStampedPacket());
    }
    least_sent = std::min(least_sent, member->stamped_sent());
  }
  // ceil keeps the wait from ending early. The max keeps a past-due time from becoming a negative,
  // endless epoll timeout.
  const double next_at = static_cast<double>(least_sent) / stamped_rate_;
  return std::max(0, static_cast<int>(std::ceil((next_at - elapsed) * 1000)));
}

void Worker::Run() {
  ConnectMore();
  epoll_event events[256];
  for (;;) {
    const Phase phase = phase_.load();
    if (phase != phase_seen_) {
      if (phase == Phase::kStop) break;
      EnterPhase(phase);
    }
    const int due_ms = SendStampedDue();
    const int n = ::epoll_wait(epoll_fd_, events, 256, due_ms >= 0 ? due_ms : 200);
    for (int i = 0; i < n; ++i) {
      auto* member = static_cast<Member*>(events[i].data.ptr);
      if (!member) {
        uint64_t count;
        // Draining the counter stops the level-triggered EPOLLIN from firing on every wait.
        [[maybe_unused]] const ssize_t r = ::read(wake_fd_, &count, sizeof count);
        continue;
      }
      Handle(member, member->OnEvent(events[i].events, &packets_local_));
    }
    packets_.store(packets_local_, std::memory_order_relaxed);
  }
  // Closing the sockets here makes the relay see every member leave at once.
  for (auto& member : members_) member->Close();
}

}  // namespace torvik::relay_load
