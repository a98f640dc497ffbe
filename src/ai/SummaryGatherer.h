#pragma once
// The facts behind a status summary, gathered before the model is asked
// anything: the gateway's own read tools are called through the tool
// registry as the person who asked, so a summary never holds what that
// person's role cannot read, and the answers are condensed into one JSON
// object of bounded size whose references are the only ones a summary may
// cite.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/AiSummary.h"

namespace arvane::ai {

class ToolRegistry;

namespace summary_detail {

inline constexpr std::size_t kGatherBudgetBytes = 65536;

struct ToolAnswer {
    bool permitted = false;  // false when the registry knew no such tool for this caller
    bool ok = false;
    std::string errorCode;
    nlohmann::json result = nlohmann::json::object();
};

class Gatherer final {
public:
    Gatherer(ToolRegistry& tools, const Principal& principal, std::chrono::system_clock::time_point now,
             const std::function<bool()>& cancelled);

    ToolAnswer callTool(const std::string& name, const nlohmann::json& arguments);
    // True once the request is cancelled or the shared 30 seconds are used up.
    bool shouldStop() const;
    void addDataClass(const std::string& label);

    // No answer when list_tags is refused; sets `capped` when tags were left out.
    std::optional<std::vector<std::string>> listTagPaths(const std::string& root, bool& capped);
    void readTags(const std::vector<std::string>& paths);
    void readShortHistory();
    void readAlarms(const std::function<bool(const std::string&)>& filter, const std::string& prefix);
    void readAuditEntries(const std::string& target);

    void tagScope(const SummaryScope& scope);
    void alarmGroupScope(const SummaryScope& scope);
    void deviceScope(const SummaryScope& scope);
    void screenScope(const SummaryScope& scope);

    Gathered gathered;

private:
    void fail(std::string code, std::string message);

    ToolRegistry& tools_;
    const Principal& principal_;
    const std::chrono::system_clock::time_point now_;
    const std::function<bool()>& cancelled_;
    const std::chrono::steady_clock::time_point started_;
};

// Runs the flow of the scope's kind, cuts the data to its budget and
// indexes what may be cited. Problems of the scope come back in errorCode.
Gathered gather(ToolRegistry& tools, const Principal& principal, const SummaryScope& scope,
                std::chrono::system_clock::time_point now, const std::function<bool()>& cancelled);

// Shortens the largest lists of `data` until its compact text fits `budget`
// bytes; true when anything was cut.
bool fitToBudget(nlohmann::json& data, std::size_t budget);
// Whether `path` lies under the tag path prefix ("*" covers every path).
bool underPrefix(std::string_view path, std::string_view prefix);
// Whether `text` names `subject` as a whole path or name: "[DEFAULT]Line1"
// is named by "[DEFAULT]Line1/Pump set to 3" but not by "[DEFAULT]Line10".
bool namesSubject(std::string_view text, std::string_view subject);
nlohmann::json condenseAlarm(const nlohmann::json& source, bool live);
// The distinct tag references written anywhere in a screen definition, in
// the order met, at most `max`.
std::vector<std::string> screenTagPaths(const nlohmann::json& value, std::size_t max);

}  // namespace summary_detail
}  // namespace arvane::ai
