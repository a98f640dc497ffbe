#include "app/features/maps/MapsFeature.h"

#include <nlohmann/json.hpp>

#include "api/ControllerProviders.h"
#include "api/maps/MapController.h"
#include "api/server/RestServer.h"
#include "core/config/ConfigService.h"
#include "maps/MapService.h"
#include "websocket/OriginCheck.h"

namespace arvane::app {

MapsFeature::MapsFeature() = default;
MapsFeature::~MapsFeature() = default;

StepResult MapsFeature::start(const FeatureCore& core) {
    maps::MapServiceOptions options;
    options.mapsFolder = core.paths.projectPath.parent_path() / "maps";
    options.loadDocument = [config = &core.config] { return config->document(); };
    options.secrets = core.secrets;
    options.normalise = [](std::string_view entry) { return websocket::parseOrigin(entry); };
    // Tile fetches follow the outbound policy in force (the client is made a step later).
    options.outboundPolicy = core.outboundPolicy;
    service_ = std::make_unique<maps::MapService>(std::move(options));
    // A restore, revert or outside edit of the maps section is read on the next map request.
    const std::uint64_t subscription =
        core.config.subscribe([service = service_.get()](const core::ConfigChange& change) {
            if (change.touches("maps")) service->reloadOnNextUse();
        });
    // Runs after the server has stopped: no handler waits on the proxy any more.
    core.steps.push([this, config = &core.config, subscription] {
        if (subscription != 0) config->unsubscribe(subscription);
        service_->stop();
    });
    return std::nullopt;
}

void MapsFeature::configureServer(api::RestServerOptions& options) {
    options.mapHeaders.generation = [service = service_.get()] { return service->settingsGeneration(); };
    options.mapHeaders.read = [service = service_.get()] {
        return api::MapHeaderSettings{service->googleMapsEnabled(), service->onlineTileHosts()};
    };
}

void MapsFeature::addControllers(api::ControllerProviders& providers, const FeatureCore& core) {
    providers.add(api::kMapControllerRow,
                  [this, config = &core.config, audit = core.audit](const api::ControllerConfig&) {
                      return std::make_unique<api::MapController>(
                          api::MapController::Deps{.audit = *audit, .config = *config, .maps = service_.get()});
                  });
}

}  // namespace arvane::app
