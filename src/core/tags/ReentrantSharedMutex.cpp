#include "core/tags/ReentrantSharedMutex.h"

#include <system_error>
#include <vector>

namespace arvane::core {

namespace {

struct Hold {
    const ReentrantSharedMutex* lock;
    int depth;
};

// The shared holds of this thread; a thread rarely holds more than one or two.
thread_local std::vector<Hold> tHolds;

Hold* findHold(const ReentrantSharedMutex* lock) noexcept {
    for (auto& h : tHolds) {
        if (h.lock == lock) return &h;
    }
    return nullptr;
}

}  // namespace

void ReentrantSharedMutex::lock() {
    if (findHold(this) != nullptr) throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    mutex_.lock();
}

void ReentrantSharedMutex::lock_shared() {
    if (Hold* h = findHold(this)) {
        ++h->depth;
        return;
    }
    tHolds.reserve(4);
    mutex_.lock_shared();
    tHolds.push_back(Hold{this, 1});
}

void ReentrantSharedMutex::unlock_shared() {
    Hold* h = findHold(this);
    if (h == nullptr) return;
    if (--h->depth > 0) return;
    *h = tHolds.back();
    tHolds.pop_back();
    mutex_.unlock_shared();
}

int ReentrantSharedMutex::sharedDepth() const noexcept {
    const Hold* h = findHold(this);
    return h ? h->depth : 0;
}

}  // namespace arvane::core
