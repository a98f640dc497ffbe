/*
 * Queues chunks from a reply's handler until the session takes them, with one mutex guarding all
 * state. The handler side calls send and close, which wake the session through the bound Ops; the
 * session side drains with next, reports progress with written and ends with markClosed. Closing
 * has two stages: `closing_` refuses new data but lets the queue drain, while `closed_` discards
 * what is left.
 */
#include "web/detail/StreamHandle.h"

#include <spdlog/spdlog.h>

namespace arvane::web::detail {

bool StreamHandle::send(std::string data) {
    if (data.empty()) return isOpen();
    std::shared_ptr<Ops> ops;
    {
        std::lock_guard lock(mutex_);
        // Until bind has supplied the Ops, sending fails and the data is not queued.
        if (closed_ || closing_ || !ops_) return false;
        pending_ += data.size();
        queue_.push_back(std::move(data));
        ops = ops_;
    }
    // Called after the lock is released, so a wake that comes straight back into this object does
    // not deadlock.
    ops->wake();
    return true;
}

void StreamHandle::close() {
    std::shared_ptr<Ops> ops;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || closing_) return;
        closing_ = true;
        ops = ops_;
    }
    if (ops) ops->wake();
}

bool StreamHandle::isOpen() const {
    std::lock_guard lock(mutex_);
    return !closed_ && !closing_;
}

std::size_t StreamHandle::pendingBytes() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

void StreamHandle::setCloseHandler(std::function<void()> handler) {
    bool runNow = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) runNow = true;
        else closeHandler_ = std::move(handler);
    }
    // `handler` was not moved from in this case, so a handler set after the close still runs, at
    // once and on the caller's thread.
    if (runNow && handler) handler();
}

void StreamHandle::bind(std::shared_ptr<Ops> ops) {
    std::lock_guard lock(mutex_);
    ops_ = std::move(ops);
}

std::optional<std::string> StreamHandle::next(bool& last) {
    std::lock_guard lock(mutex_);
    last = false;
    if (!queue_.empty()) {
        auto s = std::move(queue_.front());
        queue_.pop_front();
        return s;
    }
    // Reported only when the queue is empty, so queued chunks go out before the reply ends.
    last = closing_ && !closed_;
    return std::nullopt;
}

bool StreamHandle::endsAfterQueue() const {
    std::lock_guard lock(mutex_);
    return queue_.empty() && closing_ && !closed_;
}

void StreamHandle::written(std::size_t n) {
    std::lock_guard lock(mutex_);
    // Bytes count as pending until written, not merely until taken by next. The clamp matters when
    // a write completes after markClosed has set the count to zero; a plain subtraction would wrap
    // around.
    pending_ -= std::min(pending_, n);
}

void StreamHandle::markClosed() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        closed_ = true;
        queue_.clear();
        pending_ = 0;
        ops_.reset();
        // Moved out under the lock and run outside it, so the handler may call back into the
        // stream. The early return above keeps it from running twice.
        handler = std::move(closeHandler_);
    }
    if (handler) {
        try {
            handler();
        } catch (const std::exception& e) {
            spdlog::error("[WebServer] Stream close handler threw: {}", e.what());
        }
    }
}

}  // namespace arvane::web::detail
