#include "api/RequestWorkers.h"

#include <memory>

#include <spdlog/spdlog.h>

#include "api/RequestAuth.h"

namespace arvane::api {

void answerFromWorkers(IRequestWorkers& workers, web::ResponseCallback&& cb,
                       std::function<web::HttpResponsePtr()> work, std::string busy, const char* component) {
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

}  // namespace arvane::api
