/*
 * Keeps token usage, transcripts and agent runs in one SQLite database. The constructor opens it
 * and creates the tables; if that fails, db_ stays empty and later calls return zero, nothing or
 * an empty list. After construction, the methods here hold mutex_ while they use the database,
 * from preparing a statement to reading its result. An agent run is inserted first and completed
 * by finishAgentRun under the id the insert returned. Range filters and purges compare days and
 * timestamps as text, so callers must pass them in the form the formatUtc functions produce, where
 * text order is time order.
 */
#include "ai/AiStore.h"

#include "ai/AiDatabase.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <ctime>

namespace arvane::ai {

using json = nlohmann::json;

namespace {

// Earlier versions labelled people "user:" + name; a filter or a budget by
// a person's name still finds what those versions wrote. Other labels (and
// names holding a colon, which keep that prefix now) match only themselves.
std::string legacyUserLabel(const std::string& label) {
    // "op1" becomes "user:op1", so a query with IN (?, ?) finds both spellings. A label with a
    // colon comes back unchanged; the query then holds the same value twice, which still matches
    // each row once.
    return label.find(':') == std::string::npos ? "user:" + label : label;
}

std::string formatUtc(std::chrono::system_clock::time_point t, const char* format) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // Drops the fraction of a second, as the formats used here go no finer than seconds.
    std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    // The longest format used here gives 20 characters plus the terminator. strftime returns 0
    // when the text does not fit, so a format too long for the buffer would give an empty string.
    char buffer[32];
    const std::size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return std::string(buffer, n);
}

// Strict: dump throws on text that is not valid UTF-8, and the caller's catch block then drops the
// whole row.
std::string storedText(const json& value) { return value.dump(); }
// Replaces invalid UTF-8 with the Unicode replacement character instead of throwing, so a damaged
// byte in a trigger or an output does not cost the record of the run.
std::string compactLenient(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json parseOr(const std::string& text, json fallback) {
    // With exceptions switched off, a syntax error yields a discarded value, which is swapped for
    // the fallback. One damaged cell therefore does not end a whole listing.
    json parsed = json::parse(text, nullptr, false);
    return parsed.is_discarded() ? fallback : parsed;
}

// The database file and its journal files are readable by the gateway's
// account only: they hold what people asked and what the model answered.
const char* kTranscriptColumns =
    "id, ts, principal, role, feature, provider, model, prompt_tokens, completion_tokens, result, tools, body";
// readRun reads these by position, so a column added or moved here must be added or moved there
// too.
const char* kRunColumns =
    "id, agent, principal, trigger_json, alarm_id, started, ended, steps, prompt_tokens, completion_tokens, provider, "
    "model, outcome, message, outputs, proposals, transcript_id";

// Column numbers follow kTranscriptColumns, 0 to 11; a change in one needs the same change in the
// other.
TranscriptRow readTranscript(SQLite::Statement& q, bool withBody) {
    TranscriptRow row;
    row.id = q.getColumn(0).getInt64();
    row.ts = q.getColumn(1).getString();
    row.principal = q.getColumn(2).getString();
    row.role = q.getColumn(3).getString();
    row.feature = q.getColumn(4).getString();
    row.provider = q.getColumn(5).getString();
    row.model = q.getColumn(6).getString();
    row.promptTokens = q.getColumn(7).getInt64();
    row.completionTokens = q.getColumn(8).getInt64();
    row.result = q.getColumn(9).getString();
    // Damaged text becomes a null value, which is no array, so the tool list just stays empty.
    // Entries that are not strings are skipped, since get would throw on them.
    const json tools = parseOr(q.getColumn(10).getString(), json());
    if (tools.is_array())
        for (const auto& t : tools)
            if (t.is_string()) row.tools.push_back(t.get<std::string>());
    // Lists pass false to save parsing the largest field; the body then keeps its default value.
    if (withBody) row.body = parseOr(q.getColumn(11).getString(), json::object());
    return row;
}

AgentRunRow readRun(SQLite::Statement& q) {
    AgentRunRow row;
    row.id = q.getColumn(0).getInt64();
    row.agent = q.getColumn(1).getString();
    row.principal = q.getColumn(2).getString();
    row.trigger = parseOr(q.getColumn(3).getString(), json::object());
    row.alarmId = q.getColumn(4).getString();
    row.started = q.getColumn(5).getString();
    row.ended = q.getColumn(6).getString();
    row.steps = q.getColumn(7).getInt();
    row.promptTokens = q.getColumn(8).getInt64();
    row.completionTokens = q.getColumn(9).getInt64();
    row.provider = q.getColumn(10).getString();
    row.model = q.getColumn(11).getString();
    row.outcome = q.getColumn(12).getString();
    row.message = q.getColumn(13).getString();
    row.outputs = parseOr(q.getColumn(14).getString(), json::array());
    // Stored as a JSON array of ids, written by idsToJson. Anything that is not an integer is
    // passed over, so the rest of the row can still be read.
    const json proposals = parseOr(q.getColumn(15).getString(), json::array());
    if (proposals.is_array())
        for (const auto& p : proposals)
            if (p.is_number_integer()) row.proposals.push_back(p.get<std::int64_t>());
    row.transcriptId = q.getColumn(16).getInt64();
    return row;
}

json idsToJson(const std::vector<std::int64_t>& ids) {
    // Starts as an explicit array so that an empty list is stored as "[]"; a default json value
    // would be stored as "null".
    json out = json::array();
    for (auto id : ids) out.push_back(id);
    return out;
}

}  // namespace

std::string formatUtcTimestamp(std::chrono::system_clock::time_point t) { return formatUtc(t, "%Y-%m-%dT%H:%M:%SZ"); }
std::string formatUtcDay(std::chrono::system_clock::time_point t) { return formatUtc(t, "%Y-%m-%d"); }
// The day is a literal 01 in the format: any moment in March 2024 gives "2024-03-01", which can
// serve as the first day for sumUsageSince.
std::string formatUtcMonthStart(std::chrono::system_clock::time_point t) { return formatUtc(t, "%Y-%m-01"); }

namespace {

// Reads exactly count digits and moves at past them only on success. The length is tested first,
// so short input fails without reading past the end.
bool readDigits(std::string_view text, std::size_t& at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    at += count;
    return true;
}

}  // namespace

// Accepts a date alone, or a date with hours and minutes, optional seconds, an optional fraction
// and an optional zone. A time without a zone is taken as UTC, and a date alone means midnight
// UTC. Any other text, including leftover characters at the end, gives nullopt.
std::optional<std::chrono::system_clock::time_point> parseUtcTimestamp(std::string_view text) {
    using namespace std::chrono;
    std::size_t at = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    // Each separator is read only after a check that input is left, and the || chain stops at the
    // first failure, so text[at++] stays inside the view.
    if (!readDigits(text, at, 4, y) || at >= text.size() || text[at++] != '-' || !readDigits(text, at, 2, mo) ||
        at >= text.size() || text[at++] != '-' || !readDigits(text, at, 2, d))
        return std::nullopt;
    const year_month_day day{year{y}, month{static_cast<unsigned>(mo)}, std::chrono::day{static_cast<unsigned>(d)}};
    // Refuses dates the calendar does not have: 2024-02-29 passes, 2023-02-29 does not.
    if (!day.ok()) return std::nullopt;
    int offsetMinutes = 0;
    if (at < text.size()) {
        if (text[at] != 'T' && text[at] != ' ') return std::nullopt;
        ++at;
        if (!readDigits(text, at, 2, h) || at >= text.size() || text[at++] != ':' || !readDigits(text, at, 2, mi))
            return std::nullopt;
        if (at < text.size() && text[at] == ':') {
            ++at;
            if (!readDigits(text, at, 2, sec)) return std::nullopt;
            if (at < text.size() && text[at] == '.') {
                // The fraction must have 1 to 9 digits. It is checked but not kept, so
                // "10:00:05.9" counts as 10:00:05.
                const std::size_t start = ++at;
                while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
                if (at == start || at - start > 9) return std::nullopt;
            }
        }
        // 24:00 and a leap second written as 60 are refused.
        if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
        if (at < text.size()) {
            // Z has to be the last character; with text behind it, the input falls through to the
            // final refusal.
            if (text[at] == 'Z' && at + 1 == text.size()) {
                ++at;
            } else if (text[at] == '+' || text[at] == '-') {
                const int sign = text[at++] == '-' ? -1 : 1;
                int oh = 0, om = 0;
                if (!readDigits(text, at, 2, oh)) return std::nullopt;
                // The colon is optional: "+02:00" and "+0200" mean the same, but "+02" alone
                // fails, because the minutes are required.
                if (at < text.size() && text[at] == ':') ++at;
                if (!readDigits(text, at, 2, om) || oh > 23 || om > 59 || at != text.size()) return std::nullopt;
                offsetMinutes = sign * (oh * 60 + om);
            } else {
                return std::nullopt;
            }
        }
    }
    // A zone ahead of UTC is subtracted: "2024-03-01T01:30+02:00" has an offset of 120 minutes and
    // becomes 2024-02-29 23:30 UTC.
    return sys_days{day} + hours{h} + minutes{mi} + seconds{sec} - minutes{offsetMinutes};
}

// Does not throw when the database cannot be opened: the reason is kept in openError_ and the
// object stays usable without storage.
AiStore::AiStore(const std::filesystem::path& path) {
    try {
        auto db = openAiDatabase(path);
        // The primary key gives one row for each day, provider, principal and feature, and the ON
        // CONFLICT clause in addUsage depends on it. IF NOT EXISTS leaves an existing table as it
        // is, so a column added to this text would not reach a database that already has the
        // table.
        db->exec(
            "CREATE TABLE IF NOT EXISTS usage (day TEXT NOT NULL, provider TEXT NOT NULL, principal TEXT NOT NULL, "
            "feature TEXT NOT NULL, calls INTEGER NOT NULL DEFAULT 0, prompt_tokens INTEGER NOT NULL DEFAULT 0, "
            "completion_tokens INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (day, provider, principal, feature))");
        // AUTOINCREMENT keeps SQLite from giving a purged id to a new row, so an id held by an
        // agent run or used as a paging mark cannot come to mean another transcript.
        db->exec(
            "CREATE TABLE IF NOT EXISTS transcripts (id INTEGER PRIMARY KEY AUTOINCREMENT, ts TEXT NOT NULL, "
            "principal TEXT NOT NULL, role TEXT NOT NULL DEFAULT '', feature TEXT NOT NULL DEFAULT '', provider TEXT "
            "NOT NULL DEFAULT '', model TEXT NOT NULL DEFAULT '', prompt_tokens INTEGER NOT NULL DEFAULT 0, "
            "completion_tokens INTEGER NOT NULL DEFAULT 0, result TEXT NOT NULL DEFAULT '', tools TEXT NOT NULL "
            "DEFAULT '[]', body TEXT NOT NULL)");
        // The outcome 'running' marks an unfinished run; the purges and markRunningRunsInterrupted
        // go by that exact word. A transcript_id of 0 means none, matching what insertTranscript
        // returns on failure.
        db->exec(
            "CREATE TABLE IF NOT EXISTS agent_runs (id INTEGER PRIMARY KEY AUTOINCREMENT, agent TEXT NOT NULL, "
            "principal TEXT NOT NULL DEFAULT '', trigger_json TEXT NOT NULL DEFAULT '{}', alarm_id TEXT NOT NULL "
            "DEFAULT '', started TEXT NOT NULL, ended TEXT NOT NULL DEFAULT '', steps INTEGER NOT NULL DEFAULT 0, "
            "prompt_tokens INTEGER NOT NULL DEFAULT 0, completion_tokens INTEGER NOT NULL DEFAULT 0, provider TEXT NOT "
            "NULL DEFAULT '', model TEXT NOT NULL DEFAULT '', outcome TEXT NOT NULL DEFAULT 'running', message TEXT "
            "NOT NULL DEFAULT '', outputs TEXT NOT NULL DEFAULT '[]', proposals TEXT NOT NULL DEFAULT '[]', "
            "transcript_id INTEGER NOT NULL DEFAULT 0)");
        db->exec("CREATE INDEX IF NOT EXISTS idx_ai_agent_runs_agent ON agent_runs(agent, started)");
        db->exec("CREATE INDEX IF NOT EXISTS idx_ai_agent_runs_alarm ON agent_runs(alarm_id)");
        db->exec("CREATE INDEX IF NOT EXISTS idx_ai_transcripts_ts ON transcripts(ts)");
        db->exec("CREATE INDEX IF NOT EXISTS idx_ai_usage_day ON usage(day)");
        // Set only after every statement above has succeeded, so no method works with a half-built
        // schema.
        db_ = std::move(db);
        spdlog::info("[AiService] Metering and transcripts opened ({}).",
                     path.empty() ? std::string("in memory") : path.filename().string());
    } catch (const std::exception& e) {
        openError_ = e.what();
        db_.reset();
        spdlog::error(
            "[AiService] Could not open the Vyra database: {}. Budgets cannot be enforced from history and no "
            "transcripts are kept until it opens.",
            openError_);
    }
}

AiStore::~AiStore() = default;

// Counts one call and adds its tokens in a single statement. With 100 prompt tokens already in the
// row, a call with 50 leaves calls one higher and prompt_tokens at 150; a first call creates the
// row with calls = 1. A failure is logged and the usage is not recorded.
void AiStore::addUsage(const std::string& day, const std::string& provider, const std::string& principal,
                       const std::string& feature, const TokenUsage& usage) {
    const std::lock_guard lock(mutex_);
    if (!db_) return;
    try {
        SQLite::Statement q(*db_,
                            "INSERT INTO usage (day, provider, principal, feature, calls, prompt_tokens, "
                            "completion_tokens) VALUES (?, ?, ?, ?, 1, ?, ?) ON CONFLICT(day, provider, principal, "
                            "feature) DO UPDATE SET calls = calls + 1, prompt_tokens = prompt_tokens + "
                            "excluded.prompt_tokens, completion_tokens = completion_tokens + excluded.completion_tokens");
        q.bind(1, day);
        q.bind(2, provider);
        q.bind(3, principal);
        q.bind(4, feature);
        q.bind(5, static_cast<std::int64_t>(usage.promptTokens));
        q.bind(6, static_cast<std::int64_t>(usage.completionTokens));
        q.exec();
    } catch (const std::exception& e) {
        spdlog::error("[AiService] Could not record usage: {}", e.what());
    }
}

// An empty provider or principal means no filter on it. All zeros can mean no usage, a database
// that is not open or a failed read; the caller cannot tell these apart from the result.
UsageTotals AiStore::sumUsageSince(const std::string& day, const std::string& provider, const std::string& principal) {
    const std::lock_guard lock(mutex_);
    UsageTotals totals;
    if (!db_) return totals;
    try {
        // SUM over no rows is NULL in SQL; COALESCE turns it into 0.
        std::string sql =
            "SELECT COALESCE(SUM(calls),0), COALESCE(SUM(prompt_tokens),0), COALESCE(SUM(completion_tokens),0) FROM "
            "usage WHERE day >= ?";
        if (!provider.empty()) sql += " AND provider = ?";
        if (!principal.empty()) sql += " AND principal IN (?, ?)";
        SQLite::Statement q(*db_, sql);
        // Values are bound by running number, so these conditions must match those that built the
        // SQL, in the same order.
        int at = 1;
        q.bind(at++, day);
        if (!provider.empty()) q.bind(at++, provider);
        if (!principal.empty()) {
            q.bind(at++, principal);
            q.bind(at++, legacyUserLabel(principal));
        }
        if (q.executeStep()) {
            totals.calls = q.getColumn(0).getInt64();
            totals.promptTokens = q.getColumn(1).getInt64();
            totals.completionTokens = q.getColumn(2).getInt64();
        }
    } catch (const std::exception& e) {
        spdlog::error("[AiService] Could not read usage: {}", e.what());
        // Returns fresh totals, so a failure halfway through the columns does not hand out a
        // partly filled result.
        return UsageTotals{};
    }
    return totals;
}

std::vector<UsageRow> AiStore::usageRowsSince(const std::string& day) {
    const std::lock_guard lock(mutex_);
    std::vector<UsageRow> rows;
    if (!db_) return rows;
    try {
        // Newest days come first, so when there are more than 5000 rows it is the oldest ones that
        // are left out.
        SQLite::Statement q(*db_,
                            "SELECT day, provider, principal, feature, calls, prompt_tokens, completion_tokens FROM "
                            "usage WHERE day >= ? ORDER BY day DESC, provider, principal, feature LIMIT 5000");
        q.bind(1, day);
        while (q.executeStep()) {
            rows.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString(),
                            q.getColumn(3).getString(), q.getColumn(4).getInt64(), q.getColumn(5).getInt64(),
                            q.getColumn(6).getInt64()});
        }
    } catch (const std::exception& e) {
        spdlog::error("[AiService] Could not read usage rows: {}", e.what());
    }
    return rows;
}

