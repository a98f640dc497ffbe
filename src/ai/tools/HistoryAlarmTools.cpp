/*
 * Answers questions about recorded tag history, active alarms and the alarm journal, and turns
 * alarm records and limits into the JSON and words that these answers use. A history call resolves
 * its times, the tag path, the caller's access and the history policy in turn, and only then
 * queries the historian for buckets or raw samples. The alarm calls fetch records first, then
 * filter them by priority, path or time and by whether the tag is hidden. Sample, bucket and alarm
 * times are in nanoseconds since the epoch, while the journal query takes its bound in
 * milliseconds. Results leave through pagedResult.
 */
#include <algorithm>

#include <spdlog/spdlog.h>

#include "ai/tools/ReadTools.h"
#include "ai/tools/TimeSpec.h"
#include "alarms/AlarmManager.h"
#include "core/base/Ascii.h"
#include "core/base/ValueJson.h"
#include "core/config/ConfigService.h"
#include "core/config/HistoryPolicy.h"
#include "core/tags/TagPath.h"
#include "historian/Aggregation.h"
#include "historian/Historian.h"
#include "services/TagService.h"

namespace arvane::ai::tools {

using nlohmann::json;
using Clock = std::chrono::system_clock;

namespace {

// Limits how many raw samples are turned into JSON for one call, whatever page is asked for.
constexpr std::size_t kMaxRawSamples = 100000;
// The number of journal rows fetched before any filter; reaching it sets "truncated".
constexpr std::int32_t kJournalScanRows = 5000;

std::int64_t nanosOf(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
std::int64_t millisOf(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Splits "[DEFAULT]Tank1/Level" into "DEFAULT" and "Tank1/Level". It returns false for a path
// without a bracketed provider or with nothing after it; in the case of "[DEFAULT]" both outputs
// have already been written, so use them only after true.
bool splitProviderPath(const std::string& full, std::string& provider, std::string& local) {
    if (full.empty() || full.front() != '[') return false;
    const auto close = full.find(']');
    if (close == std::string::npos) return false;
    provider = full.substr(1, close - 1);
    local = full.substr(close + 1);
    return !local.empty();
}

// The provider's default connection and the tag's own entry in the project document.
std::pair<std::string, const json*> historySettings(const json& doc, const std::string& provider,
                                                    const std::string& local) {
    // The returned pointer refers into 'doc', so the document must stay alive while it is used.
    // The provider name is compared without case but the tag path exactly. An unknown provider
    // gives an empty connection and null; a known provider without the tag still gives its default
    // connection.
    const auto providers = doc.find("providers");
    if (providers == doc.end() || !providers->is_array()) return {{}, nullptr};
    for (const auto& p : *providers) {
        if (!p.is_object() || !core::equalsIgnoreCase(p.value("name", std::string()), provider)) continue;
        const std::string fallback = p.value("defaultHistoryConnection", std::string());
        const auto tags = p.find("tags");
        if (tags != p.end() && tags->is_array())
            for (const auto& e : *tags)
                if (e.is_object() && e.value("path", std::string()) == local) return {fallback, &e};
        return {fallback, nullptr};
    }
    return {{}, nullptr};
}

// Null keeps a bucket without a figure apart from one whose figure is 0.
json optionalNumber(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

// Without a tag service there is nothing to ask, so every path counts as shown.
bool shown(const ReadToolServices& s, const std::string& path) { return !s.tags || !s.tags->hidden(path); }

}  // namespace

// The rank is the position in the list, so "High" gives 3, and an unknown word gives -1, below
// every real priority. The words must stay in the same order as in alarmPriorityText, which does
// the reverse.
int priorityRank(std::string_view text) {
    static const char* kTexts[] = {"diagnostic", "low", "medium", "high", "critical"};
    std::string lowered;
    // tolower is undefined for negative values, which a plain char above 127 can have, hence the
    // cast.
    for (const char c : text) lowered.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    for (int i = 0; i < 5; ++i)
        if (lowered == kTexts[i]) return i;
    return -1;
}

// A rank outside 0 to 4 is shown as "low" so that the answer holds a known word.
std::string alarmPriorityText(std::int32_t rank) {
    static const char* kTexts[] = {"diagnostic", "low", "medium", "high", "critical"};
    return rank >= 0 && rank <= 4 ? kTexts[rank] : "low";
}

// The order of the words must follow the numeric values of the limit mode, as callers pass the
// enum cast to a number. A value outside the list reads as "aboveSetpoint".
std::string limitModeText(std::int32_t mode) {
    static const char* kTexts[] = {"aboveSetpoint", "belowSetpoint", "equal", "notEqual", "bitState"};
    return mode >= 0 && mode <= 4 ? kTexts[mode] : "aboveSetpoint";
}

// The shared shape for active alarms and journal rows. State 0 is normal and 2 acknowledged; any
// other value is reported as unacknowledged. An ackTime of 0 means not acknowledged and becomes
// null instead of a date in 1970.
json alarmJson(const alarms::AlarmRecord& r) {
    const auto state = static_cast<std::int32_t>(r.state);
    return json{{"id", r.id},
                {"tagPath", r.tagPath},
                {"limitKey", r.limitKey},
                {"message", r.message},
                {"priority", alarmPriorityText(r.priority)},
                {"state", state == 0 ? "normal" : state == 2 ? "acknowledged" : "unacknowledged"},
                {"active", r.active},
                {"activeTime", isoTimeTextNs(r.activeTime)},
                {"ackTime", r.ackTime == 0 ? json(nullptr) : json(isoTimeTextNs(r.ackTime))},
                {"ackedBy", r.ackedBy}};
}

// If the limit has no mode of its own, the key decides: one that starts with "hi" is above the
// setpoint, any other is below it.
json alarmLimitJson(const alarms::AlarmLimitConfig& limit, const std::string& key) {
    std::string mode;
    if (limit.mode)
        mode = limitModeText(static_cast<std::int32_t>(*limit.mode));
    else
        mode = key.size() >= 2 && key.compare(0, 2, "hi") == 0 ? "aboveSetpoint" : "belowSetpoint";
    return json{{"limit", key},
                {"setpoint", limit.setpoint},
                {"deadband", limit.deadband},
                {"mode", mode},
                {"priority", alarmPriorityText(limit.priority)}};
}

ToolResult queryHistory(const ReadToolServices& s, const json& args, ToolContext& context) {
    // History is kept under the canonical path; the provider is named without case.
    const std::string path = core::normaliseTagPath(args.value("path", std::string()));
    if (!s.historian) return unavailableResult("The historian");
    // One reading of the clock serves both ends, so relative times such as "-1h" and "now" cannot
    // drift apart.
    const auto now = Clock::now();
    const auto from = parseTimeSpec(args.value("from", std::string()), now);
    const auto to = parseTimeSpec(args.value("to", std::string()), now);
    if (!from || !to) return badArgument(R"('from'/'to' must be "now", "-<n>[smhd]" or ISO-8601 UTC.)");
    if (*from > *to) return badArgument("'from' is after 'to'.");
    if (!s.config) return unavailableResult("The project configuration");
    // Holds the document for the rest of the call, because 'entry' below points into it.
    std::shared_ptr<const json> doc;
    try {
        doc = s.config->document();
    } catch (const std::exception&) {
        return toolErrorResult("UNAVAILABLE", "The project configuration could not be read.");
    }
    std::string provider;
    std::string local;
    if (!splitProviderPath(path, provider, local))
        return badArgument(R"('path' is not a full tag path such as "[DEFAULT]Tank1/Level".)");
    // History of a tag the caller may not read is answered as absent, as REST does.
    if (s.tags && s.tags->admitHistory(callerFor(context.principal), path).outcome != services::Outcome::Ok)
        return toolErrorResult("NOT_HISTORISED", "No history is recorded for '" + path + "'.");
    const auto [fallback, entry] = historySettings(*doc, provider, local);
    // Stays unset when the project has no entry for the tag, so the policy check can tell "not
    // configured" from "switched off".
    std::optional<bool> enabled;
    std::string own;
    if (entry) {
        enabled = core::isHistoryEnabled(*entry);
        own = entry->value("historyConnection", std::string());
    }
    const auto policy = core::validateHistoryPolicy(enabled, own, fallback, core::configuredHistoryConnections(*doc));
    // Gives the same code and text as the refused-access case above, so the answer does not reveal
    // which of the two applied.
    if (!policy.ok || policy.connection.empty())
        return toolErrorResult("NOT_HISTORISED", "No history is recorded for '" + path + "'.");
    try {
        // The presence of 'buckets' alone chooses aggregated history; otherwise raw samples are
        // returned.
        if (args.contains("buckets")) {
            const auto mode = historian::parseAggregationMode(args.value("mode", std::string("range")));
            if (!mode) return badArgument("Unknown aggregate 'mode'.");
            const auto buckets = s.historian->queryAggregated(policy.connection, path, nanosOf(*from), nanosOf(*to),
                                                              args.at("buckets").get<std::int32_t>(), *mode,
                                                              historian::defaultTimeWeightedOptions());
            json items = json::array();
            // Counts are raised to at least 0 before the cast, as -1 would turn into a huge
            // unsigned number.
            for (const auto& b : buckets)
                items.push_back({{"start", isoTimeTextNs(b.timestamp)},
                                 {"min", optionalNumber(b.min)},
                                 {"max", optionalNumber(b.max)},
                                 {"avg", optionalNumber(b.avg)},
                                 {"first", optionalNumber(b.first)},
                                 {"last", optionalNumber(b.last)},
                                 {"timeWeightedAvg", optionalNumber(b.timeWeightedAvg)},
                                 {"integral", optionalNumber(b.integral)},
                                 {"coveredSeconds", b.coveredSeconds},
                                 {"count", static_cast<std::uint64_t>(std::max<std::int64_t>(0, b.count))},
                                 {"badCount", static_cast<std::uint64_t>(std::max<std::int64_t>(0, b.badCount))}});
            return pagedResult(items, args, 1000, 1000, context, "buckets",
                               json{{"path", path}, {"mode", historian::aggregationModeName(*mode)}});
        }
        // The cap goes into the query itself; one row more says whether it bit.
        const auto rows = s.historian->queryRange(policy.connection, path, nanosOf(*from), nanosOf(*to), kMaxRawSamples + 1);
        // The query asks for 100001 rows: getting all of them means more exist than are shown,
        // while exactly 100000 is a complete answer. The loop below stops before it converts the
        // extra row.
        const bool truncated = rows.size() > kMaxRawSamples;
        json items = json::array();
        // The JSON type has no reserve of its own, so this reaches the array inside it to avoid
        // repeated regrowth over up to 100000 samples.
        items.get_ref<json::array_t&>().reserve(std::min(rows.size(), kMaxRawSamples));
        for (const auto& row : rows) {
            if (items.size() >= kMaxRawSamples) break;
            // Checked for each row so that a long conversion can stop early once the deadline's
            // flag is set.
            if (context.deadline && context.deadline->claimed.load()) break;
            items.push_back({{"t", isoTimeTextNs(row.timestamp)}, {"v", core::tagValueToJson(row.value)}, {"q", tools::qualityName(row.quality)}});
        }
        return pagedResult(items, args, 500, 1000, context, "samples", json{{"path", path}, {"truncated", truncated}});
    } catch (const std::exception& e) {
        // The details of the exception go to the log only; the caller gets a fixed message.
        spdlog::warn("[AiService] query_history for '{}' failed: {}", path, e.what());
        return toolErrorResult("HISTORY_FAILED", "The history query failed.");
    }
}

// Lists alarms with the most urgent first and adds to each the limit that raised it and the tag's
// present value, where these can be had.
ToolResult listActiveAlarms(const ReadToolServices& s, const json& args, ToolContext& context) {
    if (!s.alarms) return unavailableResult("Alarming");
    auto active = s.alarms->getActiveAlarms(false);
    // Without 'minPriority' the threshold is -1, which lets every alarm through.
    const int lowest = args.contains("minPriority") ? priorityRank(args.at("minPriority").get<std::string>()) : -1;
    // Higher priority comes first, then the more recent; the stable sort leaves full ties in the
    // order they were received.
    std::stable_sort(active.begin(), active.end(), [](const alarms::AlarmRecord& a, const alarms::AlarmRecord& b) {
        if (a.priority != b.priority) return a.priority > b.priority;
        return a.activeTime > b.activeTime;
    });
    const auto caller = callerFor(context.principal);
    json items = json::array();
    for (const auto& alarm : active) {
        // Ranks the word that alarmJson will show, not the raw number, so filter and output agree:
        // a priority of 9 is shown as "low", ranks 1, and is dropped when "medium" (2) is asked
        // for.
        if (priorityRank(alarmPriorityText(alarm.priority)) < lowest) continue;
        if (!shown(s, alarm.tagPath)) continue;
        json item = alarmJson(alarm);
        if (const auto config = s.alarms->getAlarmConfig(alarm.tagPath)) {
            // Limit configs sit at the same index as their keys. An alarm whose key matches none,
            // or whose tag has no alarm config, is listed without "limit".
            for (std::size_t i = 0; i < alarms::kLimitKeys.size(); ++i)
                if (alarm.limitKey == alarms::kLimitKeys[i]) item["limit"] = alarmLimitJson(config->limits[i], alarm.limitKey);
        }
        if (s.tags) {
            // The value is read with the caller's own rights. A refused or empty read only leaves
            // out "currentValue"; the alarm itself stays in the list.
            const auto r = s.tags->read(caller, services::TagAddress(alarm.tagPath));
            if (r.outcome == services::Outcome::Ok && r.sample) item["currentValue"] = core::tagValueToJson(r.sample->value);
        }
        items.push_back(std::move(item));
    }
    return pagedResult(items, args, 100, 500, context, "alarms");
}

ToolResult queryAlarmJournal(const ReadToolServices& s, const json& args, ToolContext& context) {
    if (!s.alarms) return unavailableResult("Alarming");
    const std::string prefix = args.value("tagPathPrefix", std::string());
    const auto now = Clock::now();
    std::optional<Clock::time_point> from;
    std::optional<Clock::time_point> to;
    // 'lastMinutes' is a window ending now, so combining it with 'from' or 'to' is refused rather
    // than giving one of them priority.
    if (args.contains("lastMinutes")) {
        if (args.contains("from") || args.contains("to"))
            return badArgument("Use either 'lastMinutes' or 'from'/'to', not both.");
        from = now - std::chrono::minutes(args.at("lastMinutes").get<std::int64_t>());
        to = now;
    } else {
        if (args.contains("from")) {
            from = parseTimeSpec(args.at("from").get<std::string>(), now);
            if (!from) return badArgument(R"('from' must be "now", "-<n>[smhd]" or ISO-8601 UTC.)");
        }
        if (args.contains("to")) {
            to = parseTimeSpec(args.at("to").get<std::string>(), now);
            if (!to) return badArgument(R"('to' must be "now", "-<n>[smhd]" or ISO-8601 UTC.)");
        }
        // Equal bounds are accepted and mean a single instant.
        if (from && to && *to < *from) return badArgument("'from' is after 'to'.");
    }
    // An alarm acknowledged inside the window may have become active before
    // it, so only the upper bound can go into the journal's query.
    const std::int64_t toMs = to ? std::max<std::int64_t>(1, millisOf(*to)) : 0;
    const auto rows = s.alarms->queryJournal(kJournalScanRows, 0, toMs);
    const std::int64_t fromNs = from ? nanosOf(*from) : 0;
    const std::int64_t toNs = to ? nanosOf(*to) : 0;
    // With no bounds every time passes, even 0. With at least one, a time of 0 means the event has
    // not happened and never matches; the bounds themselves are included.
    const auto inWindow = [&](alarms::AlarmTime t) {
        if (!from && !to) return true;
        if (t == 0) return false;
        return (!from || t >= fromNs) && (!to || t <= toNs);
    };
    json items = json::array();
    for (const auto& row : rows) {
        // An empty prefix matches every path; otherwise the comparison is exact, including case.
        if (row.tagPath.compare(0, prefix.size(), prefix) != 0) continue;
        // Either time is enough. For 10:00 to 11:00, an alarm active at 09:50 and acknowledged at
        // 10:05 is kept, while one acknowledged at 11:30 is dropped.
        if (!inWindow(row.activeTime) && !inWindow(row.ackTime)) continue;
        if (!shown(s, row.tagPath)) continue;
        items.push_back(alarmJson(row));
    }
    // Judged on the rows fetched, before the filters, so a short list can still be marked as
    // truncated.
    json extra{{"truncated", rows.size() >= static_cast<std::size_t>(kJournalScanRows)}};
    // Returns the resolved times, so a caller who sent "-1h" or 'lastMinutes' sees which window
    // was really used.
    if (from) extra["from"] = isoTimeText(*from);
    if (to) extra["to"] = isoTimeText(*to);
    return pagedResult(items, args, 100, 500, context, "entries", extra);
}

}  // namespace arvane::ai::tools
