#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "notifications/NotificationConfig.h"

namespace arvane::notifications {

enum class PipelineNodeType : std::int32_t {
    Start = 0,
    End,
    Delay,
    Notification,
    Splitter,
    Switch,
    Expression,
    SetProperty,
    Jump,
    Script,
    Webhook,
    Log,
    Unknown,
};

PipelineNodeType pipelineNodeTypeFromName(const std::string& name);
std::string pipelineNodeTypeName(PipelineNodeType type);
bool isTerminalNodeType(PipelineNodeType type);

struct PipelineNode {
    std::string id;
    PipelineNodeType type = PipelineNodeType::Unknown;
    std::string typeName;
    nlohmann::json props = nlohmann::json::object();
};

struct PipelineEdge {
    std::string id;
    std::string fromNode;
    std::string fromPort;  // empty: the default output
    std::string toNode;
    std::string toPort;
};

struct AlarmPipeline {
    std::string id;
    std::string name;
    std::vector<PipelineNode> nodes;
    std::vector<PipelineEdge> edges;
};

struct AlarmPipelineSet {
    bool enabled = false;
    std::vector<AlarmPipeline> pipelines;
};

struct PipelineIssue {
    IssueSeverity severity = IssueSeverity::Error;
    std::string path;
    std::string pipelineId;
    std::string nodeId;
    std::string message;
};

struct ParsedAlarmPipelines {
    bool enabled = false;
    std::vector<AlarmPipeline> pipelines;
    std::vector<PipelineIssue> issues;
    bool ok() const;
    AlarmPipelineSet set() const { return AlarmPipelineSet{enabled, pipelines}; }
};

void addPipelineError(std::vector<PipelineIssue>& issues, std::string path, std::string pipelineId,
                      std::string nodeId, std::string message);
void addPipelineWarning(std::vector<PipelineIssue>& issues, std::string path, std::string pipelineId,
                        std::string nodeId, std::string message);

// Reads the "alarmPipelines" section of a whole gateway document: shape only,
// a bad item is dropped with a finding. Never throws for any JSON input.
ParsedAlarmPipelines parseAlarmPipelines(const nlohmann::json& document);

const AlarmPipeline* findAlarmPipeline(const AlarmPipelineSet& set, const std::string& id);
const PipelineNode* findPipelineNode(const AlarmPipeline& pipeline, const std::string& id);
std::string startNodeId(const AlarmPipeline& pipeline);
std::vector<std::string> nodeSuccessors(const AlarmPipeline& pipeline, const std::string& nodeId,
                                        const std::string& port);
std::string jumpDestination(const PipelineNode& node);

// Whether the drawn graphs can run and finish.
std::vector<PipelineIssue> checkPipelineGraphs(const AlarmPipelineSet& set);
std::vector<std::string> nodeOutputPorts(PipelineNodeType type);
std::set<std::string> reachableNodeIds(const AlarmPipeline& pipeline);

// What a save of the "alarmPipelines" section has to pass: the shape
// findings, then the graph findings of what parsed. A save is refused while
// any of them is an error.
std::vector<PipelineIssue> checkPipelinesForSave(const nlohmann::json& document);
bool hasBlockingPipelineFinding(const std::vector<PipelineIssue>& issues);

}  // namespace arvane::notifications
