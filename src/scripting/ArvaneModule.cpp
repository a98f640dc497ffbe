/*
 * Builds the embedded Python module arvane, through which scripts reach tags, history, alarms,
 * databases, named queries, AI, HTTP, mail and project functions. Its functions find the gateway's
 * services through one process-wide engine pointer, set by setModuleScriptEngine; while it is null
 * they answer with nothing or raise. They read Python arguments first, release the interpreter
 * lock for calls that may wait, and take it back before they build Python results.
 * readTagReplyWithoutInterpreter serves a plain tag read as JSON from the same reader as read_tag,
 * without entering Python.
 */
#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <nlohmann/json.hpp>

#include "scripting/ArvaneModule.h"
#include "scripting/ScriptHostPython.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <memory>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "alarms/AlarmManager.h"
#include "alarms/AlarmQuery.h"
#include "historian/DatabaseConnectionRegistry.h"
#include "historian/Historian.h"
#include "historian/HistoryTypes.h"
#include "historian/StatementDeadline.h"
#include "core/config/ConfigIndexes.h"
#include "core/config/ConfigService.h"
#include "scripting/NamedQueryRunner.h"
#include "core/tags/TagPath.h"
#include "core/base/Utf8.h"
#include "core/base/ValueJson.h"
#include "security/AuditLogger.h"
#include "security/SecretRedaction.h"
#include "scripting/ProjectScriptCalls.h"
#include "scripting/RunDeadline.h"
#include "scripting/ScriptHttp.h"
#include "scripting/ScriptAi.h"
#include "scripting/ScriptEngine.h"
#include "scripting/ScriptMail.h"
#include "scripting/ScriptThreadState.h"
#include "services/TagAddress.h"
#include "services/TagService.h"

namespace py = pybind11;

namespace arvane::scripting {

namespace {

// The most rows arvane.db.run_query hands a script, as for named queries: a
// query that answers with more is refused, not cut short.
constexpr std::size_t kScriptQueryRowLimit = 50000;

// The engine this interpreter serves: CPython runs one interpreter per process.
std::atomic<ScriptEngine*> gEngine{nullptr};

ScriptServices* servicesOrNull() {
    // The pointer is loaded once, so the test and the use see the same engine. The returned
    // address belongs to that engine and is good only while it lives.
    ScriptEngine* engine = gEngine.load();
    return engine != nullptr ? &engine->services() : nullptr;
}

// Null may mean that no engine is set or that the engine has no tag service; callers cannot tell
// the two apart.
services::TagService* runningTags() {
    ScriptServices* served = servicesOrNull();
    return served != nullptr ? served->tagService() : nullptr;
}

// These lookups are made afresh on each call, so a service pointer is not carried from one script
// call to the next.
security::AuditLogger* runningAudit() {
    ScriptServices* served = servicesOrNull();
    return served != nullptr ? served->auditLogger() : nullptr;
}

historian::Historian* runningHistorian() {
    ScriptServices* served = servicesOrNull();
    return served != nullptr ? served->queryBackend() : nullptr;
}

// Creates Python objects, so the caller must hold the interpreter lock.
py::object toPython(const core::TagValue& value) {
    return std::visit(
        [](const auto& v) -> py::object {
            using T = std::decay_t<decltype(v)>;
            // bool is tested first because it is an integral type: without this branch it would
            // fall through to the last one and reach Python as an int.
            if constexpr (std::is_same_v<T, bool>) return py::bool_(v);
            else if constexpr (std::is_same_v<T, std::string>) return py::str(v);
            else if constexpr (std::is_floating_point_v<T>) return py::float_(static_cast<double>(v));
            else return py::int_(v);
        },
        value);
}


// What a read of one tag answers a script: a value, none (a tag missing,
// unset or Bad), or a refusal, which the script sees raised.
struct TagReadAnswer {
    // At most one of the two is set. With both empty the script gets None.
    std::optional<core::TagValue> value;
    std::optional<std::string> refusal;
};

// Needs no interpreter: a read of the tag service is a lock and a copy.
TagReadAnswer readTagAnswer(const std::string& path) {
    TagReadAnswer answer;
    services::TagService* tags = runningTags();
    if (tags == nullptr) {
        spdlog::error("[Script] arvane.read_tag: TagManager not initialized.");
        // A missing tag service reads as None with a log line, whereas writeTag raises in the same
        // situation.
        return answer;
    }
    const services::TagService::Reading reading = tags->read(currentCaller(), services::TagAddress(path));
    // Refusals are handled before the sample is looked at, so a caller without access hears of the
    // refusal and not of a missing tag.
    if (reading.outcome == services::Outcome::SignInRequired || reading.outcome == services::Outcome::Forbidden) {
        spdlog::warn("[ScriptEngine] arvane.read_tag('{}') refused: not readable without signing in", path);
        answer.refusal = "[arvane.read_tag] refused for '" + path +
                         (reading.outcome == services::Outcome::Forbidden
                              ? "': this caller may not read it"
                              : "': this tag is not readable without signing in");
        return answer;
    }
    // A member path reads the member's value.
    if (reading.outcome == services::Outcome::Ok && !reading.member.empty()) {
        // Returns before the quality test below, which looks at the sample of the whole tag.
        answer.value = reading.memberValue;
        return answer;
    }
    if (!reading.sample) {
        spdlog::warn("[ScriptEngine] read_tag('{}') — tag not found", path);
        return answer;
    }
    // Only Bad hides the value. An Uncertain or Stale sample reaches the script as a plain value
    // with no sign of its quality.
    if (reading.sample->quality != core::TagQuality::Bad) answer.value = reading.sample->value;
    return answer;
}

py::object readTag(const std::string& path) {
    TagReadAnswer answer;
    {
        // Other Python threads can run while this one waits for the tag service. The block must
        // end before the lines below, since raising into Python and building the result both need
        // the lock again.
        py::gil_scoped_release release;
        answer = readTagAnswer(path);
    }
    // pybind11 turns std::runtime_error into Python's RuntimeError, the type that
    // readTagReplyWithoutInterpreter names in its own error reply.
    if (answer.refusal) throw std::runtime_error(*answer.refusal);
    if (!answer.value) return py::none();
    return toPython(*answer.value);
}

// A value as the host's dispatcher would have written it (json.dumps of the
// Python value the module makes of it), so that the host reads back the same
// value; false for text that is not UTF-8, which only the interpreter says
// as it would.
bool appendAsPythonJson(std::string& out, const core::TagValue& value) {
    return std::visit(
        [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                out += v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::string>) {
                // Returns before anything is appended for this value, so the caller can drop the
                // reply and leave the read to the interpreter.
                if (!core::isValidUtf8(v)) return false;
                core::appendJsonString(out, v);
            } else if constexpr (std::is_floating_point_v<T>) {
                // The module widens a float to the double Python holds.
                const double d = static_cast<double>(v);
                // NaN, Infinity and -Infinity are how Python's json module writes and reads these
                // values, although standard JSON has no form for them.
                if (std::isnan(d)) {
                    out += "NaN";
                } else if (std::isinf(d)) {
                    out += d > 0 ? "Infinity" : "-Infinity";
                } else {
                    char text[32];
                    // Without a format to_chars writes the shortest text that reads back as the
                    // same double. That is at most 24 characters, so 32 are enough and the error
                    // code is not needed.
                    const auto end = std::to_chars(text, text + sizeof text, d).ptr;
                    const std::string_view shortest(text, static_cast<std::size_t>(end - text));
                    // A double of 5 comes out as "5" and gets ".0" added below; 1e+22 already
                    // holds an e and is left alone.
                    out += shortest;
                    // Read back as a float, never as an int.
                    if (shortest.find_first_of(".e") == std::string_view::npos) out += ".0";
                }
            } else {
                out += std::to_string(v);
            }
            return true;
        },
        value);
}

core::TagValue fromPython(const std::string& path, const py::handle& value) {
    // Python's bool is a subclass of int, so PyLong_Check also accepts True. Testing bool first
    // keeps True from being written as the integer 1.
    if (py::isinstance<py::bool_>(value)) return value.cast<bool>();
    if (PyLong_Check(value.ptr())) {
        int overflow = 0;
        // -1 is both a proper value and the error signal, so it counts as a failure only if a
        // Python error is pending. An integer such as 2**63 sets overflow instead.
        const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow != 0 || (n == -1 && PyErr_Occurred())) {
            // A pending Python error must be gone before the ValueError below is raised in its
            // place.
            PyErr_Clear();
            throw py::value_error("[arvane.write_tag] the integer for '" + path + "' does not fit in 64 bits");
        }
        // The smaller type is chosen whenever the number fits: 2147483647 becomes an int32 and
        // 2147483648 an int64. The type thus follows the value, not the tag.
        if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max()) {
            return static_cast<std::int32_t>(n);
        }
        return static_cast<std::int64_t>(n);
    }
    if (PyFloat_Check(value.ptr())) return PyFloat_AsDouble(value.ptr());
    if (PyUnicode_Check(value.ptr())) return value.cast<std::string>();
    spdlog::error("[Script] arvane.write_tag failed for '{}': unsupported type. Expected bool, int, float, or str.",
                  path);
    throw std::runtime_error("[arvane.write_tag] unsupported value type for '" + path +
                             "'. Expected bool, int, float, or str.");
}

