// GET /api/history: who may read, the window, the connection, and the raw or
// bucketed reply.
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <charconv>
#include <cmath>
#include <mutex>

#include "api/RequestAuth.h"
#include "api/history/HistorianController.h"
#include "core/base/Clock.h"
#include "core/base/ValueJson.h"
#include "core/config/ConfigIndexes.h"
#include "core/config/HistoryPolicy.h"
#include "historian/Historian.h"
#include "historian/HistoryTime.h"
#include "security/auth/AuthManager.h"
#include "services/Caller.h"
#include "services/TagService.h"

namespace arvane::api {
namespace {

using nlohmann::json;

// Rows returned by a raw read when 'limit' is missing or can't be read as a 32-bit number.
constexpr std::int32_t kDefaultLimit = 10000;
// Larger bucket requests are lowered to this without an error: 'buckets=9000' is queried as 5000.
constexpr std::int32_t kMaxBuckets = 5000;

// A base-10 integer at the start of the text (blanks and a sign allowed,
// anything after the digits ignored); none without digits or beyond 64 bits.
std::optional<std::int64_t> integerPrefix(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    // The sign is taken by hand because from_chars reads no minus for an unsigned type and no plus
    // for any type. Only one sign is consumed, so "--5" stops at the second one and yields none.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() + i) return std::nullopt;
    // The negative range reaches one further than the positive: 9223372036854775808 passes only
    // with a minus in front, where it is INT64_MIN.
    if (value > static_cast<std::uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return std::nullopt;
    // Subtracting while still unsigned wraps instead of overflowing, so even the magnitude of
    // INT64_MIN converts; negating a signed value would be undefined there.
    return negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
}

// Inherits the leniency of integerPrefix, so "100abc" gives 100, while "3000000000" fits 64 bits
// but not 32 and gives none. What none means is up to the caller: 'limit' falls back to its
// default, 'buckets' is refused.
std::optional<std::int32_t> int32Prefix(std::string_view text) {
    const auto v = integerPrefix(text);
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

// The whole text as a signed 64-bit number (leading blanks and a sign allowed).
std::optional<std::int64_t> wholeInteger(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    // Only the plus needs skipping; from_chars handles a minus itself for a signed type.
    if (i < text.size() && text[i] == '+') ++i;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
    // Stopping short of the end is a failure here, unlike in integerPrefix: "30s" is refused
    // rather than read as 30. Overflow arrives through ec, and blank text or a lone plus fails as
    // well.
    if (ec != std::errc() || end != text.data() + text.size() || i == text.size()) return std::nullopt;
    return value;
}

std::string historyQualityName(core::TagQuality q) {
    switch (q) {
        case core::TagQuality::Good: return "Good";
        case core::TagQuality::Bad: return "Bad";
        case core::TagQuality::Uncertain: return "Uncertain";
        case core::TagQuality::Stale: return "Stale";
        default: return "Unknown";
    }
}

// Stored times count millionths of a millisecond. The division drops the remainder, so 1999999
// becomes 1.
std::int64_t millis(core::TimePoint t) { return t / 1000000; }

// An absent value becomes JSON null, which keeps it distinct from a measured 0.
json optionalNumber(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

// Statistics that a bucket lacks go out as null, so each record has the same keys. The counts are
// raised to at least 0 before the unsigned cast, because -1 would otherwise turn into
// 18446744073709551615.
json bucketJson(const historian::AggregatedBucket& b) {
    return {{"timestamp", millis(b.timestamp)},
            {"min", optionalNumber(b.min)},
            {"max", optionalNumber(b.max)},
            {"avg", optionalNumber(b.avg)},
            {"first", optionalNumber(b.first)},
            {"last", optionalNumber(b.last)},
            {"timeWeightedAvg", optionalNumber(b.timeWeightedAvg)},
            {"integral", optionalNumber(b.integral)},
            {"coveredSeconds", b.coveredSeconds},
            {"coveredFraction", optionalNumber(b.coveredFraction)},
            {"count", static_cast<std::uint64_t>(std::max<std::int64_t>(b.count, 0))},
            {"goodCount", static_cast<std::uint64_t>(std::max<std::int64_t>(b.goodCount, 0))},
            {"badCount", static_cast<std::uint64_t>(std::max<std::int64_t>(b.badCount, 0))},
            {"quality", historyQualityName(b.quality)}};
}

// Who may read the history of `path`: a signed-in caller holding HistoryRead,
// or anybody for a tag the access policy makes public.
enum class Admission { Admitted, SignInRequired, Forbidden, NotFound };

// Reduces the tag service's outcome to the cases getHistory has a reply for. The default branch
// denies, so an outcome not listed here can never admit a reader.
Admission admitHistoryRead(const services::Caller& caller, const std::string& path, const services::TagService& tags) {
    switch (tags.admitHistory(caller, path).outcome) {
        case services::Outcome::Ok: return Admission::Admitted;
        case services::Outcome::SignInRequired: return Admission::SignInRequired;
        case services::Outcome::NotFound: return Admission::NotFound;
        default: return Admission::Forbidden;
    }
}

// The flag is a function-local static, so the warning appears once per process however many
// requests fall back, even when several workers get here together.
void warnUtcFallbackOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        spdlog::warn("[HistorianController] No time zone database on this machine; 'range=today' and 'range=month' "
                     "use UTC midnight. Install tzdata for the gateway's local time.");
    });
}

}  // namespace

// Settles who is asking and whether they may read before anything is queued, so a refused request
// takes no worker. Each refusal calls cb and returns; otherwise cb is handed to offLoop and the
// reply comes from readHistory. Since admission comes first, a caller without access gets 401, 403
// or 404 even when the window parameters are malformed too.
void HistorianController::getHistory(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    const std::string path = req->getParameter("path");
    // Used only to choose the log line below; admission itself depends on the caller and the tag.
    const bool anonymousRequest = req->getHeader("Authorization").empty();
    services::Caller caller;
    if (auto refusal = requestCaller(&deps_.auth, req, caller)) {
        cb(std::move(*refusal));
        return;
    }
    const Admission admission = admitHistoryRead(caller, path, deps_.tags);
    if (admission != Admission::Admitted) {
        if (anonymousRequest) {
            spdlog::info("[HistorianController] Refused anonymous history read for '{}': no public-read policy.",
                         path);
        }
        cb(admission == Admission::SignInRequired ? jsonErrorReply(401, "Missing or malformed Authorization header")
           : admission == Admission::NotFound     ? jsonErrorReply(404, "Tag not found: " + path)
                                                  : jsonErrorReply(403, "Insufficient capability"));
        return;
    }
    if (!caller.signedIn) {
        spdlog::debug("[HistorianController] Admitted anonymous history read for '{}' under the public-read policy.",
                      path);
    }
    // A configurator is told why a read failed; anyone else only that it did.
    const bool configurator =
        caller.signedIn && deps_.auth.hasCapability(caller.identity, security::auth::Capability::KordoConfig);
    // The lambda holds its own copy of the request pointer, since it runs after this method has
    // returned. It also holds `this`, so queued work must not outlive the controller. cb is moved
    // away and can't be used after this call.
    offLoop(std::move(cb),
            [this, req, configurator](const web::ResponseCallback& reply) { readHistory(req, configurator, reply); });
}

// Runs on a worker after getHistory has admitted the caller. It settles the window, then the
// connection, then answers with raw rows or buckets; the first problem found is the one reported.
// Each early reply is followed by a return, because a request gets one reply.
void HistorianController::readHistory(const web::HttpRequestPtr& req, bool configurator,
                                      const web::ResponseCallback& reply) {
    const std::string path = req->getParameter("path");

    // The window.
    core::TimePoint from = 0;
    core::TimePoint to = 0;
    const std::string range = req->getParameter("range");
    // A 'range' takes precedence: 'from' and 'to' aren't even read when it is set.
    if (!range.empty()) {
        if (range != "today" && range != "month") {
            reply(jsonErrorReply(400, "Query param 'range' must be 'today' or 'month'"));
            return;
        }
        // The clock is read once and the start is derived from that same instant. With two
        // readings around midnight, the start could belong to a different day than the end.
        to = core::wallClockNow();
        bool fellBack = false;
        from = range == "today" ? historian::startOfLocalDay(to, &fellBack) : historian::startOfLocalMonth(to, &fellBack);
        if (fellBack) warnUtcFallbackOnce();
    } else {
        const auto f = historian::parseHistoryTime(req->getParameter("from"));
        const auto t = historian::parseHistoryTime(req->getParameter("to"));
        // A missing bound and an unparsable one both arrive as none, so they share this reply.
        if (!f || !t) {
            reply(jsonErrorReply(400, "Query params 'from' and 'to' required"));
            return;
        }
        from = *f;
        to = *t;
    }

    // The connection.
    std::string connection = req->getParameter("connection");
    const std::string unresolved = "No resolvable historian connection for tag '" + path + "'";
    // Only a request that names no connection has one worked out from the tag's configuration. A
    // named one goes straight to the query, where an unknown name comes back as an exception and
    // is answered by `failed`.
    if (connection.empty()) {
        const auto close = path.find(']');
        // The emptiness test must come first, since front() on an empty string is undefined.
        if (path.empty() || path.front() != '[' || close == std::string::npos) {
            reply(jsonErrorReply(404, unresolved + ": invalid path"));
            return;
        }
        core::TagHistoryLookup lookup;
        try {
            // Splits at the first ']'. For "[plc]Motor/Speed" close is 4, so the lookup gets "plc"
            // and "Motor/Speed".
            lookup = historyIndex_->connectionFor(std::string_view(path).substr(1, close - 1),
                                                  std::string_view(path).substr(close + 1));
        } catch (const std::exception& e) {
            // The prefix keeps configuration failures apart from query failures with the same
            // text. The tag path is left out of the key, so one broken configuration warns once,
            // not once per tag.
            logQueryFailureOnce(std::string("config:") + e.what(),
                                "History query for '" + path + "' failed to load config: " + e.what());
            reply(jsonErrorReply(503, configurator ? e.what() : "Historian configuration unavailable"));
            return;
        }
        const core::HistoryPolicyResult policy =
            core::validateHistoryPolicy(lookup.historyEnabled, lookup.historyConnection,
                                        lookup.defaultHistoryConnection, lookup.configuredConnections);
        if (!policy.ok) {
            reply(jsonErrorReply(404, configurator ? unresolved + ": " + policy.error : unresolved));
            return;
        }
        // A policy can be valid and still name no connection, which means the tag keeps no
        // history; this needs its own check after `ok`.
        if (policy.connection.empty()) {
            reply(jsonErrorReply(404, configurator ? unresolved + ": tag is not historized" : unresolved));
            return;
        }
        connection = policy.connection;
    }

    const auto failed = [&](const std::exception& e, const char* kind) {
        const std::string message = e.what();
        // The case is recognised by the wording of the exception. If the historian's message
        // changes, an unknown connection is answered with 500 instead of 400.
        const bool unknown = message.find("unknown connection") != std::string::npos;
        // The key never holds what the caller typed, so callers cannot grow it.
        logQueryFailureOnce(unknown ? std::string("unknown connection") : message,
                            std::string(kind) + " history query for '" + path + "' on connection '" + connection +
                                "' failed: " + message);
        reply(jsonErrorReply(unknown ? 400 : 500,
                             configurator ? message : "History query failed for tag '" + path + "'"));
    };

    const std::string bucketsText = req->getParameter("buckets");
    if (bucketsText.empty()) {
        std::int32_t limit = kDefaultLimit;
        if (const std::string l = req->getParameter("limit"); !l.empty()) {
            // Lenient on purpose of the fallback: "abc" gives 10000, "50rows" gives 50, and 0 or
            // -5 are raised to 1. The lower bound also keeps the cast to size_t below from turning
            // a negative number into a huge one.
            limit = std::max(int32Prefix(l).value_or(kDefaultLimit), 1);
        }
        try {
            // The read stops at the limit: the oldest rows are the answer.
            const auto rows = deps_.historian.queryRange(connection, path, from, to, static_cast<std::size_t>(limit));
            json records = json::array();
            // The limit is checked again here, so the reply keeps to it even if the query returns
            // more rows.
            for (std::size_t i = 0; i < rows.size() && i < static_cast<std::size_t>(limit); ++i) {
                const auto& r = rows[i];
                records.push_back({{"path", r.tagPath},
                                   {"value", core::tagValueToJson(r.value)},
                                   {"quality", historyQualityName(r.quality)},
                                   {"timestamp", millis(r.timestamp)}});
            }
            // Taken before the reply is built, because `records` is moved into it and its size
            // could no longer be relied on. The bucketed reply below does the same.
            const auto count = static_cast<std::int32_t>(records.size());
            reply(web::HttpResponse::newJsonResponse({{"path", path}, {"records", std::move(records)}, {"count", count}}));
        } catch (const std::exception& e) {
            failed(e, "Raw");
        }
        return;
    }

    // A 'buckets' value selects the aggregated reply, where 'limit' plays no part. Text without a
    // leading number is refused instead of replaced by a default.
    const auto buckets = int32Prefix(bucketsText);
    if (!buckets) {
        reply(jsonErrorReply(400, "Query param 'buckets' must be an integer"));
        return;
    }
    if (*buckets < 1) {
        reply(jsonErrorReply(400, "Query param 'buckets' must be >= 1"));
        return;
    }
    const std::string modeText = req->getParameter("mode");
    const auto mode = historian::parseAggregationMode(modeText.empty() ? "range" : modeText);
    if (!mode) {
        reply(jsonErrorReply(400, "Query param 'mode' must be one of "
                                  "avg/min/max/first/last/range/timeWeightedAvg/integral"));
        return;
    }
    historian::TimeWeightedOptions options = historian::defaultTimeWeightedOptions();
    // Without this parameter the historian's default hold time stays in force. Zero is accepted;
    // negative or partly numeric text is not.
    if (const std::string hold = req->getParameter("maxHoldSeconds"); !hold.empty()) {
        const auto seconds = wholeInteger(hold);
        if (!seconds || *seconds < 0) {
            reply(jsonErrorReply(400, "Query param 'maxHoldSeconds' must be a whole number >= 0"));
            return;
        }
        options.maxHoldSeconds = *seconds;
    }
    try {
        const auto result = deps_.historian.queryAggregated(connection, path, from, to, std::min(*buckets, kMaxBuckets),
                                                            *mode, options);
        json records = json::array();
        for (const auto& b : result) records.push_back(bucketJson(b));
        const auto count = static_cast<std::int32_t>(records.size());
        reply(web::HttpResponse::newJsonResponse({{"path", path},
                                                  {"aggregated", true},
                                                  {"mode", historian::aggregationModeName(*mode)},
                                                  {"records", std::move(records)},
                                                  {"count", count}}));
    } catch (const historian::HistoryReadError& e) {
        // This handler and the next stand before the general one, which would otherwise catch
        // whatever derives from std::exception. They bypass `failed`, so they warn on every
        // occurrence.
        spdlog::warn("[HistorianController] Time-weighted query for '{}' failed: {}", path, e.what());
        reply(jsonErrorReply(503, "History is temporarily unavailable"));
    } catch (const historian::HistoryScanLimitError& e) {
        spdlog::warn("[HistorianController] Time-weighted query for '{}' refused: {}", path, e.what());
        reply(jsonErrorReply(422, e.what()));
    } catch (const std::exception& e) {
        failed(e, "Aggregated");
    }
}

// Remembers keys already reported, in a set shared by all workers. The set holds at most 256 keys;
// when a new one arrives at a full set, everything is forgotten and older failures may warn once
// more.
void HistorianController::logQueryFailureOnce(const std::string& key, const std::string& text) {
    constexpr std::size_t kRemembered = 256;
    bool fresh = false;
    {
        std::lock_guard lock(failuresMutex_);
        // The count test keeps a recurring known failure from emptying a full set, which would
        // bring all the old warnings back.
        if (failures_.size() >= kRemembered && failures_.count(key) == 0) failures_.clear();
        fresh = failures_.insert(key).second;
    }
    // Logging happens after the lock is released, so a slow log sink doesn't hold up other
    // workers.
    if (fresh) {
        spdlog::warn("[HistorianController] {}", text);
    } else {
        spdlog::debug("[HistorianController] {}", text);
    }
}

}  // namespace arvane::api
