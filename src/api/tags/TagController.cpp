#include "api/tags/TagController.h"

#include <cmath>
#include <string_view>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "api/RequestAuth.h"
#include "security/auth/AuthManager.h"
#include "services/TagAccessPolicy.h"
#include "services/TagBrowse.h"
#include "api/tags/TagControllerState.h"
#include "services/TagPropertyView.h"
#include "api/udts/UdtManagerService.h"
#include "core/tags/TagManager.h"
#include "core/tags/TagPropertySchema.h"
#include "core/tags/TagSample.h"

namespace arvane::api {

namespace tag_controller_detail {

State& state() {
    static State s;
    return s;
}

web::HttpResponsePtr jsonError(int status, const std::string& message) { return jsonErrorReply(status, message); }

web::HttpResponsePtr jsonOk(const nlohmann::json& body) { return web::HttpResponse::newJsonResponse(body, 200); }

web::HttpResponsePtr writeErrorReply(const services::WriteOutcome& o) {
    nlohmann::json body;
    const bool codeAsError = o.code == "SIGNATURE_REQUIRED" || o.code == "E_TYPE" || o.code == "E_RANGE";
    body["error"] = codeAsError ? o.code : o.message;
    body["code"] = o.code;
    body["message"] = o.message;
    if (!o.bound.empty()) {
        body["bound"] = o.bound;
        body["limit"] = o.limit;
        body["value"] = o.attempted;
        body["unit"] = o.unit;
    }
    return web::HttpResponse::newJsonResponse(body, o.status);
}

bool hasAuthorization(const web::HttpRequestPtr& req) { return !req->getHeader("Authorization").empty(); }

const nlohmann::json& bodyJson(const web::HttpRequestPtr& req) {
    static const nlohmann::json none;
    const auto* parsed = req->jsonObject().get();
    return parsed ? *parsed : none;
}

services::TagService tagService() {
    const auto& s = state();
    services::TagServiceDeps deps;
    deps.tags = s.tagManager;
    deps.auth = s.authManager;
    deps.audit = s.auditLogger;
    deps.groups = s.tagGroups;
    if (auto* udts = s.udts)
        deps.udtInstances = [udts] {
            std::vector<services::tag_query_detail::UdtInstancePair> out;
            for (const auto& i : udts->instances()) out.emplace_back(i.path, i.udtType);
            return out;
        };
    return services::TagService(std::move(deps), state().accessPolicy(), state().idempotency);
}

std::optional<web::HttpResponsePtr> restCaller(const web::HttpRequestPtr& req, services::Caller& caller) {
    if (!hasAuthorization(req)) {
        caller = services::Caller::anonymous(services::CallerSource::Rest, req->peerAddress());
        return std::nullopt;
    }
    TokenClaims claims;
    if (auto refusal = resolveCaller(static_cast<const AuthManager*>(state().authManager), req, claims))
        return refusal;
    caller = services::Caller::signedInAs(std::move(claims), services::CallerSource::Rest, req->peerAddress());
    return std::nullopt;
}

web::HttpResponsePtr accessRefusal(services::Outcome outcome) {
    if (outcome == services::Outcome::SignInRequired)
        return state().authManager ? jsonError(401, "Missing or malformed Authorization header")
                                   : jsonError(503, "AuthManager not set");
    return jsonError(403, "Insufficient capability");
}

}  // namespace tag_controller_detail

using namespace tag_controller_detail;
using nlohmann::json;

namespace {

const char* qualityText(core::TagQuality q) {
    switch (q) {
        case core::TagQuality::Good: return "Good";
        case core::TagQuality::Bad: return "Bad";
        case core::TagQuality::Uncertain: return "Uncertain";
        case core::TagQuality::Stale: return "Stale";
    }
    return "Unknown";
}

json tagValueJson(const std::string& path, const core::TagValue& value, core::TagQuality quality,
                  core::TimePoint timestamp) {
    return json{{"path", path},
                {"value", tagValueToJson(value)},
                {"quality", qualityText(quality)},
                {"timestamp", timestamp / 1000000}};
}

std::optional<web::HttpResponsePtr> runtimeReader(const web::HttpRequestPtr& req) {
    services::Caller caller;
    if (auto refusal = restCaller(req, caller)) return refusal;
    if (const auto access = tagService().admitRuntime(caller); access.outcome != services::Outcome::Ok)
        return accessRefusal(access.outcome);
    return std::nullopt;
}

}  // namespace

TagProjectFile::TagProjectFile(const core::KordoServices& services, const ControllerConfig& config)
    : configPath(config.configPath),
      document(services.configService == nullptr ? nullptr
                                                  : std::make_unique<ProjectDocument>(services.configService)) {}

TagProjectFile::~TagProjectFile() = default;

void TagController::wire(const core::KordoServices& services, const ControllerConfig& config) {
    auto& s = state();
    s.tagManager = services.tagManager;
    s.authManager = services.authManager;
    s.auditLogger = services.auditLogger;
    s.deviceTags = services.deviceTagRegistry;
    s.policy = services.tagAccessPolicy;
    if (services.udtManager) {
        s.ownUdts = std::make_unique<UdtManagerService>(services.udtManager);
        s.udts = s.ownUdts.get();
    }
}

void TagController::setTagGroupManager(core::TagGroupManager* groups) { state().tagGroups = groups; }
void TagController::setUdtService(IUdtService* udts) { state().udts = udts; }
void TagController::setExpressionHooks(TagExpressionHooks hooks) { state().expressions = std::move(hooks); }
void TagController::setOnMemberWritten(MemberWrittenHook hook) { state().onMemberWritten = std::move(hook); }
void TagController::setOnTagTreeChanged(TagTreeChangedHook hook) { state().onTagTreeChanged = std::move(hook); }

void TagController::resetForTesting() {
    auto& s = state();
    s.tagManager = nullptr;
    s.authManager = nullptr;
    s.auditLogger = nullptr;
    s.udts = nullptr;
    s.ownUdts.reset();
    s.deviceTags = nullptr;
    s.tagGroups = nullptr;
    s.expressions = {};
    s.onMemberWritten = nullptr;
    s.onTagTreeChanged = nullptr;
    s.policy = nullptr;
    s.ownPolicy.reset();
    s.idempotency.clear();
}

services::WriteOutcome TagController::authorizeAndWrite(const services::WriteServices& services,
                                                        const services::WriteRequest& request) {
    return services::authorizeAndWrite(services, request);
}

services::WriteServices TagController::writeServices() { return tagService().writeServices(); }

void TagController::applyTagAccessPolicy(const json& doc) { state().accessPolicy().apply(doc); }
bool TagController::isAdminWriteTag(const std::string& p) { return state().accessPolicy().isAdminWriteTag(p); }
bool TagController::isPublicWritable(const std::string& p) { return state().accessPolicy().isPublicWritable(p); }
bool TagController::isPublicReadable(const std::string& p) { return state().accessPolicy().isPublicReadable(p); }
bool TagController::isPublicReadableTag(const std::string& p) { return state().accessPolicy().isPublicReadableTag(p); }
bool TagController::isAnonymousReadable(const std::string& p) { return state().accessPolicy().isAnonymousReadable(p); }
bool TagController::anonymousRuntimeEnabled() { return state().accessPolicy().anonymousRuntimeEnabled(); }
bool TagController::defaultTagAccessOpen() { return state().accessPolicy().defaultTagAccessOpen(); }
bool TagController::hasPrivateReadTags() { return state().accessPolicy().hasPrivateReadTags(); }
bool TagController::anonymousReadAllowed(const web::HttpRequestPtr& req) {
    return !hasAuthorization(req) && defaultTagAccessOpen();
}

void TagController::getTag(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string path) {
    if (isOptions(req)) return cb(emptyOk());
    services::Caller caller;
    if (auto refusal = restCaller(req, caller)) return cb(*refusal);
    const auto r = tagService().read(caller, services::TagAddress(path));
    switch (r.outcome) {
        case services::Outcome::Ok: break;
        case services::Outcome::SignInRequired:
        case services::Outcome::Forbidden: return cb(accessRefusal(r.outcome));
        case services::Outcome::Unavailable: return cb(jsonError(503, r.reason));
        default: return cb(jsonError(404, r.reason));
    }
    if (r.member.empty()) {
        json body = tagValueJson(r.path, r.sample->value, r.sample->quality, r.sample->timestamp);
        json members = json::object();
        for (const auto& [name, value] : r.members) members[name] = tagValueToJson(value);
        body["members"] = std::move(members);
        return cb(jsonOk(body));
    }
    if (!r.memberValue) return cb(jsonOk(json{{"path", r.path}, {"member", r.member}, {"value", nullptr}}));
    return cb(jsonOk(json{
        {"path", r.path}, {"member", r.member}, {"value", tagValueToJson(*r.memberValue)}, {"custom", r.custom}}));
}

void TagController::getTags(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(emptyOk());
    if (auto refusal = runtimeReader(req)) return cb(*refusal);
    auto* tm = state().tagManager;
    if (!tm) return cb(jsonError(503, "TagManager not set"));
    const auto snapshot = tm->snapshotTags();
    const auto folders = tm->listFolders();
    json tags = json::array();
    for (const auto& t : snapshot) {
        if (!services::tag_query_detail::canReadTag(*tm, t.path)) continue;
        json o = tagValueJson(t.path, t.value, t.quality, t.timestamp);
        o["name"] = services::tag_query_detail::lastSegment(t.path);
        o["type"] = services::tag_query_detail::browseDataTypeName(t.value);
        if (state().udts)
            if (const auto inst = state().udts->instanceTypeAt(t.path)) {
                o["udtInstance"] = inst->path;
                o["udtType"] = inst->udtType;
            }
        tags.push_back(std::move(o));
    }
    for (const auto& f : folders)
        tags.push_back(json{{"path", f},
                            {"name", services::tag_query_detail::lastSegment(f)},
                            {"type", "Folder"},
                            {"value", nullptr},
                            {"quality", "Good"},
                            {"timestamp", 0},
                            {"udtInstance", ""},
                            {"udtType", ""}});
    const auto count = tags.size();
    cb(jsonOk(json{{"tags", std::move(tags)}, {"count", count}}));
}

void TagController::getTagMembers(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(emptyOk());
    if (auto refusal = runtimeReader(req)) return cb(*refusal);
    json members = json::array();
    for (const auto& def : core::tagPropertySchema()) {
        json o{{"name", def.name},
               {"category", core::propertyCategoryName(static_cast<std::uint32_t>(def.category))},
               {"type", core::propertyValueTypeName(static_cast<std::uint32_t>(def.type))},
               {"write", core::tagWritePolicyName(static_cast<std::uint32_t>(def.write))},
               {"configKey", def.configKey},
               {"live", def.live},
               {"enforced", def.enforced}};
        if (auto choices = core::enumValuesOfProperty(def.name); !choices.empty()) o["choices"] = choices;
        members.push_back(std::move(o));
    }
    const auto count = members.size();
    cb(jsonOk(json{{"members", std::move(members)}, {"count", count}}));
}

void TagController::getProviders(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(emptyOk());
    if (auto refusal = runtimeReader(req)) return cb(*refusal);
    auto* tm = state().tagManager;
    if (!tm) return cb(jsonError(503, "TagManager not set"));
    json names = json::array();
    for (const auto& n : tm->providerNames())
        if (n != "SYSTEM") names.push_back(n);
    cb(jsonOk(json{{"providers", std::move(names)}}));
}

namespace {

// Browse and search: the services decide and list; this says it in JSON.
template <class List>
void queryTree(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const char* key, List list) {
    if (isOptions(req)) return cb(emptyOk());
    services::Caller caller;
    if (auto refusal = restCaller(req, caller)) return cb(*refusal);
    const services::TagService::Listing l = list(tagService(), caller);
    switch (l.outcome) {
        case services::Outcome::Ok: break;
        case services::Outcome::SignInRequired:
        case services::Outcome::Forbidden: return cb(accessRefusal(l.outcome));
        case services::Outcome::Unavailable: return cb(jsonError(503, l.reason));
        default: return cb(jsonError(400, l.reason));
    }
    json body{{key, services::tag_query_detail::browseEntriesToJson(l.entries,
                                                                   l.anonymous ? nullptr : state().tagGroups)}};
    if (std::string_view(key) == "matches") body["truncated"] = l.truncated;
    cb(jsonOk(body));
}

}  // namespace

void TagController::browseTags(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    queryTree(req, std::move(cb), "children", [&req](const services::TagService& tags, const services::Caller& c) {
        return tags.browse(c, req->getParameter("path"));
    });
}

void TagController::searchTags(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    queryTree(req, std::move(cb), "matches", [&req](const services::TagService& tags, const services::Caller& c) {
        return tags.search(c, req->getParameter("q"));
    });
}

void TagController::validateTags(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(emptyOk());
    if (auto refusal = runtimeReader(req)) return cb(*refusal);
    auto* tm = state().tagManager;
    if (!tm) return cb(jsonError(503, "TagManager not set"));
    const json& body = bodyJson(req);
    if (!body.is_object() || !body.contains("paths") || !body["paths"].is_array())
        return cb(jsonError(400, "Body must include 'paths' array"));
    const auto& paths = body["paths"];
    if (paths.size() > 2000) {
        spdlog::warn("[TagController] /api/tags/validate rejected batch of {} paths (cap 2000)", paths.size());
        return cb(jsonError(400, "Too many paths (max 2000)"));
    }
    std::unordered_set<std::string> known;
    for (const auto& t : tm->snapshotTags()) known.insert(t.path);
    json missing = json::array();
    for (const auto& p : paths) {
        std::string text;
        if (p.is_string())
            text = p.get<std::string>();
        else if (p.is_null())
            text.clear();
        else if (p.is_boolean())
            text = p.get<bool>() ? "true" : "false";
        else if (p.is_number())
            text = p.dump();
        else
            return cb(jsonError(400, "Each path must be a string"));
        if (!known.count(text)) missing.push_back(text);
    }
    cb(jsonOk(json{{"missing", std::move(missing)}}));
}

}  // namespace arvane::api
