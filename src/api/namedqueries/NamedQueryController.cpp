#include "api/namedqueries/NamedQueryController.h"

#include <filesystem>

#include <SQLiteCpp/Database.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/BoundedWorkers.h"
#include "api/RequestAuth.h"
#include "core/config/ConfigIndexes.h"
#include "core/config/ConfigService.h"
#include "historian/DatabaseConnectionRegistry.h"
#include "historian/Historian.h"
#include "historian/SqlText.h"
#include "reporting/QueryExecutor.h"
#include "reporting/ReportDataPreparation.h"
#include "reporting/ReportRunner.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "settings/SecuritySettings.h"

namespace arvane::api {

using nlohmann::json;
using security::auth::Capability;

namespace {

constexpr const char* kUpdateAction = "EXECUTE_NAMED_QUERY_UPDATE";

web::HttpResponsePtr compactJson(int status, const json& value) {
    auto reply = web::HttpResponse::newResponse(status);
    reply->setContentType("application/json");
    reply->setBody(value.dump(-1, ' ', false, json::error_handler_t::replace));
    return reply;
}

web::HttpResponsePtr errorReply(int status, const std::string& text) {
    return compactJson(status, json{{"error", text}});
}

// A member that must be text when present; the JSON library's type error otherwise.
std::string textMember(const json& object, const char* key, const char* fallback) {
    const auto it = object.find(key);
    return it == object.end() ? std::string(fallback) : it->get<std::string>();
}

// Who an audit row names; an anonymous caller has no token to name.
struct AuditCaller {
    std::string user = "anonymous";
    std::string role;
    std::string address;
};

struct UpdateRun {
    security::AuditLogger* audit = nullptr;
    AuditCaller who;
    std::string target;

