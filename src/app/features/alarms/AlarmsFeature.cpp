/*
 * Builds the alarm manager on its own database, feeds it from the tags and ties it to scripting,
 * journal pruning and tag-group scan rates. At start the alarm configuration is loaded first,
 * because both the one-time evaluation of current values and the lease walk ask the manager which
 * tags are alarmed. The tag manager and the script engine are given raw pointers to the manager,
 * and the teardown steps pushed here take them back. A background worker calls back into this
 * object to prune closed alarms. Unreadable alarm settings in the project are logged and do not
 * fail the start.
 */
#include "app/features/alarms/AlarmsFeature.h"

#include <chrono>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "alarms/AlarmManager.h"
#include "api/ControllerProviders.h"
#include "api/alarms/AlarmController.h"
#include "app/features/alarms/AlarmsWiring.h"
#include "app/features/scripting/ScriptingFeature.h"
#include "app/lifecycle/RetentionWorker.h"
#include "core/config/ConfigService.h"
#include "core/config/ProjectConfig.h"
#include "core/groups/TagGroupManager.h"
#include "core/tags/TagManager.h"
#include "core/tags/TagPath.h"
#include "scripting/ScriptEngine.h"

namespace arvane::app {

namespace {

// Milliseconds handed to the retention worker: ten minutes, one second and one minute.
constexpr std::int64_t kAlarmRetentionIntervalMs = 600000;
constexpr std::int64_t kAlarmRetentionBusyMs = 1000;
constexpr std::int64_t kAlarmRetentionDelayMs = 60000;

// Historised and alarmed tags keep scanning at their group's full rate.
void holdAlarmAndHistoryLeases(const nlohmann::json& doc, const alarms::AlarmManager& alarms,
                               core::TagGroupManager& groups) {
    const auto leaseProviders = [&](const nlohmann::json& providers) {
        if (!providers.is_array()) return;
        for (const auto& provider : providers) {
            if (!provider.is_object()) continue;
            // Upper-cased before the full path is composed, so "line1" becomes "LINE1"; a provider
            // without a name counts as "DEFAULT".
            const std::string name = core::upperAscii(provider.value("name", std::string("DEFAULT")));
            const std::string fallback = provider.value("defaultHistoryConnection", std::string());
            const auto tags = provider.find("tags");
            if (tags == provider.end() || !tags->is_array()) continue;
            for (const auto& tag : *tags) {
                if (!tag.is_object()) continue;
                const std::string path = tag.value("path", std::string());
                if (path.empty()) continue;
                // The tag's own connection wins over the provider's default. With a default of
                // "hist", a tag that names none is leased even without an alarm; with no default
                // either, only an alarm earns it the lease.
                std::string connection = tag.value("historyConnection", std::string());
                if (connection.empty()) connection = fallback;
                const std::string full = core::composeTagPath(name, path);
                // An alarm nobody watches must still react at the group's full rate.
                if (!connection.empty() || alarms.hasAlarmConfig(full)) groups.holdImplicitLease(full);
            }
        }
    };
    // Providers may sit at the top of the document or inside its projects, and both places are
    // walked. A field of the wrong type throws out of the whole walk: leases already held stay,
    // and the tags after it get none here.
    try {
        if (const auto it = doc.find("providers"); it != doc.end()) leaseProviders(*it);
        if (const auto projects = doc.find("projects"); projects != doc.end() && projects->is_array()) {
            for (const auto& project : *projects) {
                if (!project.is_object()) continue;
                if (const auto it = project.find("providers"); it != project.end()) leaseProviders(*it);
            }
        }
    } catch (const nlohmann::json::exception& e) {
        spdlog::warn("[Kordo] Skipped implicit tag-group leases: {}", e.what());
    }
}

}  // namespace

AlarmsFeature::AlarmsFeature(const ScriptingFeature& scripting) : scripting_(scripting) {}
AlarmsFeature::~AlarmsFeature() = default;

// Called by the retention worker, with the result telling it whether more is left to prune. The
// setting is looked up on each call, defaults to 365 days, and turns pruning off when below one.
bool AlarmsFeature::retentionStep(const core::ConfigService& config) {
    if (!manager_) return false;
    const std::int64_t days = readSectionIntSetting(config.section("alarms"), "journalRetentionDays", 365);
    if (days < 1) return false;
    // Thirty days, for example, puts the cutoff 720 hours before now, passed on as nanoseconds
    // since the epoch.
    const auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24) * days;
    const alarms::AlarmTime cutoffNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(cutoff.time_since_epoch()).count();
    std::int64_t total = 0;
    const bool more = runBatchedRetention([&] { return manager_->pruneJournalBatch(cutoffNs, 500); },
                                          std::chrono::milliseconds(250), total);
    if (total > 0) {
        spdlog::info("[AlarmManager] Journal retention removed {} closed alarm(s) older than {} day(s).", total, days);
    }
    return more;
}

