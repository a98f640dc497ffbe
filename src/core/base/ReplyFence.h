#pragma once

// A reply that must not get ahead of work its handler began, on a thread
// that must not wait for that work itself.
//
// A web loop thread runs a handler inside a Scope of the request's fence.
// Work that would make its caller wait (an audit row's commit, say) asks
// for current(): when there is one, it takes a hold instead of waiting and
// releases it once done, and the server sends the reply when the fence is
// clear. The reply then follows the work as it would have had the thread
// waited, and the thread goes on serving meanwhile.

#include <functional>
#include <memory>
#include <mutex>

namespace arvane::core {

class ReplyFence : public std::enable_shared_from_this<ReplyFence> {
public:
    ReplyFence() = default;
    ReplyFence(const ReplyFence&) = delete;
    ReplyFence& operator=(const ReplyFence&) = delete;
    virtual ~ReplyFence() = default;

    // The fence of the handler the calling thread runs, or null.
    static std::shared_ptr<ReplyFence> current();

    // Makes a fence current on this thread for the scope's life. The fence
    // must be owned by a shared_ptr.
    class Scope {
    public:
        explicit Scope(ReplyFence& fence) noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        ReplyFence* previous_;
    };

    // One piece of work the reply waits for. The returned release is called
    // once, from any thread, when the work has ended; it keeps the fence
    // alive until then.
    [[nodiscard]] std::function<void()> hold();

    // Runs `then` at once when nothing is held, otherwise on the thread of
    // the last release. Only the first call's `then` runs.
    void whenClear(std::function<void()> then);

private:
    void release();

    std::mutex mutex_;
    int held_ = 0;
    bool cleared_ = false;  // whenClear was called
    std::function<void()> then_;
};

}  // namespace arvane::core