// Returns normally only if the write was accepted; each refusal raises with its reason. The checks
// that need no tag manager locks come first, then the write itself, then the reading of its
// result.
void writeTag(const std::string& path, const py::object& value) {
    services::TagService* tags = runningTags();
    if (tags == nullptr) throw std::runtime_error("[arvane.write_tag] TagManager not initialized");
    // Tested before the value is converted, so a SYSTEM tag gives this message even when the value
    // has an unsupported type.
    if (core::isSystemTagPath(path)) {
        spdlog::warn("[Script] arvane.write_tag refused: '{}' is a read-only SYSTEM tag.", path);
        throw std::runtime_error("[arvane.write_tag] '" + path + "' is a read-only SYSTEM tag and cannot be written");
    }
    // Reads the Python object, so it has to happen before the interpreter lock is released below.
    const core::TagValue converted = fromPython(path, value);
    const services::Caller caller = currentCaller();
    services::TagService::WriteResult result;
    {
        // The write takes the tag manager's locks and may start other scripts.
        py::gil_scoped_release release;
        // A device that answers writes is waited for no longer than the run may
        // last, less a moment so the script still hears the answer and can act
        // on it before its run is stopped.
        auto deadline = statementDeadlineForRun();
        // Without a run deadline the write gets none either.
        if (deadline) {
            const auto now = RunClock::now();
            // The margin is a tenth of the time left, at most 500 ms. With 2 s left the write may
            // wait 1.8 s; with 20 s left it may wait 19.5 s. A deadline already past becomes now,
            // not a time before it.
            deadline = std::max(now, *deadline - std::min<RunClock::duration>((*deadline - now) / 10,
                                                                            std::chrono::milliseconds(500)));
        }
        result = tags->write(caller, services::TagAddress(path), converted, {}, deadline);
    }
    // When the write reached the pipeline, result.detail holds the answer and result.outcome is
    // not taken as an access refusal. Otherwise the outcome tells whether the caller was turned
    // away first.
    const services::Outcome access = result.fromPipeline ? services::Outcome::Ok : result.outcome;
    if (access == services::Outcome::SignInRequired || access == services::Outcome::Forbidden) {
        const std::string why = access == services::Outcome::SignInRequired
                                    ? "Writing '" + path + "' requires signing in"
                                    : "this caller may not write it";
        spdlog::warn("[ScriptEngine] arvane.write_tag('{}') refused: {}", path, why);
        throw std::runtime_error("[arvane.write_tag] refused for '" + path + "': " + why);
    }
    // Turned away before the pipeline for a cause other than access; the explanation is in
    // result.reason, not in detail.
    if (!result.fromPipeline && result.outcome != services::Outcome::Ok) {
        spdlog::warn("[ScriptEngine] arvane.write_tag('{}') refused: {}", path, result.reason);
        throw std::runtime_error("[arvane.write_tag] refused for '" + path + "': " + result.reason);
    }
    const services::WriteOutcome& outcome = result.detail;
    if (outcome.outcome == services::Outcome::Ok) return;
    // Singled out so that the script's author learns which way is open instead, which the general
    // message below would leave to the pipeline's wording.
    if (outcome.code == "SIGNATURE_REQUIRED") {
        spdlog::warn("[ScriptEngine] arvane.write_tag('{}') refused: tag requires an electronic signature", path);
        throw std::runtime_error("[arvane.write_tag] refused for '" + path +
                                 "': this tag requires an electronic signature, which a script cannot give. Use the "
                                 "e-signature flow (POST /api/audit/sign-and-execute).");
    }
    spdlog::warn("[ScriptEngine] arvane.write_tag('{}') refused: {}", path, outcome.message);
    throw std::runtime_error("[arvane.write_tag] refused for '" + path + "': " + outcome.message);
}

