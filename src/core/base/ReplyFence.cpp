/*
 * Delays one callback until every outstanding hold is released. Each hold raises a count, and the
 * function it returns lowers it, so that function must be called exactly once; it also keeps the
 * fence alive.
 */
#include "core/base/ReplyFence.h"

namespace arvane::core {
namespace {

thread_local ReplyFence* tCurrent = nullptr;

}  // namespace

std::shared_ptr<ReplyFence> ReplyFence::current() {
    return tCurrent == nullptr ? nullptr : tCurrent->shared_from_this();
}

ReplyFence::Scope::Scope(ReplyFence& fence) noexcept : previous_(tCurrent) { tCurrent = &fence; }

ReplyFence::Scope::~Scope() { tCurrent = previous_; }

std::function<void()> ReplyFence::hold() {
    {
        std::lock_guard lock(mutex_);
        ++held_;
    }
    return [self = shared_from_this()] { self->release(); };
}

void ReplyFence::release() {
    std::function<void()> then;
    {
        std::lock_guard lock(mutex_);
        // Reaching zero before whenClear was called runs nothing; whenClear then finds no holds
        // and runs its callback itself.
        if (--held_ > 0 || !then_) return;
        then = std::move(then_);
        then_ = nullptr;
    }
    // Runs outside the lock, so the callback may use this fence without deadlocking.
    then();
}

void ReplyFence::whenClear(std::function<void()> then) {
    {
        std::lock_guard lock(mutex_);
        // Only the first call counts; later callbacks are dropped.
        if (cleared_) return;
        cleared_ = true;
        if (held_ > 0) {
            then_ = std::move(then);
            return;
        }
    }
    then();
}

}  // namespace arvane::core
