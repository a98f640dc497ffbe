/*
 * Creates and starts the historian, then joins it to the tag manager in both directions. Tag
 * changes and routing changes flow to the historian through callbacks, and the historian reads
 * current values back through a tag reader. An unreadable historian section or a failed start is
 * returned as an error text, which fails the step. Without a tag manager the historian runs with
 * no tag feed.
 */
#include "app/features/history/HistoryFeature.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/ControllerProviders.h"
#include "api/history/HistorianController.h"
#include "app/lifecycle/RetentionWorker.h"
#include "core/config/ConfigService.h"
#include "core/config/ProjectConfig.h"
#include "core/tags/TagManager.h"
#include "historian/Historian.h"
#include "historian/HistorianFactory.h"

namespace arvane::app {

HistoryFeature::HistoryFeature() = default;
HistoryFeature::~HistoryFeature() = default;

StepResult HistoryFeature::start(const FeatureCore& core) {
    try {
        historian_ = historian::HistorianFactory::create(
            core.project != nullptr ? core.project->historianSettings() : core::HistorianSettings{},
            core.paths.historyBufferDbPath);
    } catch (const std::exception& e) {
        return fmt::format("the historian section cannot be read: {}", e.what());
    }
    // Re-read at the start of every retention pass, so an edited retention
    // applies without a restart; an unreadable file keeps the last one.
    historian_->setRetentionProvider([config = &core.config]() -> std::optional<std::int64_t> {
        const nlohmann::json section = config->section("historian");
        // A null section means the settings could not be read. Otherwise days become hours: 30
        // gives 720, and a section without the key gives 0.
        if (section.is_null()) return std::nullopt;
        return readSectionIntSetting(section, "retentionDays", 0) * 24;
    });
    // The stop step is pushed only after a successful start, so a failed one leaves no teardown
    // behind.
    if (!historian_->start()) return std::string("Historian failed to start.");
    core.steps.push([this] { historian_->stop(); });
    spdlog::info("[Historian] Historian started with DatabaseConnectionRegistry.");

    core::TagManager* tm = core.tagManager;
    if (tm == nullptr) return std::nullopt;
    historian::Historian* h = historian_.get();
    const std::uint64_t subscription = tm->subscribeToAll([h](const core::TagChangeEvent& e) { h->onTagChange(e); });
    // A tag the manager cannot read for history yields no reading. The value and connection are
    // moved out, as the local reading is not used again.
    h->setTagReader([tm](const std::string& path) -> std::optional<historian::TagReading> {
        auto reading = tm->readForHistory(path);
        if (!reading) return std::nullopt;
        return historian::TagReading{std::move(reading->value), reading->quality, reading->timestamp,
                                     std::move(reading->historyConnection)};
    });
    tm->setHistoryRoutingCallback([h](const core::HistoryRoutingChange& change) { h->onHistoryRoutingChange(change); });
    // Replayed only once the callback is installed, as that is how the existing routes reach the
    // historian.
    tm->replayHistoryRouting();
    // These callbacks hold raw pointers to the historian and the tag manager, so both directions
    // are cut before either goes away.
    core.steps.push([tm, h, subscription] {
        tm->unsubscribe(subscription);
        tm->setHistoryRoutingCallback({});
        h->setTagReader({});
    });
    return std::nullopt;
}

void HistoryFeature::addControllers(api::ControllerProviders& providers, const FeatureCore& core) {
    providers.add(api::kHistorianControllerRow,
                  [this, auth = core.auth, audit = core.audit, secrets = core.secrets, config = &core.config,
                   tags = core.tags](const api::ControllerConfig& settings) {
                      // The historian is dereferenced here, so the factory must not run before
                      // start has created it. The data directory is the folder holding the
                      // configuration file.
                      return std::make_unique<api::HistorianController>(api::HistorianControllerDeps{
                          .historian = *historian_,
                          .auth = *auth,
                          .audit = *audit,
                          .secrets = *secrets,
                          .configPath = settings.configPath,
                          .configService = *config,
                          .dataDir = std::filesystem::path(settings.configPath).parent_path(),
                          .tags = *tags,
                      });
                  });
}

}  // namespace arvane::app
