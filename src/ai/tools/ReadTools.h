#pragma once
// The read tools: they look at the gateway and change nothing. Each handler
// takes the call's arguments (already checked against its schema) and the
// call's context, and reads through the services with the caller's rights.

#include <nlohmann/json.hpp>

#include "ai/ToolRegistry.h"
#include "ai/tools/ReadToolSupport.h"
#include "ai/tools/WordMatch.h"

namespace arvane::alarms {
struct AlarmRecord;
struct AlarmLimitConfig;
}  // namespace arvane::alarms

namespace arvane::ai::tools {

// Registers the fifteen read tools in catalog order.
void registerReadTools(ToolRegistry& registry, const ReadToolServices& services);

ToolResult listTags(const ReadToolServices& s, const nlohmann::json& args, ToolContext& context);
ToolResult searchTags(const ReadToolServices& s, const nlohmann::json& args, ToolContext& context);
ToolResult readTags(const ReadToolServices& s, const nlohmann::json& args, ToolContext& context);
// The paths this caller may see that a loosely written name most likely
// means, matched on the kept tag index rather than a copy of every tag.
std::vector<TagTreeEntry> matchTagPaths(const ReadToolServices& s, const services::Caller& caller,
                                        std::string_view query, std::size_t cap);

ToolResult queryHistory(const ReadToolServices& s, const nlohmann::json& args, ToolContext& context);
ToolResult listActiveAlarms(const ReadToolServices& s, const nlohmann::json& args, ToolContext& context);
ToolResult queryAlarmJournal(const ReadToolServices& s, const nlohmann::json& args, ToolContext& context);
int priorityRank(std::string_view text);
std::string alarmPriorityText(std::int32_t rank);
std::string limitModeText(std::int32_t mode);
nlohmann::json alarmJson(const alarms::AlarmRecord& record);
nlohmann::json alarmLimitJson(const alarms::AlarmLimitConfig& limit, const std::string& key);

ToolResult listDevices(const ReadToolServices& s, const nlohmann::json& args, ToolContext& context);
ToolResult gatewayDiagnostics(const ReadToolServices& s, ToolContext& context);
ToolResult readLogs(const ReadToolServices& s, const nlohmann::json& args, ToolContext& context);
ToolResult queryAuditLog(const ReadToolServices& s, const nlohmann::json& args, ToolContext& context);

ToolResult listProjects(const ReadToolServices& s, ToolContext& context);
ToolResult listProjectResources(const ReadToolServices& s, const nlohmann::json& args, ToolContext& context);
ToolResult getScreen(const ReadToolServices& s, const nlohmann::json& args, ToolContext& context);
ToolResult getProjectResource(const ReadToolServices& s, const nlohmann::json& args, ToolContext& context);
ToolResult listNamedQueries(const ReadToolServices& s, const nlohmann::json& args, ToolContext& context);

}  // namespace arvane::ai::tools
