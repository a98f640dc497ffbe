/*
 * Runs submitted callables on a small fixed set of threads fed by one bounded queue. `submit` puts
 * work at the back, and `run`, the loop of each thread, takes it from the front, so work starts in
 * order of arrival. `mutex_` guards the queue, the thread list and `stopping_`. Call `start` after
 * a `stop` only once that `stop` has returned, and never call `stop` from inside submitted work,
 * since a thread cannot join itself.
 */
#include "api/BoundedWorkers.h"

#include <spdlog/spdlog.h>

namespace arvane::api::system_endpoints {

BoundedWorkers::BoundedWorkers(std::size_t threads, std::size_t queueCapacity)
    : threadCount_(threads), capacity_(queueCapacity) {}

BoundedWorkers::~BoundedWorkers() { stop(); }

void BoundedWorkers::start() {
  std::lock_guard lock(mutex_);
  stopping_ = false;
}

bool BoundedWorkers::submit(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  if (stopping_ || queue_.size() >= capacity_) {
    lock.unlock();
    return false;
  }
  // Threads start with the first piece of work, so a gateway that never
  // serves these routes runs none.
  if (threads_.empty()) {
    for (std::size_t i = 0; i < threadCount_; ++i) threads_.emplace_back([this] { run(); });
  }
  queue_.push_back(std::move(work));
  lock.unlock();
  wake_.notify_one();
  return true;
}

void BoundedWorkers::stop() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    // Both lists are taken out under the lock but joined without it, because a waking worker needs
    // `mutex_` to see `stopping_` and return.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
  // Dropped work is destroyed here, outside the lock (its callbacks answer).
}

void BoundedWorkers::run() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // An exception that left a thread's function would end the whole process, so each piece of
    // work is contained here.
    try {
      work();
    } catch (const std::exception& e) {
      spdlog::error("[SystemController] Request failed: {}", e.what());
    } catch (...) {
      spdlog::error("[SystemController] Request failed with an unknown exception.");
    }
  }
}

}  // namespace arvane::api::system_endpoints
