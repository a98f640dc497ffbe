/*
 * Runs the gateway's OPC UA server from the `opcuaServer` section of the startup document. start()
 * creates the engine, gives it its certificate folder and secrets, then parses the section and
 * starts it. Bad settings or a failed start are logged but never fail the feature, so the engine
 * object exists either way and the controller and the exports can point to it.
 */
#include "app/features/opcua_server/OpcUaServerFeature.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/ControllerProviders.h"
#include "api/opcua_server/OpcUaServerController.h"
#include "core/config/ConfigService.h"
#include "opcua_server/OpcUaServerConfig.h"
#include "opcua_server/OpcUaServerEngine.h"

namespace arvane::app {

OpcUaServerFeature::OpcUaServerFeature() = default;
// Defined here because deleting the engine needs its complete type, which the header only
// forward-declares.
OpcUaServerFeature::~OpcUaServerFeature() = default;

StepResult OpcUaServerFeature::start(const FeatureCore& core) {
    engine_ = std::make_unique<opcua_server::OpcUaServerEngine>(core.tags, core.audit);
    engine_->setCertificateDirectory(core.paths.certsDir);
    engine_->setEnvironmentSecrets(core.environment);
    // A missing section is passed to the parser as JSON null, which leaves the decision on absent
    // settings to the parser.
    const auto& document = core.startupDocument;
    const auto section = document.find("opcuaServer");
    const auto parsed =
        opcua_server::OpcUaServerConfig::parse(section != document.end() ? *section : nlohmann::json(nullptr));
    // One error is enough to keep the server down: it isn't started on the part of the settings
    // that did parse.
    if (!parsed.errors.empty()) {
        for (const auto& e : parsed.errors) spdlog::error("[OpcUaServer] {}: {}", e.path, e.message);
        spdlog::error("[Kordo] The OPC UA server stays stopped: its settings have errors.");
    } else if (!engine_->start(parsed.config)) {
        spdlog::error("[Kordo] The OPC UA server did not start; the gateway runs on without it.");
    }
    // Teardown runs backwards: the web server has stopped before the engine does.
    core.steps.push([this] { engine_->stop(); });
    if (core.exports != nullptr) core.exports->opcUaServer = engine_.get();
    return std::nullopt;
}

void OpcUaServerFeature::addControllers(api::ControllerProviders& providers, const FeatureCore& core) {
    providers.add(api::kOpcUaServerControllerRow,
                  [this, config = &core.config, audit = core.audit](const api::ControllerConfig&) {
                      return std::make_unique<api::OpcUaServerController>(api::OpcUaServerController::Deps{
                          .audit = *audit, .config = *config, .engine = engine_.get()});
                  });
}

}  // namespace arvane::app
