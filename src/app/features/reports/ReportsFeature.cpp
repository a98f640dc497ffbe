/*
 * Sets up report renders, the store of their runs and the scheduler that delivers them. start()
 * builds the store, then the runner, then the scheduler, and each later one is handed raw pointers
 * to what it uses. Teardown steps run backwards: the scheduler goes first, then the server is
 * stopped, then the runner and the store are destroyed. Delivery limits, the project document and
 * the upload policy are read through callbacks at the time of use, while paths, run retention and
 * the plain FTP switch are fixed at start-up.
 */
#include "app/features/reports/ReportsFeature.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "api/ControllerProviders.h"
#include "api/reports/ReportControllers.h"
#include "api/reports/ReportListController.h"
#include "api/reports/ReportUploadPolicy.h"
#include "api/server/RestServer.h"
#include "app/features/history/HistoryFeature.h"
#include "app/features/reports/ReportsWiring.h"
#include "app/features/scripting/ScriptingFeature.h"
#include "app/features/senders/SendersFeature.h"
#include "core/base/ISecretStore.h"
#include "core/config/ConfigLoader.h"
#include "core/config/ConfigService.h"
#include "historian/HistorianFactory.h"
#include "outbound/MailSender.h"
#include "outbound/OutboundHttp.h"
#include "reporting/ReportRunStore.h"
#include "reporting/ReportRunner.h"
#include "reporting/ReportScheduler.h"
#include "scripting/ScriptEngine.h"
#include "security/AuditLogger.h"
#include "services/Caller.h"
#include "services/ReportTagReads.h"
#include "settings/SecuritySettings.h"