// The gateway's own work may do anything; a session needs the capability,
// and an anonymous one holds none unless anonymous runtime access is on.
void requireScriptCapability(security::auth::Capability capability, const std::string& function, const char* name) {
    const services::Caller& caller = currentCaller();
    if (caller.gateway) return;
    const services::TagService* tags = runningTags();
    // Without a tag service nobody can be asked about rights, so a session is refused. name only
    // goes into the message and has to be kept in step with capability by the caller.
    if (tags == nullptr || !tags->allows(caller, capability)) {
        throw std::runtime_error("[arvane." + function + "] refused: this caller needs the " + name + " capability");
    }
}

const char* priorityName(std::int32_t rank) {
    static const char* const names[] = {"diagnostic", "low", "medium", "high", "critical"};
    // A rank outside 0 to 4 is called "low". The upper bound must follow the length of the array.
    return rank >= 0 && rank <= 4 ? names[rank] : "low";
}

py::list queryAlarmStatus(const std::string& pathPrefix, const std::string& state, const std::string& minPriority) {
    // Rights come before everything else, so a caller without them learns nothing about the
    // service or its own arguments.
    requireScriptCapability(security::auth::Capability::RuntimeAccess, "alarm.query_status", "RuntimeAccess");
    const services::Caller caller = currentCaller();
    ScriptServices* served = servicesOrNull();
    alarms::AlarmManager* alarms = served != nullptr ? served->alarmManager() : nullptr;
    if (alarms == nullptr) throw std::runtime_error("arvane.alarm.query_status: alarming is not available");
    // The parsed state is used only as a check here; the filter below takes the text itself.
    if (!alarms::parseAlarmStateFilter(state)) {
        throw py::value_error(
            "arvane.alarm.query_status: state must be all, active, cleared, unacknowledged or acknowledged, not '" +
            state + "'");
    }
    alarms::AlarmQueryFilter filter;
    filter.pathPrefix = pathPrefix;
    filter.state = state;
    // An empty min_priority leaves the filter without a lower bound.
    if (!minPriority.empty()) {
        filter.minPriority = alarms::parseAlarmPriority(minPriority);
        if (!filter.minPriority) {
            throw py::value_error(
                "arvane.alarm.query_status: min_priority must be diagnostic, low, medium, high or critical, not '" +
                minPriority + "'");
        }
    }
    std::vector<alarms::AlarmRecord> records;
    std::vector<std::optional<core::TagValue>> values;
    {
        // Everything in this block works on C++ values only; the Python list is built after the
        // lock is back.
        py::gil_scoped_release release;
        records = alarms::filterAndSortAlarms(alarms->getActiveAlarms(false), filter);
        // Only the alarms of tags this caller may see.
        const services::TagService* tags = runningTags();
        // erase_if keeps the order of the records that stay, so the sorting above still holds.
        // Without a tag service visibility cannot be asked: the gateway's own work then keeps all
        // records and any other caller keeps none.
        std::erase_if(records, [&](const alarms::AlarmRecord& r) {
            return tags == nullptr ? !caller.gateway : !tags->visible(caller, r.tagPath);
        });
        // values runs parallel to records and is read by the same index below. It must be filled
        // after the removal above, and a tag without a sample still needs its empty entry.
        for (const auto& record : records) {
            auto sample = tags != nullptr ? tags->current(record.tagPath) : std::nullopt;
            values.push_back(sample ? std::optional<core::TagValue>(sample->value) : std::nullopt);
        }
    }
    py::list out;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        py::dict d;
        d["id"] = r.id;
        d["tag_path"] = r.tagPath;
        d["limit"] = r.limitKey;
        d["priority"] = priorityName(r.priority);
        d["priority_rank"] = r.priority;
        // Any state other than Normal and Acknowledged is reported as unacknowledged.
        d["state"] = r.state == alarms::AlarmState::Normal         ? "normal"
                     : r.state == alarms::AlarmState::Acknowledged ? "acknowledged"
                                                                 : "unacknowledged";
        d["active"] = r.active;
        d["message"] = r.message;
        d["active_time"] = r.activeTime / 1'000'000;
        // An ackTime of 0 stands for an alarm not acknowledged, and the script gets None instead
        // of a time. Both arms are made py::object because the conditional needs one common type.
        d["ack_time"] = r.ackTime == 0 ? py::object(py::none()) : py::object(py::int_(r.ackTime / 1'000'000));
        d["acked_by"] = r.ackedBy;
        d["value"] = values[i] ? toPython(*values[i]) : py::object(py::none());
        out.append(std::move(d));
    }
    return out;
}

const char* historyQualityName(core::TagQuality quality) {
    switch (quality) {
        case core::TagQuality::Good: return "Good";
        case core::TagQuality::Uncertain: return "Uncertain";
        case core::TagQuality::Stale: return "Stale";
        // Bad lands here together with any quality not listed above, so an unknown one is never
        // presented as better than it is.
        default: return "Bad";
    }
}