void AiStore::pruneUsageBefore(const std::string& day) {
    const std::lock_guard lock(mutex_);
    if (!db_) return;
    try {
        // The given day itself is kept; only earlier days go.
        SQLite::Statement q(*db_, "DELETE FROM usage WHERE day < ?");
        q.bind(1, day);
        q.exec();
    } catch (const std::exception& e) {
        spdlog::error("[AiService] Could not prune usage: {}", e.what());
    }
}

// Returns the new id, or 0 when nothing was stored. Real ids start at 1, so 0 cannot be mistaken
// for a row.
std::int64_t AiStore::insertTranscript(const TranscriptRow& row) {
    const std::lock_guard lock(mutex_);
    if (!db_) return 0;
    try {
        SQLite::Statement q(*db_,
                            "INSERT INTO transcripts (ts, principal, role, feature, provider, model, prompt_tokens, "
                            "completion_tokens, result, tools, body) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        q.bind(1, row.ts);
        q.bind(2, row.principal);
        q.bind(3, row.role);
        q.bind(4, row.feature);
        q.bind(5, row.provider);
        q.bind(6, row.model);
        q.bind(7, row.promptTokens);
        q.bind(8, row.completionTokens);
        q.bind(9, row.result);
        q.bind(10, storedText(json(row.tools)));
        q.bind(11, storedText(row.body));
        q.exec();
        // The row id belongs to the connection, not to the statement. Reading it under the same
        // lock as the insert keeps another thread's insert from getting in between.
        return db_->getLastInsertRowid();
    } catch (const std::exception& e) {
        spdlog::error("[AiService] Could not store a transcript: {}", e.what());
        return 0;
    }
}

std::int64_t AiStore::countTranscripts() {
    const std::lock_guard lock(mutex_);
    if (!db_) return 0;
    try {
        SQLite::Statement q(*db_, "SELECT COUNT(*) FROM transcripts");
        return q.executeStep() ? q.getColumn(0).getInt64() : 0;
    } catch (...) {
        return 0;
    }
}

// Pages backwards by id: pass 0 for the newest page, then the smallest id received for the next
// one. Rows added meanwhile get higher ids and do not shift the pages. Bodies are left out;
// getTranscript fetches one.
std::vector<TranscriptRow> AiStore::listTranscriptsPage(std::uint64_t limit, std::int64_t beforeId,
                                                        const std::string& principal) {
    const std::lock_guard lock(mutex_);
    std::vector<TranscriptRow> rows;
    if (!db_) return rows;
    try {
        std::string sql = std::string("SELECT ") + kTranscriptColumns + " FROM transcripts WHERE 1=1";
        if (beforeId > 0) sql += " AND id < ?";
        if (!principal.empty()) sql += " AND principal IN (?, ?)";
        sql += " ORDER BY id DESC LIMIT ?";
        SQLite::Statement q(*db_, sql);
        int at = 1;
        if (beforeId > 0) q.bind(at++, beforeId);
        if (!principal.empty()) {
            q.bind(at++, principal);
            q.bind(at++, legacyUserLabel(principal));
        }
        // The limit is capped while still unsigned. A huge value cast first could turn negative,
        // and SQLite takes a negative LIMIT as no limit.
        q.bind(at, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, 500)));
        while (q.executeStep()) rows.push_back(readTranscript(q, false));
    } catch (const std::exception& e) {
        spdlog::error("[AiService] Could not list transcripts: {}", e.what());
    }
    return rows;
}

