/*
 * Builds the controller, connects handler names to its methods and holds the helpers that the
 * route handlers share. Handlers read through document() and change through edit(), whose callback
 * either alters the JSON or returns a Refusal; applying, auditing and answering come after that.
 * bind() moves the handlers listed in kSavingHandlers onto the save workers, while the others stay
 * on the thread that calls them. Work slower still goes to runInBackground(), which gives each job
 * its own thread. The destructor depends on that order: it stops its own save workers first and
 * then joins the jobs they may have started.
 */
#include "api/config/ConfigController.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

#include "api/BoundedWorkers.h"
#include "api/ConfigReplies.h"
#include "api/ControllerRegistry.h"
#include "api/RequestWorkers.h"
#include "core/config/ConfigService.h"
#include "drivers/DeviceConnectionManager.h"
#include "expressions/ExpressionEngine.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "settings/SecurityPolicyRules.h"

namespace arvane::api {

using nlohmann::json;

namespace {

// Changes wait for the document's one writer anyway; more than this waiting is refused.
constexpr std::size_t kQueuedChanges = 64;

// The routes that write the project file, the accounts or the secrets (a
// backup seals secrets and is audited): run on the save workers.
constexpr std::string_view kSavingHandlers[] = {
    "postKordoConfig",      "putTagAccess",         "putPasswordPolicy",  "putLockoutPolicy",
    "putBackupPolicy",      "putAllowedOrigins",    "postConfigDevice",   "deleteConfigDevice",
    "patchConfigDevice",    "postDeviceSettings",   "postConfigProvider", "deleteConfigProvider",
    "postConfigTag",        "postConfigTagsImport", "deleteConfigTag",    "patchConfigTag",
    "patchConfigScript",    "postConfigUser",       "deleteConfigUser",   "patchConfigUser",
    "postRevokeUserTokens", "deleteUserMfa",        "postConfigRole",     "putConfigRole",
    "deleteConfigRole",     "postOpcUaConfig",      "getBackup",          "postBackup",
    "postRestore",          "putSsoConfig",
};

// Wraps the device manager so that callers need no null check. Without a manager, add, remove and
// replace return false and applyDefaults does nothing, yet all four hooks are set and can be
// called. The hooks keep the raw pointer, so the manager has to outlive the controller.
ConfigController::DeviceHooks deviceHooks(drivers::DeviceConnectionManager* manager) {
    ConfigController::DeviceHooks hooks;
    hooks.add = [manager](const json& entry) { return manager != nullptr && manager->addDevice(entry); };
    hooks.remove = [manager](const std::string& name) { return manager != nullptr && manager->removeDevice(name); };
    hooks.replace = [manager](const std::string& name, const json& entry) {
        return manager != nullptr && manager->replaceDevice(name, entry);
    };
    hooks.applyDefaults = [manager](const json& document) {
        if (manager != nullptr) manager->applyConnectionDefaults(document);
    };
    return hooks;
}

}  // namespace

// The initializers read services_, not deps, which has been moved from by then. This works because
// services_ is declared first in the class and members are initialized in declaration order;
// ownSaveWorkers_ must likewise stay declared before saveWorkers_. When no workers are handed in,
// the controller makes its own single worker with a queue of 64; otherwise ownSaveWorkers_ stays
// null and the shared workers are used.
ConfigController::ConfigController(Deps deps, const ControllerConfig& config)
    : services_(std::move(deps)),
      config_(&services_.configService),
      expressions_(services_.expressionEngine),
      live_(services_.live),
      httpPort_(config.httpPort),
      devices_(deviceHooks(services_.deviceConnectionManager)),
      ownSaveWorkers_(services_.workers == nullptr
                          ? std::make_unique<system_endpoints::BoundedWorkers>(1, kQueuedChanges)
                          : nullptr),
      saveWorkers_(services_.workers != nullptr ? services_.workers : ownSaveWorkers_.get()) {}

// Only workers the controller made itself are stopped here; shared ones belong to whoever passed
// them in.
ConfigController::~ConfigController() {
    // A save may start background work, so the saves stop first.
    if (ownSaveWorkers_) ownSaveWorkers_->stop();
    std::lock_guard lock(jobsMutex_);
    // Destroying each jthread joins it. The jobs take no stop token, so one that is deriving a key
    // runs to its end, and the destructor waits for it.
    jobs_.clear();
}

// Starts one thread per call and keeps it in jobs_, so that it can be joined later. There is no
// queue or limit here: a caller that needs a cap counts for itself, as sendConfigBackup does with
// sealing_.
void ConfigController::runInBackground(std::function<void()> work) {
    std::lock_guard lock(jobsMutex_);
    // Finished jobs are removed on the next call, not when they end, because a thread can't join
    // itself. Without this the list would grow with every job. Joining is quick, as done is set at
    // the very end of the thread.
    jobs_.remove_if([](const Job& job) { return job.done->load(); });
    // Shared by the list entry and the thread, so the flag's address doesn't depend on where the
    // Job is moved to.
    auto done = std::make_shared<std::atomic<bool>>(false);
    jobs_.push_back(Job{done, std::jthread([work = std::move(work), done] {
                            try {
                                // An exception leaving a thread function ends the whole process
                                // through std::terminate, so standard exceptions are logged here
                                // instead. The job gets no second try and its starter isn't told.
                                work();
                            } catch (const std::exception& e) {
                                spdlog::error("[ConfigController] Background work failed: {}", e.what());
                            }
                            // Set after the catch as well, so a job that failed with a standard
                            // exception is also cleared away.
                            done->store(true);
                        })});
}

// Fills the handler table by name. A new route that writes the document needs two entries: one
// here and its name in kSavingHandlers.
void ConfigController::bind(ControllerHandlers& h) {
    using web::RouteHandler;
    h["getKordoConfig"] = RouteHandler::member(this, &ConfigController::getKordoConfig);
    h["postKordoConfig"] = RouteHandler::member(this, &ConfigController::postKordoConfig);
    h["getTagAccess"] = RouteHandler::member(this, &ConfigController::getTagAccess);
    h["putTagAccess"] = RouteHandler::member(this, &ConfigController::putTagAccess);
    h["getPasswordPolicy"] = RouteHandler::member(this, &ConfigController::getPasswordPolicy);
    h["putPasswordPolicy"] = RouteHandler::member(this, &ConfigController::putPasswordPolicy);
    h["getLockoutPolicy"] = RouteHandler::member(this, &ConfigController::getLockoutPolicy);
    h["putLockoutPolicy"] = RouteHandler::member(this, &ConfigController::putLockoutPolicy);
    h["getClientConfig"] = RouteHandler::member(this, &ConfigController::getClientConfig);
    h["getDeviceSettings"] = RouteHandler::member(this, &ConfigController::getDeviceSettings);
    h["postDeviceSettings"] = RouteHandler::member(this, &ConfigController::postDeviceSettings);
    h["getOpcUaConfig"] = RouteHandler::member(this, &ConfigController::getOpcUaConfig);
    h["postOpcUaConfig"] = RouteHandler::member(this, &ConfigController::postOpcUaConfig);
    h["getBackupPolicy"] = RouteHandler::member(this, &ConfigController::getBackupPolicy);
    h["putBackupPolicy"] = RouteHandler::member(this, &ConfigController::putBackupPolicy);
    h["getBackup"] = RouteHandler::member(this, &ConfigController::getBackup);
    h["postBackup"] = RouteHandler::member(this, &ConfigController::postBackup);
    h["postRestore"] = RouteHandler::member(this, &ConfigController::postRestore);
    h["getSsoConfig"] = RouteHandler::member(this, &ConfigController::getSsoConfig);
    h["putSsoConfig"] = RouteHandler::member(this, &ConfigController::putSsoConfig);
    h["getConfigDevices"] = RouteHandler::member(this, &ConfigController::getConfigDevices);
    h["postConfigDevice"] = RouteHandler::member(this, &ConfigController::postConfigDevice);
    h["deleteConfigDevice"] = RouteHandler::member(this, &ConfigController::deleteConfigDevice);
    h["patchConfigDevice"] = RouteHandler::member(this, &ConfigController::patchConfigDevice);
    h["postConfigProvider"] = RouteHandler::member(this, &ConfigController::postConfigProvider);
    h["deleteConfigProvider"] = RouteHandler::member(this, &ConfigController::deleteConfigProvider);
    h["getConfigTags"] = RouteHandler::member(this, &ConfigController::getConfigTags);
    h["postConfigTag"] = RouteHandler::member(this, &ConfigController::postConfigTag);
    h["deleteConfigTag"] = RouteHandler::member(this, &ConfigController::deleteConfigTag);
    h["getConfigTag"] = RouteHandler::member(this, &ConfigController::getConfigTag);
    h["patchConfigTag"] = RouteHandler::member(this, &ConfigController::patchConfigTag);
    h["getConfigTagsExport"] = RouteHandler::member(this, &ConfigController::getConfigTagsExport);
    h["postConfigTagsImport"] = RouteHandler::member(this, &ConfigController::postConfigTagsImport);
    h["getAllowedOrigins"] = RouteHandler::member(this, &ConfigController::getAllowedOrigins);
    h["putAllowedOrigins"] = RouteHandler::member(this, &ConfigController::putAllowedOrigins);
    h["getConfigScripts"] = RouteHandler::member(this, &ConfigController::getConfigScripts);
    h["patchConfigScript"] = RouteHandler::member(this, &ConfigController::patchConfigScript);
    h["getConfigUsers"] = RouteHandler::member(this, &ConfigController::getConfigUsers);
    h["postConfigUser"] = RouteHandler::member(this, &ConfigController::postConfigUser);
    h["deleteConfigUser"] = RouteHandler::member(this, &ConfigController::deleteConfigUser);
    h["patchConfigUser"] = RouteHandler::member(this, &ConfigController::patchConfigUser);
    h["postRevokeUserTokens"] = RouteHandler::member(this, &ConfigController::postRevokeUserTokens);
    h["deleteUserMfa"] = RouteHandler::member(this, &ConfigController::deleteUserMfa);
    h["getConfigRoles"] = RouteHandler::member(this, &ConfigController::getConfigRoles);
    h["postConfigRole"] = RouteHandler::member(this, &ConfigController::postConfigRole);
    h["putConfigRole"] = RouteHandler::member(this, &ConfigController::putConfigRole);
    h["deleteConfigRole"] = RouteHandler::member(this, &ConfigController::deleteConfigRole);
    // Has to run after the table is filled, since it replaces entries already there with wrapped
    // ones.
    for (const std::string_view name : kSavingHandlers) {
        const auto it = h.find(name);
        // A listed name that isn't in the table is skipped without a word. A misspelled name in
        // kSavingHandlers therefore leaves its handler on the calling thread, and nothing reports
        // it.
        if (it == h.end()) continue;
        // Moves the plain handler into the wrapper and stores the wrapper under the same name, so
        // routes keep finding it. The text is the answer for a change that finds the queue full.
        it->second = onWorkers(*saveWorkers_, std::move(it->second),
                               "Too many configuration changes are waiting; try again shortly", "ConfigController");
    }
}

// The callback's Refusal is carried out through the captured local, while update() only learns yes
// or no. An empty result doesn't prove that something was written, and callers keep edit() inside
// a try because a failed save arrives as an exception.
std::optional<ConfigController::Refusal> ConfigController::edit(const Edit& change) {
    std::optional<Refusal> refusal;
    config_->update([&](json& document) {
        refusal = change(document);
        // No refusal gives true, which lets the change be kept; a refusal gives false, and the
        // document stays as it was.
        return !refusal;
    });
    return refusal;
}

// A refusal with a detail body sends that body in place of the plain error text, under the same
// status.
void ConfigController::refuse(web::ResponseCallback& cb, const Refusal& refusal) const {
    if (refusal.detail) return cb(configReply(*refusal.detail, refusal.status));
    cb(configError(refusal.status, refusal.text));
}

// The JSON is const and shared: a handler that wants to alter it for its reply must copy it first,
// and a lasting change goes through edit(). Hold the returned pointer while using references into
// the document, since a temporary one lives only to the end of its statement.
std::shared_ptr<const json> ConfigController::document() const { return config_->document(); }

// For events with an outcome of their own; result is free text, so refusals can be recorded as
// well as successes.
void ConfigController::audit(const security::auth::TokenClaims& caller, const web::HttpRequestPtr& req,
                             const std::string& action, const std::string& target, const std::string& result) const {
    services_.auditLogger.log(caller.username, caller.role, action, target, result, req->peerAddress());
}

// The result is fixed to "success", so call this only after the edit has returned without a
// refusal or an exception.
void ConfigController::auditChange(const security::auth::TokenClaims& caller, const web::HttpRequestPtr& req,
                                   const std::string& action, const std::string& target, const std::string& oldValue,
                                   const std::string& newValue) const {
    services_.auditLogger.logChange(caller.username, caller.role, action, target, "success", req->peerAddress(),
                                    oldValue, newValue);
}

// Copies the saved minimum length into the running authentication manager. When
// validMinPasswordLength gives no value, the running minimum is left alone.
void ConfigController::syncPasswordPolicy() const {
    try {
        if (const auto minLength = settings::validMinPasswordLength(*document()))
            services_.authManager.setMinPasswordLength(static_cast<std::size_t>(*minLength));
    } catch (const std::exception&) {
        // An unreadable document leaves the running minimum as it is.
    }
}

// Lets no standard exception out, so a bad document can't stop the wiring that calls it. A missing
// section is an ordinary case and returns without a log line, while one that fails the check is
// logged.
void ConfigController::applySavedLockoutPolicy() {
    try {
        const auto doc = document();
        if (!doc->is_object() || !doc->contains("lockoutPolicy")) return;
        security::auth::LockoutPolicy policy;
        // The check also fills policy, and a returned value means an error. A section that fails
        // is dropped as a whole, so no half-read policy reaches the manager.
        if (const auto error = settings::checkLockoutPolicySection(doc->at("lockoutPolicy"), policy)) {
            spdlog::warn("[ConfigController] Ignoring the saved lockoutPolicy ({}); the default policy stays in force.",
                         *error);
            return;
        }
        services_.authManager.setLockoutPolicy(policy);
    } catch (const std::exception&) {
        // No readable document: the authentication manager keeps its defaults.
    }
}

// Hands the current document to the live side after tag definitions change, so call it once the
// edit is done. The hook may be empty, and then nothing happens. Unlike the two methods above it
// catches nothing, so the caller has to deal with a document that can't be read or a hook that
// throws.
void ConfigController::applyTagPolicies() const {
    if (!live_.tagConfigChanged) return;
    live_.tagConfigChanged(*document());
}

}  // namespace arvane::api