constexpr std::int64_t kNs = 1'000'000'000;

// Whole seconds as nanoseconds, saturating rather than wrapping for bounds
// far outside the history a gateway can hold.
std::int64_t secondsToNs(std::int64_t seconds) {
    std::int64_t out = 0;
    // Seconds up to 9,223,372,036 either way still fit. 9,223,372,037 would overflow and gives the
    // largest int64 instead, which keeps a range's start and end in order where wrapping could
    // swap them.
    if (__builtin_mul_overflow(seconds, kNs, &out)) {
        return seconds < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return out;
}

// The two checks every history read makes of its caller.
void requireHistoryReader(const std::string& function, const std::string& path) {
    // Throws for a session without the capability, so the per-tag question below is asked only for
    // callers who may read history at all.
    requireScriptCapability(security::auth::Capability::HistoryRead, function, "HistoryRead");
    const services::Caller& caller = currentCaller();
    if (caller.gateway) return;
    const services::TagService* tags = runningTags();
    // The path is normalised in the same way as for the query itself, so the check and the read
    // concern the same tag.
    const auto access = tags != nullptr ? tags->admitHistory(caller, core::normaliseTagPath(path)).outcome
                                        : services::Outcome::Unavailable;
    if (access == services::Outcome::NotFound)
        throw std::runtime_error("[arvane." + function + "] refused for '" + path + "': no such tag");
    // Only an anonymous caller is held to the per-tag answer, and anything but Ok refuses it, a
    // missing tag service included. For a signed-in session the capability checked above decides.
    if (caller.anonymousCaller() && access != services::Outcome::Ok) {
        throw std::runtime_error("[arvane." + function + "] refused for '" + path +
                                 "': this tag is not readable without signing in");
    }
}

py::list queryHistory(const std::string& path, std::int64_t fromTs, std::int64_t toTs, const std::string& connection) {
    requireHistoryReader("query_history", path);
    historian::Historian* history = runningHistorian();
    // A missing historian and an empty connection name give an empty list and a log line, not an
    // exception, so a script cannot tell them from a range without samples.
    if (history == nullptr) {
        spdlog::warn("[Script] arvane.query_history: Historian not initialized.");
        return py::list();
    }
    if (connection.empty()) {
        spdlog::warn("[Script] arvane.query_history: connection name is empty, returning empty list.");
        return py::list();
    }
    std::vector<historian::HistoryRecord> rows;
    {
        // The query may take long and needs no Python objects, so other threads may use the
        // interpreter meanwhile.
        py::gil_scoped_release release;
        rows = history->queryRange(connection, core::normaliseTagPath(path), secondsToNs(fromTs), secondsToNs(toTs));
    }
    py::list out;
    for (const auto& row : rows) {
        py::dict d;
        d["value"] = toPython(row.value);
        d["quality"] = historyQualityName(row.quality);
        // Whole-number division drops the fraction of a second: a sample at 10.9 s is reported as
        // 10, so several samples may share one timestamp.
        d["timestamp"] = row.timestamp / kNs;
        out.append(std::move(d));
    }
    return out;
}

// Keeps a missing figure apart from zero: an empty optional becomes None.
py::object optionalFloat(const std::optional<double>& value) {
    return value ? py::object(py::float_(*value)) : py::object(py::none());
}

const std::optional<double>& bucketValue(const historian::AggregatedBucket& bucket, historian::AggregationMode mode) {
    // The function returns a reference, so the empty answer needs an object that outlives the
    // call. The other results refer into bucket and last only as long as it does.
    static const std::optional<double> none;
    using Mode = historian::AggregationMode;
    switch (mode) {
        case Mode::Avg: return bucket.avg;
        case Mode::Min: return bucket.min;
        case Mode::Max: return bucket.max;
        case Mode::First: return bucket.first;
        case Mode::Last: return bucket.last;
        case Mode::TimeWeightedAvg: return bucket.timeWeightedAvg;
        case Mode::Integral: return bucket.integral;
        // The range mode has no case above and ends here, so its "value" is None; the script still
        // finds min and max in the same dict.
        default: return none;
    }
}

py::list queryHistoryAggregate(const std::string& path, std::int64_t fromTs, std::int64_t toTs,
                               const std::string& modeName, std::int32_t buckets, const std::string& connection,
                               std::int64_t maxHoldSeconds) {
    requireHistoryReader("query_history_aggregate", path);
    // Arguments are checked before the historian is looked up, so a wrong mode raises even where
    // history is not available and would otherwise give an empty list.
    const auto mode = historian::parseAggregationMode(modeName);
    if (!mode) {
        throw py::value_error(
            "arvane.query_history_aggregate: mode must be avg, min, max, first, last, range, timeWeightedAvg or "
            "integral, not '" +
            modeName + "'");
    }
    if (buckets < 1 || buckets > 5000) {
        throw py::value_error("arvane.query_history_aggregate: buckets must be between 1 and 5000");
    }
    if (maxHoldSeconds < 0) throw py::value_error("arvane.query_history_aggregate: max_hold_seconds must be >= 0");
    historian::Historian* history = runningHistorian();
    if (history == nullptr) {
        spdlog::warn("[Script] arvane.query_history_aggregate: Historian not initialized.");
        return py::list();
    }
    if (connection.empty()) {
        spdlog::warn("[Script] arvane.query_history_aggregate: connection name is empty, returning empty list.");
        return py::list();
    }
    // Starts from the defaults and replaces only the hold time, so the other options stay as the
    // historian sets them.
    historian::TimeWeightedOptions options = historian::defaultTimeWeightedOptions();
    options.maxHoldSeconds = maxHoldSeconds;
    std::vector<historian::AggregatedBucket> rows;
    try {
        // If the query throws, this object is destroyed on the way out, so the interpreter lock is
        // held again before pybind11 raises the ValueError made in the handler.
        py::gil_scoped_release release;
        rows = history->queryAggregated(connection, core::normaliseTagPath(path), secondsToNs(fromTs),
                                        secondsToNs(toTs), buckets, *mode, options);
    } catch (const historian::HistoryScanLimitError& e) {
        // Only the scan limit becomes a ValueError, since the script can cure it with a shorter
        // range. Other exceptions pass through as they are.
        throw py::value_error(std::string("arvane.query_history_aggregate: ") + e.what());
    }
    py::list out;
    for (const auto& bucket : rows) {
        py::dict d;
        d["timestamp"] = bucket.timestamp / kNs;
        d["min"] = optionalFloat(bucket.min);
        d["max"] = optionalFloat(bucket.max);
        d["avg"] = optionalFloat(bucket.avg);
        d["first"] = optionalFloat(bucket.first);
        d["last"] = optionalFloat(bucket.last);
        d["time_weighted_avg"] = optionalFloat(bucket.timeWeightedAvg);
        d["integral"] = optionalFloat(bucket.integral);
        d["covered_seconds"] = bucket.coveredSeconds;
        d["covered_fraction"] = optionalFloat(bucket.coveredFraction);
        d["count"] = bucket.count;
        d["quality"] = historyQualityName(bucket.quality);
        // Repeats the figure the mode asked for under a fixed key, so a script need not know which
        // field belongs to which mode.
        d["value"] = optionalFloat(bucketValue(bucket, *mode));
        out.append(std::move(d));
    }
    return out;
}

nlohmann::json jsonScalar(const py::handle& value) {
    if (value.is_none()) return nullptr;
    // Comes before the integer test for the same reason as in fromPython: True would also pass as
    // an int.
    if (py::isinstance<py::bool_>(value)) return value.cast<bool>();
    // An integer that does not fit in 64 bits makes the cast throw.
    if (PyLong_Check(value.ptr())) return value.cast<std::int64_t>();
    if (PyFloat_Check(value.ptr())) return value.cast<double>();
    if (PyUnicode_Check(value.ptr())) return value.cast<std::string>();
    // Other Python types, a date or a Decimal for example, are passed on as the text str() gives
    // for them.
    return py::str(value).cast<std::string>();
}

py::object pythonScalar(const nlohmann::json& value) {
    if (value.is_null()) return py::none();
    if (value.is_string()) return py::str(value.get<std::string>());
    if (value.is_boolean()) return py::bool_(value.get<bool>());
    if (value.is_number_integer()) return py::int_(value.get<std::int64_t>());
    if (value.is_number_float()) return py::float_(value.get<double>());
    // Arrays and objects reach the script as JSON text, not as a list or dict.
    return py::str(value.dump());
}

// Throws rather than return null, so callers can use the reference at once. The registry belongs
// to the historian.
historian::DatabaseConnectionRegistry& registryOrThrow() {
    historian::Historian* history = runningHistorian();
    if (history == nullptr) throw std::runtime_error("[arvane.db] Historian not initialized");
    if (history->registry() == nullptr) throw std::runtime_error("[arvane.db] Registry not available");
    return *history->registry();
}

std::optional<historian::SqlParams> sqlParams(const py::object& params) {
    // None and an empty dict are not the same: None gives no parameter set at all, while {} gives
    // an empty one. runQuery takes a different path for each.
    if (params.is_none()) return std::nullopt;
    if (!py::isinstance<py::dict>(params)) throw std::runtime_error("params must be a dict or None");
    historian::SqlParams out;
    // The type was checked just above, so the dict is borrowed as it is, without a conversion.
    for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(params)) {
        // Keys go through str(), so 1 and "1" name the same parameter and the later one wins.
        out[py::str(key).cast<std::string>()] = jsonScalar(value);
    }
    return out;
}

