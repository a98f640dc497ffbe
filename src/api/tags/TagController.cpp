#include "api/tags/TagController.h"

#include <cmath>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "api/RequestAuth.h"
#include "api/auth/AuthManager.h"
#include "api/tags/TagAccessPolicy.h"
#include "api/tags/TagBrowse.h"
#include "api/tags/TagControllerState.h"
#include "api/tags/TagPropertyView.h"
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

web::HttpResponsePtr writeErrorReply(const WriteOutcome& o) {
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

nlohmann::json tagValueToJson(const core::TagValue& v) {
    switch (v.index()) {
        case 0: return std::get<bool>(v);
        case 1: return std::get<std::int32_t>(v);
        case 2: return std::get<std::int64_t>(v);
        case 3:
        case 4: {
            const double d = v.index() == 3 ? static_cast<double>(std::get<float>(v)) : std::get<double>(v);
            if (!std::isfinite(d)) return nullptr;
            return d;
        }
        default: return std::get<std::string>(v);
    }
}

bool hasAuthorization(const web::HttpRequestPtr& req) { return !req->getHeader("Authorization").empty(); }

nlohmann::json bodyJson(const web::HttpRequestPtr& req) {
    const auto parsed = req->jsonObject();
    return parsed ? *parsed : nlohmann::json();
}

bool canRead(const std::string& tagPath) {
    const auto* tm = state().tagManager;
    if (!tm) return true;
    const auto v = tm->getTagProperty(tagPath, "CanRead");
    return !(v && std::holds_alternative<bool>(*v) && !std::get<bool>(*v));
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

std::optional<web::HttpResponsePtr> requireCap(const web::HttpRequestPtr& req, Capability cap,
                                               TokenClaims* caller = nullptr) {
    return requireCapability(static_cast<const AuthManager*>(state().authManager), req, cap, caller);
}

std::vector<tag_query_detail::UdtInstancePair> udtPairs() {
    std::vector<tag_query_detail::UdtInstancePair> out;
    if (const auto* udts = state().udts)
        for (const auto& i : udts->instances()) out.emplace_back(i.path, i.udtType);
    return out;
}

}  // namespace

void TagController::wire(const core::KordoServices& services, const ControllerConfig& config) {
    auto& s = state();
    s.tagManager = services.tagManager;
    s.authManager = services.authManager;
    s.auditLogger = services.auditLogger;
    s.deviceTags = services.deviceTagRegistry;
    s.configPath = config.configPath;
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
    state() = State{};
    TagAccessPolicy::instance().reset();
}

WriteOutcome TagController::authorizeAndWrite(const WriteServices& services, const WriteRequest& request) {
    return api::authorizeAndWrite(services, request);
}

WriteServices TagController::writeServices() {
    const auto& s = state();
    return WriteServices{s.tagManager, s.authManager, s.auditLogger, s.tagGroups};
}

void TagController::applyTagAccessPolicy(const json& doc) { TagAccessPolicy::instance().apply(doc); }
bool TagController::isAdminWriteTag(const std::string& p) { return TagAccessPolicy::instance().isAdminWriteTag(p); }
bool TagController::isPublicWritable(const std::string& p) { return TagAccessPolicy::instance().isPublicWritable(p); }
bool TagController::isPublicReadable(const std::string& p) { return TagAccessPolicy::instance().isPublicReadable(p); }
bool TagController::isPublicReadableTag(const std::string& p) {
    return TagAccessPolicy::instance().isPublicReadableTag(p);
}
bool TagController::isAnonymousReadable(const std::string& p) {
    return TagAccessPolicy::instance().isAnonymousReadable(p);
}
bool TagController::anonymousRuntimeEnabled() { return TagAccessPolicy::instance().anonymousRuntimeEnabled(); }
bool TagController::defaultTagAccessOpen() { return TagAccessPolicy::instance().defaultTagAccessOpen(); }
bool TagController::hasPrivateReadTags() { return TagAccessPolicy::instance().hasPrivateReadTags(); }
bool TagController::anonymousReadAllowed(const web::HttpRequestPtr& req) {
    return !hasAuthorization(req) && defaultTagAccessOpen();
}

void TagController::getTag(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string path) {
    if (isOptions(req)) return cb(emptyOk());
    const bool anonymous = !hasAuthorization(req) && isPublicReadableTag(path);
    if (!anonymous)
        if (auto refusal = requireCap(req, Capability::RuntimeAccess)) return cb(*refusal);
    auto* tm = state().tagManager;
    if (!tm) return cb(jsonError(503, "TagManager not set"));

    const auto ref = core::resolveTagMemberPath(
        path, [tm](const std::string& p) { return tm->tagExists(p); },
        [tm](const std::string& p, const std::string& m) { return tm->hasCustomProperty(p, m); });
    // A tag that may not be read is answered as if it were not there.
    if (ref.resolved && !canRead(ref.path)) return cb(jsonError(404, "Tag not found: " + path));
    if (!ref.resolved) {
        const auto dot = path.rfind('.');
        if (dot != std::string::npos && dot >= 1) {
            const std::string base = path.substr(0, dot);
            if (tm->tagExists(base) && canRead(base))
                return cb(jsonError(404, "Tag '" + base + "' has no member '" + path.substr(dot + 1) + "'"));
        }
        return cb(jsonError(404, "Tag not found: " + path));
    }
    if (ref.member.empty()) {
        const auto sample = tm->readTag(ref.path);
        if (!sample) return cb(jsonError(404, "Tag not found: " + path));
        json body = tagValueJson(ref.path, sample->value, sample->quality, sample->timestamp);
        json members = json::object();
        for (const auto& [name, value] : visibleTagProperties(tm->getTagProperties(ref.path), !anonymous))
            members[name] = tagValueToJson(value);
        body["members"] = std::move(members);
        return cb(jsonOk(body));
    }
    const auto value = tm->getTagProperty(ref.path, ref.member);
    if (!value) return cb(jsonOk(json{{"path", ref.path}, {"member", ref.member}, {"value", nullptr}}));
    return cb(jsonOk(
        json{{"path", ref.path}, {"member", ref.member}, {"value", tagValueToJson(*value)}, {"custom", ref.custom}}));
}

void TagController::getTags(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(emptyOk());
    if (auto refusal = requireCap(req, Capability::RuntimeAccess)) return cb(*refusal);
    auto* tm = state().tagManager;
    if (!tm) return cb(jsonError(503, "TagManager not set"));
    const auto snapshot = tm->snapshotTags();
    const auto folders = tm->listFolders();
    json tags = json::array();
    for (const auto& t : snapshot) {
        if (!canRead(t.path)) continue;
        json o = tagValueJson(t.path, t.value, t.quality, t.timestamp);
        o["name"] = tag_query_detail::lastSegment(t.path);
        o["type"] = tag_query_detail::browseDataTypeName(t.value);
        if (state().udts)
            if (const auto inst = state().udts->instanceTypeAt(t.path)) {
                o["udtInstance"] = inst->path;
                o["udtType"] = inst->udtType;
            }
        tags.push_back(std::move(o));
    }
    for (const auto& f : folders)
        tags.push_back(json{{"path", f},
                            {"name", tag_query_detail::lastSegment(f)},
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
    if (auto refusal = requireCap(req, Capability::RuntimeAccess)) return cb(*refusal);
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
    if (auto refusal = requireCap(req, Capability::RuntimeAccess)) return cb(*refusal);
    auto* tm = state().tagManager;
    if (!tm) return cb(jsonError(503, "TagManager not set"));
    json names = json::array();
    for (const auto& n : tm->providerNames())
        if (n != "SYSTEM") names.push_back(n);
    cb(jsonOk(json{{"providers", std::move(names)}}));
}

namespace {

// Browse and search share everything up to the data step.
template <class Produce>
void queryTree(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, Produce produce) {
    if (isOptions(req)) return cb(emptyOk());
    const bool anonymous = TagController::anonymousReadAllowed(req);
    if (!anonymous)
        if (auto refusal = requireCap(req, Capability::RuntimeAccess)) return cb(*refusal);
    auto* tm = state().tagManager;
    if (!tm) return cb(jsonError(503, "TagManager not set"));
    produce(*tm, anonymous, std::move(cb));
}

}  // namespace

void TagController::browseTags(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    queryTree(req, std::move(cb), [&req](core::TagManager& tm, bool anonymous, web::ResponseCallback&& done) {
        const std::string path = req->getParameter("path");
        const auto flat = tag_query_detail::snapshotFlatTags(tm);
        const auto instances = udtPairs();
        const auto folders = tm.listFolders();
        const auto providers = tm.providerNames();
        auto entries = tag_query_detail::tagBrowseEntries(path, providers, flat, folders, instances);
        if (anonymous) {
            const std::string prefix = path.empty() ? "" : (path.back() == ']' ? path : path + "/");
            entries = tag_query_detail::dropPrivateTags(std::move(entries), flat, prefix);
        }
        done(jsonOk(json{{"children", tag_query_detail::browseEntriesToJson(
                                          entries, anonymous ? nullptr : state().tagGroups)}}));
    });
}

void TagController::searchTags(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    queryTree(req, std::move(cb), [&req](core::TagManager& tm, bool anonymous, web::ResponseCallback&& done) {
        const std::string q = req->getParameter("q");
        if (q.size() < 2) return done(jsonError(400, "q must be at least 2 characters"));
        const auto flat = tag_query_detail::snapshotFlatTags(tm);
        const auto instances = udtPairs();
        const auto folders = tm.listFolders();
        bool truncated = false;
        auto entries = tag_query_detail::searchTagTree(q, flat, folders, instances, truncated, 500);
        if (anonymous) entries = tag_query_detail::dropPrivateTags(std::move(entries), flat, "");
        done(jsonOk(json{{"matches", tag_query_detail::browseEntriesToJson(
                                         entries, anonymous ? nullptr : state().tagGroups)},
                         {"truncated", truncated}}));
    });
}

void TagController::validateTags(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(emptyOk());
    if (auto refusal = requireCap(req, Capability::RuntimeAccess)) return cb(*refusal);
    auto* tm = state().tagManager;
    if (!tm) return cb(jsonError(503, "TagManager not set"));
    const json body = bodyJson(req);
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
