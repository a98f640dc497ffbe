/*
 * Sets up the connection manager and loads the project's device connections into it. The order in
 * start matters: drivers, tag registry, credentials, tag manager, groups and OPC UA hooks are all
 * in place before the load, which starts the connections. Devices whose secrets are absent are
 * reported in a warning and do not fail the start. A teardown step shuts the connections down.
 */
#include "app/features/devices/DevicesFeature.h"

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/ControllerProviders.h"
#include "api/devices/DeviceController.h"
#include "core/base/ISecretStore.h"
#include "core/config/ConfigLoader.h"
#include "core/config/ConfigService.h"
#include "core/config/ProjectConfig.h"
#include "core/tags/DeviceTagRegistry.h"
#include "core/tags/TagManager.h"
#include "drivers/DeviceConnectionManager.h"
#include "drivers/TagGroupManagerSource.h"
#include "drivers/opcua/OpcUaConnections.h"
#include "drivers/opcua/StackClient.h"
#include "drivers/registry/GatewayDrivers.h"

namespace arvane::app {

DevicesFeature::DevicesFeature() = default;
DevicesFeature::~DevicesFeature() = default;

StepResult DevicesFeature::start(const FeatureCore& core) {
    core::DeviceTagRegistry* registry = core.runtime != nullptr ? core.runtime->deviceTagRegistry.get() : nullptr;
    connections_ = std::make_unique<drivers::DeviceConnectionManager>();
    auto& devices = *connections_;
    // Every field-protocol driver, from the one list in drivers/registry.
    devices.setDriverRegistry(drivers::gatewayDrivers());
    devices.setTagRegistry(registry);
    if (core.secrets != nullptr) {
        // A name the store cannot resolve gives an empty string, not an error; the check after the
        // load reports such devices.
        devices.setCredentialResolver([resolve = core.secrets->resolver()](const std::string& name) {
            return resolve ? resolve(name).value_or(std::string()) : std::string();
        });
    }
    // The connections get the tag manager and the tag groups before the load
    // starts them, so no first reading is taken without them.
    sharedTagManager_ = std::shared_ptr<core::TagManager>(core.tagManager, [](core::TagManager*) {});
    devices.setTagManager(sharedTagManager_);
    if (core.tagGroups != nullptr) {
        tagGroupSource_ = std::make_unique<drivers::TagGroupManagerSource>(*core.tagGroups);
        // Passed as a raw pointer. The source is declared before the connection manager, so it is
        // destroyed after it.
        devices.setTagGroupManager(tagGroupSource_.get());
    }
    devices.setOpcUaHooks(drivers::opcUaConnectionHooks(
        {drivers::makeStackClientFactory(), core.paths.certsDir, registry, core.tagGroups}));
    // Without a loaded project the manager stays up with no connections from the document, and the
    // feature still starts.
    if (core.project != nullptr && core.project->status() == core::ProjectConfigStatus::Loaded)
        devices.loadFromDocument(*core.config.document());
    if (const auto missing = devices.devicesMissingSecrets(); !missing.empty()) {
        std::string names;
        for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
        spdlog::warn(
            "[Kordo] {} device connection(s) reference secrets this gateway does not hold — those devices are "
            "UNCONFIGURED, not broken: {}. Re-enter their credentials in Wendloria to store them here.",
            missing.size(), names);
    }
    core.steps.push([this] { connections_->shutdown(); });
    return std::nullopt;
}

void DevicesFeature::addControllers(api::ControllerProviders& providers, const FeatureCore&) {
    // The connection manager is read when the factory runs, so controllers are to be built after
    // start.
    providers.add(api::kDeviceControllerRow, [this](const api::ControllerConfig&) {
        return std::make_unique<api::DeviceController>(api::DeviceController::Deps{.devices = connections_.get()});
    });
}

}  // namespace arvane::app