py::list runQuery(const std::string& sql, const std::string& connection, const py::object& params) {
    // A session reads databases only with the right to read history.
    requireScriptCapability(security::auth::Capability::HistoryRead, "db.run_query", "HistoryRead");
    auto& registry = registryOrThrow();
    // Both scopes have names and stand outside the try block so that they last until the statement
    // has run; an unnamed temporary would end on its own line.
    const historian::StatementDeadlineScope deadline(statementDeadlineForRun());
    const historian::StatementRowLimitScope rowLimit(kScriptQueryRowLimit);
    py::list out;
    try {
        // Converted inside the try block so that a complaint about params also gets the function's
        // prefix, and before the lock is released because it reads Python objects.
        const auto bound = sqlParams(params);
        // Without params the registry answers in text rows, and each value reaches the script as a
        // str.
        if (!bound) {
            std::vector<historian::TextRow> rows;
            {
                py::gil_scoped_release release;
                rows = registry.runQuery(connection, sql);
            }
            for (const auto& row : rows) {
                py::dict d;
                for (const auto& [column, value] : row) d[py::str(column)] = py::str(value);
                out.append(std::move(d));
            }
        } else {
            std::vector<historian::JsonRow> rows;
            {
                py::gil_scoped_release release;
                rows = registry.runQuery(connection, sql, *bound);
            }
            for (const auto& row : rows) {
                py::dict d;
                // With params, even an empty dict, values keep their types: a number column
                // arrives as an int or float and a null as None.
                for (const auto& [column, value] : row) d[py::str(column)] = pythonScalar(value);
                out.append(std::move(d));
            }
        }
    } catch (const std::exception& e) {
        // Whatever the cause was, the script sees a RuntimeError whose text names the function.
        throw std::runtime_error(std::string("[arvane.db.run_query] ") + e.what());
    }
    return out;
}

