/*
 * Moves request work off the thread that routed it and carries the reply back. One way takes a
 * function that returns a reply; the other wraps a whole handler that answers through its
 * callback. Both submit a job, turn a std::exception into a logged 500, and answer 503 on the
 * calling thread when submit refuses. The save workers apply the second way to the workers they
 * were given or to a pool of their own.
 */
#include "api/RequestWorkers.h"

#include <atomic>
#include <memory>
#include <vector>

#include <spdlog/spdlog.h>

#include "api/BoundedWorkers.h"
#include "api/RequestAuth.h"

namespace arvane::api {

void answerFromWorkers(IRequestWorkers& workers, web::ResponseCallback&& cb, std::function<web::HttpResponsePtr()> work,
                       std::string busy, const char* component) {
    // Shared, so the callback is still here to answer when the work is refused.
    auto reply = std::make_shared<web::ResponseCallback>(std::move(cb));
    const bool queued = workers.submit([reply, work = std::move(work), component] {
        web::HttpResponsePtr response;
        try {
            response = work();
        } catch (const std::exception& e) {
            spdlog::error("[{}] A request failed: {}", component, e.what());
            response = jsonErrorReply(500, "Internal server error");
        }
        (*reply)(std::move(response));
    });
    if (!queued) (*reply)(jsonErrorReply(503, busy));
}

namespace {

// A handler may answer and then throw; the caller hears the first answer only.
class OnceReply {
public:
    explicit OnceReply(web::ResponseCallback&& cb) : cb_(std::move(cb)) {}
    void answer(const web::HttpResponsePtr& response) {
        // exchange returns the old value, so the first answer sees false and is sent, and later
        // ones see true and are dropped: a handler that answers 200 and then throws does not also
        // send the 500.
        if (!answered_.exchange(true)) cb_(response);
    }

private:
    web::ResponseCallback cb_;
    std::atomic<bool> answered_{false};
};

}  // namespace

web::RouteHandler onWorkers(IRequestWorkers& workers, web::RouteHandler handler, std::string busy,
                            const char* component) {
    // Read before the lambda below moves the handler away.
    const std::size_t argCount = handler.argCount();
    return web::RouteHandler(
        [&workers, handler = std::move(handler), busy = std::move(busy), component](
            const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::vector<std::string>&& args) {
            auto reply = std::make_shared<OnceReply>(std::move(cb));
            // The handler is copied into each job because the wrapper serves many requests. The
            // arguments belong to one request and are moved, which is why the job is mutable.
            const bool queued = workers.submit([handler, req, reply, args = std::move(args), component]() mutable {
                try {
                    handler(
                        req, [reply](const web::HttpResponsePtr& response) { reply->answer(response); },
                        std::move(args));
                } catch (const std::exception& e) {
                    spdlog::error("[{}] A request failed: {}", component, e.what());
                    reply->answer(jsonErrorReply(500, "Internal server error"));
                }
            });
            if (!queued) reply->answer(jsonErrorReply(503, busy));
        },
        argCount);
}

// own_ is declared before workers_, so the pool already exists when workers_ takes its address.
SaveWorkers::SaveWorkers(IRequestWorkers* given, std::size_t queueCapacity, const char* component)
    : own_(given == nullptr ? std::make_unique<system_endpoints::BoundedWorkers>(1, queueCapacity) : nullptr),
      workers_(given != nullptr ? given : own_.get()),
      component_(component) {}

SaveWorkers::~SaveWorkers() {
    if (own_) own_->stop();
}

web::RouteHandler SaveWorkers::run(web::RouteHandler handler, std::string busy) {
    return onWorkers(*workers_, std::move(handler), std::move(busy), component_);
}

}  // namespace arvane::api