StepResult AlarmsFeature::start(const FeatureCore& core) {
    manager_ = std::make_unique<alarms::AlarmManager>(core.paths.alarmsDbPath.string());
    const bool loaded = core.project != nullptr && core.project->status() == core::ProjectConfigStatus::Loaded;
    if (loaded) {
        try {
            manager_->loadConfig(core.project->document());
        } catch (const std::exception& e) {
            spdlog::warn("[AlarmManager] Could not load alarm configs from project JSON: {}", e.what());
        }
    }
    core::TagManager* tm = core.tagManager;
    if (tm != nullptr) {
        // Attached before the evaluation, so a change arriving in between already has a manager to
        // go to.
        tm->setAlarmManager(manager_.get());
        // Conditions that already hold at start are raised now, not at the next change.
        evaluateAlarmedTagsOnce(*tm, *manager_);
    }
    // The callback captures the address of the configuration service and not `core`, which is only
    // a parameter of this call.
    retention_ = std::make_unique<RetentionWorker>(
        "AlarmManager", [this, config = &core.config] { return retentionStep(*config); }, kAlarmRetentionIntervalMs,
        kAlarmRetentionBusyMs, kAlarmRetentionDelayMs);
    retention_->start();
    // The worker stops first because its callback uses the manager. The tag manager then drops its
    // pointer, which would dangle once the manager is destroyed with this feature.
    core.steps.push([this, tm] {
        if (retention_) retention_->stop();
        if (tm != nullptr) tm->setAlarmManager(nullptr);
        if (manager_) manager_->setEventCallback({});
    });
    // The engine is looked up once, here, so scripts reach the alarms only if it already exists at
    // this point.
    if (scripting::ScriptEngine* engine = scripting_.engine()) {
        engine->services().setAlarmManager(manager_.get());
        core.steps.push([engine] { engine->services().setAlarmManager(nullptr); });
    }
    if (core.tagGroups != nullptr && loaded)
        holdAlarmAndHistoryLeases(core.project->document(), *manager_, *core.tagGroups);
    return std::nullopt;
}

void AlarmsFeature::addControllers(api::ControllerProviders& providers, const FeatureCore& core) {
    // The pointers taken from `core` are copied now and dereferenced when the factory runs, so
    // they must be set by registration. The manager is read only when the factory runs.
    providers.add(api::kAlarmControllerRow,
                  [this, auth = core.auth, audit = core.audit, config = &core.config, tags = core.tags,
                   gate = core.workspaceGate](const api::ControllerConfig& settings) {
                      return std::make_unique<api::AlarmController>(api::AlarmController::Deps{
                          .alarms = manager_.get(),
                          .auth = *auth,
                          .audit = *audit,
                          .configPath = settings.configPath,
                          .config = *config,
                          .tags = *tags,
                          .workspaceGate = *gate,
                      });
                  });
}

}  // namespace arvane::app