std::int32_t runNonQuery(const std::string& sql, const std::string& connection, const py::object& params) {
    // The setting is tested ahead of the capability and applies to the gateway's own scripts too,
    // which requireScriptCapability would let pass.
    if (ScriptServices* served = servicesOrNull(); served == nullptr || !served->allowRawNonQuery()) {
        throw std::runtime_error(
            "[arvane.db.run_non_query] disabled — set scripting.allowRawNonQuery=true on Kordo to permit database "
            "writes from scripts");
    }
    // Writing a database is a configuration-level act for a person's session.
    requireScriptCapability(security::auth::Capability::KordoConfig, "db.run_non_query", "KordoConfig");
    auto& registry = registryOrThrow();
    const services::Caller caller = currentCaller();
    // The entry is written before the statement runs and marked as an attempt, so a statement that
    // fails afterwards has left its record as well.
    if (auto* audit = runningAudit()) {
        audit->log(caller.identity.username, caller.identity.role, "SCRIPT_DB_NONQUERY", connection + ": " + sql, "attempt", "");
    }
    const historian::StatementDeadlineScope deadline(statementDeadlineForRun());
    spdlog::warn("[Script] db.run_non_query on '{}': {}", connection, security::redactSecrets(sql));
    try {
        // Reading params needs the interpreter lock, so this stands before the release.
        const auto bound = sqlParams(params);
        // Held to the end of the block, as only a plain integer is left to return. It also ends
        // when the call throws, before the handler builds its message.
        py::gil_scoped_release release;
        return bound ? registry.runNonQuery(connection, sql, *bound) : registry.runNonQuery(connection, sql);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("[arvane.db.run_non_query] ") + e.what());
    }
}

py::list rowsToPython(const std::vector<nlohmann::json>& rows) {
    py::list out;
    for (const auto& row : rows) {
        py::dict d;
        // nlohmann::json keeps object keys sorted, so the dict lists the columns by name and not
        // in the order of the SELECT.
        for (const auto& [column, value] : row.items()) d[py::str(column)] = pythonScalar(value);
        out.append(std::move(d));
    }
    return out;
}

py::object executeNamedQuery(const std::string& name, const py::object& params) {
    const std::string prefix = "[arvane.queries.execute] ";
    const ScriptServices* served = servicesOrNull();
    // This copy of the shared pointer keeps the set of queries alive until the call ends, even if
    // the engine takes up a new one meanwhile. The context pointer below depends on it.
    const std::shared_ptr<const NamedQueries> queries = served != nullptr ? served->namedQueries() : nullptr;
    if (!queries || !queries->index) throw std::runtime_error(prefix + "named-query context not configured");
    const NamedQueryContext* context = &queries->context;
    // Stays null when the script gave no params and becomes an object, perhaps an empty one, when
    // it gave a dict.
    nlohmann::json supplied = nullptr;
    if (!params.is_none()) {
        if (!py::isinstance<py::dict>(params)) throw std::runtime_error(prefix + "params must be a dict or None");
        supplied = nlohmann::json::object();
        for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(params)) {
            supplied[py::str(key).cast<std::string>()] = jsonScalar(value);
        }
    }
    std::optional<nlohmann::json> definition;
    bool configFound = true;
    {
        // The file test and the lookup may wait on the disk. The params were copied into supplied
        // beforehand, so no Python object is needed here.
        py::gil_scoped_release release;
        std::error_code ec;
        // With an error code exists does not throw; a path that cannot be examined counts as not
        // there.
        configFound = std::filesystem::exists(context->config->path(), ec);
        if (configFound) definition = queries->index->lookup(name);
    }
    // Both failures are kept in variables and raised only here, with the lock held again. They are
    // told apart so that a missing configuration is not reported as an unknown query.
    if (!configFound) throw std::runtime_error(prefix + "cannot open project config");
    if (!definition || !definition->is_object()) throw std::runtime_error(prefix + "named query not found: " + name);
    const std::string database = definition->value("database", std::string("default"));
    const std::string sql = definition->value("sql", std::string());
    // Decides which capability is asked for and whether the script gets a row count or rows. Any
    // type other than exactly "update", a missing one included, is treated as a read.
    const bool update = definition->value("queryType", std::string("select")) == "update";
    if (sql.empty()) throw std::runtime_error(prefix + "named query has no SQL");
    // A session reads with the right to read history and writes only with
    // the right to change the gateway, as with arvane.db.
    if (update) {
        requireScriptCapability(security::auth::Capability::KordoConfig, "queries.execute", "KordoConfig");
    } else {
        requireScriptCapability(security::auth::Capability::HistoryRead, "queries.execute", "HistoryRead");
    }
    // The same figure as kScriptQueryRowLimit, handed to runReadOnlyQuery for the default
    // database.
    constexpr std::size_t kRowCap = 50000;
    // Placed outside the try block so that it covers whichever of the three statements below is
    // run.
    const historian::StatementDeadlineScope deadline(statementDeadlineForRun());
    try {
        // From here on the parameters are plain C++ values and can be used without the interpreter
        // lock.
        const historian::SqlParams values = buildParameterValues(*definition, supplied);
        historian::Historian* history = runningHistorian();
        // A missing registry is no error yet, because the default database is read without it. The
        // two branches that do need it test for it themselves.
        historian::DatabaseConnectionRegistry* registry = history != nullptr ? history->registry() : nullptr;
        if (update) {
            if (registry == nullptr) throw std::runtime_error("historian registry not available");
            std::int32_t count = 0;
            {
                py::gil_scoped_release release;
                count = registry->runNonQuery(database, sql, values);
            }
            // The Python int is made after the inner block has ended, when the lock is held again.
            return py::int_(count);
        }
        std::vector<nlohmann::json> rows;
        // An empty name counts as "default". Such a read opens the SQLite file by its path and
        // does not go through the registry.
        if (database.empty() || database == "default") {
            std::error_code ec;
            if (context->defaultDatabasePath.empty() || !std::filesystem::exists(context->defaultDatabasePath, ec)) {
                throw std::runtime_error("no SQLite database configured for the default connection");
            }
            // Lasts to the end of this branch, which the query closes, so rowsToPython below runs
            // with the lock held.
            py::gil_scoped_release release;
            rows = runReadOnlyQuery(context->defaultDatabasePath, sql, values, kRowCap);
        } else {
            if (registry == nullptr) throw std::runtime_error("historian registry not available");
            std::vector<historian::JsonRow> found;
            {
                py::gil_scoped_release release;
                found = registry->runQuery(database, sql, values);
            }
            // Brings the registry's rows into the same form as those of the default database, so
            // that one conversion serves both. The values are moved, as found is not used again.
            for (auto& row : found) {
                nlohmann::json object = nlohmann::json::object();
                for (auto& [column, value] : row) object[column] = std::move(value);
                rows.push_back(std::move(object));
            }
        }
        return rowsToPython(rows);
    } catch (const std::exception& e) {
        // The prefix is added here once, which is why the messages thrown inside the block do not
        // carry it.
        throw std::runtime_error(prefix + e.what());
    }
}

