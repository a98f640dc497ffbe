#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace arvane::services {
class TagService;
}

namespace arvane::alarms {
class AlarmManager;
}

namespace arvane::core {
class ConfigService;
class TagGroupManager;
}

namespace arvane::expressions {
class ExpressionEngine;
}

namespace arvane::core::notify {
class IDeliveryDriver;
}

namespace arvane::notifications {
class AlarmNotificationService;
struct AlarmContext;
}

namespace arvane::app {

// Carries out a script or webhook node of a pipeline for one alarm.
using PipelineNodeRunner = std::function<void(const nlohmann::json& props, const notifications::AlarmContext& alarm)>;

struct AlarmNotificationWiring {
    expressions::ExpressionEngine* expressions = nullptr;
    alarms::AlarmManager* alarms = nullptr;
    core::ConfigService* config = nullptr;
    // Pipeline tag writes go through it as the gateway itself.
    services::TagService* tagService = nullptr;
    std::filesystem::path dataDir;
    std::vector<core::notify::IDeliveryDriver*> drivers;
    // Empty when no scripting engine runs.
    PipelineNodeRunner scriptNodes;
    PipelineNodeRunner webhookNodes;
};

// The running notification service: wired, configured from `document`,
// restored from its state file, fed by the alarm manager and started.
// `configSubscription` receives the id of its live-configuration subscriber.
std::unique_ptr<notifications::AlarmNotificationService> startAlarmNotifications(const AlarmNotificationWiring& wiring,
                                                                          const nlohmann::json& document,
                                                                          std::uint64_t& configSubscription);

}  // namespace arvane::app
