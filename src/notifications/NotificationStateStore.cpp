#include "notifications/NotificationStateStore.h"

#include <fstream>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "core/base/AtomicFile.h"

namespace arvane::notifications {
namespace {

using json = nlohmann::json;

constexpr std::int64_t kNanosPerMilli = 1'000'000;

json alarmObject(const AlarmContext& a) {
    return {{"alarmId", a.alarmId},   {"tagPath", a.tagPath},     {"limitKey", a.limitKey},
            {"message", a.message},   {"priority", priorityName(a.priority)},
            {"timestamp", a.timestamp}, {"value", a.value},       {"siteName", a.siteName}};
}

json runObject(const NotificationRun& run) {
    json frontier = json::array();
    for (const FrontierEntry& e : run.pipeline.frontier)
        frontier.push_back({{"pipelineId", e.pipelineId},
                            {"nodeId", e.nodeId},
                            {"waiting", e.waiting},
                            {"wakeAtMs", e.wakeAt / kNanosPerMilli}});
    json object = {{"alarmId", run.alarmId},
                   {"alarm", alarmObject(run.alarm)},
                   {"pipeline",
                    {{"alarmId", run.pipeline.alarmId},
                     {"frontier", std::move(frontier)},
                     {"visits", run.pipeline.visits},
                     {"jumpDepth", run.pipeline.jumpDepth},
                     {"finished", run.pipeline.finished}}},
                   {"policyId", run.policyId},
                   {"escalation", nullptr}};
    if (run.escalation)
        object["escalation"] = {{"phase", escalationPhaseName(run.escalation->phase)},
                                {"stageIndex", run.escalation->stageIndex},
                                {"repeatCount", run.escalation->repeatCount},
                                {"deadlineMs", run.escalation->deadline / kNanosPerMilli}};
    if (!run.escalationMessage.empty()) object["escalationMessage"] = run.escalationMessage;
    if (run.pipelineDeadline) object["pipelineDeadlineMs"] = *run.pipelineDeadline / kNanosPerMilli;
    if (run.escalationDeadline) object["escalationDeadlineMs"] = *run.escalationDeadline / kNanosPerMilli;
    if (run.messagesSent > 0) object["messagesSent"] = run.messagesSent;
    return object;
}

bool isInt(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_number_integer();
}
bool isString(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string();
}
bool isBool(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean();
}
bool isArray(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_array();
}

std::int32_t int32Of(const json& value) { return static_cast<std::int32_t>(value.get<std::int64_t>()); }

// The alarm object, or the label of the first check that failed.
std::optional<AlarmContext> readAlarm(const json& alarm, std::string& label) {
    if (!alarm.is_object()) {
        label = "alarm";
        return std::nullopt;
    }
    for (const char* key : {"alarmId", "tagPath", "limitKey", "message", "timestamp", "value", "siteName"}) {
        if (!isString(alarm, key)) {
            label = std::string("alarm.") + key;
            return std::nullopt;
        }
    }
    AlarmContext context;
    if (!isString(alarm, "priority") ||
        !parsePriorityName(alarm["priority"].get_ref<const std::string&>(), context.priority)) {
        label = "alarm.priority";
        return std::nullopt;
    }
    context.alarmId = alarm["alarmId"];
    context.tagPath = alarm["tagPath"];
    context.limitKey = alarm["limitKey"];
    context.message = alarm["message"];
    context.timestamp = alarm["timestamp"];
    context.value = alarm["value"];
    context.siteName = alarm["siteName"];
    return context;
}

// The run, or the label of the first check that failed.
std::optional<NotificationRun> readRun(const json& element, const std::string& alarmId, std::string& label) {
    NotificationRun run;
    run.alarmId = alarmId;
    auto alarm = readAlarm(element["alarm"], label);
    if (!alarm) return std::nullopt;
    run.alarm = std::move(*alarm);

    const json& pipeline = element["pipeline"];
    if (!pipeline.is_object() || !isString(pipeline, "alarmId") || !isArray(pipeline, "frontier") ||
        !isInt(pipeline, "visits") || !isInt(pipeline, "jumpDepth") || !isBool(pipeline, "finished")) {
        label = "pipeline";
        return std::nullopt;
    }
    for (const json& entry : pipeline["frontier"]) {
        if (!entry.is_object() || !isString(entry, "pipelineId") || !isString(entry, "nodeId") ||
            !isBool(entry, "waiting") || !isInt(entry, "wakeAtMs")) {
            label = "pipeline.frontier[]";
            return std::nullopt;
        }
        run.pipeline.frontier.push_back({entry["pipelineId"], entry["nodeId"], entry["waiting"].get<bool>(),
                                         entry["wakeAtMs"].get<std::int64_t>() * kNanosPerMilli});
    }
    run.pipeline.alarmId = pipeline["alarmId"];
    run.pipeline.visits = int32Of(pipeline["visits"]);
    run.pipeline.jumpDepth = int32Of(pipeline["jumpDepth"]);
    run.pipeline.finished = pipeline["finished"].get<bool>();

    for (const char* key : {"policyId", "escalationMessage"}) {
        const auto it = element.find(key);
        if (it != element.end() && !it->is_string()) {
            label = key;
            return std::nullopt;
        }
    }
    if (isString(element, "policyId")) run.policyId = element["policyId"];
    if (isString(element, "escalationMessage")) run.escalationMessage = element["escalationMessage"];

    if (const auto it = element.find("escalation"); it != element.end() && !it->is_null()) {
        const json& e = *it;
        if (!e.is_object() || !isString(e, "phase") || !isInt(e, "stageIndex") || !isInt(e, "repeatCount") ||
            !isInt(e, "deadlineMs")) {
            label = "escalation";
            return std::nullopt;
        }
        EscalationState state;
        if (!parseEscalationPhase(e["phase"], state.phase)) {
            label = "escalation.phase";
            return std::nullopt;
        }
        state.stageIndex = int32Of(e["stageIndex"]);
        state.repeatCount = int32Of(e["repeatCount"]);
        state.deadline = e["deadlineMs"].get<std::int64_t>() * kNanosPerMilli;
        run.escalation = state;
    }
    if (isInt(element, "pipelineDeadlineMs"))
        run.pipelineDeadline = element["pipelineDeadlineMs"].get<std::int64_t>() * kNanosPerMilli;
    if (isInt(element, "escalationDeadlineMs"))
        run.escalationDeadline = element["escalationDeadlineMs"].get<std::int64_t>() * kNanosPerMilli;
    if (isInt(element, "messagesSent")) run.messagesSent = int32Of(element["messagesSent"]);
    return run;
}

}  // namespace

bool NotificationStateStore::save(const std::filesystem::path& path, const std::vector<NotificationRun>& runs) {
    return saveState(path, NotificationState{runs, {}});
}

bool NotificationStateStore::saveState(const std::filesystem::path& path, const NotificationState& state) {
    try {
        json root = {{"version", 1}, {"runs", json::array()}};
        for (const NotificationRun& run : state.runs) root["runs"].push_back(runObject(run));
        if (!state.waiting.empty()) {
            json& waiting = root["waiting"] = json::array();
            for (const AlarmContext& alarm : state.waiting) waiting.push_back(alarmObject(alarm));
        }
        core::atomicWriteFile(path, root.dump(), false);
        return true;
    } catch (const std::exception& e) {
        spdlog::error("[NotificationStateStore] Failed to save state to '{}': {}", path.string(), e.what());
        return false;
    }
}

std::vector<NotificationRun> NotificationStateStore::load(const std::filesystem::path& path) {
    return loadState(path).runs;
}

NotificationState NotificationStateStore::loadState(const std::filesystem::path& path) {
    NotificationState state;
    std::vector<NotificationRun>& runs = state.runs;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) || ec) return state;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        spdlog::error("[NotificationStateStore] Could not open '{}' for reading; resuming with no in-flight state.",
                      path.string());
        return state;
    }
    json root;
    try {
        // A stream read takes the first JSON value; text after it is ignored.
        in >> root;
    } catch (const json::exception& e) {
        spdlog::error("[NotificationStateStore] '{}' is not valid JSON ({}); resuming with no in-flight state.",
                      path.string(), e.what());
        return state;
    }
    if (!root.is_object() || !isInt(root, "version") || root["version"].get<std::int64_t>() != 1) {
        spdlog::error("[NotificationStateStore] '{}' has an unrecognized or missing version; resuming with no "
                      "in-flight state.",
                      path.string());
        return state;
    }
    if (!isArray(root, "runs")) {
        spdlog::error("[NotificationStateStore] '{}' has no 'runs' array; resuming with no in-flight state.",
                      path.string());
        return state;
    }
    const json& list = root["runs"];
    std::size_t dropped = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const json& element = list[i];
        if (!element.is_object() || !isString(element, "alarmId")) {
            spdlog::warn("[NotificationStateStore] run[{}]: missing or malformed 'alarmId'; dropped.", i);
            ++dropped;
            continue;
        }
        const std::string alarmId = element["alarmId"];
        if (!element.contains("alarm")) {
            spdlog::warn("[NotificationStateStore] run '{}': missing 'alarm'; dropped.", alarmId);
            ++dropped;
            continue;
        }
        if (!element.contains("pipeline")) {
            spdlog::warn("[NotificationStateStore] run '{}': missing 'pipeline'; dropped.", alarmId);
            ++dropped;
            continue;
        }
        std::string label;
        auto run = readRun(element, alarmId, label);
        if (!run) {
            spdlog::warn("[NotificationStateStore] run '{}': malformed '{}'; dropped.", alarmId, label);
            ++dropped;
            continue;
        }
        runs.push_back(std::move(*run));
    }
    if (dropped > 0)
        spdlog::warn("[NotificationStateStore] {} of {} in-flight run(s) in '{}' could not be restored and were "
                     "dropped \xE2\x80\x94 see the warnings above for which.",
                     dropped, list.size(), path.string());
    if (!runs.empty())
        spdlog::info("[NotificationStateStore] Restored {} in-flight notification run(s) from '{}'.", runs.size(),
                     path.string());
    if (const auto waiting = root.find("waiting"); waiting != root.end()) {
        if (!waiting->is_array()) {
            spdlog::warn("[NotificationStateStore] '{}': 'waiting' is not an array; no waiting alarm restored.",
                         path.string());
            return state;
        }
        for (std::size_t i = 0; i < waiting->size(); ++i) {
            std::string label;
            auto alarm = readAlarm((*waiting)[i], label);
            if (!alarm) {
                spdlog::warn("[NotificationStateStore] waiting[{}]: malformed '{}'; dropped.", i, label);
                continue;
            }
            state.waiting.push_back(std::move(*alarm));
        }
        if (!state.waiting.empty())
            spdlog::info("[NotificationStateStore] Restored {} alarm(s) waiting for a notification slot from '{}'.",
                         state.waiting.size(), path.string());
    }
    return state;
}

}  // namespace arvane::notifications