// The error and response classes of the submodules, defined in Python so
// scripts can catch them by name and read .code and .message.
constexpr const char* kErrorClassesHead = R"PY(
import json as _json


class HttpError(RuntimeError):
    """Raised by arvane.net calls. .code is one of DISABLED, INVALID, BLOCKED, SECRET, TOO_LARGE, TIMEOUT, TLS,
    NETWORK, TOO_MANY_REDIRECTS, BUSY, STOPPING (or HTTP_<status> from raise_for_status); CONTEXT only off a
    script run (a strict-sandbox run, or a thread the script started). .message is the reason."""
    def __init__(self, code, message):
        super().__init__("[" + str(code) + "] " + str(message))
        self.code = code
        self.message = message


class HttpResponse:
    """The answer to a arvane.net call: .status, .ok, .is_client_error, .is_server_error, .headers (dict,
    lower-case names), .content (bytes), .text (str), .json(), .redirects, .elapsed_ms."""
    __slots__ = ("status", "headers", "content", "redirects", "elapsed_ms")

    def __init__(self, status, headers, content, redirects, elapsed_ms):
        self.status = status
        self.headers = headers
        self.content = content
        self.redirects = redirects
        self.elapsed_ms = elapsed_ms

    @property
    def ok(self):
        return 200 <= self.status < 300

    @property
    def is_client_error(self):
        return 400 <= self.status < 500

    @property
    def is_server_error(self):
        return 500 <= self.status < 600

    @property
    def text(self):
        return self.content.decode("utf-8", "replace")

    def json(self):
        return _json.loads(self.content)

    def raise_for_status(self):
        if self.status >= 400:
            raise HttpError('HTTP_' + str(self.status), 'the server answered HTTP ' + str(self.status))

    def __repr__(self):
        return "<HttpResponse " + str(self.status) + ">"


class MailError(RuntimeError):
    """Raised by arvane.mail.send. .code is one of DISABLED, NOT_CONFIGURED, INVALID, SEND_FAILED, BUSY (CONTEXT
    only off a script run); .message is the reason."""
    def __init__(self, code, message):
        super().__init__("[" + str(code) + "] " + str(message))
        self.code = code
        self.message = message


)PY";

// Kept apart from the head so that the source given by projectCallProxiesSource can be placed
// between the two.
constexpr const char* kErrorClassesTail = R"PY(


class AiError(RuntimeError):
    """Raised by arvane.ai calls. .code is one of DISABLED, BUDGET, RATE, TIMEOUT or PROVIDER, or
    INVALID, UNAVAILABLE (CONTEXT only off a script run); .message is the reason in words."""
    def __init__(self, code, message):
        super().__init__("[" + str(code) + "] " + str(message))
        self.code = code
        self.message = message
)PY";

// Serves as the globals of the Python source run at module start. The classes find each other here
// by name when called, as raise_for_status finds HttpError. The first call creates the dict and
// needs the interpreter lock.
py::dict& errorClasses() {
    static py::dict* classes = new py::dict();  // lives with the interpreter, never finalised
    return *classes;
}

}  // namespace

