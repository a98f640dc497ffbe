/*
 * Collects the facts for one summary (tag folder, UDT instance, device, screen or alarm group)
 * into a single JSON object, using tool calls made as the requesting principal. gather() picks the
 * scope method by kind, and that method calls shared readers which each add their part to
 * gathered.data. Order matters: readShortHistory chooses its tags from the tags and active alarms
 * already stored there. Running out of time or being cancelled leaves a partial result, while a
 * scope that cannot be read sets an error code. Successful data is cut to a byte budget and only
 * then indexed for references.
 */
#include "ai/SummaryGatherer.h"

#include <algorithm>
#include <deque>
#include <set>

#include "ai/AiStore.h"
#include "ai/ToolRegistry.h"
#include "ai/tools/TimeSpec.h"

namespace arvane::ai {

using json = nlohmann::json;

namespace {

// Checked between tool calls, so a call already running is not interrupted and the total can go
// over this.
constexpr auto kGatherTime = std::chrono::seconds(30);
constexpr std::size_t kMaxTagPaths = 200;
constexpr std::size_t kTagPageSize = 1000;
// Together with the page size this allows up to 5000 entries per folder, while kListCallCap limits
// the calls of the whole walk.
constexpr int kPagesPerFolder = 5;
constexpr int kListCallCap = 120;
constexpr std::size_t kReadBatch = 100;
constexpr std::size_t kUnknownKept = 20;
constexpr std::size_t kHistorySeries = 5;
constexpr std::size_t kAlarmsKept = 30;
constexpr std::size_t kAuditKept = 10;
constexpr std::size_t kDevicePages = 5;
constexpr std::size_t kScreenTexts = 60;
constexpr std::size_t kScreenTextBytes = 200;
constexpr int kMaxDepth = 40;
constexpr int kMaxCuts = 200;

// A missing key, a value of another type and a parent that is no object all give an empty string,
// so an unexpected tool result does not throw.
std::string textOf(const json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool boolOf(const json& object, const char* key) {
    if (!object.is_object()) return false;
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Returns a reference into `object` or to the shared empty array, so `object` must live as long as
// the result is used; do not pass a temporary.
const json& listOf(const json& object, const char* key) {
    static const json empty = json::array();
    if (!object.is_object()) return empty;
    const auto it = object.find(key);
    return it != object.end() && it->is_array() ? *it : empty;
}

// The fallback is for a missing key only: a key that is present with null returns null.
json memberOr(const json& object, const char* key, json fallback) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    return it != object.end() ? *it : fallback;
}

// Bytes from 0x80 up are parts of multi-byte UTF-8 characters and count as name bytes, so an
// accented letter does not end a name.
bool nameByte(unsigned char c) { return std::isalnum(c) || c == '_' || c == '-' || c >= 0x80; }

}  // namespace

// Rebuilds the three sets from what `data` holds now. Run it after trimming, or the sets would
// name entries that are no longer in the data.
void Gathered::indexReferences() {
    tagPaths.clear();
    alarmIds.clear();
    deviceNames.clear();
    const auto each = [&](const char* list, const auto& take) {
        for (const auto& entry : listOf(data, list))
            if (entry.is_object()) take(entry);
    };
    const auto tagPath = [&](const char* key) {
        // `key` is captured by value because the returned lambda is used after tagPath has
        // returned.
        return [&, key](const json& entry) {
            if (std::string path = textOf(entry, key); !path.empty()) tagPaths.insert(std::move(path));
        };
    };
    each("tags", tagPath("path"));
    each("history", tagPath("path"));
    for (const char* alarms : {"activeAlarms", "recentAlarms"}) {
        each(alarms, tagPath("tagPath"));
        each(alarms, [&](const json& entry) {
            if (std::string id = textOf(entry, "id"); !id.empty()) alarmIds.insert(std::move(id));
        });
    }
    each("devices", [&](const json& entry) {
        if (const auto it = entry.find("name"); it != entry.end() && it->is_string()) deviceNames.insert(it->get<std::string>());
    });
}

namespace summary_detail {

// Matches whole path segments: "Line1" covers "Line1" and "Line1/Temp" but not "Line10/Temp", and
// "[DEFAULT]" covers "[DEFAULT]Line1". An empty prefix covers nothing but an empty path.
bool underPrefix(std::string_view path, std::string_view prefix) {
    if (prefix == "*") return true;
    if (prefix.size() == path.size()) return prefix == path;
    if (prefix.empty() || prefix.size() > path.size()) return false;
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    // Equal lengths were dealt with above, so the path is longer than the prefix here and the
    // index is within range.
    return prefix.back() == '/' || prefix.back() == ']' || path[prefix.size()] == '/';
}

bool namesSubject(std::string_view text, std::string_view subject) {
    if (subject.empty()) return false;
    // A hit that fails the boundary test does not end the search. For "Line1" in "Line10 Line1",
    // the first hit fails on the following 0 and the second one matches.
    for (std::size_t at = text.find(subject); at != std::string_view::npos; at = text.find(subject, at + 1)) {
        const std::size_t end = at + subject.size();
        // A name that merely begins or ends with the subject ("Line10",
        // "OldLine1") is another one; a subject that ends in a separator
        // ("[DEFAULT]", "Line1/") covers whatever follows it.
        const bool startsName = at == 0 || !nameByte(static_cast<unsigned char>(text[at - 1])) ||
                                !nameByte(static_cast<unsigned char>(subject.front()));
        const bool endsName = end == text.size() || !nameByte(static_cast<unsigned char>(text[end])) ||
                              !nameByte(static_cast<unsigned char>(subject.back()));
        if (startsName && endsName) return true;
    }
    return false;
}

// Reduces an alarm to a fixed set of fields. "id" and "tagPath" are present as strings even when
// the source lacks them, and readAlarms relies on that when it collects the ids. Only live alarms
// get the current value and the limit's details.
json condenseAlarm(const json& source, bool live) {
    json out{{"id", textOf(source, "id")},
             {"tagPath", textOf(source, "tagPath")},
             {"limit", textOf(source, "limitKey")},
             {"priority", textOf(source, "priority")},
             {"state", textOf(source, "state")},
             {"active", boolOf(source, "active")},
             {"message", clipUtf8(textOf(source, "message"), 300)},
             {"activeTime", textOf(source, "activeTime")}};
    if (std::string acked = textOf(source, "ackedBy"); !acked.empty()) out["ackedBy"] = std::move(acked);
    if (!live || !source.is_object()) return out;
    if (const auto it = source.find("currentValue"); it != source.end()) out["currentValue"] = *it;
    // The details go under "limitDetail" because "limit" already holds the limit's key. A setpoint
    // that is missing or not a number is reported as 0.
    if (const auto it = source.find("limit"); it != source.end() && it->is_object()) {
        const auto setpoint = it->find("setpoint");
        out["limitDetail"] = json{{"setpoint", setpoint != it->end() && setpoint->is_number() ? setpoint->get<double>() : 0.0},
                                  {"mode", textOf(*it, "mode")}};
    }
    return out;
}

// Looks at every string in the tree, whatever its key, and returns each referenced path once in
// the order first met. Stops at `max` paths and does not go deeper than kMaxDepth.
std::vector<std::string> screenTagPaths(const json& value, std::size_t max) {
    std::vector<std::string> found;
    std::set<std::string> seen;
    const std::function<void(const json&, int)> walk = [&](const json& node, int depth) {
        if (depth > kMaxDepth || found.size() >= max) return;
        if (node.is_string()) {
            for (const auto& ref : tagReferences(node.get_ref<const std::string&>())) {
                if (found.size() >= max) return;
                if (seen.insert(ref.text).second) found.push_back(ref.text);
            }
        } else if (node.is_object() || node.is_array()) {
            for (const auto& child : node) walk(child, depth + 1);
        }
    };
    walk(value, 0);
    return found;
}

// Shortens the largest top-level list again and again until the compact JSON fits, and returns
// whether anything was cut. Entries go from the end, so a list should have its most important ones
// first. The name of each shortened list is noted in "truncatedLists".
bool fitToBudget(json& data, std::size_t budget) {
    bool cut = false;
    for (int cuts = 0; cuts < kMaxCuts; ++cuts) {
        if (compactJson(data).size() <= budget) return cut;
        std::string longest;
        std::size_t longestSize = 0;
        for (const auto& [key, value] : data.items()) {
            // Objects such as "scope" and "stats" are never shortened, and the note list is passed
            // over so that it cannot be chosen for cutting itself.
            if (key == "truncatedLists" || !value.is_array() || value.empty()) continue;
            const std::size_t size = compactJson(value).size();
            if (size > longestSize) {
                longest = key;
                longestSize = size;
            }
        }
        // Nothing is left to shorten, so the data may be returned while still over the budget.
        if (longest.empty()) return cut;
        json& list = data[longest];
        const std::size_t n = list.size();
        // A quarter goes per round, then single entries: 100 entries become 75, then 57 (75 / 4 =
        // 18 dropped), and from 7 down one is dropped at a time. Sizes are measured anew each
        // round, so the next cut may hit another list.
        const std::size_t drop = n <= 7 ? 1 : n / 4;
        list.erase(list.end() - static_cast<std::ptrdiff_t>(drop), list.end());
        // `list` is a dangling reference after this erase; the code below uses only the key.
        if (list.empty()) data.erase(longest);
        json& noted = data["truncatedLists"];
        if (!noted.is_array()) noted = json::array();
        if (std::find(noted.begin(), noted.end(), longest) == noted.end()) noted.push_back(longest);
        cut = true;
    }
    // Reached when the rounds run out, possibly with the data still over the budget.
    return true;
}

Gatherer::Gatherer(ToolRegistry& tools, const Principal& principal, std::chrono::system_clock::time_point now,
                   const std::function<bool()>& cancelled)
    : tools_(tools), principal_(principal), now_(now), cancelled_(cancelled), started_(std::chrono::steady_clock::now()) {}

// An unknown tool counts as not permitted, which the scope methods report as FORBIDDEN. Other
// errors leave `permitted` true, so callers can tell a missing right from a failed call. The
// result is filled only on success.
ToolAnswer Gatherer::callTool(const std::string& name, const json& arguments) {
    ToolCallOutcome outcome = tools_.call(principal_, name, arguments);
    ToolAnswer answer;
    answer.permitted = outcome.code != ToolOutcome::UNKNOWN_TOOL;
    answer.ok = outcome.code == ToolOutcome::OK;
    answer.errorCode = outcome.errorCode;
    if (answer.ok) answer.result = std::move(outcome.result);
    return answer;
}

// An empty cancel function means the caller cannot cancel. The elapsed time uses the steady clock,
// so a change of the system time does not affect it.
bool Gatherer::shouldStop() const {
    if (cancelled_ && cancelled_()) return true;
    return std::chrono::steady_clock::now() - started_ > kGatherTime;
}

void Gatherer::addDataClass(const std::string& label) {
    auto& classes = gathered.dataClasses;
    if (std::find(classes.begin(), classes.end(), label) == classes.end()) classes.push_back(label);
}

// Only records the error; the calling method must return itself, usually with `return fail(...)`.
// Data gathered so far stays in place.
void Gatherer::fail(std::string code, std::string message) {
    gathered.errorCode = std::move(code);
    gathered.errorMessage = std::move(message);
}

// Walks the folders breadth first, so tags near the root are taken before deeper ones. nullopt
// means the role may not list tags; an empty vector means none were found. `capped` is set when
// tags were left out at the limit or folders were still waiting when the walk stopped.
std::optional<std::vector<std::string>> Gatherer::listTagPaths(const std::string& root, bool& capped) {
    std::deque<std::string> queue{root};
    // A folder that is listed twice, or that leads back to an earlier one, is queued only once, so
    // the walk cannot go round in circles.
    std::set<std::string> seen{root};
    std::vector<std::string> paths;
    int calls = 0;
    while (!queue.empty()) {
        if (shouldStop()) break;
        // A copy, because pop_front destroys the element.
        const std::string folder = queue.front();
        queue.pop_front();
        std::string cursor;
        for (int page = 1;; ++page) {
            json args{{"path", folder}, {"limit", kTagPageSize}};
            if (!cursor.empty()) args["cursor"] = cursor;
            const ToolAnswer answer = callTool("list_tags", args);
            ++calls;
            if (!answer.permitted) return std::nullopt;
            // Gives up on this folder only; the walk goes on with the next one in the queue.
            if (!answer.ok) break;
            for (const auto& child : listOf(answer.result, "children")) {
                std::string path = textOf(child, "path");
                if (path.empty()) continue;
                if (textOf(child, "kind") == "tag") {
                    // The limit applies to paths kept; reaching it sets `capped` but does not end
                    // the walk.
                    if (paths.size() < kMaxTagPaths) paths.push_back(std::move(path));
                    else capped = true;
                } else if (seen.insert(path).second) {
                    queue.push_back(std::move(path));
                }
            }
            cursor = textOf(answer.result, "nextCursor");
            if (cursor.empty() || page >= kPagesPerFolder || calls >= kListCallCap) break;
        }
        // Tested before the call limit, so a walk whose last folder used the final call still
        // counts as complete.
        if (queue.empty()) return paths;
        if (calls >= kListCallCap) break;
    }
    if (!queue.empty()) capped = true;
    return paths;
}

// Reads in batches of 100, so 250 paths take three calls (100, 100 and 50), and a failed batch
// loses only its own tags. "tags" is written even when it is empty, and tagScope checks it to
// decide whether anything was found.
void Gatherer::readTags(const std::vector<std::string>& paths) {
    json records = json::array();
    json unknown = json::array();
    for (std::size_t at = 0; at < paths.size(); at += kReadBatch) {
        if (shouldStop()) break;
        const auto last = paths.begin() + static_cast<std::ptrdiff_t>(std::min(paths.size(), at + kReadBatch));
        const ToolAnswer answer =
            callTool("read_tags", json{{"paths", std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(at), last)}});
        if (!answer.ok) continue;
        for (const auto& value : listOf(answer.result, "values")) {
            json record{{"path", textOf(value, "path")},
                        {"value", memberOr(value, "value", nullptr)},
                        {"quality", textOf(value, "quality")},
                        {"timestamp", textOf(value, "timestamp")}};
            // Copied only when present, so a tag without limits has no such key rather than a null
            // one.
            for (const char* key : {"engUnit", "engLow", "engHigh", "alarmLimits"})
                if (value.is_object() && value.contains(key)) record[key] = value[key];
            records.push_back(std::move(record));
        }
        for (const auto& path : listOf(answer.result, "unknownPaths"))
            if (unknown.size() < kUnknownKept) unknown.push_back(path);
    }
    json& data = gathered.data;
    if (!records.empty()) {
        // readTags and readAlarms share this object and run in either order, so each creates it if
        // it is not there yet. operator[] inserts null for a missing key, hence the type test.
        json& stats = data["stats"];
        if (!stats.is_object()) stats = json::object();
        // Counted before any trimming, so it can be higher than the number of tags that remain in
        // the list.
        stats["tagCount"] = records.size();
        json qualities = json::object();
        for (const auto& record : records) {
            // The first tag of a quality finds null and sets 1; later ones add 1. Three tags could
            // give {"Good": 2, "Bad": 1}.
            json& count = qualities[record["quality"].get<std::string>()];
            count = count.is_number() ? count.get<std::int64_t>() + 1 : 1;
        }
        stats["quality"] = std::move(qualities);
        addDataClass("Tag values and quality");
    }
    data["tags"] = std::move(records);
    if (!unknown.empty()) data["unknownTags"] = std::move(unknown);
}

// Adds the last hour of up to five tags whose current value is a number. Tags with an active alarm
// come first, then the others in reading order. It makes no calls unless readTags has stored
// numeric values before.
void Gatherer::readShortHistory() {
    const json& data = gathered.data;
    std::set<std::string> numeric;
    std::vector<std::string> candidates;
    std::set<std::string> chosen;
    for (const auto& record : listOf(data, "tags"))
        if (record.is_object() && record.contains("value") && record["value"].is_number())
            numeric.insert(textOf(record, "path"));
    const auto choose = [&](const std::string& path) {
        // `numeric` limits the choice to tags that were read with a number, and `chosen` keeps a
        // tag with several alarms from being queried twice.
        if (!path.empty() && numeric.count(path) && chosen.insert(path).second) candidates.push_back(path);
    };
    for (const auto& alarm : listOf(data, "activeAlarms")) choose(textOf(alarm, "tagPath"));
    for (const auto& record : listOf(data, "tags"))
        if (record.is_object() && record.contains("value") && record["value"].is_number()) choose(textOf(record, "path"));
    json series = json::array();
    for (const auto& path : candidates) {
        // The limit counts series that were stored, so a tag with a failed query or no buckets
        // does not use up a place.
        if (series.size() >= kHistorySeries || shouldStop()) break;
        const ToolAnswer answer = callTool(
            "query_history", json{{"path", path}, {"from", "-1h"}, {"to", "now"}, {"buckets", 6}, {"mode", "range"}});
        // These two results would be the same for the remaining tags, so the loop ends; another
        // error skips just this tag.
        if (!answer.permitted || answer.errorCode == "UNAVAILABLE") break;
        if (!answer.ok) continue;
        json buckets = json::array();
        for (const auto& b : listOf(answer.result, "buckets")) {
            const json badCount = memberOr(b, "badCount", 0);
            buckets.push_back(json{{"start", textOf(b, "start")},
                                   {"min", memberOr(b, "min", nullptr)},
                                   {"max", memberOr(b, "max", nullptr)},
                                   {"avg", memberOr(b, "avg", nullptr)},
                                   {"last", memberOr(b, "last", nullptr)},
                                   {"badCount", badCount.is_number_integer() ? badCount : json(0)}});
        }
        if (buckets.empty()) continue;
        series.push_back(json{{"path", path}, {"window", "last 1 h, 6 buckets"}, {"buckets", std::move(buckets)}});
    }
    if (series.empty()) return;
    gathered.data["history"] = std::move(series);
    addDataClass("Short tag history");
}

// `filter` decides which alarms belong to the scope. `prefix` only narrows the journal query, so
// that its 500 rows are spent on relevant entries; with an empty prefix or "*" the filter does all
// the work.
void Gatherer::readAlarms(const std::function<bool(const std::string&)>& filter, const std::string& prefix) {
    json active = json::array();
    json recent = json::array();
    // The counters include matching alarms beyond the 30 kept, so the statistics show more than
    // the lists when the lists are full.
    std::size_t activeCount = 0;
    std::size_t recentCount = 0;
    if (const ToolAnswer answer = callTool("list_active_alarms", json{{"limit", 500}}); answer.ok) {
        for (const auto& alarm : listOf(answer.result, "alarms")) {
            if (!filter(textOf(alarm, "tagPath"))) continue;
            ++activeCount;
            if (active.size() < kAlarmsKept) active.push_back(condenseAlarm(alarm, true));
        }
    }
    // An alarm that is already in the active list is not repeated as a recent one.
    std::set<std::string> ids;
    for (const auto& alarm : active) ids.insert(alarm["id"].get<std::string>());
    if (!shouldStop()) {
        json args{{"limit", 500}};
        if (!prefix.empty() && prefix != "*") args["tagPathPrefix"] = prefix;
        if (const ToolAnswer answer = callTool("query_alarm_journal", args); answer.ok) {
            const auto cutoff = now_ - std::chrono::hours(24);
            for (const auto& row : listOf(answer.result, "entries")) {
                if (!filter(textOf(row, "tagPath"))) continue;
                // Rows whose time cannot be read are dropped along with those older than 24 hours.
                // The age is measured from now_, the same time the summary is stamped with.
                const auto at = tools::parseTimeSpec(textOf(row, "activeTime"), now_);
                if (!at || *at < cutoff) continue;
                if (ids.count(textOf(row, "id"))) continue;
                ++recentCount;
                if (recent.size() < kAlarmsKept) recent.push_back(condenseAlarm(row, false));
            }
        }
    }
    json& data = gathered.data;
    if (!active.empty()) data["activeAlarms"] = std::move(active);
    if (!recent.empty()) data["recentAlarms"] = std::move(recent);
    // Without a matching alarm there are no zero counts in the statistics and no data class is
    // added.
    if (activeCount == 0 && recentCount == 0) return;
    json& stats = data["stats"];
    if (!stats.is_object()) stats = json::object();
    stats["activeAlarmCount"] = activeCount;
    stats["recentAlarmCount"] = recentCount;
    addDataClass("Active and recent alarm text");
}

// Takes up to ten entries from the last 24 hours whose target names the subject. An empty target
// or "*" names nothing to look for, so the query is skipped.
void Gatherer::readAuditEntries(const std::string& target) {
    if (target.empty() || target == "*" || shouldStop()) return;
    const ToolAnswer answer = callTool("query_audit_log", json{{"from", "-24h"}, {"limit", 500}});
    if (!answer.ok) return;
    // Entries written by the assistant itself are left out; otherwise earlier summaries of the
    // same subject would fill the list.
    static const std::set<std::string> ownActions{"AI_TOOL_CALL", "AI_CHAT", "AI_SUMMARY", "AI_ASSIST"};
    json kept = json::array();
    for (const auto& event : listOf(answer.result, "events")) {
        if (kept.size() >= kAuditKept) break;
        if (ownActions.count(textOf(event, "action"))) continue;
        const std::string eventTarget = textOf(event, "target");
        if (!namesSubject(eventTarget, target)) continue;
        kept.push_back(json{{"timestamp", textOf(event, "timestamp")},
                            {"user", textOf(event, "username")},
                            {"action", textOf(event, "action")},
                            {"target", clipUtf8(eventTarget, 300)},
                            {"result", textOf(event, "result")}});
    }
    if (kept.empty()) return;
    gathered.data["audit"] = std::move(kept);
    addDataClass("Recent audit entries");
}

// Tags are read before alarms and history: an empty tag list ends the method early with NOT_FOUND,
// and the history depends on both earlier steps.
void Gatherer::tagScope(const SummaryScope& scope) {
    const std::string& id = scope.id;
    bool capped = false;
    auto paths = listTagPaths(id, capped);
    if (!paths) return fail("FORBIDDEN", "Your role cannot browse tags, so it cannot summarize them.");
    // The id may name something that has no children in the listing, so it is tried as a tag path
    // itself. If that reads nothing either, the scope does not exist.
    if (paths->empty()) paths->push_back(id);
    readTags(*paths);
    const json& tags = gathered.data["tags"];
    if (tags.is_null() || tags.empty())
        return fail("NOT_FOUND", "There is no tag folder or UDT instance '" + clipUtf8(id, 128) + "'.");
    if (capped) gathered.data["note"] = "Only the first " + std::to_string(kMaxTagPaths) + " tags are included.";
    readAlarms([&id](const std::string& path) { return underPrefix(path, id); }, id);
    readShortHistory();
    readAuditEntries(id);
}

// Works the other way round from tagScope: alarms come first, and their tag paths decide which
// tags are read. With 30 alarms kept in each list, that is at most 60 paths.
void Gatherer::alarmGroupScope(const SummaryScope& scope) {
    const std::string& id = scope.id;
    readAlarms([&id](const std::string& path) { return underPrefix(path, id); }, id);
    std::vector<std::string> paths;
    std::set<std::string> held;
    for (const char* list : {"activeAlarms", "recentAlarms"})
        for (const auto& alarm : listOf(gathered.data, list))
            if (std::string path = textOf(alarm, "tagPath"); !path.empty() && held.insert(path).second)
                paths.push_back(std::move(path));
    const std::string everyAlarm = "Every alarm on the gateway.";
    const std::string underPath = "Alarms on tags under the path prefix in scope.id.";
    std::string note;
    if (!paths.empty()) {
        readTags(paths);
        note = id == "*" ? everyAlarm : underPath;
    } else if (id == "*") {
        note = everyAlarm;
    } else {
        // No alarm matched, so the tags are listed to tell a quiet area from a prefix that does
        // not exist.
        bool capped = false;
        const auto listed = listTagPaths(id, capped);
        if (!listed) return fail("FORBIDDEN", "Your role cannot browse tags, so it cannot summarize this area.");
        if (listed->empty())
            return fail("NOT_FOUND", "There is no alarm group (tag path prefix) '" + clipUtf8(id, 128) + "'.");
        readTags(*listed);
        note = underPath;
    }
    gathered.data["alarmGroupNote"] = note;
    readShortHistory();
    readAuditEntries(id);
}

// Keeps reading pages after the device is found, because the fleet totals count every device seen.
// With five pages of 1000, the totals cover at most 5000 devices.
void Gatherer::deviceScope(const SummaryScope& scope) {
    const std::string& id = scope.id;
    std::int64_t total = 0;
    std::int64_t connected = 0;
    std::optional<json> entry;
    std::string cursor;
    for (std::size_t page = 0; page < kDevicePages; ++page) {
        json args{{"limit", 1000}};
        if (!cursor.empty()) args["cursor"] = cursor;
        const ToolAnswer answer = callTool("list_devices", args);
        if (!answer.permitted) return fail("FORBIDDEN", "Your role cannot read device status, so it cannot summarize a device.");
        if (!answer.ok) return fail("NOT_FOUND", "The device list is not available on this gateway.");
        for (const auto& device : listOf(answer.result, "devices")) {
            ++total;
            if (boolOf(device, "connected")) ++connected;
            if (textOf(device, "name") != id) continue;
            // Any value that is not an integer, null included, is stored as 0.
            const json attempt = memberOr(device, "lastAttemptMs", 0);
            entry = json{{"name", textOf(device, "name")},
                         {"driver", textOf(device, "driver")},
                         {"connected", boolOf(device, "connected")},
                         {"lastError", clipUtf8(textOf(device, "lastError"), 300)},
                         {"lastAttemptMs", attempt.is_number_integer() ? attempt.get<std::int64_t>() : 0},
                         {"endpoint", textOf(device, "endpoint")}};
        }
        cursor = textOf(answer.result, "nextCursor");
        if (cursor.empty()) break;
    }
    if (!entry) return fail("NOT_FOUND", "There is no device '" + clipUtf8(id, 128) + "'.");
    gathered.data["devices"] = json::array({std::move(*entry)});
    gathered.data["fleet"] = json{{"total", total}, {"connected", connected}};
    addDataClass("Device connection status");
    readAuditEntries(id);
}

// The id is split at its first slash, so "Plant/Area/Main" means project "Plant" and screen
// "Area/Main". Blanks around both parts are removed.
void Gatherer::screenScope(const SummaryScope& scope) {
    const std::string& id = scope.id;
    const std::string badId = "A screen scope is written \"Project/Screen\".";
    const std::size_t slash = id.find('/');
    if (slash == std::string::npos) return fail("BAD_REQUEST", badId);
    const auto trim = [](std::string_view text) {
        const std::size_t first = text.find_first_not_of(" \t");
        // Without this return, a part made of blanks only would pass npos to substr, which throws.
        if (first == std::string_view::npos) return std::string();
        return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
    };
    const std::string project = trim(std::string_view(id).substr(0, slash));
    const std::string name = trim(std::string_view(id).substr(slash + 1));
    if (project.empty() || name.empty()) return fail("BAD_REQUEST", badId);
    const ToolAnswer answer = callTool("get_screen", json{{"project", project}, {"name", name}});
    if (!answer.permitted) return fail("FORBIDDEN", "Your role cannot read screens, so it cannot summarize one.");
    if (!answer.ok) return fail("NOT_FOUND", "There is no screen '" + clipUtf8(id, 128) + "'.");
    const json definition = memberOr(answer.result, "screen", json::object());

    json componentTypes = json::object();
    json texts = json::array();
    static const std::set<std::string> textKeys{"text", "label", "title", "caption", "description"};
    // Counts every string "type" at any depth, so nested objects with a type are counted as well
    // as components. Text is taken only from the listed keys; a bare string in an array has no key
    // and is passed over.
    const std::function<void(const json&, int)> walk = [&](const json& node, int depth) {
        if (depth > kMaxDepth) return;
        if (node.is_object()) {
            if (const auto type = node.find("type"); type != node.end() && type->is_string()) {
                json& count = componentTypes[type->get<std::string>()];
                count = count.is_number() ? count.get<std::int64_t>() + 1 : 1;
            }
            for (const auto& [key, value] : node.items()) {
                if (value.is_string()) {
                    if (textKeys.count(key) && texts.size() < kScreenTexts && !value.get_ref<const std::string&>().empty())
                        texts.push_back(clipUtf8(value.get_ref<const std::string&>(), kScreenTextBytes));
                } else if (value.is_object() || value.is_array()) {
                    walk(value, depth + 1);
                }
            }
        } else if (node.is_array()) {
            for (const auto& element : node) walk(element, depth + 1);
        }
    };
    walk(definition, 0);
    gathered.data["screen"] = json{{"project", project}, {"name", name}, {"componentTypes", std::move(componentTypes)}};
    if (!texts.empty()) gathered.data["screenText"] = std::move(texts);
    addDataClass("Screen text and tag bindings");

    const std::vector<std::string> paths = screenTagPaths(definition, kMaxTagPaths);
    if (!paths.empty()) readTags(paths);
    // Alarms are limited to exactly the tags the screen refers to, so a screen without bindings
    // gets none. No single prefix describes such a set, hence the empty one.
    const std::set<std::string> bound(paths.begin(), paths.end());
    readAlarms([&bound](const std::string& path) { return bound.count(path) > 0; }, "");
    readShortHistory();
    // The audit search uses the screen's name without its project.
    readAuditEntries(name);
}

// The entry point: each call uses its own Gatherer, so no state passes from one summary to the
// next.
Gathered gather(ToolRegistry& tools, const Principal& principal, const SummaryScope& scope,
                std::chrono::system_clock::time_point now, const std::function<bool()>& cancelled) {
    Gatherer g(tools, principal, now, cancelled);
    g.gathered.scopeId = scope.id;
    g.gathered.data = json{{"scope", {{"kind", scope.kind}, {"id", scope.id}}}, {"generatedAt", formatUtcTimestamp(now)}};
    if (scope.kind == "tagFolder" || scope.kind == "udtInstance") g.tagScope(scope);
    else if (scope.kind == "device") g.deviceScope(scope);
    else if (scope.kind == "screen") g.screenScope(scope);
    else if (scope.kind == "alarmGroup") g.alarmGroupScope(scope);
    else {
        g.gathered.errorCode = "BAD_REQUEST";
        g.gathered.errorMessage = "Unknown scope kind '" + scope.kind + "'.";
    }
    // Trimming comes before indexing, so the reference sets match the data that is returned. After
    // an error both are skipped.
    if (g.gathered.errorCode.empty()) {
        g.gathered.truncated = fitToBudget(g.gathered.data, kGatherBudgetBytes);
        g.gathered.indexReferences();
    }
    // std::move is needed because `gathered` is a member of a local object, which a plain return
    // would copy.
    return std::move(g.gathered);
}

}  // namespace summary_detail
}  // namespace arvane::ai