// Reads in steps with bodies, oldest id first; the last id received is the next afterId. Both time
// bounds are inclusive but compared as text: a "to" of "2024-03-01" sorts before
// "2024-03-01T00:00:00Z" and so leaves out that day. The limit is passed on uncapped.
std::vector<TranscriptRow> AiStore::listTranscriptsAscending(const std::string& from, const std::string& to,
                                                             const std::string& principal, std::int64_t limit,
                                                             std::int64_t afterId) {
    const std::lock_guard lock(mutex_);
    std::vector<TranscriptRow> rows;
    if (!db_) return rows;
    try {
        std::string sql = std::string("SELECT ") + kTranscriptColumns + " FROM transcripts WHERE 1=1";
        if (!from.empty()) sql += " AND ts >= ?";
        if (!to.empty()) sql += " AND ts <= ?";
        if (!principal.empty()) sql += " AND principal IN (?, ?)";
        sql += " AND id > ? ORDER BY id ASC LIMIT ?";
        SQLite::Statement q(*db_, sql);
        int at = 1;
        if (!from.empty()) q.bind(at++, from);
        if (!to.empty()) q.bind(at++, to);
        if (!principal.empty()) {
            q.bind(at++, principal);
            q.bind(at++, legacyUserLabel(principal));
        }
        q.bind(at++, afterId);
        q.bind(at, limit);
        while (q.executeStep()) rows.push_back(readTranscript(q, true));
    } catch (const std::exception& e) {
        spdlog::error("[AiService] Could not export transcripts: {}", e.what());
    }
    return rows;
}