namespace arvane::app {

namespace fs = std::filesystem;
using nlohmann::json;

// The three features are only referenced; start() asks them for the historian, the mail sender and
// the script engine, so they must have started before this one.
ReportsFeature::ReportsFeature(const HistoryFeature& history, const SendersFeature& senders,
                               const ScriptingFeature& scripting)
    : history_(history), senders_(senders), scripting_(scripting) {}

// Defaulted here, where the store, runner and scheduler are complete types that unique_ptr can
// delete.
ReportsFeature::~ReportsFeature() = default;

StepResult ReportsFeature::start(const FeatureCore& core) {
    // Reports can't do without the tag service: the scheduler's tag reader and the controllers
    // both dereference it. Refusing here comes before any object is made or any step pushed.
    if (core.tags == nullptr) return std::string("reports need the tag service");
    const RuntimePaths& paths = core.paths;
    // Report runs and their documents; renders read the default history
    // file read-only and images from the project's assets folder.
    const json& document = core.startupDocument;
    // Retention is read once here, so a changed `reportRunRetention` takes effect at the next
    // start.
    runStore_ = std::make_unique<reporting::ReportRunStore>((paths.dataDir / "arvane_report_runs.db").string(),
                                                            (paths.dataDir / "runs").string(),
                                                            readReportRunRetention(document, paths.projectPath));
    // The path may not resolve; the runner is then given an empty string in its place.
    const auto historyFile =
        historian::resolveSqlitePath(api::RestServer::historianDbPathFromConfig(document), paths.dataDir);
    reporting::ReportRunnerServices reportServices;
    reportServices.tagManager = core.tagManager;
    reportServices.historian = history_.historian();
    reportServices.historianDbPath = historyFile ? historyFile->string() : std::string();
    reportServices.runStore = runStore_.get();
    reportServices.assetsRoot = paths.assetsDir.string();
    // Without a script engine the callback stays unset, as the runner is built all the same.
    if (scripting::ScriptEngine* scriptEngine = scripting_.engine()) {
        // A render's script runs as the user who asked for the render, so a
        // caller below Admin gets the sandbox; scheduled runs as the gateway.
        reportServices.scripts = [scriptEngine](const std::string& code, const std::string& parameters,
                                                const std::string& user, const std::string& role,
                                                reporting::ReportScriptAnswer answer) {
            security::auth::TokenClaims identity;
            identity.username = user;
            identity.role = role;
            // An empty user name marks a run that nobody signed in for, and it gets the gateway's
            // identity. A named user always keeps their own role, so a render can't gain rights by
            // going through a script.
            const auto caller = user.empty()
                                    ? services::Caller::gatewayAs("script", "script", services::CallerSource::Script)
                                    : services::Caller::signedInAs(identity, services::CallerSource::Rest);
            scriptEngine->evaluateReportDataSource(
                code, parameters, caller, [answer = std::move(answer)](std::string rows, bool ok, std::string error) {
                    answer(std::move(rows), ok, std::move(error));
                });
        };
    }
    runner_ = std::make_unique<reporting::ReportRunner>(std::move(reportServices));
    // Renders in progress finish before the store goes: the server stops first.
    core.steps.push([this, stopServer = core.stopServer] {
        if (stopServer) stopServer();
        runner_.reset();
        runStore_.reset();
    });
    // Scheduled runs: files under report-output, mail through the gateway's
    // sender, uploads with credentials from the secret store.
    const json delivery = document.is_object() ? document.value("reportDelivery", json::object()) : json::object();
    reporting::SchedulerServices scheduled;
    // The limits are the security profile's own reading of the saved
    // section (the strict values when it is invalid), taken at every
    // delivery: a saved change applies to the next one.
    scheduled.delivery.limiter = std::make_shared<reporting::DeliveryLimiter>();
    scheduled.delivery.limiter->setSource([config = &core.config] {
        // The returned document is kept in a local so that it stays alive while the limits are
        // read from it. With no document the limits are worked out from an empty object.
        const auto document = config->document();
        const settings::ReportDeliveryLimits l = settings::reportDeliveryLimits(document ? *document : json::object());
        return reporting::ReportDeliveryLimits{l.maxRecipientsPerReport, l.maxDeliveriesPerHour};
    });
    // Scheduled reports have no signed-in user, so their tag reads are made under a gateway
    // identity named `scheduler`.
    scheduled.tags = services::reportTagReader(
        *core.tags, services::Caller::gatewayAs("scheduler", "System", services::CallerSource::Script));
    // Uploads go only where the gateway's own outbound calls may go.
    if (outbound::OutboundHttp* http = core.outbound)
        scheduled.delivery.connectionGuard = [http](const std::string& host,
                                                    const std::string& address) -> std::optional<std::string> {
            return api::reportUploadRefusal(http->currentPolicy(), host, address);
        };
    scheduled.document = [config = &core.config] { return config->document(); };
    scheduled.runner = runner_.get();
    scheduled.delivery.reportOutputDir = (paths.dataDir / "report-output").string();
    scheduled.delivery.sftpKnownHostsFile = (paths.dataDir / "report_known_hosts").string();
    scheduled.delivery.sftpPrivateKeyFile = (paths.dataDir / "report_sftp_key").string();
    // Trust anchors of the FTPS servers reports go to, when the operator
    // placed some; otherwise the system's store.
    if (std::error_code ec; fs::is_regular_file(paths.dataDir / "report_ftp_ca.pem", ec))
        scheduled.delivery.ftpCaFile = (paths.dataDir / "report_ftp_ca.pem").string();
    // The type is tested before the value is read, since value() with a bool default throws when
    // the key holds another type. A setting of "true" as a string therefore leaves plain FTP off,
    // and only a real JSON true turns it on.
    scheduled.delivery.allowPlainFtp = delivery.is_object() &&
                                       delivery.value("allowPlainFtp", json(false)).is_boolean() &&
                                       delivery.value("allowPlainFtp", false);
    // With no secret store the lookup is left unset.
    if (core.secrets != nullptr)
        scheduled.delivery.secretLookup = [resolve = core.secrets->resolver()](const std::string& name) {
            return resolve(name);
        };
    // A missing sender doesn't stop the reports feature: it shows up as an exception when a report
    // is to be mailed, so schedules that deliver in other ways can still run.
    scheduled.delivery.sendMail = [mail = senders_.mail()](const std::vector<std::string>& to, const std::string& name,
                                                           const std::vector<std::uint8_t>& bytes,
                                                           const std::string& file) {
        if (mail == nullptr) throw std::runtime_error("no mail sender is configured");
        mail->send(to, name, bytes, file);
    };
    scheduled.delivery.audit = [audit = core.audit](const std::string& action, const std::string& target,
                                                    const std::string& result, const std::string& detail) {
        if (audit != nullptr) audit->log("scheduler", "System", action, target, result, detail);
    };
    // All services must be set before this line, because the struct is moved into the scheduler.
    scheduler_ = std::make_unique<reporting::SchedulerService>(std::move(scheduled));
    scheduler_->start();
    spdlog::info("[SchedulerService] Started.");
    // Pushed last so that it runs first: the scheduler uses the runner and must be gone before the
    // earlier step destroys it.
    core.steps.push([this] { scheduler_.reset(); });
    return std::nullopt;
}

void ReportsFeature::addControllers(api::ControllerProviders& providers, const FeatureCore& core) {
    // The lambda dereferences runner_ and runStore_ when a controller is built, not when the row
    // is added. start() must have succeeded by then, since both are null before it.
    const auto deps = [this, audit = core.audit, config = &core.config, tags = core.tags] {
        return api::ReportControllerDeps{
            .audit = *audit, .configService = *config, .runner = *runner_, .runStore = *runStore_, .tagService = *tags};
    };
    providers.add(api::kReportRunControllerRow,
                  [deps](const api::ControllerConfig&) { return std::make_unique<api::ReportRunController>(deps()); });
    providers.add(api::kReportRenderControllerRow, [deps](const api::ControllerConfig&) {
        return std::make_unique<api::ReportRenderController>(deps());
    });
    // The list controller takes only the config service, so it doesn't depend on the runner or the
    // store.
    providers.add(api::kReportListControllerRow, [config = &core.config](const api::ControllerConfig&) {
        return std::make_unique<api::ReportListController>(api::ReportListController::Deps{.config = *config});
    });
}

}  // namespace arvane::app
