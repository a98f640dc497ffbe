/*
 * Runs a list of transform steps over a sample value and reports what each step gave. preview
 * checks the body, hands the parsed steps to an evaluator together with the signed-in caller's
 * identity, and replies from the evaluator's callback, where previewReply shapes the results.
 */
#include "api/transforms/TransformController.h"

#include <nlohmann/json.hpp>

#include "api/RequestAuth.h"
#include "transforms/TransformEvaluator.h"

namespace arvane::api {

using nlohmann::json;

namespace {

constexpr const char* kNoValueWarning =
    "Binding transform produced no value \xE2\x80\x94 a script must return a value and a node graph must reach a "
    "Return node.";

json previewReply(const json& raw, const std::vector<transforms::TransformEvaluator::StepResult>& results) {
    // "final" starts as the raw value, so an empty list echoes the input; each step then
    // overwrites it and the last one stands.
    json reply{{"raw", raw}, {"steps", json::array()}, {"final", raw}, {"ok", true}};
    bool warn = false;
    for (const auto& r : results) {
        json step{{"type", r.type}, {"value", r.value}, {"ok", r.ok}, {"error", r.error}};
        if (!r.code.empty()) step["code"] = r.code;
        reply["steps"].push_back(std::move(step));
        reply["final"] = r.value;
        if (!r.ok) reply["ok"] = false;
        // Only a step that succeeded and still gave null raises the warning; a failed step already
        // carries its error.
        if (r.ok && transforms::stepTypeRunsCode(r.type) && r.value.is_null()) warn = true;
    }
    if (warn) reply["warning"] = kNoValueWarning;
    return reply;
}

}  // namespace

TransformController::TransformController(Deps deps) : scripts_(deps.scripts) {}

void TransformController::bind(ControllerHandlers& handlers) {
    handlers["preview"] = web::RouteHandler::member(this, &TransformController::preview);
}

void TransformController::preview(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (req->method() == web::HttpMethod::Options) return cb(web::HttpResponse::newResponse(200));
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const auto body = req->jsonObject();
    if (!body || !body->is_object()) return cb(jsonErrorReply(400, "Body must be a JSON object"));
    const auto transformsIt = body->find("transforms");
    // A missing list becomes null, which is accepted and has size 0, so it passes the limit below
    // as an empty list.
    const json transformsValue = transformsIt != body->end() ? *transformsIt : json();
    if (!transformsValue.is_null() && !transformsValue.is_array())
        return cb(jsonErrorReply(400, "'transforms' must be an array"));
    if (transformsValue.size() > kMaxPreviewSteps)
        return cb(jsonErrorReply(400, "'transforms' may hold at most " + std::to_string(kMaxPreviewSteps) + " steps"));
    const auto valueIt = body->find("value");
    json raw = valueIt != body->end() ? *valueIt : json();

    transforms::TransformEvaluator evaluator(scripts_);
    if (const auto tz = body->find("timeZone"); tz != body->end() && tz->is_string())
        evaluator.setTimeZone(tz->get<std::string>());
    transforms::ScriptCaller identity =
        transforms::ScriptCaller::signedIn(caller.username, caller.role, req->peerAddress());
    auto steps = transforms::TransformEvaluator::parseSteps(transformsValue);
    // The callback owns a copy of raw and the moved cb, so the reply needs no local of preview.
    evaluator.evaluateSteps(
        raw, std::move(steps),
        [raw, cb = std::move(cb)](std::vector<transforms::TransformEvaluator::StepResult> results) {
            cb(web::HttpResponse::newJsonResponse(previewReply(raw, results)));
        },
        std::move(identity));
}

}  // namespace arvane::api