AiStore::ExportExtent AiStore::transcriptExportExtent(const std::string& from, const std::string& to,
                                                      const std::string& principal, std::int64_t limit) {
    const std::lock_guard lock(mutex_);
    ExportExtent extent;
    if (!db_) return extent;
    try {
        // The limit sits in the inner query, so both figures cover just the first rows in id
        // order, the same ones listTranscriptsAscending gives with the same filters and an afterId
        // of 0. With 10 matches and a limit of 4, count is 4 and lastId is the fourth id; without
        // a match both are 0.
        std::string sql = "SELECT COUNT(*), COALESCE(MAX(id), 0) FROM (SELECT id FROM transcripts WHERE 1=1";
        if (!from.empty()) sql += " AND ts >= ?";
        if (!to.empty()) sql += " AND ts <= ?";
        if (!principal.empty()) sql += " AND principal IN (?, ?)";
        sql += " ORDER BY id ASC LIMIT ?)";
        SQLite::Statement q(*db_, sql);
        int at = 1;
        if (!from.empty()) q.bind(at++, from);
        if (!to.empty()) q.bind(at++, to);
        if (!principal.empty()) {
            q.bind(at++, principal);
            q.bind(at++, legacyUserLabel(principal));
        }
        q.bind(at, limit);
        if (q.executeStep()) {
            extent.count = q.getColumn(0).getInt64();
            extent.lastId = q.getColumn(1).getInt64();
        }
    } catch (const std::exception& e) {
        spdlog::error("[AiService] Could not measure a transcript export: {}", e.what());
    }
    return extent;
}

