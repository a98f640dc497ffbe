#pragma once
// The two sides of a streamed (chunked or event-stream) reply: what the
// handler writes into and what the session drains. Internal to the web layer.

#include "web/HttpResponse.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace arvane::web::detail {

class StreamHandle final : public ResponseStream {
public:
    struct Ops {
        std::function<void()> wake;  // posts a pump onto the session
    };

    bool send(std::string data) override;
    void close() override;
    bool isOpen() const override;
    std::size_t pendingBytes() const override;
    void setCloseHandler(std::function<void()> handler) override;

    // Session side.
    void bind(std::shared_ptr<Ops> ops);
    /// Next chunk to write; nullopt when none. `last` tells the caller to end the reply.
    std::optional<std::string> next(bool& last);
    /// True when nothing is queued and the handler has closed: the reply
    /// ends with what the session last took.
    bool endsAfterQueue() const;
    void written(std::size_t n);
    void markClosed();

private:
    mutable std::mutex mutex_;
    std::deque<std::string> queue_;
    std::size_t pending_ = 0;
    bool closing_ = false;
    bool closed_ = false;
    std::shared_ptr<Ops> ops_;
    std::function<void()> closeHandler_;
};

/// What the handler holds. Dropping its last reference ends the reply, so a
/// stream the handler forgot does not hold its client for ever.
class StreamOwner final : public ResponseStream {
public:
    explicit StreamOwner(std::shared_ptr<StreamHandle> inner) : inner_(std::move(inner)) {}
    ~StreamOwner() override { inner_->close(); }
    StreamOwner(const StreamOwner&) = delete;
    StreamOwner& operator=(const StreamOwner&) = delete;

    bool send(std::string data) override { return inner_->send(std::move(data)); }
    void close() override { inner_->close(); }
    bool isOpen() const override { return inner_->isOpen(); }
    std::size_t pendingBytes() const override { return inner_->pendingBytes(); }
    void setCloseHandler(std::function<void()> handler) override { inner_->setCloseHandler(std::move(handler)); }

private:
    std::shared_ptr<StreamHandle> inner_;
};

}  // namespace arvane::web::detail
