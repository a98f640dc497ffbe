/*
 * Runs queued tasks and timers on one Asio io_context, on whichever thread is inside run(). Calls
 * from other threads either post into the context or guard timers_ with timersMutex_. A timer's id
 * stays in that map until it fires once or is cancelled, and a completion whose id is gone does
 * nothing. The Loop has to be owned by a shared_ptr, since arm() reaches it again through
 * weak_from_this().
 */
#include "web/detail/Loop.h"

#include <boost/asio/post.hpp>

#include <spdlog/spdlog.h>

namespace arvane::web::detail {

namespace asio = boost::asio;

namespace {

// Stopping exceptions here also lets a repeating timer reach its next arm() after its task threw.
void runGuarded(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        spdlog::error("[WebServer] Queued task threw: {}", e.what());
    } catch (...) {
        spdlog::error("[WebServer] Queued task threw a non-standard exception");
    }
}

}  // namespace

Loop::Loop() : guard_(asio::make_work_guard(ioc_)) {}

void Loop::run() {
    threadId_.store(std::this_thread::get_id());
    for (;;) {
        try {
            ioc_.run();
            break;
        } catch (const std::exception& e) {
            spdlog::error("[WebServer] Event loop task failed: {}", e.what());
        }
    }
}

void Loop::queueInLoop(std::function<void()> task) {
    asio::post(ioc_, [task = std::move(task)] { runGuarded(task); });
}

TimerId Loop::runAfter(std::chrono::milliseconds delay, std::function<void()> task) {
    return schedule(delay, std::move(task), false);
}

TimerId Loop::runEvery(std::chrono::milliseconds interval, std::function<void()> task) {
    return schedule(interval, std::move(task), true);
}

void Loop::cancelTimer(TimerId id) {
    std::lock_guard lock(timersMutex_);
    if (const auto it = timers_.find(id); it != timers_.end()) {
        auto timer = it->second;
        timers_.erase(it);
        // A steady_timer must not be used from two threads at once, so the cancel runs on the
        // loop.
        asio::post(ioc_, [timer] { timer->cancel(); });
    }
}

TimerId Loop::schedule(std::chrono::milliseconds delay, std::function<void()> task, bool repeat) {
    auto timer = std::make_shared<asio::steady_timer>(ioc_);
    const TimerId id = nextTimer_.fetch_add(1) + 1;
    {
        std::lock_guard lock(timersMutex_);
        // Registered before arming, because the completion looks the id up and may run before
        // schedule() returns.
        timers_[id] = timer;
    }
    arm(id, timer, delay, std::make_shared<std::function<void()>>(std::move(task)), repeat);
    return id;
}

void Loop::arm(TimerId id, const std::shared_ptr<asio::steady_timer>& timer, std::chrono::milliseconds delay,
               std::shared_ptr<std::function<void()>> task, bool repeat) {
    timer->expires_after(delay);
    std::weak_ptr<Loop> weakSelf = weak_from_this();
    timer->async_wait([weakSelf, id, timer, delay, task, repeat](const boost::system::error_code& ec) {
        auto self = weakSelf.lock();
        if (ec || !self) return;
        {
            std::lock_guard lock(self->timersMutex_);
            if (self->timers_.find(id) == self->timers_.end()) return;
            if (!repeat) self->timers_.erase(id);
        }
        runGuarded(*task);
        if (repeat) {
            std::lock_guard lock(self->timersMutex_);
            // The task may have cancelled its own timer.
            if (self->timers_.find(id) == self->timers_.end()) return;
        }
        // The wait restarts after the task: a 100 ms interval with a 30 ms task starts about every
        // 130 ms.
        if (repeat) self->arm(id, timer, delay, task, true);
    });
}

}  // namespace arvane::web::detail
