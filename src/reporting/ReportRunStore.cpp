/*
 * Keeps a history of report runs: one SQLite row per run and its rendered document as a file in
 * the runs folder. Recording writes the file first and the row second, then trims the history to
 * the retention count; opening the store clears documents left behind without a row. The public
 * calls on an open store serialise on one mutex. Database errors are logged and turned into empty
 * results, so callers see no exception from a failed query.
 */
#include "reporting/ReportRunStore.h"

#include <filesystem>
#include <random>
#include <set>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <spdlog/spdlog.h>

#include "core/base/AtomicFile.h"
#include "core/base/SqliteFile.h"
#include "core/base/StorageFull.h"

namespace arvane::reporting {

namespace fs = std::filesystem;

namespace {

// rowToRun reads these by position, from 0 for id to 11 for ext. Adding or moving a column means
// changing both together.
constexpr const char* kColumns =
    "id, report_id, report_name, trigger, user, params, started_at, duration_ms, status, error, artifact_path, ext";

// A NULL column reads as an empty string, so callers cannot tell the two apart.
std::string textColumn(SQLite::Statement& st, int i) {
    const auto col = st.getColumn(i);
    return col.isNull() ? std::string() : col.getString();
}

ReportRun rowToRun(SQLite::Statement& st) {
    ReportRun r;
    r.id = textColumn(st, 0);
    r.reportId = textColumn(st, 1);
    r.reportName = textColumn(st, 2);
    r.trigger = textColumn(st, 3);
    r.user = textColumn(st, 4);
    r.params = textColumn(st, 5);
    r.startedAt = textColumn(st, 6);
    r.durationMs = st.getColumn(7).getInt64();
    r.status = textColumn(st, 8);
    r.error = textColumn(st, 9);
    r.artifactPath = textColumn(st, 10);
    r.ext = textColumn(st, 11);
    return r;
}

// An empty extension is accepted, and record then names the file ".bin". Dots and separators are
// refused, which also limits a file name to a single dot.
bool isValidExt(const std::string& ext) {
    if (ext.size() > 16) return false;
    for (char c : ext)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// Uses the error-code overload, so a file that is missing or cannot be deleted raises nothing. An
// empty path means no file was written.
void removeQuietly(const std::string& path) {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

// Allows 1 to 64 ASCII letters, digits, "_" and "-". With neither dots nor slashes possible,
// "../x" is refused and an accepted id stays a single path segment.
bool ReportRunStore::isValidRunId(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

std::string ReportRunStore::newRunId() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::random_device rd;
    std::string id;
    id.reserve(32);
    // Eight draws give four hex digits each, 32 in all, lowest digit first: a draw ending in
    // 0x1234 adds "4321". The orphan sweep recognises files by exactly this length and alphabet,
    // so both must change together.
    for (int i = 0; i < 8; ++i) {
        const unsigned v = rd();
        for (int k = 0; k < 4; ++k) id += kHex[(v >> (k * 4)) & 15];
    }
    return id;
}

// Does not throw for a database that fails to open: db_ stays null and the other methods check for
// that. A runs folder that cannot be created only causes a warning, since the rows can still be
// read.
ReportRunStore::ReportRunStore(std::string dbPath, std::string runsDir, std::int32_t retention)
    : dbPath_(std::move(dbPath)), runsDir_(std::move(runsDir)), retention_(retention) {
    try {
        std::error_code ec;
        fs::create_directories(runsDir_, ec);
        if (ec || runsDir_.empty()) {
            spdlog::warn("[ReportRunStore] Could not create runs dir '{}': {}", runsDir_,
                         ec ? ec.message() : std::string("empty path"));
        }
        db_ = std::make_unique<SQLite::Database>(core::openSqliteDatabase(dbPath_, {.busyTimeoutMs = 3000}));
        // The table must exist before the orphan sweep, which selects from it.
        ensureSchema();
        removeOrphanArtifacts();
        spdlog::info("[ReportRunStore] opened '{}' (runs dir '{}', retention={}).", dbPath_, runsDir_, retention_);
    } catch (const std::exception& e) {
        spdlog::error("[ReportRunStore] Failed to open '{}': {}", dbPath_, e.what());
        db_.reset();
    }
}

ReportRunStore::~ReportRunStore() = default;

bool ReportRunStore::isOpen() const {
    std::lock_guard lock(mutex_);
    return db_ != nullptr;
}

// Both statements do nothing when the objects exist, so this runs at every opening. The index
// covers the filter on report name and the ordering by start used by the list queries.
void ReportRunStore::ensureSchema() {
    db_->exec(
        "CREATE TABLE IF NOT EXISTS report_runs (id TEXT PRIMARY KEY, report_id TEXT NOT NULL DEFAULT '', "
        "report_name TEXT NOT NULL DEFAULT '', trigger TEXT NOT NULL DEFAULT '', user TEXT NOT NULL DEFAULT '', "
        "params TEXT NOT NULL DEFAULT '', started_at TEXT NOT NULL DEFAULT '', duration_ms INTEGER NOT NULL DEFAULT 0, "
        "status TEXT NOT NULL DEFAULT '', error TEXT NOT NULL DEFAULT '', artifact_path TEXT NOT NULL DEFAULT '', "
        "ext TEXT NOT NULL DEFAULT '')");
    db_->exec("CREATE INDEX IF NOT EXISTS idx_report_runs_report_started ON report_runs(report_name, started_at)");
}

// Returns the run as stored, with its artifact path filled in, or nothing when the store is closed
// or any step fails. The caller's own object is not changed.
std::optional<ReportRun> ReportRunStore::record(const ReportRun& run, const std::vector<std::uint8_t>& bytes) {
    core::noteStoreWrite(false);
    std::lock_guard lock(mutex_);
    if (!db_) {
        spdlog::error("[ReportRunStore] record() called with no open database \xE2\x80\x94 dropped.");
        return std::nullopt;
    }
    ReportRun copy = run;
    std::string written;
    try {
        // The id and extension name a file: nothing that could leave the runs folder.
        if (!isValidRunId(copy.id)) throw std::runtime_error("invalid run id");
        if (!isValidExt(copy.ext)) throw std::runtime_error("invalid artifact extension");
        // Id "ab12" with an empty extension becomes "ab12.bin", while the ext column itself stays
        // empty.
        const std::string path = runsDir_ + "/" + copy.id + "." + (copy.ext.empty() ? std::string("bin") : copy.ext);
        try {
            core::atomicWriteFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        } catch (const core::StorageFullError&) {
            // Thrown again under its own type, so a full disk remains distinct from the general
            // failure below, but with the path in its message.
            throw core::StorageFullError("cannot open artifact file: " + path);
        } catch (const std::exception&) {
            throw std::runtime_error("cannot open artifact file: " + path);
        }
        // Set only after the write succeeded. A refused id or a failed write leaves it empty, and
        // the handler below then has nothing to delete.
        written = path;
        copy.artifactPath = path;
        SQLite::Statement insert(*db_,
                                 "INSERT INTO report_runs (id, report_id, report_name, trigger, user, params, started_at,  "
                                 "duration_ms, status, error, artifact_path, ext) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        // Bind positions count from 1, whereas the column indexes in rowToRun count from 0.
        insert.bind(1, copy.id);
        insert.bind(2, copy.reportId);
        insert.bind(3, copy.reportName);
        insert.bind(4, copy.trigger);
        insert.bind(5, copy.user);
        insert.bind(6, copy.params);
        insert.bind(7, copy.startedAt);
        insert.bind(8, static_cast<std::int64_t>(copy.durationMs));
        insert.bind(9, copy.status);
        insert.bind(10, copy.error);
        insert.bind(11, copy.artifactPath);
        insert.bind(12, copy.ext);
        insert.exec();
    } catch (const std::exception& e) {
        // The caller tells a full disk from other failures through this.
        core::noteStoreWrite(e);
        spdlog::error("[ReportRunStore] Failed to record run '{}': {}", run.id, e.what());
        // A file without its row would never be listed nor pruned.
        removeQuietly(written);
        return std::nullopt;
    }
    core::noteStoreWrite(false);
    // Runs under the lock already held here. It catches its own failures, so a failed sweep does
    // not turn a recorded run into an error.
    pruneLocked();
    return copy;
}

// Called while the store is being constructed, before other callers can reach it, and so takes no
// lock. It compares bare file names, not whole paths, so rows written under another spelling of
// the folder still protect their files.
void ReportRunStore::removeOrphanArtifacts() {
    if (!db_ || runsDir_.empty()) return;
    std::set<std::string> kept;
    SQLite::Statement st(*db_, "SELECT artifact_path FROM report_runs");
    while (st.executeStep()) kept.insert(fs::path(textColumn(st, 0)).filename().string());
    std::error_code ec;
    for (fs::directory_iterator it(runsDir_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) continue;
        const std::string name = it->path().filename().string();
        // Only what this store names "<run id>.<ext>" with the ids it draws
        // (32 hex digits): a run killed between its file and its row.
        const auto dot = name.find('.');
        // Both positions being 32 means exactly 32 hex digits followed by the dot. The first test
        // also guards substr, as a name without a dot never gets that far. Names such as
        // "daily-1.pdf" are left alone, and so is a second suffix as in "<id>.pdf.tmp", because
        // the extension check refuses the dot.
        if (dot != 32 || name.find_first_not_of("0123456789abcdef") != 32 || !isValidExt(name.substr(dot + 1)) ||
            kept.count(name) != 0)
            continue;
        std::error_code removeError;
        if (fs::remove(it->path(), removeError))
            spdlog::warn("[ReportRunStore] Removed '{}': a run document without its run.", it->path().string());
    }
}

// The caller must hold mutex_. A retention of 0 or less keeps everything; otherwise the count
// covers the runs of all reports together, not each report separately.
void ReportRunStore::pruneLocked() {
    if (!db_ || retention_ <= 0) return;
    try {
        std::vector<std::pair<std::string, std::string>> beyond;
        {
            // SQLite accepts OFFSET only after LIMIT, and -1 means no limit. With a retention of 3
            // and five rows, the newest three are skipped and two returned. The order compares
            // started_at as text, so it follows time only if the timestamps sort that way. The
            // enclosing block finishes this read before the deletes begin.
            SQLite::Statement st(*db_, "SELECT id, artifact_path FROM report_runs ORDER BY started_at DESC LIMIT -1 OFFSET ?");
            st.bind(1, retention_);
            while (st.executeStep()) beyond.emplace_back(textColumn(st, 0), textColumn(st, 1));
        }
        if (beyond.empty()) return;
        // Deletes exactly the runs collected above: a second ordering of runs
        // that share a start second could pick different ones.
        SQLite::Transaction tx(*db_);
        SQLite::Statement del(*db_, "DELETE FROM report_runs WHERE id = ?");
        for (const auto& [id, path] : beyond) {
            del.bind(1, id);
            del.exec();
            // A stepped statement has to be reset before it can take the next id.
            del.reset();
        }
        tx.commit();
        // Files go only after the commit: if a delete throws, the transaction rolls back and the
        // rows still have their documents. A stop between the two steps leaves files that the
        // sweep at the next opening can pick up.
        for (const auto& [id, path] : beyond) removeQuietly(path);
        spdlog::info("[ReportRunStore] Retention sweep removed {} run(s).", beyond.size());
    } catch (const std::exception& e) {
        spdlog::warn("[ReportRunStore] Retention sweep failed: {}", e.what());
    }
}

// Newest first. SQLite treats a negative limit as no limit, and 0 gives an empty list. If reading
// fails midway, the rows gathered so far are returned.
std::vector<ReportRun> ReportRunStore::list(const std::string& reportName, std::int32_t limit) {
    std::lock_guard lock(mutex_);
    std::vector<ReportRun> runs;
    if (!db_) return runs;
    try {
        SQLite::Statement st(*db_, std::string("SELECT ") + kColumns +
                                       " FROM report_runs WHERE report_name = ? ORDER BY started_at DESC LIMIT ?");
        st.bind(1, reportName);
        st.bind(2, limit);
        while (st.executeStep()) runs.push_back(rowToRun(st));
    } catch (const std::exception& e) {
        spdlog::error("[ReportRunStore] list('{}') failed: {}", reportName, e.what());
    }
    return runs;
}

std::vector<ReportRun> ReportRunStore::list(const std::string& reportName, const std::vector<std::string>& reportIds,
                                            std::int32_t limit) {
    std::lock_guard lock(mutex_);
    std::vector<ReportRun> runs;
    if (!db_ || reportIds.empty()) return runs;
    // Builds one placeholder per id, so three ids give "?, ?, ?". Only question marks enter the
    // SQL text; the ids themselves are bound. The early return above guarantees at least one id,
    // matching the first "?".
    std::string among = "?";
    for (std::size_t i = 1; i < reportIds.size(); ++i) among += ", ?";
    try {
        SQLite::Statement st(*db_, std::string("SELECT ") + kColumns +
                                       " FROM report_runs WHERE report_name = ? AND report_id IN (" + among +
                                       ") ORDER BY started_at DESC LIMIT ?");
        // Positions follow the order in the query: the name at 1, the ids from 2, the limit last.
        // With three ids the limit lands at 5.
        int at = 1;
        st.bind(at++, reportName);
        for (const auto& id : reportIds) st.bind(at++, id);
        st.bind(at, limit);
        while (st.executeStep()) runs.push_back(rowToRun(st));
    } catch (const std::exception& e) {
        spdlog::error("[ReportRunStore] list('{}') failed: {}", reportName, e.what());
    }
    return runs;
}

// An unknown id, a closed store and a failed query all give nothing; only the last is logged.
std::optional<ReportRun> ReportRunStore::get(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (!db_) return std::nullopt;
    try {
        SQLite::Statement st(*db_, std::string("SELECT ") + kColumns + " FROM report_runs WHERE id = ?");
        st.bind(1, id);
        if (st.executeStep()) return rowToRun(st);
    } catch (const std::exception& e) {
        spdlog::error("[ReportRunStore] get('{}') failed: {}", id, e.what());
    }
    return std::nullopt;
}

// True only when a row was found and deleted. The document's path comes from the row, and the file
// goes after the row, so a failed delete keeps both. Whether the file could be removed does not
// affect the result.
bool ReportRunStore::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (!db_) return false;
    try {
        std::string path;
        {
            SQLite::Statement st(*db_, "SELECT artifact_path FROM report_runs WHERE id = ?");
            st.bind(1, id);
            if (!st.executeStep()) return false;
            path = textColumn(st, 0);
        }
        SQLite::Statement del(*db_, "DELETE FROM report_runs WHERE id = ?");
        del.bind(1, id);
        del.exec();
        removeQuietly(path);
        return true;
    } catch (const std::exception& e) {
        spdlog::error("[ReportRunStore] remove('{}') failed: {}", id, e.what());
        return false;
    }
}

}  // namespace arvane::reporting
