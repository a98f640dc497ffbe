/*
 * Serves the scripting module's description as JSON, fetched asynchronously from the script
 * engine. The engine produces the JSON text itself, and a success is passed on unparsed. Without
 * an engine, or when the engine fails, the caller gets a well-formed description with no entries.
 */
#include "api/scripting/ScriptingApiController.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/RequestAuth.h"
#include "scripting/ScriptEngine.h"

namespace arvane::api {

namespace {

// Keeps the module and entries keys present, so a client can loop over entries without a special
// case.
web::HttpResponsePtr emptyDescription() {
    return web::HttpResponse::newJsonResponse(
        nlohmann::json{{"module", "arvane"}, {"entries", nlohmann::json::array()}});
}

}  // namespace

ScriptingApiController::ScriptingApiController(Deps deps) : engine_(deps.engine) {}

void ScriptingApiController::bind(ControllerHandlers& handlers) {
    handlers["describeApi"] = web::RouteHandler::member(this, &ScriptingApiController::describeApi);
}

void ScriptingApiController::describeApi(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (req->method() == web::HttpMethod::Options) return cb(web::HttpResponse::newResponse(200));
    if (engine_ == nullptr) return cb(emptyDescription());
    // Answered from the engine's worker; the web thread does not wait.
    engine_->describeApi([cb = std::move(cb)](std::string json, bool ok, std::string error) {
        // A failure reaches the log only; the client sees the empty description and no error
        // status.
        if (!ok) {
            spdlog::warn("[ScriptingApiController] could not describe the scripting API: {}", error);
            return cb(emptyDescription());
        }
        cb(web::HttpResponse::newTextResponse(std::move(json), 200, "application/json"));
    });
}

}  // namespace arvane::api
