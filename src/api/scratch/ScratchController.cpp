/*
 * Answers ping with a 200 JSON reply carrying the number given at construction; the handler
 * captures this, so the controller must outlive it.
 */
#include "api/scratch/ScratchController.h"

#include <nlohmann/json.hpp>

#include "web/HttpResponse.h"

namespace arvane::api {

void ScratchController::bind(ControllerHandlers& handlers) {
    handlers["ping"] = web::RouteHandler([this](const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
        cb(web::HttpResponse::newJsonResponse(nlohmann::json{{"answer", deps_.answer}}, 200));
    });
}

}  // namespace arvane::api