std::optional<TranscriptRow> AiStore::getTranscript(std::int64_t id) {
    const std::lock_guard lock(mutex_);
    if (!db_) return std::nullopt;
    try {
        SQLite::Statement q(*db_, std::string("SELECT ") + kTranscriptColumns + " FROM transcripts WHERE id = ?");
        q.bind(1, id);
        // An unknown id ends in the same empty result as a failed read, but only the failure is
        // logged.
        if (q.executeStep()) return readTranscript(q, true);
    } catch (const std::exception& e) {
        spdlog::error("[AiService] Could not read a transcript: {}", e.what());
    }
    return std::nullopt;
}

std::int64_t AiStore::purgeTranscriptsBefore(const std::string& ts) {
    const std::lock_guard lock(mutex_);
    if (!db_) return 0;
    try {
        SQLite::Statement q(*db_, "DELETE FROM transcripts WHERE ts < ?");
        q.bind(1, ts);
        // For a DELETE, exec returns the number of rows removed. A row stamped exactly ts stays.
        return q.exec();
    } catch (const std::exception& e) {
        spdlog::error("[AiService] Could not purge transcripts: {}", e.what());
        return 0;
    }
}

std::int64_t AiStore::purgeAllTranscripts() {
    const std::lock_guard lock(mutex_);
    if (!db_) return 0;
    try {
        return db_->exec("DELETE FROM transcripts");
    } catch (const std::exception& e) {
        spdlog::error("[AiService] Could not purge transcripts: {}", e.what());
        return 0;
    }
}

