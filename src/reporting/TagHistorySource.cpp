/*
 * Turns a textual tag history definition into a data set with one row per time interval. The
 * loader parses the definition, resolves the start and end parameters to instants, reads the
 * samples of each permitted tag, groups them into buckets and stores the resulting rows in the
 * report context. The parser reports problems inside the returned spec, and the loader turns them
 * into an exception before any history is read. Tags and sample lists are matched by position
 * throughout, so both must keep the same order and length.
 */
#include "reporting/TagHistorySource.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <stdexcept>

#include <date/tz.h>
#include <spdlog/spdlog.h>

#include "historian/Historian.h"
#include "reporting/BindingValues.h"
#include "reporting/ReportColors.h"
#include "reporting/ReportContext.h"
#include "reporting/ReportTagReader.h"
#include "reporting/ReportDefinition.h"

namespace arvane::reporting::ReportDataSources {

using nlohmann::json;

namespace {

// Limits quoted user text in messages and logs to 80 bytes plus dots.
std::string excerpt(std::string_view text) {
    if (text.size() <= 80) return std::string(text);
    return std::string(text.substr(0, 80)) + "...";
}

std::string trimmed(std::string_view text) {
    constexpr std::string_view kWs = " \t\n\r";
    const auto b = text.find_first_not_of(kWs);
    if (b == std::string_view::npos) return {};
    const auto e = text.find_last_not_of(kWs);
    return std::string(text.substr(b, e - b + 1));
}

// Works on its own copy, so what was parsed so far is returned along with the error.
TagHistorySpec refuse(TagHistorySpec request, std::string error) {
    request.ok = false;
    request.error = std::move(error);
    return request;
}

// The case numbers follow the order of the alternatives in core::TagValue; if that order changes,
// std::get throws. Booleans count as 1 and 0. Text is read by its leading number, and text without
// one, or out of range for a double, gives no value.
std::optional<double> sampleNumber(const core::TagValue& v) {
    switch (v.index()) {
        case 0: return std::get<bool>(v) ? 1.0 : 0.0;
        case 1: return static_cast<double>(std::get<std::int32_t>(v));
        case 2: return static_cast<double>(std::get<std::int64_t>(v));
        case 3: return static_cast<double>(std::get<float>(v));
        case 4: return std::get<double>(v);
        default: {
            const std::string& s = std::get<std::string>(v);
            char* end = nullptr;
            errno = 0;
            const double d = std::strtod(s.c_str(), &end);
            if (end == s.c_str() || errno == ERANGE) return std::nullopt;
            return d;
        }
    }
}

// Uses gmtime_r rather than gmtime, which shares a static buffer between threads.
std::string utcText(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace

std::string tagHistoryUsageMessage(std::string_view definition, std::string_view reason) {
    std::string msg =
        "tagHistory needs {\"tags\":[\"[PROVIDER]path\",...]} (optional startParam, endParam, interval, aggregate) or a "
        "bare tag path";
    if (!reason.empty()) msg += "; " + std::string(reason);
    msg += " -- got: " + excerpt(definition);
    return msg;
}

// Splits off the last character as the unit and multiplies the number by its seconds, so "5m"
// gives 300. Zero and negative counts are invalid as well, which lets callers treat 0 as the only
// failure value.
std::int64_t parseIntervalSeconds(std::string_view interval) {
    if (interval.size() < 2) return 0;
    const char unit = interval.back();
    const std::string number(interval.substr(0, interval.size() - 1));
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(number.c_str(), &end, 10);
    if (end == number.c_str() || errno == ERANGE || n <= 0) return 0;
    std::int64_t factor = 0;
    switch (unit) {
        case 's': factor = 1; break;
        case 'm': factor = 60; break;
        case 'h': factor = 3600; break;
        case 'd': factor = 86400; break;
        default: return 0;
    }
    // The bucket length in nanoseconds must fit 64 bits.
    if (n > 9223372036LL / factor) return 0;
    // Cannot overflow, because the limit was divided by the factor instead of multiplying n first.
    // For days the largest accepted count is 106751.
    return n * factor;
}

// Accepts a JSON object, a JSON array of tags, or a bare tag path. The last two keep the defaults
// of one hour and average.
TagHistorySpec parseTagHistory(std::string_view definition) {
    TagHistorySpec request;
    const std::string text = trimmed(definition);
    if (text.empty()) return refuse(request, tagHistoryUsageMessage(definition, "the definition is empty"));
    // Parsing without exceptions yields a discarded value on failure, which here may simply mean a
    // bare tag path.
    const json doc = json::parse(text, nullptr, false, false);
    if (doc.is_discarded()) {
        // Only an opening brace marks broken JSON. A bracket does not, because a path such as
        // [PROVIDER]path starts with one and also fails to parse.
        if (text[0] == '{') {
            spdlog::warn("[ReportDataSources] Bad tagHistory definition (JSON parse error): {}", excerpt(text));
            return refuse(request, tagHistoryUsageMessage(definition, "it is not valid JSON"));
        }
        request.tags.push_back(text);
        request.ok = true;
        return request;
    }
    if (doc.is_object()) {
        try {
            if (const auto it = doc.find("tags"); it != doc.end() && it->is_array()) {
                // Elements that are not strings are skipped; if none remains, the check for an
                // empty tag list below refuses the definition.
                for (const auto& t : *it)
                    if (t.is_string()) request.tags.push_back(t.get<std::string>());
            }
            for (auto [key, field] : {std::pair{"startParam", &request.startParam}, std::pair{"endParam", &request.endParam},
                                      std::pair{"interval", &request.interval}, std::pair{"aggregate", &request.aggregate}}) {
                // An absent key keeps the default. A value that is not a string makes get throw,
                // and the handler below turns that into a refusal.
                if (const auto it = doc.find(key); it != doc.end()) *field = it->get<std::string>();
            }
        } catch (const std::exception& e) {
            spdlog::warn("[ReportDataSources] Bad tagHistory definition: {}", e.what());
            return refuse(request, tagHistoryUsageMessage(definition, "a field has the wrong type"));
        }
    } else if (doc.is_array()) {
        for (const auto& t : doc)
            if (t.is_string()) request.tags.push_back(t.get<std::string>());
    } else {
        // Valid JSON of another kind, such as a plain number, ends here and is not taken as a tag
        // path.
        return refuse(request, tagHistoryUsageMessage(definition, ""));
    }
    if (request.tags.empty()) return refuse(request, tagHistoryUsageMessage(definition, "it lists no tags"));
    if (parseIntervalSeconds(request.interval) <= 0) {
        return refuse(request, "tagHistory interval '" + request.interval +
                                "' is not valid -- use a whole number plus s, m, h or d (30s, 5m, 1h, 1d)");
    }
    // Lowercased in place, because both the check below and aggregateTagHistory compare the name
    // exactly.
    for (auto& c : request.aggregate)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static const char* const kAggregates[] = {"avg", "min", "max", "first", "last", "count", "sum"};
    if (std::find(std::begin(kAggregates), std::end(kAggregates), request.aggregate) == std::end(kAggregates)) {
        return refuse(request, "tagHistory aggregate '" + request.aggregate +
                                "' is not supported -- use avg, min, max, first, last, count or sum");
    }
    request.ok = true;
    return request;
}

// Buckets are counted from startNs, not from full clock hours: a start at 10:20 with "1h" gives
// rows for 10:20, 11:20 and so on. An invalid interval or an empty range gives no rows.
std::vector<json> aggregateTagHistory(const TagHistorySpec& request, std::int64_t startNs, std::int64_t endNs,
                                      const std::vector<std::vector<historian::HistoryRecord>>& samples) {
    std::vector<json> rows;
    const std::int64_t step = parseIntervalSeconds(request.interval);
    if (step <= 0 || endNs <= startNs) return rows;
    const std::int64_t stepNs = step * 1'000'000'000LL;
    // One pass over the samples, keyed by bucket: only buckets with samples
    // cost anything, however long the range.
    std::map<std::int64_t, std::vector<std::vector<double>>> buckets;
    const std::size_t tagCount = std::min(request.tags.size(), samples.size());
    for (std::size_t i = 0; i < tagCount; ++i) {
        for (const auto& record : samples[i]) {
            const std::int64_t t = record.timestamp;
            // Needed because integer division rounds toward zero and would put samples from just
            // before the start into bucket 0.
            if (t < startNs) continue;
            const std::int64_t index = (t - startNs) / stepNs;
            const std::int64_t bucketStart = startNs + index * stepNs;
            // Tests the start of the bucket, not the sample. With a range of 0 to 5400 s and a
            // step of 3600 s, a sample at 6000 s still counts in the bucket that begins at 3600 s.
            if (bucketStart >= endNs) continue;
            const auto v = sampleNumber(record.value);
            if (!v || !std::isfinite(*v)) continue;
            auto& slot = buckets[index];
            // Sized for all tags at once, so that the row loop can index any tag, even one without
            // samples in this bucket.
            if (slot.empty()) slot.resize(tagCount);
            // Values keep the order of the input, which decides what "first" and "last" return.
            slot[i].push_back(*v);
        }
    }
    // The map runs in ascending time, so the row limit keeps the earliest buckets.
    for (const auto& [index, perTag] : buckets) {
        if (rows.size() >= kMaxRows) break;
        const std::int64_t bucketStart = startNs + index * stepNs;
        json row = json::object();
        // Rounds down to whole seconds also before 1970: half a second before the epoch gives -1,
        // not 0.
        row["timestamp"] = utcText(bucketStart / 1'000'000'000LL - ((bucketStart % 1'000'000'000LL) < 0 ? 1 : 0));
        bool any = false;
        for (std::size_t i = 0; i < tagCount; ++i) {
            const auto& values = perTag[i];
            // A tag without values gets no key in the row, even for "count", so a gap does not
            // look like a measured zero.
            if (values.empty()) continue;
            double result = 0;
            const std::string& a = request.aggregate;
            if (a == "count") result = static_cast<double>(values.size());
            else if (a == "first") result = values.front();
            else if (a == "last") result = values.back();
            else if (a == "min") result = *std::min_element(values.begin(), values.end());
            else if (a == "max") result = *std::max_element(values.begin(), values.end());
            else {
                double sum = 0;
                for (double v : values) sum += v;
                // Reached for "sum" and for any name not matched above, which is averaged. The
                // divisor is not zero, since empty lists were skipped.
                result = a == "sum" ? sum : sum / static_cast<double>(values.size());
            }
            row[request.tags[i]] = result;
            any = true;
        }
        if (any) rows.push_back(std::move(row));
    }
    return rows;
}

std::int64_t parameterInstantNs(const ReportContext& context, const std::string& parameterName,
                                const std::string& zoneName) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // An empty or unknown parameter name means the current time, and so does a text that does not
    // parse.
    if (parameterName.empty() || !context.hasParameter(parameterName)) return now;
    const std::string text = toDisplayString(context.findValue(parameterName));
    const auto parsed = parseIsoDateTime(text);
    // The bound keeps the later multiplication by 1,000,000 within 64 bits: 9.2e12 ms become
    // 9.2e18 ns, just below the maximum of about 9.22e18.
    if (!parsed || std::fabs(parsed->epochMs) > 9.2e12) return now;
    const std::int64_t ms = static_cast<std::int64_t>(parsed->epochMs);
    // With a zone in the text the value is already an instant; without any zone name it is taken
    // as UTC.
    if (parsed->hasZone || zoneName.empty()) return ms * 1'000'000LL;
    // A wall-clock text is read in the run's zone, the zone its date tokens
    // were written in; an hour that a clock change skips or repeats takes
    // its earlier reading.
    try {
        const date::time_zone* zone = date::locate_zone(zoneName);
        // For a text without a zone, the milliseconds count wall-clock time, so they are typed as
        // local time and still need the zone's offset.
        const date::local_time<std::chrono::milliseconds> wall{std::chrono::milliseconds(ms)};
        const auto instant = zone->to_sys(wall, date::choose::earliest);
        return std::chrono::duration_cast<std::chrono::nanoseconds>(instant.time_since_epoch()).count();
    } catch (const std::exception& e) {
        spdlog::warn("[ReportDataSources] Time zone '{}' unusable ({}); reading '{}' as UTC", zoneName, e.what(),
                     text);
        return ms * 1'000'000LL;
    }
}

// An invalid definition throws before the context is changed. An empty result is still stored, so
// the data set exists with no rows.
void loadTagHistorySource(const ReportDataSource& source, const historian::Historian& historian, ReportContext& context,
                          const IReportTagReader& reader, const std::string& zone) {
    const TagHistorySpec request = parseTagHistory(source.definition);
    if (!request.ok) throw std::runtime_error(request.error);
    const std::int64_t start = parameterInstantNs(context, request.startParam, zone);
    const std::int64_t end = parameterInstantNs(context, request.endParam, zone);
    std::vector<std::vector<historian::HistoryRecord>> samples;
    samples.reserve(request.tags.size());
    for (const auto& tag : request.tags) {
        if (!reader.mayReadHistory(tag)) {
            spdlog::info("[ReportDataSources] tagHistory '{}' leaves out a tag its reader may not see", source.name);
            // The empty list holds the tag's place; without it the samples of later tags would be
            // credited to the wrong names.
            samples.emplace_back();
            continue;
        }
        samples.push_back(historian.queryRange("historian", tag, start, end, kMaxSamplesPerTag));
    }
    context.setDataset(source.name, aggregateTagHistory(request, start, end, samples));
}

}  // namespace arvane::reporting::ReportDataSources
