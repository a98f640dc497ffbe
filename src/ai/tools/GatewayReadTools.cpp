/*
 * Answers questions about the gateway itself: its devices, a short health summary, the end of its
 * log and its audit trail. Each handler reads its service at the moment of the call and keeps
 * nothing afterwards. A missing service makes a handler answer "unavailable", except in the
 * summary, which just leaves that part out. Device errors and endpoints, log lines and audit
 * targets and values go through redactSecrets before they enter the answer. Devices and audit
 * events are paged, whereas the log is limited by a line count and a byte budget.
 */
#include <deque>
#include <fstream>

#include "ai/Redaction.h"
#include "ai/tools/ReadTools.h"
#include "ai/tools/TimeSpec.h"
#include "core/base/ValueJson.h"
#include "drivers/DeviceConnectionManager.h"
#include "security/AuditLogger.h"
#include "services/TagService.h"

namespace arvane::ai::tools {

using nlohmann::json;
using Clock = std::chrono::system_clock;

namespace {

// The most audit rows one call asks for. Receiving that many is also how queryAuditLog decides
// that its answer is truncated.
constexpr int kAuditScanRows = 5000;
constexpr std::size_t kLongestLogLine = 2000;

std::string lowerCopy(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Takes the second bracketed word of a line as its level: "[t] [Info] x" has "] [" at 2, so the
// word runs from 5 up to the bracket at 9 and gives "info". A line without that pattern, or with a
// word longer than 10 characters, gives an empty string.
std::string logLineLevel(const std::string& line) {
    const auto open = line.find("] [");
    if (open == std::string::npos) return {};
    const auto start = open + 3;
    if (start >= line.size()) return {};
    const auto close = line.find(']', start);
    if (close == std::string::npos || close - start > 10) return {};
    return lowerCopy(line.substr(start, close - start));
}

// Higher means more severe, and both the long and the short spellings are accepted. Callers rely
// on -1 for an unknown word being lower than every real level.
int logLevelRank(const std::string& word) {
    if (word == "trace") return 0;
    if (word == "debug") return 1;
    if (word == "info") return 2;
    if (word == "warning" || word == "warn") return 3;
    if (word == "error" || word == "err") return 4;
    if (word == "critical") return 5;
    return -1;
}

// Formats a time as whole seconds in UTC, such as 2024-05-01T08:00:00Z. gmtime_r fills the local
// tm instead of static storage, so parallel calls do not overwrite each other.
std::string boundText(Clock::time_point t) {
    const std::time_t seconds = Clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

}  // namespace

ToolResult listDevices(const ReadToolServices& s, const json& args, ToolContext& context) {
    if (!s.devices) return unavailableResult("The device manager");
    const json statuses = s.devices->statusJson();
    json items = json::array();
    if (statuses.is_array()) {
        for (const auto& st : statuses) {
            // value() throws on anything but an object, so other elements are skipped.
            if (!st.is_object()) continue;
            json item{{"name", st.value("name", std::string())},
                      {"driver", st.value("driver", std::string())},
                      {"connected", st.value("connected", false)},
                      {"lastError", redactSecrets(st.value("lastError", std::string()))},
                      {"lastAttemptMs", st.value("lastAttemptMs", std::int64_t{0})}};
            // The key appears only if the device reports an endpoint. One that is not a string is
            // replaced by an empty string, since only text can go through redactSecrets.
            if (const auto endpoint = st.find("endpoint"); endpoint != st.end())
                item["endpoint"] = endpoint->is_string() ? redactSecrets(endpoint->get<std::string>()) : std::string();
            items.push_back(std::move(item));
        }
    }
    return pagedResult(items, args, 200, 1000, context, "devices");
}

ToolResult gatewayDiagnostics(const ReadToolServices& s, ToolContext& context) {
    json out{{"version", s.version}, {"time", isoTimeText(Clock::now())}, {"systemTags", json::object()}};
    if (s.tags) {
        // The tree is read as the calling principal, so "tagCount" is the size of the tree that
        // caller gets. If the read is refused, "systemTags" stays empty and "tagCount" is absent.
        const auto tree = s.tags->tree(callerFor(context.principal));
        if (tree.outcome == services::Outcome::Ok) {
            for (const auto& tag : tree.tags)
                if (tag.path.compare(0, 8, "[SYSTEM]") == 0)
                    out["systemTags"][tag.path] = {{"value", core::tagValueToJson(tag.value)}, {"quality", tools::qualityName(tag.quality)}};
            out["tagCount"] = tree.tags.size();
        }
    }
    if (s.devices) {
        const json statuses = s.devices->statusJson();
        std::size_t total = 0;
        std::size_t connected = 0;
        if (statuses.is_array())
            for (const auto& st : statuses) {
                // The total counts every element of the array, even one that is not an object and
                // that listDevices would skip.
                ++total;
                if (st.is_object() && st.value("connected", false)) ++connected;
            }
        out["devices"] = {{"total", total}, {"connected", connected}};
    }
    ToolResult result;
    result.value = std::move(out);
    return result;
}

// Reads the file once from the start and holds only the last matching lines in memory, then keeps
// as many of the newest as fit the byte budget.
ToolResult readLogs(const ReadToolServices& s, const json& args, ToolContext& context) {
    if (s.logFile.empty()) return unavailableResult("The log file");
    std::ifstream in(s.logFile);
    if (!in) return toolErrorResult("UNAVAILABLE", "The log file could not be opened.");
    const std::size_t count = args.value("lines", std::size_t{100});
    // An unknown level word ranks -1, which turns the filter off just as leaving out 'minLevel'
    // does.
    const int minRank = args.contains("minLevel") ? logLevelRank(args.at("minLevel").get<std::string>()) : -1;
    const std::string needle = lowerCopy(args.value("contains", std::string()));
    std::deque<std::string> queue;
    std::string line;
    while (std::getline(in, line)) {
        // With a filter set, lines without a readable level rank -1 and are dropped, even for
        // "trace"; that includes the follow-on lines of a multi-line message.
        if (minRank >= 0 && logLevelRank(logLineLevel(line)) < minRank) continue;
        if (!needle.empty() && lowerCopy(line).find(needle) == std::string::npos) continue;
        // Cutting comes after the text search, so a match beyond the cut still counts. The
        // three-byte mark is added on top of the 2000 bytes.
        if (line.size() > kLongestLogLine) line = cutUtf8(line, kLongestLogLine) + "\xE2\x80\xA6";
        queue.push_back(std::move(line));
        // Dropping the oldest after each push leaves the last 'count' matches: with 2, the matches
        // A, B, C end as B, C.
        if (queue.size() > count) queue.pop_front();
    }
    std::vector<std::string> chosen;
    std::size_t size = 256;
    // Walks from newest to oldest so that a tight budget costs the oldest lines. With a limit of
    // 1000 and redacted lines of 200 bytes the sum goes 464, 672, 880, 1088, so three lines are
    // kept.
    for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
        std::string redacted = redactSecrets(*it);
        size += redacted.size() + 8;
        if (size > context.maxResponseBytes) break;
        chosen.push_back(std::move(redacted));
    }
    json lines = json::array();
    // The chosen lines are newest first, so a second reverse walk restores the order of the file.
    for (auto it = chosen.rbegin(); it != chosen.rend(); ++it) lines.push_back(validUtf8(*it));
    ToolResult result;
    result.value = {{"lines", std::move(lines)}, {"truncatedByBytes", chosen.size() < queue.size()}};
    return result;
}

ToolResult queryAuditLog(const ReadToolServices& s, const json& args, ToolContext& context) {
    if (!s.audit) return unavailableResult("The audit log");
    // Both bounds are worked out from one reading of the clock, so "-1h" to "now" spans exactly
    // one hour.
    const auto now = Clock::now();
    std::string bounds[2];
    const char* names[2] = {"from", "to"};
    for (int i = 0; i < 2; ++i) {
        // A bound that is not given stays an empty string and is passed to the query like that.
        if (!args.contains(names[i])) continue;
        const auto t = parseTimeSpec(args.at(names[i]).get<std::string>(), now);
        if (!t) return badArgument(std::string("'") + names[i] + R"(' must be "now", "-<n>[smhd]" or ISO-8601 UTC.)");
        bounds[i] = boundText(*t);
    }
    const std::string action = args.value("action", std::string());
    const std::string user = args.value("user", std::string());
    // The window and the user go into the query; only the action is filtered here.
    const auto rows = s.audit->query(bounds[0], bounds[1], user, kAuditScanRows);
    json events = json::array();
    for (const auto& row : rows) {
        // The action must match exactly, including case.
        if (!action.empty() && row.action != action) continue;
        json event{{"timestamp", row.timestamp}, {"username", row.username}, {"role", row.role},
                   {"action", row.action},       {"target", redactSecrets(row.target)}, {"result", row.result},
                   {"ip", row.ip}};
        // Old and new value appear together or not at all, so a change from or to an empty value
        // still shows both sides.
        if (!row.oldValue.empty() || !row.newValue.empty()) {
            event["oldValue"] = redactSecrets(row.oldValue);
            event["newValue"] = redactSecrets(row.newValue);
        }
        events.push_back(std::move(event));
    }
    // "truncated" looks at the rows fetched, before the action filter: 5000 rows with three
    // matches still report true, because more matches may lie beyond the scan.
    return pagedResult(events, args, 100, 500, context, "events",
                       json{{"truncated", rows.size() >= static_cast<std::size_t>(kAuditScanRows)}});
}

}  // namespace arvane::ai::tools
