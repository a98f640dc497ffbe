/*
 * Handles the tag-group requests: two reads that answer directly, and two writes that change the
 * project document and then the running tags. A write validates its input, edits the document
 * inside one callback, and there takes a copy of the result. A callback that returns false has
 * changed nothing and leads to an error reply. On success the copy is applied live, then the audit
 * entry, the log line and the reply follow in that order. An exception during the edit skips all
 * of these and becomes a 500.
 */
#include "api/taggroups/TagGroupController.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <string_view>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/ProjectDocument.h"
#include "api/RequestAuth.h"
#include "core/groups/TagGroupManager.h"
#include "core/groups/TagGroupRules.h"
#include "core/groups/TagPolicyApply.h"
#include "core/tags/TagPath.h"
#include "core/tags/TagSample.h"
#include "security/AuditLogger.h"

namespace arvane::api {

using nlohmann::json;

namespace {

bool isOptions(const web::HttpRequestPtr& req) { return req->method() == web::HttpMethod::Options; }

// Upper case makes provider names compare without case, so "plant" and "Plant" both give "PLANT".
// An object with no "name", or an entry that is no object, counts as DEFAULT.
std::string providerKey(const json& provider) {
    return core::upperAscii(provider.is_object() ? provider.value("name", std::string("DEFAULT")) : "DEFAULT");
}

// Covers the providers at the top of the document and those inside each project. The visitor gets
// a mutable entry and may change it in place, but must not add or remove entries, since the array
// is being iterated.
template <class Visit>
void walkEntries(json& doc, Visit visit) {
    const auto visitProviders = [&](json& providers) {
        if (!providers.is_array()) return;
        for (auto& p : providers) {
            // The contains test has to come first: operator[] on a mutable object would insert a
            // null "tags" into the document.
            if (!p.is_object() || !p.contains("tags") || !p["tags"].is_array()) continue;
            const std::string key = providerKey(p);
            for (auto& e : p["tags"])
                if (e.is_object()) visit(key, e);
        }
    };
    if (doc.contains("providers")) visitProviders(doc["providers"]);
    if (doc.contains("projects") && doc["projects"].is_array())
        for (auto& project : doc["projects"])
            if (project.is_object() && project.contains("providers")) visitProviders(project["providers"]);
}

}  // namespace

TagGroupController::TagGroupController(Deps deps)
    : tree_(&deps.tags),
      auditLogger_(&deps.audit),
      groups_(deps.groups),
      monitor_(deps.monitor),
      document_(std::make_unique<ProjectDocument>(&deps.config)),
      saves_(deps.workers, 64, "TagGroupController") {}

// Defined here because the header only forward-declares ProjectDocument, and destroying the
// unique_ptr needs the complete type.
TagGroupController::~TagGroupController() = default;

// The keys must match the handler names in kTagGroupRoutes. The two reads run directly, while both
// writes share saves_ and its refusal text.
void TagGroupController::bind(ControllerHandlers& handlers) {
    handlers["getTagGroups"] = web::RouteHandler::member(this, &TagGroupController::getTagGroups);
    static constexpr const char* kBusy = "Too many tag group changes are waiting; try again shortly";
    handlers["putTagGroups"] = saves_.run(web::RouteHandler::member(this, &TagGroupController::putTagGroups), kBusy);
    handlers["resolveTagGroup"] = web::RouteHandler::member(this, &TagGroupController::resolveTagGroup);
    handlers["assignTagGroups"] =
        saves_.run(web::RouteHandler::member(this, &TagGroupController::assignTagGroups), kBusy);
}

// Takes the whole document, not just the part that changed, and is called only after the edit has
// returned. It can be const because tree_ is mutable.
void TagGroupController::applyLive(const json& doc) const { tree_.applySettings(doc, &groups_, &monitor_); }

void TagGroupController::getTagGroups(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    try {
        const auto doc = document_->read();
        // A document that has no groups yet answers with an empty array, not null.
        const auto it = doc->find("tagGroups");
        cb(web::HttpResponse::newJsonResponse(json{{"groups", it != doc->end() ? *it : json::array()}}));
    } catch (const std::exception& e) {
        cb(jsonErrorReply(500, e.what()));
    }
}

// Answers from the running group manager rather than the document, so it shows what is in force
// now. The tag is not looked up in the tag tree first.
void TagGroupController::resolveTagGroup(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    core::TagGroupManager& groups = groups_;
    const std::string tag = req->getParameter("tag");
    if (tag.empty()) return cb(jsonErrorReply(400, "Query parameter 'tag' is required"));
    const auto info = groups.groupInfoFor(tag);
    // The reply text hangs on the enum's numeric order: 1 is leased, 2 is driven, and every other
    // value reads as direct. Reordering the enum or adding a mode means changing this mapping too.
    const int mode = static_cast<int>(info.mode);
    cb(web::HttpResponse::newJsonResponse(json{{"tag", tag},
                                               {"group", info.name},
                                               {"mode", mode == 1   ? "leased"
                                                        : mode == 2 ? "driven"
                                                                    : "direct"},
                                               {"enabled", info.enabled},
                                               {"effectiveRateMs", groups.effectiveRateMs(tag)},
                                               {"leaseCount", groups.leaseCount(tag)}}));
}

// Replaces the whole group list. Tags whose group would vanish are either moved to "default", if
// the body asks for it, or make the request fail with 409 and a list of their paths.
void TagGroupController::putTagGroups(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    const auto parsed = req->jsonBody();
    if (!parsed) return cb(jsonErrorReply(400, "Body must be valid JSON"));
    const json& body = *parsed;
    // Unknown members are refused so that a misspelt "reassignOrphansToDefault" gives a 400
    // instead of being silently ignored. All of them are gathered for one message, such as 'a',
    // 'b'.
    if (body.is_object()) {
        std::string unknown;
        for (const auto& [key, value] : body.items())
            if (key != "groups" && key != "reassignOrphansToDefault")
                unknown += (unknown.empty() ? "'" : ", '") + key + "'";
        if (!unknown.empty()) return cb(jsonErrorReply(400, "Unknown member(s) " + unknown));
    }
    // The list may come under "groups" or be the body itself. An object without "groups" is handed
    // to the validation whole.
    const json list = body.is_object() && body.contains("groups") ? body["groups"] : body;
    const auto issues = core::validateTagGroupsBody(list);
    if (!issues.empty()) {
        json errors = json::array();
        for (const auto& i : issues) errors.push_back(json{{"index", i.index}, {"message", i.message}});
        auditLogger_->log(caller.username, caller.role, "TAG_GROUPS_SAVE", "tagGroups", "failure", req->peerAddress());
        return cb(web::HttpResponse::newJsonResponse(
            json{{"error", "Invalid tag group configuration"}, {"errors", std::move(errors)}}, 400));
    }
    // "default" counts as present even when the list leaves it out, so a tag in it is never an
    // orphan.
    std::set<std::string> names{"default"};
    for (const auto& g : list) names.insert(g.is_object() ? g.value("name", std::string()) : std::string());
    try {
        json orphaned = json::array();
        int reassigned = 0;
        // Stays null unless the callback runs to its end, which is how the 409 case is told apart
        // below.
        json saved;
        document_->edit([&](json& doc) {
            // With a new list naming only "fast", an entry in "slow" is an orphan. One in "fast"
            // or "default", or with a missing, empty or non-string group, is not.
            const auto isOrphan = [&](const json& e) {
                const auto g = e.find("tagGroup");
                return g != e.end() && g->is_string() && !g->get<std::string>().empty() && !names.count(*g);
            };
            const auto isOrphanMember = [&](const json& g) {
                return g.is_string() && !g.get<std::string>().empty() && !names.count(g.get<std::string>());
            };
            // This pass only collects. Nothing may change until it is known whether orphans exist
            // and whether the caller accepts their reassignment. Paths are reported with the
            // upper-cased provider, as in [PLANT]Area/Level.
            walkEntries(doc, [&](const std::string& provider, json& e) {
                if (isOrphan(e) && e.contains("path") && e["path"].is_string())
                    orphaned.push_back("[" + provider + "]" + e["path"].get<std::string>());
            });
            core::forEachUdtMemberTagGroup(doc, [&](const std::string& path, json& g) {
                if (isOrphanMember(g)) orphaned.push_back(path);
            });
            if (!orphaned.empty()) {
                // A body that is a bare list cannot carry the flag, so any orphan then ends in a
                // 409.
                const bool reassign = body.is_object() && body.contains("reassignOrphansToDefault") &&
                                      body["reassignOrphansToDefault"].get<bool>();
                // Leaves before the first change, so the document is as it was and saved is still
                // null.
                if (!reassign) return false;
                walkEntries(doc, [&](const std::string&, json& e) {
                    if (isOrphan(e)) {
                        e["tagGroup"] = "default";
                        ++reassigned;
                    }
                });
                // A member back in "default" needs no record of its own.
                core::forEachUdtMemberTagGroup(doc, [&](const std::string&, json& g) {
                    if (isOrphanMember(g)) {
                        g = nullptr;
                        ++reassigned;
                    }
                });
            }
            doc["tagGroups"] = list;
            // Copied inside the edit, so the live step works on the document exactly as this
            // request left it.
            saved = doc;
            return true;
        });
        if (saved.is_null())
            return cb(web::HttpResponse::newJsonResponse(
                json{{"error", "Tags still reference a removed tag group"}, {"orphanedTags", orphaned}}, 409));
        applyLive(saved);
        auditLogger_->log(caller.username, caller.role, "TAG_GROUPS_SAVE", "tagGroups", "success", req->peerAddress());
        spdlog::info("[TagGroupController] {} tag group(s) saved by '{}' ({} tag(s) reassigned)", list.size(),
                     caller.username, reassigned);
        cb(web::HttpResponse::newJsonResponse(json{{"saved", true}, {"reassigned", reassigned}}));
    } catch (const std::exception& e) {
        cb(jsonErrorReply(500, e.what()));
    }
}

// Splits "[plant]Area/Level" at the bracket at index 6 into provider "PLANT" and local path
// "Area/Level". It then tries a plain entry, a UDT member and, if allowed, a new entry, in that
// order.
std::string TagGroupController::setTagGroupInDocument(json& doc, const std::string& fullPath, const std::string& group,
                                                      const std::string& dataType, bool allowCreate) {
    if (fullPath.empty() || fullPath.front() != '[') return "notFound";
    const auto close = fullPath.find(']');
    // Refuses a missing bracket as well as "[plant]" with nothing behind it.
    if (close == std::string::npos || close + 1 >= fullPath.size()) return "notFound";
    const std::string provider = core::upperAscii(fullPath.substr(1, close - 1));
    const std::string local = fullPath.substr(close + 1);
    // Remembers the first top-level provider of that name, because the creation step at the end
    // needs it after both searches have failed.
    json* owner = nullptr;
    if (doc.contains("providers") && doc["providers"].is_array()) {
        for (auto& p : doc["providers"]) {
            if (providerKey(p) != provider) continue;
            owner = &p;
            // Guarantees an array for the loop below and for the later push_back.
            if (!p.contains("tags") || !p["tags"].is_array()) p["tags"] = json::array();
            for (auto& e : p["tags"]) {
                // The local path must match exactly, case included; only the provider part ignores
                // case.
                if (e.is_object() && e.value("path", std::string()) == local) {
                    e["tagGroup"] = group;
                    return "updated";
                }
            }
            break;
        }
    }
    // A UDT member keeps its group with its instance and stays a member.
    if (core::setUdtMemberTagGroup(doc, fullPath, group)) return "updated";
    // Providers are not created here: without a matching one the path is "notFound", even when
    // creation is allowed.
    if (owner == nullptr || !allowCreate) return "notFound";
    (*owner)["tags"].push_back(json{{"path", local}, {"dataType", dataType}, {"type", "memory"}, {"tagGroup", group}});
    return "created";
}

// Moves a list of tags into one group and reports on each path separately. Paths that are not
// found do not fail the request.
void TagGroupController::assignTagGroups(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    try {
        const auto parsed = req->jsonBody();
        if (!parsed) return cb(jsonErrorReply(400, "Body must be valid JSON"));
        const json& body = *parsed;
        if (!body.is_object() || !body.contains("paths") || !body["paths"].is_array() || !body.contains("group"))
            return cb(jsonErrorReply(400, "Body must include 'paths' (array) and 'group'"));
        const std::string group = body["group"].get<std::string>();
        bool knownGroup = true;
        json results = json::array();
        json saved;
        document_->edit([&](json& doc) {
            // "default" need not be listed in the document. Other groups are looked up inside the
            // edit, so the check and the assignment see the same document.
            if (group != "default") {
                knownGroup = false;
                if (doc.contains("tagGroups") && doc["tagGroups"].is_array())
                    for (const auto& g : doc["tagGroups"])
                        if (g.is_object() && g.value("name", std::string()) == group) knownGroup = true;
                if (!knownGroup) return false;
            }
            for (const auto& p : body["paths"]) {
                const std::string path = p.get<std::string>();
                std::string result = "notFound";
                // isTag first: a path that does not parse is no tag, not a failure.
                if (tree_.isTag(path))
                    if (const auto sample = tree_.current(path))
                        result = setTagGroupInDocument(doc, path, group, core::dataTypeName(sample->value),
                                                       /*allowCreate=*/true);
                // One result per requested path, in request order. A tag with no entry yet that is
                // sent twice gives "created" and then "updated", as the second pass finds the
                // entry the first one added.
                results.push_back(json{{"path", path}, {"result", result}});
            }
            saved = doc;
            return true;
        });
        // Must come before applyLive, because saved is still null when the group is unknown.
        if (!knownGroup) return cb(jsonErrorReply(404, "Unknown tag group '" + group + "'"));
        applyLive(saved);
        auditLogger_->log(caller.username, caller.role, "TAG_GROUP_ASSIGN", group, "success", req->peerAddress());
        spdlog::info("[TagGroupController] Assigned {} tag(s) to group '{}' by '{}'", body["paths"].size(), group,
                     caller.username);
        cb(web::HttpResponse::newJsonResponse(json{{"group", group}, {"results", std::move(results)}}));
    } catch (const std::exception& e) {
        cb(jsonErrorReply(500, e.what()));
    }
}

}  // namespace arvane::api
