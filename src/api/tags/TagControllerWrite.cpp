#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>

#include <spdlog/spdlog.h>

#include "api/RequestAuth.h"
#include "security/auth/AuthManager.h"
#include "api/tags/TagConfigDocument.h"
#include "api/tags/TagController.h"
#include "services/TagValueJson.h"
#include "api/tags/TagControllerState.h"
#include "core/config/ConfigStore.h"
#include "core/tags/Scaling.h"
#include "core/tags/TagManager.h"
#include "core/tags/TagPath.h"
#include "core/tags/TagPropertySchema.h"
#include "security/AuditLogger.h"

namespace arvane::api {

using namespace tag_controller_detail;
using nlohmann::json;

namespace {


// Member values by the member's declared type.
std::optional<core::TagValue> memberValue(const json& v, const core::TagPropertyDef* def) {
    if (!def) {
        if (v.is_boolean()) return core::TagValue(v.get<bool>());
        if (v.is_number()) return core::TagValue(v.get<double>());
        if (v.is_string()) return core::TagValue(v.get<std::string>());
        return std::nullopt;
    }
    switch (def->type) {
        case core::PropertyValueType::Number:
            if (v.is_number()) return core::TagValue(v.get<double>());
            return std::nullopt;
        case core::PropertyValueType::Bool:
            if (v.is_boolean()) return core::TagValue(v.get<bool>());
            return std::nullopt;
        case core::PropertyValueType::String:
            if (v.is_string()) return core::TagValue(v.get<std::string>());
            return std::nullopt;
        default: return std::nullopt;
    }
}

web::HttpResponsePtr writeReply(bool authWired, const services::TagService::WriteResult& result) {
    switch (result.outcome) {
        case services::Outcome::Ok:
            return web::HttpResponse::newTextResponse(result.replyText, 200, "application/json");
        case services::Outcome::Replayed: {
            auto reply = web::HttpResponse::newTextResponse(result.replyText, result.replyStatus, "application/json");
            reply->setHeader("Idempotent-Replay", "true");
            return reply;
        }
        case services::Outcome::Conflict: return jsonError(409, result.reason);
        default: break;
    }
    if (result.fromPipeline) return writeErrorReply(result.detail);
    if (result.outcome == services::Outcome::Unavailable) return jsonError(503, result.reason);
    return accessRefusal(authWired, result.outcome);
}

}  // namespace

void TagController::writeTag(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string path) {
    if (isOptions(req)) return cb(emptyOk());
    path = core::normaliseTagPath(path);
    State& s = *state_;
    auto* tm = s.tagManager;

    if (tm && path.find('.') != std::string::npos) {
        const auto ref = core::resolveTagMemberPath(
            path, [tm](const std::string& p) { return tm->tagExists(p); },
            [tm](const std::string& p, const std::string& m) { return tm->hasCustomProperty(p, m); });
        if (ref.resolved && !ref.member.empty() && ref.member != "value")
            return writeMember(req, std::move(cb), ref.path, ref.member, ref.custom);
        if (!ref.resolved) {
            const auto dot = path.rfind('.');
            if (dot != std::string::npos && dot >= 1 && dot + 1 < path.size()) {
                const std::string base = path.substr(0, dot);
                const std::string name = path.substr(dot + 1);
                if (tm->tagExists(base) && !core::isKnownTagProperty(name))
                    return writeMember(req, std::move(cb), base, name, true);
            }
        }
    }

    services::Caller caller;
    if (auto refusal = s.restCaller(req, caller)) return cb(*refusal);
    const services::TagAddress address(path);
    auto tags = s.tagService();
    // Refusals of access come before anything is read from the body.
    if (const auto access = tags.admitWrite(caller, address); access.outcome != services::Outcome::Ok)
        return cb(s.accessRefusal(access.outcome));
    if (!tm) return cb(jsonError(503, "TagManager not set"));

    const json& body = bodyJson(req);
    if (!body.is_object() || !body.contains("value")) return cb(jsonError(400, "Request body must include 'value'"));
    const auto requested = services::tagValueFromRequestJson(body["value"]);
    if (!requested) return cb(jsonError(400, "Unsupported value type"));

    // The reply goes out when the write's audit row is committed; this web
    // thread does not wait for it.
    tags.writeAsync(caller, address, *requested, req->getHeader("Idempotency-Key"),
                    [store = s.idempotency, authWired = s.authManager != nullptr,
                     cb = std::move(cb)](services::TagService::WriteResult result) {
                        cb(writeReply(authWired, result));
                    });
}

web::HttpResponsePtr TagController::anonymousWriteRefusal(std::string path) {
    path = core::normaliseTagPath(path);
    State& s = *state_;
    const auto memberRefusal = [&](const std::string& member, bool custom) -> web::HttpResponsePtr {
        const core::TagPropertyDef* def = custom ? nullptr : core::findTagProperty(member);
        if (def && (def->write == core::TagWritePolicy::ReadOnly || def->write == core::TagWritePolicy::TagWritePolicy))
            return jsonError(403, "Member '" + def->name + "' is read-only \xE2\x80\x94 it is derived from the tag");
        return s.accessRefusal(services::Outcome::SignInRequired);  // members need a signed-in caller
    };
    if (auto* tm = s.tagManager; tm && path.find('.') != std::string::npos) {
        const auto ref = core::resolveTagMemberPath(
            path, [tm](const std::string& p) { return tm->tagExists(p); },
            [tm](const std::string& p, const std::string& m) { return tm->hasCustomProperty(p, m); });
        if (ref.resolved && !ref.member.empty() && ref.member != "value") return memberRefusal(ref.member, ref.custom);
        if (!ref.resolved) {
            const auto dot = path.rfind('.');
            if (dot != std::string::npos && dot >= 1 && dot + 1 < path.size() && tm->tagExists(path.substr(0, dot)) &&
                !core::isKnownTagProperty(path.substr(dot + 1)))
                return memberRefusal(path.substr(dot + 1), true);
        }
    }
    const auto caller = services::Caller::anonymous(services::CallerSource::Rest);
    const auto access = s.tagService().admitWrite(caller, services::TagAddress(path));
    return access.outcome == services::Outcome::Ok ? nullptr : s.accessRefusal(access.outcome);
}

void TagController::writeMember(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& tag,
                                const std::string& memberIn, bool custom) {
    State& s = *state_;
    const TagProjectFile& file = s.file;
    auto* tm = s.tagManager;
    const core::TagPropertyDef* def = custom ? nullptr : core::findTagProperty(memberIn);
    const std::string member = def ? def->name : memberIn;
    Capability cap = Capability::DesignerAccess;
    if (def) {
        if (def->write == core::TagWritePolicy::ReadOnly || def->write == core::TagWritePolicy::TagWritePolicy)
            return cb(jsonError(403, "Member '" + member + "' is read-only \xE2\x80\x94 it is derived from the tag"));
        if (def->write == core::TagWritePolicy::KordoConfig) cap = Capability::KordoConfig;
    }
    TokenClaims caller;
    if (auto refusal = requireCapability(static_cast<const AuthManager*>(s.authManager), req, cap, &caller))
        return cb(*refusal);
    if (core::isSystemTagPath(tag)) return cb(jsonError(403, "SYSTEM tags are read-only"));
    const json& body = bodyJson(req);
    if (!body.is_object() || !body.contains("value")) return cb(jsonError(400, "Request body must include 'value'"));
    auto value = memberValue(body["value"], def);
    if (!value) return cb(jsonError(400, "Value does not match the declared type of member '" + member + "'"));

    const bool persistenceOn = file.document != nullptr;
    // One document read serves the kind lookup and the own-entry check.
    std::optional<json> entry;
    bool entryChecked = false;
    if (persistenceOn) {
        try {
            if (file.document->available()) {
                const auto doc = file.document->read();
                entryChecked = true;
                if (const json* e = findTagEntry(*doc, tag)) entry = *e;
            }
        } catch (const std::exception& e) {
            spdlog::warn("[TagController] Could not read the config entry of '{}': {}", tag, e.what());
        }
    }
    // A tag without an entry of its own (a UDT member, a tag made elsewhere)
    // would come back from the project file as a new memory tag.
    if (entryChecked && !entry)
        return cb(jsonError(409, "Tag '" + tag +
                                     "' has no entry of its own in the project configuration, so its members "
                                     "cannot be changed here"));

    if (def && core::isScalingKey(def->name)) {
        if (!tm || !tm->tagExists(tag)) return cb(jsonError(404, "Tag not found: " + tag));
        if (core::isScaleSettingKey(def->name)) {
            std::string kind;
            if (entry)
                if (const auto t = entry->find("type"); t != entry->end() && t->is_string()) kind = *t;
            if (kind.empty())
                if (const auto vs = tm->getTagProperty(tag, "ValueSource"))
                    if (const auto* text = std::get_if<std::string>(&*vs)) kind = *text;
            if (const auto err = core::checkScalingApplies(kind)) return cb(jsonError(422, *err));
        }
        core::TagPropertyMap props;
        for (const auto& [n, v] : tm->getTagProperties(tag)) props[n] = v;
        props[member] = *value;
        const auto cfg = core::readScalingConfig(props);
        const bool engKey = member == "EngLow" || member == "EngHigh" || member == "Deadband";
        if (cfg.errorCode != core::ScalingOk && (!engKey || cfg.errorCode == core::EngRangeEmpty))
            return cb(jsonError(422, core::scalingErrorMessage(cfg.errorCode, cfg.errorKey)));
        if (const auto* text = std::get_if<std::string>(&*value)) {
            if (member == "ScaleMode") {
                if (const auto m = core::parseScaleMode(*text)) *value = core::scaleModeName(*m);
            } else if (member == "ClampMode") {
                if (const auto m = core::parseClampMode(*text)) *value = core::clampModeName(*m);
            } else if (member == "DeadbandMode") {
                if (const auto m = core::parseDeadbandMode(*text)) *value = core::deadbandModeName(*m);
            }
        }
    }

    if (!tm || !tm->setTagProperty(tag, member, *value)) return cb(jsonError(404, "Tag not found: " + tag));
    if (member == "Enabled" && std::holds_alternative<bool>(*value) && !std::get<bool>(*value))
        tm->setQuality(tag, core::TagQuality::Bad);

    bool persisted = false;
    std::string warning;
    if (persistenceOn) {
        json patch = json::object();
        try {
            if (!file.document->available()) throw std::runtime_error("Cannot open config file: " + file.configPath);
            json saved;
            file.document->edit([&](json& doc) {
                if (def) {
                    patch[def->configKey] = tagValueToJson(*value);
                } else {
                    json customs = json::object();
                    if (const json* e = findTagEntry(doc, tag))
                        if (const auto c = e->find("custom"); c != e->end() && c->is_object()) customs = *c;
                    customs[member] = tagValueToJson(*value);
                    patch["custom"] = customs;
                }
                if (!findTagEntry(doc, tag) || !upsertTagEntry(doc, tag, patch)) return false;
                saved = doc;
                return true;
            });
            if (!saved.is_null()) {
                persisted = true;
                if (const auto changed = s.tagTreeChangedHook()) {
                    try {
                        changed(saved);
                    } catch (const std::exception& e) {
                        spdlog::error("[TagController] Tag policy hot-reload hook threw: {}", e.what());
                        warning = reloadWarning(e.what());
                    }
                }
            } else {
                throw std::runtime_error("the tag has no entry in providers[].tags[]");
            }
        } catch (const std::exception& e) {
            spdlog::error("[TagController] Member '{}' on '{}' set at runtime but not persisted: {}", member, tag,
                          e.what());
        }
    }
    if (s.auditLogger)
        s.auditLogger->log(caller.username, caller.role, "TAG_MEMBER_WRITE", tag + "." + member,
                           persisted ? "success" : "success-unpersisted", req->peerAddress());
    if (const auto written = s.memberWrittenHook()) written(tag, member);
    json reply{{"path", tag}, {"member", member}, {"written", true}, {"persisted", persisted}};
    if (!warning.empty()) reply["warning"] = warning;
    cb(jsonOk(reply));
}

}  // namespace arvane::api
