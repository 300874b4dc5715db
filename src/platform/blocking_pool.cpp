/*
 * Runs posted jobs on threads that start only as work arrives, all sharing one mutex-guarded
 * State. Post appends to the queue and starts a thread only when waiting jobs outnumber idle
 * threads and the cap allows. Work takes jobs from the front and runs each with the lock released.
 * Stop marks the state stopped, takes the queue and the threads out under the lock, then calls the
 * dropped jobs with false and joins the threads.
 */
#include "platform/blocking_pool.h"

#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

namespace torvik::platform {

const Error& BlockingPoolStopped() {
  static const Error error = Error::New("blocking pool stopped");
  return error;
}

const Error& BlockingPoolFull() {
  static const Error error = Error::New("blocking pool full");
  return error;
}

struct BlockingPool::State {
  State(size_t threads, size_t queued) : max_threads(threads), max_queued(queued) {}
  const size_t max_threads;
  const size_t max_queued;

  std::mutex mu;  // guards the fields below
  std::condition_variable wake;
  std::deque<Job> queue;
  std::vector<std::thread> threads;
  size_t idle = 0;  // threads waiting for work
  bool stopped = false;
};

// Threads are clamped to at least one; a queue limit of zero makes every Post return
// BlockingPoolFull, since size() >= 0 always holds.
BlockingPool::BlockingPool(size_t threads, size_t queued)
    : state_(std::make_unique<State>(std::max<size_t>(threads, 1), queued)) {}

BlockingPool::~BlockingPool() { Stop(); }

Error BlockingPool::Post(Job job) {
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return BlockingPoolStopped();
  if (state_->queue.size() >= state_->max_queued) return BlockingPoolFull();
  state_->queue.push_back(std::move(job));
  // With two idle threads and one queued job, 1 > 2 fails and no thread starts; with none idle, 1
  // > 0 starts one if fewer than max_threads exist.
  if (state_->queue.size() > state_->idle && state_->threads.size() < state_->max_threads) {
    state_->threads.emplace_back([this] { Work(); });
  }
  state_->wake.notify_one();
  return {};
}

void BlockingPool::Work() {
  std::unique_lock lock(state_->mu);
  for (;;) {
    ++state_->idle;
    state_->wake.wait(lock, [&] { return state_->stopped || !state_->queue.empty(); });
    --state_->idle;
    // Stop has already emptied the queue, so a woken thread leaves without taking work.
    if (state_->stopped) return;
    Job job = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    job(true);
    job = nullptr;  // whatever the job holds goes before the next wait
    lock.lock();
  }
}

void BlockingPool::Stop() {
  std::deque<Job> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    // Dropped jobs are called after the lock is released, so a job that calls Post gets
    // BlockingPoolStopped instead of deadlocking.
    dropped.swap(state_->queue);
    threads.swap(state_->threads);
  }
  state_->wake.notify_all();
  for (Job& job : dropped) job(false);
  // A second Stop finds an empty thread vector and joins nothing.
  for (std::thread& thread : threads) thread.join();
}

}  // namespace torvik::platform
