#pragma once
// What every read and authoring tool shares: the services it may read, the
// caller those services judge, and the small result and schema builders.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/AiRecords.h"
#include "ai/ToolRegistry.h"
#include "core/base/TagValue.h"
#include "services/Caller.h"

namespace arvane::services {
class TagService;
}
namespace arvane::core {
class UdtManager;
class ConfigService;
}  // namespace arvane::core
namespace arvane::historian {
class Historian;
}
namespace arvane::alarms {
class AlarmManager;
}
namespace arvane::drivers {
class DeviceConnectionManager;
}
namespace arvane::security {
class AuditLogger;
}

namespace arvane::ai::tools {

// Non-owning; each may be null, and a tool that needs a missing one answers
// UNAVAILABLE. Tags are read only through the tag services, which apply the
// caller's rights exactly as the REST doors do.
struct ReadToolServices {
    services::TagService* tags = nullptr;
    core::UdtManager* udts = nullptr;
    historian::Historian* historian = nullptr;
    alarms::AlarmManager* alarms = nullptr;
    drivers::DeviceConnectionManager* devices = nullptr;
    security::AuditLogger* audit = nullptr;
    core::ConfigService* config = nullptr;
    std::string logFile;
    std::string version;
    // Applied to project content before a tool returns it (secret values the
    // gateway knows of); empty leaves the text as stored.
    std::function<std::string(std::string_view)> redactProject;
};

// The caller the tag services judge for an AI principal: people and keys by
// their role, agents and scripts by the capabilities they were given.
services::Caller callerFor(const Principal& principal);

ToolResult unavailableResult(const std::string& subject);
ToolResult badArgument(std::string message);

// One page of `items`; `extra` members are added to the page object and
// their size is taken off the call's byte budget first.
ToolResult pagedResult(const nlohmann::json& items, const nlohmann::json& arguments, std::uint64_t defaultPage,
                       std::uint64_t maxPage, const ToolContext& context, const std::string& listKey,
                       const nlohmann::json& extra = nlohmann::json::object());

nlohmann::json pagingProperties();
nlohmann::json withPaging(nlohmann::json properties);
nlohmann::json objectSchema(nlohmann::json properties, const std::vector<std::string>& required = {});

// UTC with milliseconds, truncated: 2024-05-17T08:03:09.042Z.
std::string isoTimeText(std::chrono::system_clock::time_point time);
std::string isoTimeTextNs(std::int64_t nanosSinceEpoch);
std::string qualityName(core::TagQuality quality);
// "Boolean", "Integer", "Long", "Float", "Double", "String".
std::string valueTypeName(const core::TagValue& value);

}  // namespace arvane::ai::tools
