/*
 * Handles REST writes to a tag's value or to one of its members. The path is normalised and split
 * first: a member goes through writeMember, which checks it, applies it through the tag service
 * and saves it in the project document, while a value write is handed to the service and answered
 * from a callback. callerRefusal and anonymousWriteRefusal repeat the checks that need no body, in
 * the same order as the handlers, so a request refused early gets the answer the full path would
 * give. A new check in one of these paths has to be placed at the same step in the others.
 */
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>

#include <spdlog/spdlog.h>

#include "api/RequestAuth.h"
#include "security/auth/AuthManager.h"
#include "core/groups/TagConfigDocument.h"
#include "api/tags/TagController.h"
#include "api/OutcomeStatus.h"
#include "core/base/ValueJson.h"
#include "api/tags/TagControllerState.h"
#include "core/config/ConfigStore.h"
#include "core/tags/Scaling.h"
#include "core/tags/TagPath.h"
#include "core/tags/TagPropertySchema.h"

namespace arvane::api {

using namespace tag_controller_detail;
using nlohmann::json;

namespace {

// The member a write path names ("[P]Tag.Member"): a known member of a
// resolved tag, or an unknown name after an existing tag (a custom member).
// Nothing for a value write.
struct MemberTarget {
    std::string tag;
    std::string member;
    // True for a member without a property definition. The definition lookup is then skipped and
    // the value is saved under the entry's "custom" object.
    bool custom = false;
};

// Tries the service's own resolution first and splits the text only when that fails. The split is
// at the last dot, so an unresolved "[P]A.B.Note" becomes tag "[P]A.B" and member "Note", provided
// that tag exists.
std::optional<MemberTarget> memberTarget(const services::TagService& tags, const std::string& path) {
    if (path.find('.') == std::string::npos) return std::nullopt;
    const auto ref = tags.resolve(path);
    // A resolved reference with no member, or with the member "value", is a plain value write and
    // falls to the next line, which returns nothing.
    if (ref.resolved && !ref.member.empty() && ref.member != "value") return MemberTarget{ref.path, ref.member, ref.custom};
    if (ref.resolved) return std::nullopt;
    const auto dot = path.rfind('.');
    // Both sides of the dot must hold text: in "[P]Tag." the dot is at 6 and the size is 7, so
    // there is no name and no member target.
    if (dot == std::string::npos || dot < 1 || dot + 1 >= path.size()) return std::nullopt;
    std::string base = path.substr(0, dot);
    std::string name = path.substr(dot + 1);
    // A known property name that did not resolve is not accepted as a custom member, so custom
    // members cannot take a built-in name.
    if (!tags.exists(base) || core::isKnownTagProperty(name)) return std::nullopt;
    return MemberTarget{std::move(base), std::move(name), true};
}

// Shared by writeMember and the early refusals, so all of them answer a derived member with the
// same text.
web::HttpResponsePtr readOnlyMemberRefusal(const std::string& member) {
    return jsonError(403, "Member '" + member + "' is read-only \xE2\x80\x94 it is derived from the tag");
}

// Member values by the member's declared type.
std::optional<core::TagValue> memberValue(const json& v, const core::TagPropertyDef* def) {
    // Without a definition the JSON type decides. Every number becomes a double, so 5 is held as
    // 5.0; null, arrays and objects give nothing.
    if (!def) {
        if (v.is_boolean()) return core::TagValue(v.get<bool>());
        if (v.is_number()) return core::TagValue(v.get<double>());
        if (v.is_string()) return core::TagValue(v.get<std::string>());
        return std::nullopt;
    }
    // There is no conversion between types: the string "5" for a Number member gives nothing,
    // which writeMember answers with 400.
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

// What a written value's reply says: the tag, its value as now held and
// whether a device still has to confirm it.
std::string writtenJson(const services::TagService::WriteResult& result) {
    // A result without a value is reported as false, so "value" and "dataType" are present in each
    // reply.
    const core::TagValue written = result.detail.value.value_or(core::TagValue(false));
    json reply{{"written", true},
               {"path", result.path},
               {"pending", result.detail.pending},
               {"dataType", core::dataTypeName(written)},
               {"value", core::tagValueToJson(written)}};
    // A value that is live but unsaved is still a successful write. "saved" appears in the reply
    // only in this case, so its absence means nothing went wrong with saving.
    if (!result.detail.saved) {
        reply["saved"] = false;
        reply["warning"] = "The value is live but could not be saved; a restart brings back the previous value";
    }
    return reply.dump();
}

// Success is settled first, then refusals that came from the write pipeline, then the service's
// own refusals by outcome.
web::HttpResponsePtr writeReply(const services::TagService::WriteResult& result) {
    switch (result.outcome) {
        case services::Outcome::Ok:
            return web::HttpResponse::newTextResponse(writtenJson(result), 200, "application/json");
        case services::Outcome::Replayed: {
            auto reply = web::HttpResponse::newTextResponse(writtenJson(result), 200, "application/json");
            // The body is built just as for a fresh write; the header is what tells the client
            // that nothing was written again.
            reply->setHeader("Idempotent-Replay", "true");
            return reply;
        }
        default: break;
    }
    // Has to come before the second switch, which looks only at the outcome and the reason and
    // would lose the details the pipeline put in result.detail.
    if (result.fromPipeline) return writeErrorReply(result.detail);
    switch (result.outcome) {
        case services::Outcome::Conflict:
        case services::Outcome::Invalid:
        case services::Outcome::Unavailable: return jsonError(httpStatusOf(result.outcome), result.reason);
        case services::Outcome::NotFound: {
            // Built as a WriteOutcome so that an absent tag goes out through the same reply
            // builder as pipeline errors, with a code beside the message.
            services::WriteOutcome absent;
            absent.outcome = services::Outcome::NotFound;
            absent.code = "E_NOT_FOUND";
            absent.message = result.reason;
            return writeErrorReply(absent);
        }
        // Whatever is not named above is treated as an access refusal.
        default: return accessRefusal(result.outcome);
    }
}

}  // namespace

// The path is normalised once, before the member test, so the test and the service work on the
// same spelling.
void TagController::writeTag(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string path) {
    if (isOptions(req)) return cb(emptyOk());
    path = core::normaliseTagPath(path);
    State& s = *state_;
    services::TagService* tags = &s.tags;

    // Tested before the caller is identified, because writeMember has its own order: a read-only
    // member is refused there before the identity is looked at.
    if (const auto target = memberTarget(*tags, path))
        return writeMember(req, std::move(cb), target->tag, target->member, target->custom);

    services::Caller caller;
    if (auto refusal = s.restCaller(req, caller)) return cb(*refusal);
    // The service admits the caller before the body is read: a caller who
    // may not write is refused whatever it sent. The server may ask this
    // before the body has come, so that refusal is answered at once.
    const auto readValue = [&req](std::string& reason) -> std::optional<core::TagValue> {
        const json& body = bodyJson(req);
        if (!body.is_object() || !body.contains("value")) {
            reason = "Request body must include 'value'";
            return std::nullopt;
        }
        auto value = core::tagValueFromJson(body["value"]);
        if (!value) reason = "Unsupported value type";
        return value;
    };
    // The reply goes out when the write's audit row is committed; this web
    // thread does not wait for it.
    tags->writeAsync(caller, services::TagAddress(path), readValue, req->getHeader("Idempotency-Key"),
                     [cb = std::move(cb)](services::TagService::WriteResult result) { cb(writeReply(result)); });
}

// Only writeTag has a refusal that depends on its target, and its first argument is the tag path;
// other handlers keep the base class's answer.
web::HttpResponsePtr TagController::anonymousBodyRefusal(std::string_view handler,
                                                          const std::vector<std::string>& args) {
    if (handler != "writeTag" || args.empty()) return Controller::anonymousBodyRefusal(handler, args);
    return anonymousWriteRefusal(args.front());
}

// The passed-in refusal is the answer unless the target has a more specific one, so it is returned
// for other handlers, for OPTIONS, for an unverified caller and when the target itself would admit
// the write.
web::HttpResponsePtr TagController::callerRefusal(std::string_view handler, const std::vector<std::string>& args,
                                               const web::HttpRequest& request, const VerifiedRequestCaller& verified,
                                               web::HttpResponsePtr refusal) {
    if (handler != "writeTag" || args.empty() || request.method() == web::HttpMethod::Options) return refusal;
    // The write's own steps before its body, in its order: the target's
    // refusals come first, a caller who does not verify next, then the
    // target's admission (a refused value write leaves its audit row).
    State& s = *state_;
    services::TagService* tags = &s.tags;
    const std::string path = core::normaliseTagPath(args.front());
    if (const auto target = memberTarget(*tags, path)) {
        // A custom member has no definition, so its name stays as the caller sent it; otherwise
        // the definition's name is used.
        const core::TagPropertyDef* def = target->custom ? nullptr : core::findTagProperty(target->member);
        const std::string member = def ? def->name : target->member;
        if (!services::TagService::memberWriteCapability(member, target->custom)) return readOnlyMemberRefusal(member);
        if (!verified.verified()) return refusal;
        if (const auto admitted = tags->admitMember(verified.caller, member, target->custom);
            admitted.outcome != services::Outcome::Ok)
            return s.accessRefusal(admitted.outcome);
        // Tested after admission, as in writeMember, so a caller who may not write members at all
        // gets the access refusal and not this message.
        if (core::isSystemTagPath(target->tag)) return jsonError(403, "SYSTEM tags are read-only");
        return refusal;
    }
    if (!verified.verified()) return refusal;
    const services::TagAddress address(path);
    if (const auto access = tags->admitWrite(verified.caller, address); access.outcome != services::Outcome::Ok) {
        tags->auditWriteRefusal(verified.caller, address);
        return s.accessRefusal(access.outcome);
    }
    return refusal;
}

// Null means that an anonymous value write is admitted. A member target never gets null: it is
// refused either as read-only or for want of a sign-in.
web::HttpResponsePtr TagController::anonymousWriteRefusal(std::string path) {
    path = core::normaliseTagPath(path);
    State& s = *state_;
    services::TagService* tags = &s.tags;
    if (const auto target = memberTarget(*tags, path)) {
        const core::TagPropertyDef* def = target->custom ? nullptr : core::findTagProperty(target->member);
        if (def && (def->write == core::TagWritePolicy::ReadOnly || def->write == core::TagWritePolicy::TagWritePolicy))
            return readOnlyMemberRefusal(def->name);
        return s.accessRefusal(services::Outcome::SignInRequired);  // members need a signed-in caller
    }
    const auto caller = services::Caller::anonymous(services::CallerSource::Rest);
    const auto access = tags->admitWrite(caller, services::TagAddress(path));
    return access.outcome == services::Outcome::Ok ? nullptr : s.accessRefusal(access.outcome);
}

// The order of the checks decides which error a caller sees: read-only member, identity,
// admission, SYSTEM tag, body, value type, own entry, scaling. Only then is the value applied,
// with the save passed along as a callback.
void TagController::writeMember(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& tag,
                                const std::string& memberIn, bool custom) {
    State& s = *state_;
    const TagProjectFile& file = s.file;
    services::TagService* tags = &s.tags;
    const core::TagPropertyDef* def = custom ? nullptr : core::findTagProperty(memberIn);
    const std::string member = def ? def->name : memberIn;
    if (!services::TagService::memberWriteCapability(member, custom)) return cb(readOnlyMemberRefusal(member));
    services::Caller caller;
    if (auto refusal = s.restCaller(req, caller)) return cb(*refusal);
    if (const auto admitted = tags->admitMember(caller, member, custom); admitted.outcome != services::Outcome::Ok)
        return cb(s.accessRefusal(admitted.outcome));
    if (core::isSystemTagPath(tag)) return cb(jsonError(403, "SYSTEM tags are read-only"));
    const json& body = bodyJson(req);
    if (!body.is_object() || !body.contains("value")) return cb(jsonError(400, "Request body must include 'value'"));
    auto value = memberValue(body["value"], def);
    if (!value) return cb(jsonError(400, "Value does not match the declared type of member '" + member + "'"));

    // One document read serves the kind lookup and the own-entry check.
    std::optional<json> entry;
    // Tells "no entry" from "could not look". If the document is unavailable or reading it throws,
    // this stays false, the 409 below is skipped and the write goes on. The entry is copied
    // because the document is local to the try block.
    bool entryChecked = false;
    try {
        if (file.document->available()) {
            const auto doc = file.document->read();
            entryChecked = true;
            if (const json* e = core::findTagEntry(*doc, tag)) entry = *e;
        }
    } catch (const std::exception& e) {
        spdlog::warn("[TagController] Could not read the config entry of '{}': {}", tag, e.what());
    }
    // A tag without an entry of its own (a UDT member, a tag made elsewhere)
    // would come back from the project file as a new memory tag.
    if (entryChecked && !entry)
        return cb(jsonError(409, "Tag '" + tag +
                                     "' has no entry of its own in the project configuration, so its members "
                                     "cannot be changed here"));

    // Scaling members depend on one another, so a new value is judged with the rest of the tag's
    // settings and not alone.
    if (def && core::isScalingKey(def->name)) {
        if (!tags->exists(tag)) return cb(jsonError(404, "Tag not found: " + tag));
        if (core::isScaleSettingKey(def->name)) {
            // The kind comes from the saved entry's "type"; the live "ValueSource" property is
            // asked only when that gives no text.
            std::string kind;
            if (entry)
                if (const auto t = entry->find("type"); t != entry->end() && t->is_string()) kind = *t;
            if (kind.empty())
                if (const auto vs = tags->property(tag, "ValueSource"))
                    if (const auto* text = std::get_if<std::string>(&*vs)) kind = *text;
            if (const auto err = core::checkScalingApplies(kind)) return cb(jsonError(422, *err));
        }
        // Lays the new value over the live properties, so the check sees the set as it would be
        // after the write: a new EngHigh is tested against the EngLow now in force.
        core::TagPropertyMap props;
        for (const auto& [n, v] : tags->properties(tag)) props[n] = v;
        props[member] = *value;
        const auto cfg = core::readScalingConfig(props);
        // For these three members only an empty engineering range blocks the write; any other
        // error code is let through. For the other scaling members any error gives 422.
        const bool engKey = member == "EngLow" || member == "EngHigh" || member == "Deadband";
        if (cfg.errorCode != core::ScalingOk && (!engKey || cfg.errorCode == core::EngRangeEmpty))
            return cb(jsonError(422, core::scalingErrorMessage(cfg.errorCode, cfg.errorKey)));
        // Mode texts are replaced by the name of the mode they parse to. This must happen before
        // the write, since both the live value and the saved one are taken from *value.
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

    std::string warning;
    // Captures by reference, `value` and `warning` among them, so it may only run until
    // tags->writeMember returns. Failures are logged and returned as false and do not reach the
    // service as exceptions.
    const auto persist = [&]() -> bool {
        json patch = json::object();
        try {
            if (!file.document->available()) throw std::runtime_error("Cannot open config file: " + file.configPath);
            // Stays null unless the edit below runs to its end, which is how a refused edit is
            // noticed afterwards.
            json saved;
            file.document->edit([&](json& doc) {
                if (def) {
                    patch[def->configKey] = core::tagValueToJson(*value);
                } else {
                    // Starts from the custom members already saved, so the patch carries them all:
                    // {"a":1} with b set to 2 gives {"a":1,"b":2}. A missing or non-object
                    // "custom" starts empty.
                    json customs = json::object();
                    if (const json* e = core::findTagEntry(doc, tag))
                        if (const auto c = e->find("custom"); c != e->end() && c->is_object()) customs = *c;
                    customs[member] = core::tagValueToJson(*value);
                    patch["custom"] = customs;
                }
                // The entry is looked up again inside the edit, because the earlier check may have
                // been skipped and the document may have changed since. Without it the upsert
                // could be reached for a tag that has no entry.
                if (!core::findTagEntry(doc, tag) || !core::upsertTagEntry(doc, tag, patch)) return false;
                saved = doc;
                return true;
            });
            if (saved.is_null()) throw std::runtime_error("the tag has no entry in providers[].tags[]");
            if (const auto changed = s.tagTreeChangedHook()) {
                // Has its own catch because the document is already saved here. An exception
                // reaching the outer catch would report the member as not persisted.
                try {
                    changed(saved);
                } catch (const std::exception& e) {
                    spdlog::error("[TagController] Tag policy hot-reload hook threw: {}", e.what());
                    warning = reloadWarning(e.what());
                }
            }
            return true;
        } catch (const std::exception& e) {
            spdlog::error("[TagController] Member '{}' on '{}' set at runtime but not persisted: {}", member, tag,
                          e.what());
            return false;
        }
    };
    const auto written = tags->writeMember(caller, tag, member, custom, *value, persist);
    switch (written.outcome) {
        case services::Outcome::Ok: break;
        case services::Outcome::SignInRequired:
        case services::Outcome::Forbidden:
            // The service gives only an outcome and a text, so this comparison must match its
            // wording exactly; otherwise the caller gets the general access refusal.
            if (written.reason == "SYSTEM tags are read-only") return cb(jsonError(403, written.reason));
            return cb(s.accessRefusal(written.outcome));
        case services::Outcome::Unavailable: return cb(jsonError(503, written.reason));
        default: return cb(jsonError(404, written.reason));
    }
    const bool persisted = written.persisted;
    // Runs for each applied write, whether or not the save worked, since the member is live either
    // way. The reply then says which it was in "persisted".
    if (const auto written = s.memberWrittenHook()) written(tag, member);
    json reply{{"path", tag}, {"member", member}, {"written", true}, {"persisted", persisted}};
    if (!warning.empty()) reply["warning"] = warning;
    cb(jsonOk(reply));
}

}  // namespace arvane::api
