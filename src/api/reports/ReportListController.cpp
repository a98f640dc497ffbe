/*
 * Answers a GET for one project's report definitions with a JSON array. bind registers listReports
 * under the name its route row uses; listReports checks the project name, finds the project in the
 * document held by config_ and copies five fields of each report into a new array, leaving the
 * document unchanged.
 */
#include "api/reports/ReportListController.h"

#include <nlohmann/json.hpp>

#include "api/RequestAuth.h"
#include "core/config/ConfigService.h"

namespace arvane::api {

using nlohmann::json;

namespace {

// A value of the wrong type counts as missing: "name": 5 gives the fallback, where a plain get
// would throw.
std::string textOr(const json& object, const char* key, const char* fallback) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

}  // namespace

void ReportListController::bind(ControllerHandlers& handlers) {
    handlers["listReports"] = web::RouteHandler::member(this, &ReportListController::listReports);
}

void ReportListController::listReports(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                       std::string project) {
    if (req->method() == web::HttpMethod::Options) return cb(web::HttpResponse::newResponse(200));
    if (project.empty() || project.size() > kMaxProjectName) return cb(jsonErrorReply(400, "Project name too long"));
    const auto document = config_.document();
    if (!document) return cb(jsonErrorReply(500, "Cannot open config file"));
    const json* found = nullptr;
    if (const auto projects = document->find("projects"); projects != document->end() && projects->is_array()) {
        for (const auto& p : *projects) {
            // A project without a string name reads as "" and cannot match, because an empty
            // request name was refused above. The first of two equal names wins.
            if (p.is_object() && textOr(p, "name", "") == project) {
                found = &p;
                break;
            }
        }
    }
    if (found == nullptr) return cb(jsonErrorReply(404, "Project not found: " + project));
    json list = json::array();
    // A project without a reporting object, or without a reports array, still answers 200 with [].
    const auto module = found->find("reporting");
    if (module != found->end() && module->is_object()) {
        const auto reports = module->find("reports");
        if (reports != module->end() && reports->is_array()) {
            for (const auto& r : *reports) {
                if (!r.is_object()) continue;
                // Copied whole, whatever its JSON type.
                const auto params = r.find("parameters");
                list.push_back({{"id", textOr(r, "id", "")},
                                {"name", textOr(r, "name", "")},
                                {"description", textOr(r, "description", "")},
                                {"format", textOr(r, "format", "pdf")},
                                {"parameters", params != r.end() ? *params : json::array()}});
            }
        }
    }
    auto reply = web::HttpResponse::newResponse(200);
    reply->setContentType("application/json");
    // The replace handler swaps invalid UTF-8 for U+FFFD; the default one would throw.
    reply->setBody(list.dump(-1, ' ', false, json::error_handler_t::replace));
    cb(reply);
}

}  // namespace arvane::api
