#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "web/HttpTypes.h"
#include "web/Router.h"

namespace arvane::api::system_endpoints {
class BoundedWorkers;
}

namespace arvane::api {

// Where a controller's disk work runs, so a web thread never waits on a
// write, an fsync or a folder walk. A test swaps in one that holds the work.
class IRequestWorkers {
public:
    virtual ~IRequestWorkers() = default;
    // False when the work is refused (queue full or stopping); it is then not
    // run, and is destroyed before this returns.
    virtual bool submit(std::function<void()> work) = 0;
};

// Runs `work` on `workers` and answers `cb` with its reply once it is done;
// `busy` is the 503 text when the workers refuse it, and a throw is a 500.
// `component` names the log lines.
void answerFromWorkers(IRequestWorkers& workers, web::ResponseCallback&& cb, std::function<web::HttpResponsePtr()> work,
                       std::string busy, const char* component);

// `handler` whole, run on `workers` instead of the web thread that routed it:
// its replies stay as they are; `busy` is the 503 text when the workers
// refuse it, and a throw before it answered is a 500.
web::RouteHandler onWorkers(IRequestWorkers& workers, web::RouteHandler handler, std::string busy,
                            const char* component);

// A controller's save workers: the ones its Deps gave, or one thread of its
// own with a bounded queue, stopped (queued work dropped, running work
// joined) when this goes. Declared last in a controller, so it goes first.
class SaveWorkers final {
public:
    SaveWorkers(IRequestWorkers* given, std::size_t queueCapacity, const char* component);
    ~SaveWorkers();
    SaveWorkers(const SaveWorkers&) = delete;
    SaveWorkers& operator=(const SaveWorkers&) = delete;

    // `handler` run whole on these workers (onWorkers), `busy` when refused.
    web::RouteHandler run(web::RouteHandler handler, std::string busy);

private:
    const std::unique_ptr<system_endpoints::BoundedWorkers> own_;
    IRequestWorkers* const workers_;
    const char* const component_;
};

}  // namespace arvane::api
