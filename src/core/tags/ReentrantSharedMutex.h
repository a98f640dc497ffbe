#pragma once

#include <shared_mutex>

namespace arvane::core {

// A read-write lock whose shared side a thread may take again while it holds
// it (even with a writer waiting): only the outermost shared hold reaches the
// underlying lock. Taking it exclusively while holding it shared would wait
// forever, so that throws std::system_error (resource_deadlock_would_occur).
class ReentrantSharedMutex final {
public:
    ReentrantSharedMutex() = default;
    ReentrantSharedMutex(const ReentrantSharedMutex&) = delete;
    ReentrantSharedMutex& operator=(const ReentrantSharedMutex&) = delete;

    void lock();
    void unlock() { mutex_.unlock(); }
    void lock_shared();
    void unlock_shared();
    // How often the calling thread holds this lock shared.
    int sharedDepth() const noexcept;

private:
    std::shared_mutex mutex_;
};

}  // namespace arvane::core
