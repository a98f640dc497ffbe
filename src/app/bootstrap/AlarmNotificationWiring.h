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

namespace arvane::core {

class AlarmManager;
class ConfigService;
class ExpressionEngine;
class TagGroupManager;
class TagManager;

namespace notify {
class AlarmNotificationService;
class IDeliveryDriver;
struct AlarmContext;
}  // namespace notify

// Carries out a script or webhook node of a pipeline for one alarm.
using PipelineNodeRunner = std::function<void(const nlohmann::json& props, const notify::AlarmContext& alarm)>;

struct AlarmNotificationWiring {
    TagManager* tags = nullptr;
    ExpressionEngine* expressions = nullptr;
    AlarmManager* alarms = nullptr;
    ConfigService* config = nullptr;
    // Pipeline tag writes go through it as the gateway itself.
    services::TagService* tagService = nullptr;
    std::filesystem::path dataDir;
    std::vector<notify::IDeliveryDriver*> drivers;
    // Empty when no scripting engine runs.
    PipelineNodeRunner scriptNodes;
    PipelineNodeRunner webhookNodes;
};

// The running notification service: wired, configured from `document`,
// restored from its state file, fed by the alarm manager and started.
// `configSubscription` receives the id of its live-configuration subscriber.
std::unique_ptr<notify::AlarmNotificationService> startAlarmNotifications(const AlarmNotificationWiring& wiring,
                                                                          const nlohmann::json& document,
                                                                          std::uint64_t& configSubscription);

}  // namespace arvane::core