// Stores a run and returns the id that finishAgentRun needs, or 0 when it could not be stored.
std::int64_t AiStore::insertAgentRun(const AgentRunRow& row) {
    const std::lock_guard lock(mutex_);
    if (!db_) return 0;
    try {
        SQLite::Statement q(*db_,
                            "INSERT INTO agent_runs (agent, principal, trigger_json, alarm_id, started, ended, steps, "
                            "prompt_tokens, completion_tokens, provider, model, outcome, message, outputs, proposals, "
                            "transcript_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        q.bind(1, row.agent);
        q.bind(2, row.principal);
        q.bind(3, compactLenient(row.trigger));
        q.bind(4, row.alarmId);
        q.bind(5, row.started);
        q.bind(6, row.ended);
        q.bind(7, static_cast<std::int64_t>(row.steps));
        q.bind(8, row.promptTokens);
        q.bind(9, row.completionTokens);
        q.bind(10, row.provider);
        q.bind(11, row.model);
        // A row handed in without an outcome counts as still in progress.
        q.bind(12, row.outcome.empty() ? std::string("running") : row.outcome);
        q.bind(13, row.message);
        q.bind(14, compactLenient(row.outputs));
        q.bind(15, storedText(idsToJson(row.proposals)));
        q.bind(16, row.transcriptId);
        q.exec();
        return db_->getLastInsertRowid();
    } catch (const std::exception& e) {
        spdlog::error("[AiService] Could not store an agent run: {}", e.what());
        return 0;
    }
}

void AiStore::finishAgentRun(const AgentRunRow& row) {
    // A run whose insert failed has id 0, so callers can pass it on without a check of their own.
    if (row.id <= 0) return;
    const std::lock_guard lock(mutex_);
    if (!db_) return;
    try {
        // Agent, principal, trigger, alarm and start time stay as inserted. Everything else is
        // overwritten from the row, so the caller must fill in all these fields, not just those
        // that changed.
        SQLite::Statement q(*db_,
                            "UPDATE agent_runs SET ended = ?, steps = ?, prompt_tokens = ?, completion_tokens = ?, "
                            "provider = ?, model = ?, outcome = ?, message = ?, outputs = ?, proposals = ?, "
                            "transcript_id = ? WHERE id = ?");
        q.bind(1, row.ended);
        q.bind(2, static_cast<std::int64_t>(row.steps));
        q.bind(3, row.promptTokens);
        q.bind(4, row.completionTokens);
        q.bind(5, row.provider);
        q.bind(6, row.model);
        q.bind(7, row.outcome);
        q.bind(8, row.message);
        q.bind(9, compactLenient(row.outputs));
        q.bind(10, storedText(idsToJson(row.proposals)));
        q.bind(11, row.transcriptId);
        q.bind(12, row.id);
        q.exec();
    } catch (const std::exception& e) {
        spdlog::error("[AiService] Could not finish an agent run: {}", e.what());
    }
}

// Counts by start time, with since included, and covers running and finished runs alike. A failed
// read gives 0 without a log entry.
std::int64_t AiStore::countRecentAgentRuns(const std::string& agent, const std::string& since) {
    const std::lock_guard lock(mutex_);
    if (!db_) return 0;
    try {
        SQLite::Statement q(*db_, "SELECT COUNT(*) FROM agent_runs WHERE agent = ? AND started >= ?");
        q.bind(1, agent);
        q.bind(2, since);
        return q.executeStep() ? q.getColumn(0).getInt64() : 0;
    } catch (...) {
        return 0;
    }
}

std::optional<AgentRunRow> AiStore::getAgentRun(std::int64_t id) {
    const std::lock_guard lock(mutex_);
    if (!db_) return std::nullopt;
    try {
        SQLite::Statement q(*db_, std::string("SELECT ") + kRunColumns + " FROM agent_runs WHERE id = ?");
        q.bind(1, id);
        if (q.executeStep()) return readRun(q);
    } catch (const std::exception& e) {
        spdlog::error("[AiService] Could not read an agent run: {}", e.what());
    }
    return std::nullopt;
}

// Pages like listTranscriptsPage: newest first, beforeId exclusive, at most 500 rows. An empty
// agent or alarm id leaves that filter out.
std::vector<AgentRunRow> AiStore::listAgentRuns(std::uint64_t limit, std::int64_t beforeId, const std::string& agent,
                                                const std::string& alarmId) {
    const std::lock_guard lock(mutex_);
    std::vector<AgentRunRow> rows;
    if (!db_) return rows;
    try {
        std::string sql = std::string("SELECT ") + kRunColumns + " FROM agent_runs WHERE 1=1";
        if (beforeId > 0) sql += " AND id < ?";
        if (!agent.empty()) sql += " AND agent = ?";
        if (!alarmId.empty()) sql += " AND alarm_id = ?";
        sql += " ORDER BY id DESC LIMIT ?";
        SQLite::Statement q(*db_, sql);
        int at = 1;
        if (beforeId > 0) q.bind(at++, beforeId);
        if (!agent.empty()) q.bind(at++, agent);
        if (!alarmId.empty()) q.bind(at++, alarmId);
        q.bind(at, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, 500)));
        while (q.executeStep()) rows.push_back(readRun(q));
    } catch (const std::exception& e) {
        spdlog::error("[AiService] Could not list agent runs: {}", e.what());
    }
    return rows;
}