PYBIND11_EMBEDDED_MODULE(arvane, m) {
    m.doc() = "Arvane kordo scripting API";
    // Has to run before the submodules are set up, since they take their classes out of this dict.
    py::exec(py::str(std::string(kErrorClassesHead) + std::string(projectCallProxiesSource()) + kErrorClassesTail),
             errorClasses());

    m.def("read_tag", &readTag, py::arg("path"),
          "Read the current value of a tag. Returns None if missing or Bad quality.");
    m.def("write_tag", &writeTag, py::arg("path"), py::arg("value"),
          "Write a value to a tag. value must be bool, int, float, or str. Subject to the per-tag write-rate cap "
          "(raises on breach).");
    // The default connection is the empty name, so a call without one gets the empty list that
    // queryHistory returns for it.
    m.def(
        "query_history", &queryHistory, py::arg("path"), py::arg("from_ts"), py::arg("to_ts"), py::arg("connection") = "",
        "Query tag history. from_ts and to_ts are Unix timestamps (integer seconds). connection is the named DB "
        "connection (optional, defaults to empty).");

    m.def("query_history_aggregate", &queryHistoryAggregate, py::arg("path"), py::arg("from_ts"), py::arg("to_ts"),
          py::arg("mode"), py::arg("buckets") = 1, py::arg("connection") = "", py::arg("max_hold_seconds") = 3600,
          "Aggregate tag history into at most `buckets` dicts. from_ts and to_ts are Unix timestamps (integer "
          "seconds). mode is avg, min, max, first, last, range, timeWeightedAvg or integral; integral is value x hours "
          "(a kW tag gives kWh). connection is the named DB connection (optional, defaults to empty, which returns an "
          "empty list). max_hold_seconds caps how long one sample may hold its value in the time-weighted modes "
          "(default 3600, 0 = unlimited), so a gateway outage is a gap, not energy. Raises ValueError for an unknown "
          "mode or a range too large to scan.");

    auto alarm = m.def_submodule("alarm", "Alarm status queries");
    alarm.def(
        "query_status",
        &queryAlarmStatus,
        py::arg("path_prefix") = "", py::arg("state") = "all", py::arg("min_priority") = "",
        "List the live alarms, highest priority first.");

    // Scripts may log whatever they hold, so the three log functions redact secrets before the
    // text reaches the log.
    m.def(
        "log_info", [](const std::string& msg) { spdlog::info("[Script] {}", security::redactSecrets(msg)); },
        py::arg("msg"));
    m.def(
        "log_warning", [](const std::string& msg) { spdlog::warn("[Script] {}", security::redactSecrets(msg)); },
        py::arg("msg"));
    m.def(
        "log_error", [](const std::string& msg) { spdlog::error("[Script] {}", security::redactSecrets(msg)); },
        py::arg("msg"));

    auto db = m.def_submodule("db", "Named database connection queries (ADR-040)");
    db.def(
        "run_query", &runQuery, py::arg("sql"), py::arg("connection_name"), py::arg("params") = py::none(),
        "Execute a SELECT on a named connection. Pass params={...} for typed, parameterized binding (recommended over "
        "string-built SQL). Returns list of dicts. Raises RuntimeError if the connection is unavailable.");
    db.def("run_non_query", &runNonQuery, py::arg("sql"), py::arg("connection_name"), py::arg("params") = py::none(),
           "Execute INSERT/UPDATE/DELETE on a named connection. Disabled unless the kordo sets "
           "scripting.allowRawNonQuery=true. Pass params={...} for typed binding. Every invocation is audited. Returns "
           "affected row count.");

    auto queries = m.def_submodule("queries", "Project named queries (stored SELECTs with typed parameters)");
    queries.def("execute", &executeNamedQuery, py::arg("name"), py::arg("params") = py::none(),
                "Execute a stored named query by name with a dict of parameters (or None). SELECT queries return a "
                "list of row dicts; update-type queries return the affected row count. Runs against the query's "
                "configured connection.");

    auto ai = m.def_submodule("ai", "Arvane Vyra from a script (off until an administrator enables it)");
    // Publishes the same class object that the source above defined, so a script can write "except
    // arvane.ai.AiError". The net and mail classes are published in the same way.
    ai.attr("AiError") = errorClasses()["AiError"];
    defineAiFunctions(ai);

    auto net = m.def_submodule("net", "Outbound HTTP from a script, through the gateway's guarded sender (destination "
                                      "rules and limits are set in Wendloria > Outbound HTTP)");
    net.attr("HttpError") = errorClasses()["HttpError"];
    net.attr("HttpResponse") = errorClasses()["HttpResponse"];
    defineNetFunctions(net);

    auto mail = m.def_submodule("mail", "E-mail from a script, through the gateway's mail server (Wendloria > Mail "
                                        "Server (SMTP))");
    mail.attr("MailError") = errorClasses()["MailError"];
    defineMailFunctions(mail);

    m.def("_call_project", [](const std::string& script, const std::string& function, const py::tuple& args,
                              const py::dict& kwargs) -> py::object {
        // The engine is looked up at each call, not when the module is imported, so the import may
        // come before the engine is set.
        ScriptEngine* engine = gEngine.load();
        if (engine == nullptr) throw std::runtime_error("arvane.custom: the script engine is not running");
        return callProjectFunction(*engine, script, function, args, kwargs);
    });
    // Python functions look up names in the dict they were defined in, not in the module arvane.
    // Code from the source run above can call this function only because it is stored there too.
    errorClasses()["_call_project"] = m.attr("_call_project");
    // The trailing parentheses make an instance: scripts work with one object, not with the class.
    m.attr("custom") = errorClasses()["_CustomNamespace"]();

    m.def("_emit_output", [](const std::string& line, bool error) {
        // Tracebacks of what scripts leave unraised arrive here as well.
        if (error) spdlog::warn("[Script] {}", security::redactSecrets(line));
        else spdlog::info("[Script] {}", security::redactSecrets(line));
    });
}

// An empty result does not mean that the tag has no value. It means that this shortcut does not
// apply and the call must go through the interpreter; a tag without a value is answered with null.
std::optional<std::string> readTagReplyWithoutInterpreter(const std::string& arguments) {
    // What the host's forwarding module sends for read_tag(path): the
    // positional arguments, then the keyword ones (none) as pairs.
    const nlohmann::json parsed = nlohmann::json::parse(arguments, nullptr, false);
    // Parsing without exceptions turns malformed text into a discarded value, which is not an
    // array and so leaves here too. The expected form is [["Area/Tag"], {"__d": []}].
    if (!parsed.is_array() || parsed.size() != 2) return std::nullopt;
    const nlohmann::json& positional = parsed[0];
    const nlohmann::json& keywords = parsed[1];
    if (!positional.is_array() || positional.size() != 1 || !positional[0].is_string()) return std::nullopt;
    if (!keywords.is_object() || keywords.size() != 1) return std::nullopt;
    const auto pairs = keywords.find("__d");
    // A call such as read_tag(path="Area/Tag") has a pair in this list and is left to the
    // interpreter, which matches keywords to parameters.
    if (pairs == keywords.end() || !pairs->is_array() || !pairs->empty()) return std::nullopt;
    // The same reader that readTag uses, so both ways give the same values, refusals and log
    // lines.
    const TagReadAnswer answer = readTagAnswer(positional[0].get_ref<const std::string&>());
    if (answer.refusal) {
        // As the dispatcher reports the RuntimeError the module raises.
        const nlohmann::json error = {{"error",
                                       {{"type", "RuntimeError"},
                                        {"code", nullptr},
                                        {"message", nullptr},
                                        {"text", *answer.refusal},
                                        {"mro", {"RuntimeError", "Exception", "BaseException", "object"}}}}};
        // The replace handler puts U+FFFD in place of invalid UTF-8, where the default one would
        // throw.
        return error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // The space after the colon is how json.dumps writes it. A value of 21.5 gives {"ok": 21.5}.
    std::string reply = R"({"ok": )";
    if (!answer.value)
        reply += "null";
    else if (!appendAsPythonJson(reply, *answer.value))
        return std::nullopt;
    reply += '}';
    return reply;
}

ScriptServices* runningScriptServices() { return servicesOrNull(); }

// Only the address is stored and nothing is owned, so the engine must stay alive until another
// call replaces it. Null puts the module's functions back to having no services.
void setModuleScriptEngine(ScriptEngine* engine) { gEngine.store(engine); }

}  // namespace arvane::scripting
