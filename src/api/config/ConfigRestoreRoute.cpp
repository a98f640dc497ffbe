// Restore of a backup: checks that need nothing stored, then one edit of the
// document that merges the backup with what is stored and refuses before
// anything is written, then the live apply and the secrets, which never turn
// the reply into an error. Opening a sealed envelope derives a key, so that
// part runs on a worker of the controller, never on a web thread.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/AiBackupHooks.h"
#include "api/ConfigReplies.h"
#include "api/RequestAuth.h"
#include "api/ai/AgentController.h"
#include "api/config/ConfigController.h"
#include "api/notifications/NotificationController.h"
#include "api/outbound/SmsConfigController.h"
#include "api/outbound/SmtpConfigController.h"
#include "core/base/ISecretStore.h"
#include "core/config/BackupSecrets.h"
#include "core/config/ConfigMigration.h"
#include "core/config/ConfigService.h"
#include "core/config/SecretReference.h"
#include "outbound/OutboundHttp.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "settings/ProjectRules.h"
#include "settings/RestoreRules.h"
#include "settings/SecurityLiveState.h"
#include "settings/SecurityPolicyRules.h"

namespace arvane::api {

using nlohmann::json;

namespace {

// Limits how many restores that derive a key run at once; sealing_ holds the count.
constexpr int kMaxOpening = 2;

// Unreadable text gives a discarded value, not null, so the caller can tell it from a body that is
// the valid JSON word null.
json parseBackupText(const web::HttpRequestPtr& req) {
    const auto parsed = req->jsonBody();
    return parsed ? *parsed : json(json::value_t::discarded);
}

// A section that is missing or has the wrong type becomes an empty object, so callers can use
// find() and value() on the result without a check of their own.
json objectSectionOf(const json& document, const char* key) {
    if (!document.is_object()) return json::object();
    const auto it = document.find(key);
    return it != document.end() && it->is_object() ? *it : json::object();
}

}  // namespace

// One restore in flight: its secret material is wiped however it ends.
struct ConfigController::RestoreJob {
    security::auth::TokenClaims caller;
    // Kept in the job because audit rows may be written from the worker, after the web handler has
    // returned.
    web::HttpRequestPtr req;
    web::ResponseCallback cb;
    std::string text;
    settings::RestoreRequest request;
    // The backup document, moved out of the request by restoreChecked and then merged with the
    // stored one. From that point on request.document must not be read.
    json restored;
    settings::RestoreOutcome outcome;
    // Number of secrets the envelope held. Zero leaves the "secrets" line out of the reply.
    std::size_t opened = 0;
    // Chosen while the document is being merged, but written to the store only by finishRestore,
    // so a refused restore leaves the store alone.
    std::map<std::string, std::string> toWrite;
    std::vector<std::string> secretsKept;
    // Names and values of clear credentials lifted out of the document. They too have to reach the
    // store in finishRestore, or the saved references point at nothing.
    std::vector<std::pair<std::string, std::string>> moved;
    ~RestoreJob() {
        core::wipeString(text);
        core::wipeString(request.passphrase);
    }
};

// Does the checks that need no stored data, then continues in restoreChecked, either right here or
// on a worker. The job is shared so that it outlives this call in the second case.
void ConfigController::postRestore(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    auto job = std::make_shared<RestoreJob>();
    job->caller = admittedIdentity(*req);
    job->req = req;
    job->text = std::string(req->body());
    json body = parseBackupText(req);
    if (body.is_discarded()) return cb(configError(400, "The backup is not valid JSON. Nothing was restored."));
    job->request = settings::takeRestoreRequest(body);
    const json& document = job->request.document;
    if (document.is_object())
        for (const auto& [key, value] : document.items())
            if (!settings::isKnownTopLevelKey(key))
                spdlog::warn("[ConfigController] Restore contains unrecognized top-level key '{}' — preserved as-is.",
                             key);
    // Runs after the loop above, which only logs unknown keys and never refuses them.
    if (const auto error = settings::checkRestoreDocument(document)) return cb(configError(400, *error));
    // The hook is optional. When set, it returns a text for a cycle it found, and that text opens
    // the refusal.
    if (live_.documentExpressionCycle)
        if (const auto cycle = live_.documentExpressionCycle(document))
            return cb(configError(400, *cycle + ". Nothing was restored."));

    // Only an Admin's encrypted envelope is opened with a derived key; for other callers
    // restoreChecked never opens one. Reading "mode" as plain JSON means a value of another type
    // compares unequal and does not throw.
    const bool derivesKey = job->caller.role == "Admin" && job->request.envelope.is_object() &&
                            job->request.envelope.value("mode", json()) == "encrypted";
    // From here on only job->cb may be called. The refusals above still use the local cb, so it
    // must not be moved any earlier.
    job->cb = std::move(cb);
    if (!derivesKey) return restoreChecked(job);
    // fetch_add returns the count before the addition: the first two jobs see 0 and 1 and pass, a
    // third sees 2, takes its own addition back and gets the 503.
    if (sealing_.fetch_add(1) >= kMaxOpening) {
        sealing_.fetch_sub(1);
        return job->cb(configError(503, "Another backup is being opened or sealed; try again in a moment."));
    }
    // The lambda holds its own share of the job, so the request, the callback and the passphrase
    // live until the work is done. The slot is given back after restoreChecked returns.
    runInBackground([this, job] {
        restoreChecked(job);
        sealing_.fetch_sub(1);
    });
}

// Opens the secrets, merges the backup into the stored document in one update and passes the job
// to finishRestore. Each early return has already sent its reply, so exactly one answer goes out
// on every path.
void ConfigController::restoreChecked(const std::shared_ptr<RestoreJob>& job) {
    const security::auth::TokenClaims& caller = job->caller;
    const auto& req = job->req;
    auto& cb = job->cb;
    json& restored = job->restored;
    restored = std::move(job->request.document);
    const bool admin = caller.role == "Admin";
    std::map<std::string, std::string> opened;
    try {
        // An Admin gets the envelope opened. For others the secret fields of the backup are
        // masked, and resolveMaskedSecrets below settles those masks against the stored document.
        if (admin) {
            const auto result =
                core::openBackupSecrets(restored, job->request.envelope, job->request.passphrase, opened);
            // Wiped as soon as it has been used, whether or not the envelope opened; the
            // destructor covers the paths that never get here.
            core::wipeString(job->request.passphrase);
            if (result != core::BackupSecretsResult::Ok) {
                audit(caller, req, "RESTORE", "secrets", "denied-passphrase");
                const auto refusal = core::backupSecretsRefusal(result);
                return cb(configReply(json{{"error", refusal.text}, {"code", refusal.code}}, refusal.status));
            }
        } else {
            settings::maskSecretFields(restored);
        }
    } catch (const std::exception& e) {
        return cb(configError(400, std::string("Invalid JSON or error: ") + e.what()));
    }

    security::auth::AuthManager* auth = &services_.authManager;
    core::ISecretStore* store = &services_.secretStore;
    // Collects what the caller may do before the update starts, so the rules inside it take plain
    // flags and two role callbacks and need no access to the auth manager.
    settings::RestoreCaller rights;
    rights.username = caller.username;
    rights.admin = admin;
    rights.judged = true;
    rights.designer = auth->hasCapability(caller, security::auth::Capability::DesignerAccess);
    rights.aiAdmin = auth->hasCapability(caller, security::auth::Capability::AiAdmin);
    rights.sso.canManageUsers = auth->hasCapability(caller, security::auth::Capability::UserManagement);
    rights.sso.roleExists = [auth](const std::string& role) { return auth->roleExists(role); };
    rights.sso.canAssignRole = [auth, caller](const std::string& role) { return auth->canAssignRole(caller, role); };

    settings::RestoreOutcome& outcome = job->outcome;
    // Set inside the lambda and read after update() returns; each branch that sets it also returns
    // false.
    std::optional<settings::RestoreRefusal> refused;
    auto& moved = job->moved;
    try {
        config_->update([&](json& current) {
            // Has to come first: the ceilings and section rules below compare the backup with the
            // stored document, and a mask left in place would look like a change.
            settings::resolveMaskedSecrets(restored, current, outcome.reentry);
            if (!admin) settings::stripForeignSecretReferences(restored, current, outcome.reentry);
            if ((refused = settings::applyRestoreCeilings(restored, current, rights, outcome))) return false;
            // Those who may change agents get new or changed ones checked as a
            // project save checks them; without an agent service only agents
            // kept as they are pass.
            if (rights.aiAdmin)
                if (auto problem = settings::validateAgentEdits(restored, current, caller,
                                                                agentSaveValidator(services_.aiService));
                    !problem.empty()) {
                    refused = settings::RestoreRefusal{403, problem + ". Nothing was restored.", "agents"};
                    return false;
                }
            // Reached only when the ceilings and the agent check had no objection. What it leaves
            // in restored is what gets saved.
            if ((refused = settings::applyRestoreSectionRules(restored, current, outcome))) return false;
            // Runs after the rules have had their say, so the choice is made against the final
            // sections. Names that are passed over land in secretsKept for the reply.
            job->toWrite = settings::selectSecretsToRestore(opened, restored, current, job->secretsKept);
            // Clear credentials the backup carried go to the secret store, as
            // every other save road does.
            std::set<std::string> taken;
            // Hands over the names the store already holds along with the credentials to be moved.
            for (auto& name : store->list()) taken.insert(std::move(name));
            core::Notes notes;
            // Must run before the assignment below, so that the saved document holds references
            // and not clear credentials. The values wait in moved until finishRestore writes them.
            core::moveCredentialsToSecretStore(restored, notes, moved, taken, store->resolver());
            current = restored;
            return true;
        });
    } catch (const std::exception& e) {
        return cb(configError(400, std::string("Invalid JSON or error: ") + e.what()));
    }
    if (refused) {
        // Only refusals that name an audit target leave a row; the others just answer.
        if (!refused->auditTarget.empty()) audit(caller, req, "RESTORE", refused->auditTarget, "denied-ceiling");
        return cb(configError(refused->status, refused->text));
    }
    job->opened = opened.size();
    finishRestore(*job);
}

// Returns an empty string on success and otherwise the reason, worded for the reply. The import
// hook follows the same convention, so its result is passed on unchanged.
std::string ConfigController::restoreVyraSection(const security::auth::TokenClaims& caller, const json& section) const {
    std::function<std::string(const json&)> importHook;
    if (AiBackupHooks* hooks = services_.aiBackupHooks) {
        // The hook is copied under the lock and called after it is released, so a slow import does
        // not hold up others who need the mutex.
        const std::lock_guard lock(hooks->aiBackupHookMutex);
        importHook = hooks->aiBackupImportHook;
    }
    if (!importHook) return "This Kordo has no Vyra to restore the settings into.";
    if (!services_.authManager.hasCapability(caller, security::auth::Capability::AiAdmin))
        return "Restoring Vyra settings needs the AiAdmin capability.";
    try {
        return importHook(section);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Runs once the document is saved, so nothing here can refuse any more. It writes the secrets,
// applies the sections to the running services, looks for references with nothing behind them and
// sends the reply, which lists whatever did not work.
void ConfigController::finishRestore(RestoreJob& job) {
    const security::auth::TokenClaims& caller = job.caller;
    const auto& req = job.req;
    const json& restored = job.restored;
    const json& vyra = job.request.vyra;
    settings::RestoreOutcome& outcome = job.outcome;
    const auto& toWrite = job.toWrite;
    const auto& secretsKept = job.secretsKept;
    const std::size_t openedCount = job.opened;
    core::ISecretStore* store = &services_.secretStore;
    std::vector<std::string> applyFailed;
    // Every step is caught: after the save the restore stands and only says
    // what did not reach the running services.
    const auto step = [&](const char* label, bool present, const std::function<bool()>& run) {
        // A false result and a throw count the same. A failure is listed only if present is true:
        // mail settings that do not apply are reported when the backup has an "smtp" section and
        // passed over when it has none.
        bool ok = false;
        try {
            ok = run();
        } catch (const std::exception& e) {
            spdlog::error("[ConfigController] Live apply of '{}' after a restore threw.", label);
        }
        if (!ok && present) applyFailed.push_back(label);
    };

    // Secrets first: the services below read them when they apply.
    std::size_t written = 0;
    // Each write has its own catch, so one failure does not stop the rest. With three secrets and
    // one failure the reply says "restored 2 of 3; re-enter the others".
    for (const auto& [name, value] : toWrite) {
        try {
            store->put(name, value);
            ++written;
        } catch (const std::exception&) {
            spdlog::error("[ConfigController] Restore could not write secret '{}' to the secret store.", name);
        }
    }
    // Failures here are not part of that count. They show up further down, where references
    // without a stored value are listed for re-entry.
    for (const auto& [name, value] : job.moved) {
        try {
            store->put(name, value);
        } catch (const std::exception&) {
            spdlog::error("[ConfigController] Restore could not write secret '{}' to the secret store.", name);
        }
    }

    step("lockoutPolicy", true, [&] {
        services_.authManager.setLockoutPolicy(settings::parseLockoutPolicy(restored));
        return true;
    });
    step("connectionDefaults", true, [&] {
        if (devices_.applyDefaults) devices_.applyDefaults(restored);
        return true;
    });
    const json historian = objectSectionOf(restored, "historian");
    // The hook is called only for a whole number from 50 to 3600000, both included. For 49, a
    // fraction or a missing value the step is left out and nothing is reported.
    if (const auto it = historian.find("flushIntervalMs"); live_.historianChanged && it != historian.end() &&
                                                           it->is_number_integer() && it->get<std::int64_t>() >= 50 &&
                                                           it->get<std::int64_t>() <= 3600000)
        step("historian", true, [&] {
            live_.historianChanged(historian);
            return true;
        });
    // A missing list is handed to parseList as null and its result still replaces the live list.
    // The mode is set only when parseMode accepts the value.
    step("origins", true, [&] {
        const json kordo = objectSectionOf(restored, "kordo");
        const OriginHooks& origins = live_.origins;
        if (origins.parseList && origins.setAllowedOrigins)
            origins.setAllowedOrigins(origins.parseList(kordo.value("allowedOrigins", json())).first);
        if (origins.parseMode && origins.setMode)
            if (const auto mode = origins.parseMode(kordo.value("originCheck", json()))) origins.setMode(*mode);
        return true;
    });

    json reply = json::object();
    if (!outcome.kept.empty()) reply["kept"] = outcome.kept;
    if (!outcome.refused.empty()) reply["refused"] = outcome.refused;
    reply["restartSections"] = outcome.restartSections;
    reply["restartRequired"] = !outcome.restartSections.empty();
    // Left out when the backup brought no secrets, so the reply does not claim "restored 0".
    if (openedCount > 0) {
        reply["secrets"] = written == toWrite.size() ? "restored " + std::to_string(written)
                                                     : "restored " + std::to_string(written) + " of " +
                                                           std::to_string(toWrite.size()) + "; re-enter the others";
        if (!secretsKept.empty()) reply["secretsKept"] = secretsKept;
    }

    const auto has = [&](const char* key) { return restored.is_object() && restored.contains(key); };
    step("smtp", has("smtp"), [&] {
        return SmtpConfigController::applyLive(objectSectionOf(restored, "smtp"), store, services_.mailSender);
    });
    step("sms", has("sms"), [&] {
        return SmsConfigController::applyLive(objectSectionOf(restored, "sms"), store, services_.smsSender,
                                              services_.voiceSender);
    });
    step("outboundHttp", has("outboundHttp"),
         [&] { return services_.outboundHttp.reloadFromConfig(restored.value("outboundHttp", json())); });
    // The notification service keeps the section it runs on unless it takes the new one.
    step("notification", has("notification") || has("alarmPipelines"), [&] {
        // Without a notification service this is false, which is reported only if the backup has
        // one of the two sections.
        const LiveNotifications* live = services_.notifications;
        return live != nullptr && live->apply(restored);
    });
    step("tagPolicy", true, [&] {
        applyTagPolicies();
        return true;
    });
    step("passwordPolicy", true, [&] {
        syncPasswordPolicy();
        return true;
    });
    // The call returns a list, and only an empty one counts as success.
    step("securityProfile", true, [&] {
        return services_.securityLiveState
            .applyLiveSecuritySettings(restored, &services_.authManager, &services_.httpsListener)
            .empty();
    });
    // Kept out of step() so that an unset hook is skipped. A throw is reported as "sso" even when
    // the backup has no such section.
    if (live_.ssoChanged) {
        try {
            live_.ssoChanged(objectSectionOf(restored, "sso"));
        } catch (const std::exception& e) {
            spdlog::error("[ConfigController] SSO hot-reload hook threw after a restore.");
            applyFailed.push_back("sso");
        }
    }

    // True only for a secret reference whose store entry is absent or empty. A value that is no
    // reference, such as an empty password, is not missing.
    const auto missing = [&](const json& value) {
        const auto name = core::secretReferenceName(value);
        if (!name) return false;
        const auto held = store->get(*name);
        return !held || held->empty();
    };
    // value() and the store may throw. That costs only these hints, because the restore itself is
    // already saved.
    try {
        if (missing(objectSectionOf(restored, "smtp").value("password", json())))
            outcome.reentry.push_back("smtp.password");
        if (missing(objectSectionOf(restored, "sms").value("authToken", json())))
            outcome.reentry.push_back("sms.authToken");
    } catch (const std::exception&) {
        spdlog::warn("[ConfigController] Restore could not check the SMTP/SMS credential references.");
    }
    // Looks at the references in the whole document, not just mail and SMS. The set makes sure a
    // name used in several places is checked once.
    std::set<std::string> names;
    core::collectSecretReferenceNames(restored, names);
    for (const auto& name : names)
        if (const auto held = store->get(name); !held || held->empty())
            outcome.reentry.push_back("secret '" + name + "'");
    // Built this late because the list is filled in stages: by the merge in restoreChecked and by
    // the two checks above.
    if (!outcome.reentry.empty()) {
        json list = json::array();
        for (const auto& entry : outcome.reentry) list.push_back("needs re-entry: " + entry);
        reply["needsReentry"] = std::move(list);
    }
    // Null means the backup carried no such settings, and the reply then has no "vyra" member. If
    // they cannot be restored, the reason is added to the reply and the rest of the restore
    // stands.
    if (!vyra.is_null()) {
        const std::string reason = restoreVyraSection(caller, vyra);
        reply["vyra"] = reason.empty() ? std::string("restored") : "not restored: " + reason;
        audit(caller, req, "RESTORE", "vyra-settings", reason.empty() ? "success" : "skipped");
    }
    // Added after the last step, so it holds the failures of all of them, the SSO hook included.
    if (!applyFailed.empty()) reply["applyFailed"] = applyFailed;
    spdlog::warn("[ConfigController] Configuration restored from a backup by '{}'.", caller.username);
    // The row is written before the reply, so whoever reads the trail after the answer finds it.
    audit(caller, req, "RESTORE", "config", "success");
    job.cb(configReply(reply));
}

}  // namespace arvane::api