// Has to run before new runs begin: it closes each row still marked 'running', whichever agent it
// belongs to, and would label a live run as interrupted too. Returns how many rows it changed.
std::int64_t AiStore::markRunningRunsInterrupted(const std::string& ended) {
    const std::lock_guard lock(mutex_);
    if (!db_) return 0;
    try {
        SQLite::Statement q(*db_,
                            "UPDATE agent_runs SET outcome = 'interrupted', ended = ?, message = 'The gateway stopped "
                            "while this run was in progress.' WHERE outcome = 'running'");
        q.bind(1, ended);
        return q.exec();
    } catch (const std::exception& e) {
        spdlog::error("[AiService] Could not mark interrupted agent runs: {}", e.what());
        return 0;
    }
}

std::int64_t AiStore::purgeFinishedAgentRunsBefore(const std::string& ts) {
    const std::lock_guard lock(mutex_);
    if (!db_) return 0;
    try {
        // Age is judged by the start, not the end. Running rows stay however old they are, because
        // finishAgentRun still has to find them by id.
        SQLite::Statement q(*db_, "DELETE FROM agent_runs WHERE started < ? AND outcome != 'running'");
        q.bind(1, ts);
        return q.exec();
    } catch (const std::exception& e) {
        spdlog::error("[AiService] Could not purge agent runs: {}", e.what());
        return 0;
    }
}

// Clears the history without touching runs in progress, so the table may still hold rows
// afterwards.
std::int64_t AiStore::purgeFinishedAgentRuns() {
    const std::lock_guard lock(mutex_);
    if (!db_) return 0;
    try {
        return db_->exec("DELETE FROM agent_runs WHERE outcome != 'running'");
    } catch (const std::exception& e) {
        spdlog::error("[AiService] Could not purge agent runs: {}", e.what());
        return 0;
    }
}

}  // namespace arvane::ai
