#pragma once
// One event loop of the server: an io_context run by one thread. Internal to
// the web layer; only the web layer's own sources include Asio.

#include "web/EventLoop.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace arvane::web::detail {

class Loop final : public EventLoop, public std::enable_shared_from_this<Loop> {
public:
    Loop();

    boost::asio::io_context& ioc() { return ioc_; }

    /// Runs the loop on the calling thread until stop() or until it has no
    /// more work once the guard is released.
    void run();
    void releaseGuard() { guard_.reset(); }
    void stop() { ioc_.stop(); }

    void queueInLoop(std::function<void()> task) override;
    TimerId runAfter(std::chrono::milliseconds delay, std::function<void()> task) override;
    TimerId runEvery(std::chrono::milliseconds interval, std::function<void()> task) override;
    void cancelTimer(TimerId id) override;
    bool isInLoopThread() const override { return threadId_.load() == std::this_thread::get_id(); }

    /// Work handed to this loop from other threads and not yet picked up.
    /// While there is some, the loop is awake or already being woken, so a
    /// frame queued for it costs no wake-up of its own and leaves in the
    /// same turn as the others.
    void noteHandoff() { handoffs_.fetch_add(1, std::memory_order_relaxed); }
    void handoffTaken() { handoffs_.fetch_sub(1, std::memory_order_relaxed); }
    bool hasHandoffs() const { return handoffs_.load(std::memory_order_relaxed) > 0; }

private:
    TimerId schedule(std::chrono::milliseconds delay, std::function<void()> task, bool repeat);
    void arm(TimerId id, const std::shared_ptr<boost::asio::steady_timer>& timer, std::chrono::milliseconds delay,
             std::shared_ptr<std::function<void()>> task, bool repeat);

    boost::asio::io_context ioc_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::atomic<std::thread::id> threadId_{};
    std::mutex timersMutex_;
    std::unordered_map<TimerId, std::shared_ptr<boost::asio::steady_timer>> timers_;
    std::atomic<TimerId> nextTimer_{0};
    std::atomic<int> handoffs_{0};
};

}  // namespace arvane::web::detail
