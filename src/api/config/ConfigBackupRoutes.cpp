// The backup policy and the backup download. A sealed backup derives its key
// on a worker of the controller, never on a web thread.

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/AiBackupHooks.h"
#include "api/ConfigReplies.h"
#include "api/RequestAuth.h"
#include "api/config/ConfigController.h"
#include "core/config/BackupSecrets.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "services/ProjectView.h"
#include "web/HttpResponse.h"

namespace arvane::api {

using nlohmann::json;

namespace {

// At most this many backups are sealed at once; each key derivation keeps a core busy.
constexpr int kMaxSealing = 2;

}  // namespace

// Gives null, which sendConfigBackup reads as "no section", when the AI feature is absent, the
// caller lacks the AiAdmin capability, no export hook is set or the export throws. A failing
// export therefore costs the backup one section, not the whole download.
json ConfigController::vyraSection(const security::auth::TokenClaims& caller) const {
    AiBackupHooks* hooks = services_.aiBackupHooks;
    if (hooks == nullptr || !services_.authManager.hasCapability(caller, security::auth::Capability::AiAdmin))
        return nullptr;
    std::function<json()> exportHook;
    {
        // The hook is copied under the mutex and called after the lock is released, so a slow
        // export doesn't hold up whoever sets or clears the hook.
        const std::lock_guard lock(hooks->aiBackupHookMutex);
        exportHook = hooks->aiBackupExportHook;
    }
    if (!exportHook) return nullptr;
    try {
        return exportHook();
    } catch (const std::exception& e) {
        spdlog::warn("[ConfigController] Backup: the Vyra section was left out: {}", e.what());
        return nullptr;
    }
}

// The mode comes from the same reader that sendConfigBackup uses, so the answer matches what the
// next download will do. No restart is needed because each backup reads the policy from the
// document again.
void ConfigController::getBackupPolicy(const web::HttpRequestPtr&, web::ResponseCallback&& cb) {
    try {
        cb(configReply(json{{"secrets", core::backupSecretsModeName(core::readBackupSecretsMode(*document()))},
                            {"default", "encrypt"},
                            {"minPassphraseLength", core::kMinPassphraseLength},
                            {"restartRequired", false}}));
    } catch (const std::exception& e) {
        spdlog::error("[ConfigController] GET /api/config/backup-policy failed: {}", e.what());
        cb(configError(500, "Could not read the configuration"));
    }
}

void ConfigController::putBackupPolicy(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    if (caller.role != "Admin")
        return cb(configError(403, "Only an Admin can change what backups do with secrets. Nothing was changed."));
    const json body = rawJsonBody(req);
    if (!body.is_object() || !body.contains("secrets"))
        return cb(configError(400, "Body must be {\"secrets\": \"encrypt\" | \"exclude\" | \"plain\"}"));
    // The policy is validated before the edit, and before the string is taken out of the body
    // below, since that get() lies outside the try and would throw on another type.
    if (const auto error = core::validateBackupPolicy(body)) return cb(configError(400, *error));
    const std::string next = body.at("secrets").get<std::string>();
    std::string previous;
    try {
        edit([&](json& doc) -> std::optional<Refusal> {
            // Read inside the edit, so the audited old value is that of the very document being
            // changed and not of an earlier snapshot.
            previous = core::backupSecretsModeName(core::readBackupSecretsMode(doc));
            // Replaces the whole backupPolicy object: other keys stored in it are dropped.
            doc["backupPolicy"] = json{{"secrets", next}};
            return std::nullopt;
        });
    } catch (const std::exception& e) {
        spdlog::error("[ConfigController] PUT /api/config/backup-policy failed: {}", e.what());
        return cb(configError(500, "Could not save the configuration"));
    }
    // Reached only when the edit has returned without throwing, so a failed save leaves no
    // "success" row.
    auditChange(caller, req, "BACKUP_POLICY_CHANGE", "secrets " + previous + " -> " + next, previous, next);
    spdlog::warn("[ConfigController] Backup secrets policy changed {} -> {} by '{}' (live, no restart).", previous, next,
                 caller.username);
    cb(configReply(json{{"secrets", next}, {"restartRequired", false}}));
}

// This route carries no passphrase. Under the encrypt policy an Admin still gets a backup here,
// but with the secrets withheld, because the last argument is false.
void ConfigController::getBackup(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    sendConfigBackup(admittedIdentity(*req), req, std::move(cb), std::string(), false);
}

void ConfigController::postBackup(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    // Asked before the passphrase is read, so nothing here can leave it unwiped.
    const security::auth::TokenClaims& caller = admittedIdentity(*req);
    json body = rawJsonBody(req);
    std::string passphrase;
    // A missing passphrase or one that isn't a string is not refused here. It goes on as an empty
    // string, and sealBackupSecrets decides about it when the policy calls for encryption.
    if (body.is_object() && body.contains("passphrase") && body.at("passphrase").is_string()) {
        passphrase = body.at("passphrase").get<std::string>();
        // The reference points into the parsed body, so this wipes the body's own copy in place.
        // From here the local string is the one to carry on, and it is moved into
        // sendConfigBackup, which wipes it.
        core::wipeString(body["passphrase"].get_ref<std::string&>());
    }
    sendConfigBackup(caller, req, std::move(cb), std::move(passphrase), true);
}

// Builds the backup in two stages. The first runs on the calling thread: it copies the document,
// masks and withholds what this caller may not see, and picks the secrets mode. The second, the
// seal closure, treats the secrets, writes the audit row and answers. The closure runs in place
// unless secrets are to be encrypted, when it goes to a background job. Each early return wipes
// the passphrase first.
void ConfigController::sendConfigBackup(const security::auth::TokenClaims& caller, const web::HttpRequestPtr& req,
                                        web::ResponseCallback&& cb, std::string passphrase, bool passphraseRoute) {
    json doc;
    try {
        // A deep copy, because document() hands out const JSON shared with other readers, while
        // the steps below rewrite users, projects and secrets.
        doc = *document();
        if (doc.is_object() && doc.contains("users"))
            for (auto& user : doc["users"]) {
                user.erase("passwordHash");
                user["passwordHash"] = "<hashed>";
            }
        // A backup shows the projects as the project routes show them to
        // this caller; a restore by them keeps what they could not see.
        const auto holds = [&](security::auth::Capability c) { return services_.authManager.hasCapability(caller, c); };
        services::ProjectView::withholdDocument(doc, services::ProjectRights::of(holds));
    } catch (const std::exception& e) {
        spdlog::error("[ConfigController] GET /api/config/backup error: {}", e.what());
        core::wipeString(passphrase);
        return cb(configError(500, "Internal server error"));
    }
    // Runs after the document has been filtered; the section brings its own capability check, so a
    // caller without AiAdmin gets a backup with no section added here.
    if (json vyra = vyraSection(caller); !vyra.is_null()) doc["vyra"] = std::move(vyra);
    const bool admin = caller.role == "Admin";
    const core::BackupSecretsMode policy = core::readBackupSecretsMode(doc);
    core::BackupSecretsMode effective = core::BackupSecretsMode::Exclude;
    std::string header = "exclude";
    std::string word = "exclude";
    // effective drives the sealing, header tells the client and word goes to the audit row. With
    // the encrypt policy, an Admin using POST gets "encrypt", an Admin using GET gets "withheld",
    // and anyone else gets "withheld-admin-only"; the last two keep effective at Exclude. The
    // order matters: the role is tested before Plain, so a plain policy gives plain secrets to
    // Admins alone.
    if (policy != core::BackupSecretsMode::Exclude && !admin) {
        header = "withheld-admin-only";
        word = "withheld (not an Admin)";
    } else if (policy == core::BackupSecretsMode::Plain) {
        effective = core::BackupSecretsMode::Plain;
        header = word = "plain";
    } else if (policy == core::BackupSecretsMode::Encrypt && passphraseRoute) {
        effective = core::BackupSecretsMode::Encrypt;
        header = word = "encrypt";
    } else if (policy == core::BackupSecretsMode::Encrypt) {
        header = word = "withheld";
    }
    // Only encrypted backups count against the limit. With two running, sealing_ is 2 and the next
    // one is answered 503 instead of waiting; plain and excluded backups pass.
    if (effective == core::BackupSecretsMode::Encrypt && sealing_.load() >= kMaxSealing) {
        core::wipeString(passphrase);
        return cb(configError(503, "Another backup is being sealed; try again in a moment."));
    }
    // The closure may outlive this call, so it owns all it needs: the address is read from the
    // request now, and caller, a reference here, is captured as a copy.
    const std::string peer = req->peerAddress();
    auto seal = [this, doc = std::move(doc), effective, passphrase = std::move(passphrase), header, word, caller, peer,
                 cb = std::move(cb)]() mutable {
        // Works on doc itself, which is serialized further down, so it has to come before the
        // dump. It is called in the other modes too, with effective telling it what to do.
        const auto result = core::sealBackupSecrets(doc, effective, passphrase, &services_.secretStore);
        core::wipeString(passphrase);
        const auto logAudit = [&](const std::string& outcome) {
            services_.auditLogger.log(caller.username, caller.role, "BACKUP", "config", outcome, peer);
        };
        // A refusal is audited and answered with its own status and code, and the document is not
        // sent.
        if (result != core::BackupSecretsResult::Ok) {
            logAudit("denied-passphrase");
            const auto refusal = core::backupSecretsRefusal(result);
            return cb(configReply(json{{"error", refusal.text}, {"code", refusal.code}}, refusal.status));
        }
        // dump() throws on strings that are not valid UTF-8. That ends in a 500, and since the
        // success row is written after the dump, the trail doesn't claim a backup that was never
        // built.
        try {
            auto reply = web::HttpResponse::newTextResponse(doc.dump(2), 200);
            reply->setContentType("application/json; charset=utf-8");
            reply->addHeader("Content-Disposition", "attachment; filename=\"arvane_backup.tvzp\"");
            reply->addHeader("X-Arvane-Backup-Secrets", header);
            reply->addHeader("Cache-Control", "no-store");
            // The row is in the trail before the caller holds the backup.
            logAudit("success, secrets " + word);
            cb(reply);
        } catch (const std::exception& e) {
            spdlog::error("[ConfigController] GET /api/config/backup error: {}", e.what());
            cb(configError(500, "Internal server error"));
        }
    };
    // Without a key to derive the work is short, so it is done and answered on the current thread.
    if (effective != core::BackupSecretsMode::Encrypt) return seal();
    // Counted before the job starts, so a request arriving while the thread is being created
    // already sees it.
    sealing_.fetch_add(1);
    runInBackground([this, seal = std::move(seal)]() mutable {
        seal();
        sealing_.fetch_sub(1);
    });
}

}  // namespace arvane::api
