/*
 * Creates, deletes and renames tags and folders on the running system, and carries tag changes
 * into the project file. A request is checked first, then applied to the live tag tree, and then
 * persistTagChange edits the saved document. The order matters when the save fails: a create is
 * taken back out of the tree, while a delete or rename stays in effect and the caller gets a 500.
 * Expression hooks, device bindings and the tree-changed hook are brought in line around these
 * steps. All handlers work on the one State behind state_, whose createMutex makes creates run one
 * at a time.
 */
#include <filesystem>
#include <mutex>

#include <spdlog/spdlog.h>

#include "api/RequestAuth.h"
#include "security/auth/AuthManager.h"
#include "core/groups/TagConfigDocument.h"
#include "api/tags/TagController.h"
#include "api/tags/TagControllerState.h"
#include "services/TagAccessPolicy.h"
#include "api/udts/IUdtService.h"
#include "core/base/Ascii.h"
#include "core/base/Clock.h"
#include "core/config/ConfigStore.h"
#include "core/tags/DeviceTagRegistry.h"
#include "core/tags/TagPath.h"
#include "security/AuditLogger.h"

namespace arvane::api {

using namespace tag_controller_detail;
using nlohmann::json;

namespace {

// The outcome is fixed as "success", so call this only once the change has taken effect. createTag
// calls it for a tag after the save, while deleteTag and renameTag call it after the runtime
// change and before the save, so their record exists even if the save then fails.
void audit(const State& s, const security::auth::TokenClaims& caller, const char* action, const std::string& target,
           const web::HttpRequestPtr& req) {
    s.auditLogger->log(caller.username, caller.role, action, target, "success", req->peerAddress());
}

// One initial value in two forms: `value` goes into the live sample, `entryValue` into the project
// file entry.
struct InitialValue {
    core::TagValue value;
    json entryValue;  // null: the request carried none
};

// Never refuses a value: one whose JSON type or range does not fit `dataType` becomes that type's
// zero, false or empty string. A JSON 3.0 sent for an Integer is a float to the parser, so it
// gives 0. A data type matched by no branch is handled as a string.
InitialValue initialValueFor(const std::string& dataType, const json& body) {
    const auto it = body.find("initialValue");
    const json given = it == body.end() ? json() : *it;
    InitialValue out;
    if (dataType == "Boolean") {
        out.value = given.is_boolean() ? given.get<bool>() : false;
    } else if (dataType == "Integer") {
        std::int32_t v = 0;
        if (given.is_number_integer()) {
            const auto i = given.get<std::int64_t>();
            // The unsigned test is needed because get<int64_t> wraps large values:
            // 18446744073709551615 would read as -1 and pass the range check. With it that input
            // gives 0, as does 3000000000, which fits 64 bits but lies above INT32_MAX.
            if (i >= INT32_MIN && i <= INT32_MAX && !(given.is_number_unsigned() && given.get<std::uint64_t>() > INT32_MAX))
                v = static_cast<std::int32_t>(i);
        }
        out.value = v;
    } else if (dataType == "Long") {
        std::int64_t v = 0;
        if (given.is_number_integer() && !(given.is_number_unsigned() && given.get<std::uint64_t>() > INT64_MAX))
            v = given.get<std::int64_t>();
        out.value = v;
    } else if (dataType == "Float") {
        out.value = given.is_number() ? given.get<float>() : 0.0f;
    } else if (dataType == "Double") {
        out.value = given.is_number() ? given.get<double>() : 0.0;
    } else {
        out.value = given.is_string() ? given.get<std::string>() : std::string();
    }
    // The entry is built from the converted value, not from what was sent, so the file and the
    // live tag agree. An explicit null counts as no value at all.
    if (!given.is_null()) out.entryValue = tagValueToJson(out.value);
    return out;
}

// True for the folder itself and for whatever lies below it. The '/' test stops siblings that
// share a prefix: for folder "[P]Line1", "[P]Line1/Speed" matches but "[P]Line10" does not. Case
// counts, so pass both arguments in the same normalised form where case may differ.
bool startsWithFolder(const std::string& key, const std::string& folder) {
    return key == folder || (key.size() > folder.size() && key.compare(0, folder.size(), folder) == 0 &&
                             key[folder.size()] == '/');
}

// The match is exact, including case. A type added here also needs a branch in initialValueFor, or
// its tags would be created holding strings.
bool isCreatableType(const std::string& dataType) {
    for (const char* known : {"Folder", "Boolean", "Integer", "Long", "Float", "Double", "String"})
        if (dataType == known) return true;
    return false;
}

}  // namespace

// `change` edits the document in place and returns whether it altered anything; false gives 2. An
// exception, including one thrown by `change` itself, is logged and becomes 3, so callers have
// only the result code to check.
int TagController::persistTagChange(const std::function<bool(json&)>& change) {
    const TagProjectFile& file = state_->file;
    ProjectDocument* document = file.document.get();
    try {
        if (!document->available()) {
            spdlog::error("[TagController] Cannot open config '{}' to persist a tag change", file.configPath);
            return 3;
        }
        return document->edit(change) ? 0 : 2;
    } catch (const std::exception& e) {
        spdlog::error("[TagController] Failed to persist a tag change: {}", e.what());
        return 3;
    }
}

void TagController::createTag(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(emptyOk());
    State& s = *state_;
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    services::TagTreeEdits& tree = s.tree;
    const json& body = bodyJson(req);
    // Both keys must be known to exist before the reads below, since operator[] on a const json is
    // undefined for a missing key. A key holding the wrong type is caught differently:
    // get<std::string> throws and the handler answers 400.
    if (!body.is_object() || !body.contains("provider") || !body.contains("path"))
        return cb(jsonError(400, "Body must include 'provider' and 'path'"));
    try {
        const std::string provider = body["provider"].get<std::string>();
        const std::string path = body["path"].get<std::string>();
        const std::string dataType = body.value("dataType", std::string("String"));
        // Upper-cased first so that "system" or "System" is refused as well.
        if (core::isSystemProvider(core::upperAscii(provider)))
            return cb(jsonError(403, "SYSTEM tags cannot be created via the API"));
        if (const auto err = core::validateTagPath(path)) return cb(jsonError(400, *err));
        if (!isCreatableType(dataType))
            return cb(jsonError(400, "Unknown dataType '" + dataType +
                                         "' (expected Folder, Boolean, Integer, Long, Float, Double or String)"));
        // An expression tag is computed by the expression engine from the
        // moment it exists, exactly as one loaded from the project file.
        const auto typeIt = body.find("type");
        // Any other `type`, or none, leads to a memory tag or a folder. The dataType check above
        // still applies to an expression tag, though its value is then neither stored nor used.
        const bool expressionTag = typeIt != body.end() && typeIt->is_string() && *typeIt == "expression";
        std::string expression;
        // One copy serves the whole request, because the hooks may be cleared while it runs. The
        // registerExpression tested below is therefore the same one called after the save.
        const TagExpressionHooks hooks = s.expressionHooks();
        if (expressionTag) {
            const auto it = body.find("expression");
            if (it != body.end() && it->is_string()) expression = it->get<std::string>();
            if (expression.find_first_not_of(" \t\n\v\f\r") == std::string::npos)
                return cb(jsonError(400, "An expression tag requires a non-empty \"expression\""));
            if (!hooks.registerExpression) return cb(jsonError(503, "ExpressionEngine not set"));
            if (hooks.validate)
                if (const auto refused = hooks.validate(expression))
                    return cb(jsonError(400, "Invalid expression: " + *refused));
        }
        const std::string fullPath = "[" + provider + "]" + path;
        // Held until the try block ends, across the cycle check, the path check, the tree change
        // and the save. Without it two creates could both find the same path free, and the
        // rollback of one could remove the other's tag.
        std::lock_guard creating(s.createMutex);
        if (expressionTag && hooks.cycle)
            if (const auto cycle = hooks.cycle(fullPath, expression)) return cb(jsonError(400, *cycle));
        if (tree.pathInUse(fullPath)) return cb(jsonError(409, "Path '" + fullPath + "' is already in use"));
        // A folder is made in the live tree only and returns before any save. An expression
        // request that names dataType "Folder" passes by here and becomes an expression tag.
        if (dataType == "Folder" && !expressionTag) {
            tree.createFolder(provider, path);
            audit(s, caller, "FOLDER_CREATE", fullPath, req);
            return cb(jsonOk(json{{"created", true}, {"fullPath", fullPath}, {"type", "Folder"}}));
        }
        core::TagSample sample;
        bool persistent = false;
        json entry;
        if (expressionTag) {
            // A placeholder: 0.0 marked Uncertain stands until the expression engine delivers a
            // computed value.
            sample = core::TagSample{core::TagValue(0.0), core::TagQuality::Uncertain, core::wallClockNow()};
            entry = json{{"type", "expression"}, {"expression", expression}};
        } else {
            const InitialValue initial = initialValueFor(dataType, body);
            const auto persistentIt = body.find("persistent");
            // Only a JSON true counts; the string "true" or the number 1 leaves the tag
            // non-persistent.
            persistent = persistentIt != body.end() && persistentIt->is_boolean() && persistentIt->get<bool>();
            sample = core::TagSample{initial.value, core::TagQuality::Good, core::wallClockNow()};
            entry = json{{"type", "memory"}, {"dataType", core::dataTypeName(initial.value)}};
            if (persistent) entry["persistent"] = true;
            if (!initial.entryValue.is_null()) entry["initialValue"] = initial.entryValue;
        }
        tree.createTag(provider, path, sample, persistent);
        const int result = persistTagChange([&](json& doc) { return core::upsertTagEntry(doc, fullPath, entry); });
        // For a create, "nothing changed" is a failure too: upsertTagEntry found no place for the
        // entry, so the tag would be lost on restart.
        if (result == 2 || result == 3) {
            spdlog::error("[TagController] Created '{}' at runtime but could not persist it (provider has no "
                          "providers[] entry, or the config write failed) \xE2\x80\x94 rolling the runtime create back",
                          fullPath);
            // Only the tag this call made goes: the path was free before it.
            try {
                // Has its own try so that a failed rollback is only logged and the caller still
                // gets the 500 below, not the 400 of the outer catch.
                tree.removeTag(fullPath);
            } catch (const std::exception& e) {
                spdlog::error("[TagController] Rollback of '{}' also failed: {}", fullPath, e.what());
            }
            return cb(jsonError(500, "Tag '" + fullPath +
                                         "' could not be written to the project config, so it was not created "
                                         "\xE2\x80\x94 it would not have survived a restart. Check that provider '" +
                                         provider + "' exists in providers[]."));
        }
        // Registered only after the save, so a create that was rolled back leaves no expression
        // behind computing a tag that is gone.
        if (expressionTag) hooks.registerExpression(fullPath, expression);
        audit(s, caller, "TAG_CREATE", fullPath, req);
        cb(jsonOk(json{{"created", true},
                       {"fullPath", fullPath},
                       {"type", expressionTag ? std::string("expression") : dataType},
                       {"persisted", result == 0}}));
    } catch (const std::exception& e) {
        cb(jsonError(400, e.what()));
    }
}

void TagController::deleteTag(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, std::string path) {
    if (isOptions(req)) return cb(emptyOk());
    State& s = *state_;
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    services::TagTreeEdits& tree = s.tree;
    if (core::isSystemTagPath(path)) return cb(jsonError(403, "SYSTEM tags cannot be deleted"));
    // A path that names no provider names nothing to delete.
    if (const auto parsed = core::parseTagPath(path);
        !parsed || parsed->provider.empty() || parsed->provider.find('[') != std::string::npos)
        return cb(jsonError(400, "Invalid tag path: " + path));
    // Catches a path that is only a provider, such as "[PLANT]": it has the brackets but does not
    // split into provider and local part. Letting it through would aim the cascade at the whole
    // provider.
    if (std::string provider, local; !path.empty() && path.front() == '[' && path.find(']') != std::string::npos &&
                                      !core::splitProviderPath(path, provider, local))
        return cb(jsonError(400, "'" + path + "' is a provider, not a tag or folder; it cannot be deleted here"));
    try {
        std::vector<std::string> boundKeys;
        const std::string key = core::DeviceTagRegistry::normaliseKey(path);
        // Binding paths are compared with the normalised key, not with the path as the caller
        // typed it.
        for (const auto& b : s.deviceTags.allBindings())
            if (startsWithFolder(b.tagPath, key)) boundKeys.push_back(b.tagPath);
        tree.removeFolderCascade(path);
        if (const auto unregister = s.expressionHooks().unregisterUnder) unregister(path);
        // The tag is gone from the running system whatever the save does, so
        // its device must stop serving it now.
        if (!boundKeys.empty()) s.deviceTags.removeBindings(boundKeys);
        audit(s, caller, "TAG_DELETE", path, req);
        json saved;
        // Both removals run every time, as the path may name a tag entry, a folder of entries or
        // both. `saved` keeps a copy of the edited document for the hook below and stays null when
        // nothing matched; the reply then still reports the delete, with "persisted" false.
        const int result = persistTagChange([&](json& doc) {
            const bool one = core::removeTagEntry(doc, path);
            const int many = core::removeTagSubtree(doc, path);
            if (one || many > 0) {
                saved = doc;
                return true;
            }
            return false;
        });
        if (result == 3)
            return cb(jsonError(500, "Deleted at runtime, but the project config could not be updated \xE2\x80\x94 "
                                     "the tag will return on restart"));
        json reply{{"deleted", true}, {"path", path}, {"persisted", result == 0}};
        if (const auto changed = s.tagTreeChangedHook(); result == 0 && changed) {
            // The delete is already done and saved here, so a throwing hook adds a warning to the
            // reply and does not turn it into an error.
            try {
                changed(saved);
            } catch (const std::exception& e) {
                spdlog::error("[TagController] Tag policy hot-reload hook threw after delete: {}", e.what());
                reply["warning"] = reloadWarning(e.what());
            }
        }
        cb(jsonOk(reply));
    } catch (const std::exception& e) {
        cb(jsonError(400, e.what()));
    }
}

void TagController::renameTag(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(emptyOk());
    State& s = *state_;
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    services::TagTreeEdits& tree = s.tree;
    const json& body = bodyJson(req);
    if (!body.is_object() || !body.contains("oldPath") || !body.contains("newPath"))
        return cb(jsonError(400, "Body must include 'oldPath' and 'newPath'"));
    try {
        const std::string oldPath = body["oldPath"].get<std::string>();
        const std::string newPath = body["newPath"].get<std::string>();
        if (core::isSystemTagPath(oldPath) || core::isSystemTagPath(newPath))
            return cb(jsonError(403, "SYSTEM tags cannot be renamed"));
        // Without a UDT manager both checks are skipped. The first refuses a path that belongs to
        // an instance, the second a folder that has an instance somewhere below it.
        if (s.udts) {
            if (s.udts->instanceTypeAt(oldPath))
                return cb(jsonError(
                    400, "Tag belongs to a UDT instance \xE2\x80\x94 rename the instance or edit the definition"));
            for (const auto& inst : s.udts->instances())
                if (startsWithFolder(inst.path, oldPath))
                    return cb(jsonError(400, "Path contains UDT instance '" + inst.path +
                                                 "' \xE2\x80\x94 rename the instance via /api/udts/instances/rename"));
        }
        std::string newProvider, newLocal, oldProvider, oldLocal;
        if (!core::splitProviderPath(newPath, newProvider, newLocal))
            return cb(jsonError(400, "newPath must be of the form \"[PROVIDER]local/path\""));
        if (const auto err = core::validateTagPath(newLocal)) return cb(jsonError(400, *err));
        // The project file keeps tags per provider; a move across providers
        // would live only until the next restart.
        if (core::splitProviderPath(oldPath, oldProvider, oldLocal) && !core::equalsIgnoreCase(oldProvider, newProvider))
            return cb(jsonError(400, "A tag or folder cannot be moved to another provider"));
        const std::string newNorm = core::normaliseTagPath(newPath);
        // Folders are compared in normalised form, so a new path that differs from an existing
        // folder only in ways normalising removes still counts as taken.
        bool occupied = tree.isTag(newPath);
        for (const auto& f : tree.folders())
            if (core::normaliseTagPath(f) == newNorm) occupied = true;
        if (occupied) return cb(jsonError(409, "Path '" + newPath + "' is already in use"));

        json reply{{"renamed", true}, {"oldPath", oldPath}, {"newPath", newPath}};
        std::vector<core::DeviceTagBinding> moved;
        std::vector<std::string> oldKeys;
        const std::string oldKey = core::DeviceTagRegistry::normaliseKey(oldPath);
        const std::string newKey = core::DeviceTagRegistry::normaliseKey(newPath);
        for (const auto& b : s.deviceTags.allBindings())
            if (startsWithFolder(b.tagPath, oldKey)) moved.push_back(b);

        // Decided before the rename, because afterwards the old path no longer answers for it. The
        // audit action and the kind of project file edit both depend on this value.
        const bool isTag = tree.isTag(oldPath);
        if (isTag) {
            tree.renameTag(oldPath, newPath);
            reply["kind"] = "tag";
        } else {
            reply["kind"] = "folder";
            reply["tagsMoved"] = tree.renameFolder(oldPath, newPath);
        }
        audit(s, caller, isTag ? "TAG_RENAME" : "FOLDER_RENAME", oldPath + " -> " + newPath, req);
        if (const auto rename = s.expressionHooks().renameExpressions)
            if (const int m = rename(oldPath, newPath); m > 0) reply["expressionsMoved"] = m;
        if (!moved.empty()) {
            for (auto& b : moved) {
                oldKeys.push_back(b.tagPath);
                // Swaps the prefix and keeps the rest: with oldKey "[P]A" and newKey "[P]B",
                // "[P]A/X" becomes "[P]B/X". A binding on the renamed tag itself has an empty rest
                // and becomes newKey. The old key is recorded on the line before, as this
                // overwrites it.
                b.tagPath = newKey + b.tagPath.substr(oldKey.size());
            }
            s.deviceTags.removeBindings(oldKeys);
            s.deviceTags.replaceBindings(moved);
        }
        json saved;
        const int result = persistTagChange([&](json& doc) {
            // A tag moves one entry, a folder moves the entries below it. If the file holds none
            // of them the result is 2, and the rename stands at runtime with "persisted" false.
            const bool changed = isTag ? core::renameTagEntry(doc, oldPath, newPath)
                                       : core::renameTagSubtree(doc, oldPath, newPath) > 0;
            if (changed) saved = doc;
            return changed;
        });
        if (result == 3)
            return cb(jsonError(500, "Renamed at runtime, but the project config could not be updated \xE2\x80\x94 "
                                     "the old path will return on restart"));
        reply["persisted"] = result == 0;
        if (result == 0) {
            // Runs only after a successful save, since `saved` is null otherwise. The policy is
            // rebuilt before the hook is told, so the hook runs with the new paths already applied
            // there.
            s.policy.apply(saved);
            if (const auto changed = s.tagTreeChangedHook()) {
                try {
                    changed(saved);
                } catch (const std::exception& e) {
                    spdlog::error("[TagController] Tag policy hot-reload hook threw after rename: {}", e.what());
                    reply["warning"] = reloadWarning(e.what());
                }
            }
        }
        cb(jsonOk(reply));
    } catch (const std::exception& e) {
        cb(jsonError(400, e.what()));
    }
}

}  // namespace arvane::api