    void record(const char* result) const {
        if (audit != nullptr) audit->log(who.user, who.role, kUpdateAction, target, result, who.address);
    }
};

// The refusal of a caller the query's own kind asks more of than the route
// does (an update needs TagWrite, a select one of the read capabilities), in
// the words of every capability refusal.
CheckResult kindRefusal(const security::auth::AuthManager& auth, bool signedIn,
                        const security::auth::TokenClaims& caller, std::initializer_list<Capability> anyOf) {
    if (!signedIn) return jsonErrorReply(401, "Missing or malformed Authorization header");
    if (auto refused = operationRefusal(auth, caller, anyOf)) return refused;
    return std::nullopt;
}

json rowsReply(std::vector<json> rows) {
    const std::size_t count = rows.size();
    return json{{"rows", std::move(rows)}, {"rowCount", count}};
}

}  // namespace

NamedQueryController::NamedQueryController(NamedQueryDeps deps)
    : deps_(std::move(deps)),
      index_(std::make_unique<core::NamedQueryIndex>(deps_.configService)),
      workers_(std::make_unique<system_endpoints::BoundedWorkers>(4, 32)) {}

NamedQueryController::~NamedQueryController() { workers_->stop(); }

void NamedQueryController::bind(ControllerHandlers& handlers) {
    handlers["listQueries"] = web::RouteHandler::member(this, &NamedQueryController::listQueries);
    handlers["executeQuery"] = web::RouteHandler::member(this, &NamedQueryController::executeQuery);
}

bool NamedQueryController::anonymousRunsAllowed(const std::string& project) const {
    const auto document = deps_.configService.document();
    if (!document || !document->is_object()) return false;
    if (settings::anonymousRuntimeEnabled(*document)) return true;
    const auto projects = document->find("projects");
    if (projects == document->end() || !projects->is_array()) return false;
    for (const auto& p : *projects) {
        if (!p.is_object() || p.value("name", json()) != json(project)) continue;
        return settings::boolSetting(p, "anonymousRuntime", false);
    }
    return false;
}

web::HttpResponsePtr NamedQueryController::anonymousBodyRefusal(std::string_view handler,
                                                                const std::vector<std::string>& args) {
    if (handler == "executeQuery" && !args.empty() && anonymousRunsAllowed(args[0])) return nullptr;
    return Controller::anonymousBodyRefusal(handler, args);
}

void NamedQueryController::listQueries(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                       std::string project) {
    if (req->method() == web::HttpMethod::Options) return cb(web::HttpResponse::newResponse(200));
    if (project.size() > kMaxNameLength) return cb(errorReply(404, "Project not found"));
    try {
        const auto document = deps_.configService.document();
        if (document && document->is_object()) {
            const auto projects = document->find("projects");
            if (projects != document->end() && projects->is_array()) {
                for (const auto& p : *projects) {
                    if (!p.is_object() || p.value("name", json("")) != json(project)) continue;
                    const auto queries = p.find("namedQueries");
                    return cb(compactJson(200, queries != p.end() ? *queries : json::array()));
                }
            }
        }
        cb(errorReply(404, "Project not found: " + project));
    } catch (const std::exception& e) {
        spdlog::error("[NamedQueryController] GET /api/projects/{}/named-queries error: {}", project, e.what());
        cb(errorReply(500, "Internal server error"));
    }
}

void NamedQueryController::executeQuery(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string project,
                                        std::string query) {
    if (req->method() == web::HttpMethod::Options) return cb(web::HttpResponse::newResponse(200));
    bool signedIn = false;
    security::auth::TokenClaims caller;
    if (auto refusal = requireCaller(&deps_.auth, req, signedIn, &caller)) return cb(*refusal);
    // The route's stage let on only a signed-in caller who may run some kind
    // of query; which kind this query needs is checked once it is known.
    if (project.size() > kMaxNameLength) return cb(errorReply(404, "Project not found"));
    if (query.size() > kMaxNameLength) return cb(errorReply(404, "Named query not found"));
    if (req->body().size() > kMaxBodyBytes) return cb(errorReply(413, "Request body too large"));

    json body;
    if (!req->body().empty()) {
        const auto parsed = req->jsonObject();
        if (!parsed) return cb(errorReply(400, "Invalid JSON in request body"));
        body = *parsed;
    }
    json supplied;
    if (body.is_object()) {
        if (const auto p = body.find("parameters"); p != body.end()) supplied = *p;
    }
    if (supplied.is_object() && supplied.size() > kMaxParameters) return cb(errorReply(400, "Too many parameters"));

    core::ProjectQueryMatch match;
    try {
        match = index_->lookupInProject(project, query);
    } catch (const std::exception& e) {
        spdlog::error("[NamedQueryController] POST execute '{}/{}' config error: {}", project, query, e.what());
        return cb(errorReply(500, "Internal server error"));
    }
    if (!match.projectFound) return cb(errorReply(404, "Project not found: " + project));
    if (match.requireAuth && !signedIn) return cb(errorReply(401, "Project requires authentication"));
    if (!match.query) return cb(errorReply(404, "Named query not found: " + query));

    AuditCaller who;
    if (signedIn) who = AuditCaller{caller.username, caller.role, {}};
    who.address = req->peerAddress();
    std::string database, sql, queryType;
    historian::SqlParams params;
    try {
        database = textMember(*match.query, "database", "default");
        sql = textMember(*match.query, "sql", "");
        queryType = textMember(*match.query, "queryType", "select");
        if (sql.empty()) return cb(errorReply(400, "Named query has no SQL"));
        const bool update = queryType == "update";
        const auto binding = body.is_object() ? body.find("binding") : body.end();
        const bool forBinding = body.is_object() && binding != body.end() && *binding == json(true);
        const UpdateRun audit{&deps_.audit, who, project + "/" + query};
        if (update && forBinding) {
            audit.record("denied");
            return cb(errorReply(422, "Named query \"" + query +
                                          "\" is an update query and cannot feed a property binding (it would run on "
                                          "load and on every poll). Bind a select query, or run this one from a button "
                                          "action or script."));
        }
        if (update) {
            if (auto refusal = kindRefusal(deps_.auth, signedIn, caller, {Capability::TagWrite})) {
                audit.record("denied");
                return cb(*refusal);
            }
        } else if (signedIn || !anonymousRunsAllowed(project)) {
            if (auto refusal =
                    kindRefusal(deps_.auth, signedIn, caller, {Capability::RuntimeAccess, Capability::HistoryRead}))
                return cb(*refusal);
        }
        try {
            for (auto& [name, value] : reporting::buildParameterValues(*match.query, supplied))
                params[name] = std::move(value);
        } catch (const reporting::InvalidParameterError& e) {
            if (update) audit.record("failure");
            return cb(errorReply(400, e.what()));
        }

        auto callback = std::make_shared<web::ResponseCallback>(std::move(cb));
        historian::DatabaseConnectionRegistry* registry =
            deps_.historian != nullptr ? deps_.historian->registry() : nullptr;
        const bool queued =
            update ? workers_->submit([registry, audit, database, sql, params, callback] {
                const auto fail = [&](int status, const std::string& text) {
                    audit.record("failure");
                    (*callback)(errorReply(status, text));
                };
                if (registry == nullptr) return fail(503, "Historian registry is unavailable");
                if (registry->backendType(database).empty())
                    return fail(404, "Unknown database connection: " + database);
                const std::string keyword = historian::stripLeadingSqlComments(sql);
                if (keyword != "INSERT" && keyword != "UPDATE" && keyword != "DELETE")
                    return fail(400, "Update-type named query must be INSERT/UPDATE/DELETE");
                std::int32_t affected = 0;
                try {
                    affected = registry->runNonQuery(database, sql, params);
                } catch (const std::exception& e) {
                    return fail(503, "Query failed on connection '" + database + "': " + e.what());
                }
                audit.record("success");
                spdlog::debug("[NamedQueryController] update '{}' (db '{}') affected {} row(s)", audit.target, database,
                              affected);
                (*callback)(compactJson(200, json{{"affectedRows", affected}}));
            })
                   : workers_->submit([registry, file = deps_.defaultDatabaseFile, target = audit.target, database, sql,
                                       params, callback] {
                         try {
                             std::vector<json> rows;
                             if (database.empty() || database == "default") {
                                 std::error_code ec;
                                 if (file.empty() || !std::filesystem::exists(file, ec))
                                     return (*callback)(errorReply(
                                         501,
                                         "Named query execution is unavailable: no SQLite database configured for "
                                         "the default historian connection"));
                                 const auto db = reporting::openReadOnlyDatabase(file, 0);
                                 reporting::QueryRequest request{sql, {params.begin(), params.end()}, kRowCap};
                                 try {
                                     rows = reporting::QueryExecutor(*db).execute(request);
                                 } catch (const reporting::InvalidQueryError& e) {
                                     return (*callback)(errorReply(400, e.what()));
                                 }
                             } else {
                                 if (registry == nullptr)
                                     return (*callback)(errorReply(503, "Historian registry is unavailable"));
                                 if (registry->backendType(database).empty())
                                     return (*callback)(errorReply(404, "Unknown database connection: " + database));
                                 const std::string keyword = historian::stripLeadingSqlComments(sql);
                                 if (keyword != "SELECT" && keyword != "WITH")
                                     return (*callback)(errorReply(400, "Named query must be a SELECT statement"));
                                 std::vector<historian::JsonRow> result;
                                 try {
                                     result = registry->runQuery(database, sql, params);
                                 } catch (const std::exception& e) {
                                     return (*callback)(
                                         errorReply(503, "Query failed on connection '" + database + "': " + e.what()));
                                 }
                                 const std::size_t keep = std::min(result.size(), kRowCap);
                                 rows.reserve(keep);
                                 for (std::size_t i = 0; i < keep; ++i) {
                                     json row = json::object();
                                     for (auto& [k, v] : result[i]) row[k] = std::move(v);
                                     rows.push_back(std::move(row));
                                 }
                             }
                             spdlog::debug("[NamedQueryController] '{}' (db '{}') returned {} row(s)", target, database,
                                           rows.size());
                             (*callback)(compactJson(200, rowsReply(std::move(rows))));
                         } catch (const std::exception& e) {
                             spdlog::error("[NamedQueryController] POST execute '{}' error: {}", target, e.what());
                             (*callback)(errorReply(500, "Query execution failed"));
                         }
                     });
        if (!queued) {
            if (update) audit.record("failure");
            (*callback)(errorReply(503, "Too many named queries are running; try again shortly"));
        }
    } catch (const std::exception& e) {
        spdlog::error("[NamedQueryController] POST execute '{}/{}' error: {}", project, query, e.what());
        if (cb) cb(errorReply(500, "Query execution failed"));
    }
}

}  // namespace arvane::api
