#pragma once

#include <functional>
#include <string>

#include "web/HttpTypes.h"
#include "web/Router.h"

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

}  // namespace arvane::api
