/*
 * Keeps change proposals as rows of one SQLite table and turns them into ChangeProposal values and
 * back. A row is inserted as pending, may gain a provisional reason, and leaves that state through
 * recordDecision, whose update matches a pending row alone; result members can be merged in at any
 * stage, and purging removes old decided rows. The methods share one connection, and each query
 * runs under mutex_, so a statement and what is read after it belong together. If opening fails,
 * db_ stays null and each method returns its neutral value before touching SQL.
 */
#include "ai/proposals/ProposalStore.h"

#include "ai/AiDatabase.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace arvane::ai::proposals {

using json = nlohmann::json;

namespace {

// The order is a contract with readProposalRow, which reads by position from 0 (id) to 22
// (result). A column added or moved here needs the same change there, or values land in the wrong
// fields.
constexpr const char* kColumns =
    "id, kind, target, new_value, diff, base_hash, rationale, proposer, proposer_role, surface, provider, model, "
    "prompt_tokens, completion_tokens, transcript_id, created, expires, state, approver, approver_role, decided, "
    "reason, result";

// IF NOT EXISTS leaves an existing table as it is, so a column added to this text does not reach a
// database that already has the table. AUTOINCREMENT keeps the id of a purged proposal from being
// given to a later one, so an old id cannot come to mean a different proposal.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS proposals ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "kind TEXT NOT NULL, "
    "target TEXT NOT NULL, "
    "new_value TEXT NOT NULL, "
    "diff TEXT NOT NULL DEFAULT '', "
    "base_hash TEXT NOT NULL DEFAULT '', "
    "rationale TEXT NOT NULL DEFAULT '', "
    "proposer TEXT NOT NULL, "
    "proposer_role TEXT NOT NULL DEFAULT '', "
    "surface TEXT NOT NULL DEFAULT '', "
    "provider TEXT NOT NULL DEFAULT '', "
    "model TEXT NOT NULL DEFAULT '', "
    "prompt_tokens INTEGER NOT NULL DEFAULT 0, "
    "completion_tokens INTEGER NOT NULL DEFAULT 0, "
    "transcript_id INTEGER NOT NULL DEFAULT 0, "
    "created TEXT NOT NULL, "
    "expires TEXT NOT NULL, "
    "state TEXT NOT NULL DEFAULT 'pending', "
    "approver TEXT NOT NULL DEFAULT '', "
    "approver_role TEXT NOT NULL DEFAULT '', "
    "decided TEXT NOT NULL DEFAULT '', "
    "reason TEXT NOT NULL DEFAULT '', "
    "result TEXT NOT NULL DEFAULT '{}')";

// Writes JSON on one line. The replace handler swaps invalid UTF-8 bytes for U+FFFD, where the
// default handler would throw and the row would not be saved.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Rebuilds a proposal from a row selected with kColumns; the statement must already stand on a
// row. Damaged fields do not fail the read: parsing runs without exceptions, so an unreadable
// new_value becomes JSON null and a result that is not an object becomes {}.
ChangeProposal readProposalRow(SQLite::Statement& q) {
    ChangeProposal p;
    p.id = q.getColumn(0).getInt64();
    p.kind = parseProposalKind(q.getColumn(1).getString()).value_or(ProposalKind::TagWrite);
    p.target = q.getColumn(2).getString();
    json value = json::parse(q.getColumn(3).getString(), nullptr, false);
    p.newValue = value.is_discarded() ? json() : std::move(value);
    p.diff = q.getColumn(4).getString();
    p.baseHash = q.getColumn(5).getString();
    p.rationale = q.getColumn(6).getString();
    p.proposer = q.getColumn(7).getString();
    p.proposerRole = q.getColumn(8).getString();
    p.surface = q.getColumn(9).getString();
    p.provider = q.getColumn(10).getString();
    p.model = q.getColumn(11).getString();
    p.promptTokens = static_cast<std::uint64_t>(q.getColumn(12).getInt64());
    p.completionTokens = static_cast<std::uint64_t>(q.getColumn(13).getInt64());
    p.transcriptId = q.getColumn(14).getInt64();
    p.created = q.getColumn(15).getString();
    p.expires = q.getColumn(16).getString();
    // An unknown state text reads as Failed, so such a row is not mistaken for one that still
    // awaits a decision.
    p.state = parseProposalState(q.getColumn(17).getString()).value_or(ProposalState::Failed);
    p.approver = q.getColumn(18).getString();
    p.approverRole = q.getColumn(19).getString();
    p.decided = q.getColumn(20).getString();
    p.reason = q.getColumn(21).getString();
    json result = json::parse(q.getColumn(22).getString(), nullptr, false);
    p.result = result.is_object() ? std::move(result) : json::object();
    return p;
}

// Appends to the caller's vector, so if a step throws halfway, the rows read before it are still
// in the list the caller returns.
std::vector<ChangeProposal> readRows(SQLite::Statement& q, std::vector<ChangeProposal>& rows) {
    while (q.executeStep()) rows.push_back(readProposalRow(q));
    return rows;
}

}  // namespace

ProposalStore::ProposalStore(const std::filesystem::path& path) {
    try {
        db_ = openAiDatabase(path);
        db_->exec(kCreateTable);
        db_->exec("CREATE INDEX IF NOT EXISTS idx_ai_proposals_state ON proposals(state, expires)");
    } catch (const std::exception& e) {
        // The message is copied before the reset, and a failure in either exec closes the store as
        // well: a connection without its table is not kept.
        openError_ = e.what();
        db_.reset();
        spdlog::error("[AiService] Could not open the proposal store: {}. Vyra cannot file change proposals until it "
                      "opens.",
                      openError_);
    }
}

// Defined here because the header only forward-declares SQLite::Database, and unique_ptr needs the
// complete type to destroy it.
ProposalStore::~ProposalStore() = default;

// Stores the proposal as pending whatever p.state says; p.id and the approver fields are ignored,
// and the table's defaults fill those columns. Returns the new id, or 0 on failure, which cannot
// be confused with a row because generated ids start at 1.
std::int64_t ProposalStore::insert(const ChangeProposal& p) {
    const std::lock_guard lock(mutex_);
    if (!db_) return 0;
    try {
        SQLite::Statement q(*db_,
                            "INSERT INTO proposals (kind, target, new_value, diff, base_hash, rationale, proposer, "
                            "proposer_role, surface, provider, model, prompt_tokens, completion_tokens, transcript_id, "
                            "created, expires, state, result) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                            "'pending', ?)");
        q.bind(1, proposalKindName(p.kind));
        q.bind(2, p.target);
        q.bind(3, compact(p.newValue));
        q.bind(4, p.diff);
        q.bind(5, p.baseHash);
        q.bind(6, p.rationale);
        q.bind(7, p.proposer);
        q.bind(8, p.proposerRole);
        q.bind(9, p.surface);
        q.bind(10, p.provider);
        q.bind(11, p.model);
        // SQLite integers are signed 64-bit. The cast back in readProposalRow reverses this one,
        // so token counts survive the round trip.
        q.bind(12, static_cast<std::int64_t>(p.promptTokens));
        q.bind(13, static_cast<std::int64_t>(p.completionTokens));
        q.bind(14, p.transcriptId);
        q.bind(15, p.created);
        q.bind(16, p.expires);
        // Parameter 17 although result is the 18th column listed: the literal 'pending' before it
        // takes no parameter number.
        q.bind(17, compact(p.result.is_object() ? p.result : json::object()));
        q.exec();
        // Still under the lock, so no other insert through this store can change the connection's
        // last row id first.
        return db_->getLastInsertRowid();
    } catch (const std::exception& e) {
        spdlog::error("[AiService] Could not store a change proposal: {}", e.what());
        return 0;
    }
}

// An unknown id, a closed store and a failed read all give nullopt; the caller cannot tell them
// apart.
std::optional<ChangeProposal> ProposalStore::get(std::int64_t id) {
    const std::lock_guard lock(mutex_);
    if (!db_) return std::nullopt;
    try {
        SQLite::Statement q(*db_, std::string("SELECT ") + kColumns + " FROM proposals WHERE id = ?");
        q.bind(1, id);
        if (q.executeStep()) return readProposalRow(q);
    } catch (const std::exception& e) {
        spdlog::error("[AiService] Could not read a change proposal: {}", e.what());
    }
    return std::nullopt;
}

// Returns the newest proposals first, one page at a time. Passing the last id of a page as
// beforeId gets the next page, and rows filed in between do not shift it. An empty state or a
// beforeId of 0 or less drops that filter.
std::vector<ChangeProposal> ProposalStore::list(const std::string& state, std::uint64_t limit, std::int64_t beforeId) {
    std::vector<ChangeProposal> rows;
    const std::lock_guard lock(mutex_);
    if (!db_) return rows;
    try {
        std::string sql = std::string("SELECT ") + kColumns + " FROM proposals WHERE 1=1";
        if (!state.empty()) sql += " AND state = ?";
        if (beforeId > 0) sql += " AND id < ?";
        sql += " ORDER BY id DESC LIMIT ?";
        SQLite::Statement q(*db_, sql);
        // Binding must follow the order in which the conditions were appended. With state
        // "pending", beforeId 40 and limit 1000, the parameters are 1 = pending, 2 = 40 and 3 =
        // 500; with neither filter the limit is parameter 1. A limit of 0 is raised to 1.
        int index = 1;
        if (!state.empty()) q.bind(index++, state);
        if (beforeId > 0) q.bind(index++, beforeId);
        q.bind(index, static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, 500)));
        readRows(q, rows);
    } catch (const std::exception& e) {
        spdlog::error("[AiService] Could not list change proposals: {}", e.what());
    }
    return rows;
}

std::int64_t ProposalStore::count(const std::string& state) {
    const std::lock_guard lock(mutex_);
    if (!db_) return 0;
    try {
        SQLite::Statement q(*db_, state.empty() ? "SELECT COUNT(*) FROM proposals"
                                                : "SELECT COUNT(*) FROM proposals WHERE state = ?");
        // Bound only when the SQL holds a placeholder, since binding an index that does not exist
        // throws.
        if (!state.empty()) q.bind(1, state);
        if (q.executeStep()) return q.getColumn(0).getInt64();
    } catch (const std::exception&) {
    }
    return 0;
}

// Times are compared as text, so `now` and the stored expires must share one format that sorts in
// time order. The comparison is strict: a proposal expiring exactly at `now` is not due yet. One
// call returns at most 500 rows, lowest ids first, and changes none of them; the rest show up once
// these have left the pending state.
std::vector<ChangeProposal> ProposalStore::listDueForExpiry(const std::string& now) {
    std::vector<ChangeProposal> rows;
    const std::lock_guard lock(mutex_);
    if (!db_) return rows;
    try {
        SQLite::Statement q(*db_, std::string("SELECT ") + kColumns +
                                      " FROM proposals WHERE state = 'pending' AND expires < ? ORDER BY id ASC LIMIT 500");
        q.bind(1, now);
        readRows(q, rows);
    } catch (const std::exception& e) {
        spdlog::error("[AiService] Could not scan for expired proposals: {}", e.what());
    }
    return rows;
}

// Of the second argument's fields and `d`, the state comes from the argument and d.state is
// ignored. The stored reason and result are replaced whole, so anything put there while the row
// was pending is lost unless `d` carries it.
bool ProposalStore::recordDecision(std::int64_t id, ProposalState state, const ChangeProposal& d) {
    const std::lock_guard lock(mutex_);
    if (!db_) return false;
    try {
        SQLite::Statement q(*db_,
                            "UPDATE proposals SET state = ?, approver = ?, approver_role = ?, decided = ?, reason = ?, "
                            "result = ? WHERE id = ? AND state = 'pending'");
        q.bind(1, proposalStateName(state));
        q.bind(2, d.approver);
        q.bind(3, d.approverRole);
        q.bind(4, d.decided);
        q.bind(5, d.reason);
        q.bind(6, compact(d.result.is_object() ? d.result : json::object()));
        q.bind(7, id);
        // exec returns the number of changed rows. If two deciders race, the first update changes
        // 1 row and the second finds no pending row, changes 0 and gets false; an unknown id gives
        // false too.
        return q.exec() == 1;
    } catch (const std::exception& e) {
        spdlog::error("[AiService] Could not record a proposal decision: {}", e.what());
        return false;
    }
}

// The state condition keeps a late call from overwriting the reason stored with a decision.
void ProposalStore::setPendingReason(std::int64_t id, const std::string& reason) {
    const std::lock_guard lock(mutex_);
    if (!db_) return;
    try {
        SQLite::Statement q(*db_, "UPDATE proposals SET reason = ? WHERE id = ? AND state = 'pending'");
        q.bind(1, reason);
        q.bind(2, id);
        q.exec();
    } catch (const std::exception&) {
    }
}

// Merges at the top level only: a stored {"a":1,"b":{"x":1}} with members {"b":{"y":2}} becomes
// {"a":1,"b":{"y":2}}. It has no state condition, so it also works on decided rows. The lock spans
// the read and the write, so two merges through this store cannot lose each other's keys.
void ProposalStore::mergeResult(std::int64_t id, const json& members) {
    const std::lock_guard lock(mutex_);
    if (!db_) return;
    try {
        SQLite::Statement read(*db_, "SELECT result FROM proposals WHERE id = ?");
        read.bind(1, id);
        if (!read.executeStep()) return;
        json stored = json::parse(read.getColumn(0).getString(), nullptr, false);
        if (!stored.is_object()) stored = json::object();
        if (members.is_object())
            for (const auto& [key, value] : members.items()) stored[key] = value;
        SQLite::Statement write(*db_, "UPDATE proposals SET result = ? WHERE id = ?");
        write.bind(1, compact(stored));
        write.bind(2, id);
        write.exec();
    } catch (const std::exception& e) {
        spdlog::error("[AiService] Could not update a proposal record: {}", e.what());
    }
}

// Each listed proposal gets the full token totals, not a share, so adding them up over proposals
// of one chat counts that chat more than once. No transaction is opened here: if one update fails,
// the ids before it keep theirs.
void ProposalStore::recordModelUsage(const std::vector<std::int64_t>& ids, const std::string& provider,
                                     const std::string& model, std::uint64_t promptTokens,
                                     std::uint64_t completionTokens, std::int64_t transcriptId) {
    if (ids.empty()) return;
    const std::lock_guard lock(mutex_);
    if (!db_) return;
    try {
        SQLite::Statement q(*db_,
                            "UPDATE proposals SET provider = ?, model = ?, prompt_tokens = ?, completion_tokens = ?, "
                            "transcript_id = ? WHERE id = ?");
        for (const std::int64_t id : ids) {
            q.bind(1, provider);
            q.bind(2, model);
            q.bind(3, static_cast<std::int64_t>(promptTokens));
            q.bind(4, static_cast<std::int64_t>(completionTokens));
            q.bind(5, transcriptId);
            q.bind(6, id);
            q.exec();
            // A finished statement must be reset before it can be bound and run again for the next
            // id.
            q.reset();
        }
    } catch (const std::exception& e) {
        spdlog::error("[AiService] Could not attach chat context to proposals: {}", e.what());
    }
}

// Returns how many rows were deleted. Like the expiry scan, it compares times as text, so cutoff
// needs the format used for decided. Pending rows are kept however old they are, and so are rows
// without a decision time.
std::int64_t ProposalStore::purgeDecidedBefore(const std::string& cutoff) {
    const std::lock_guard lock(mutex_);
    if (!db_) return 0;
    try {
        SQLite::Statement q(*db_, "DELETE FROM proposals WHERE state != 'pending' AND decided != '' AND decided < ?");
        q.bind(1, cutoff);
        return q.exec();
    } catch (const std::exception& e) {
        spdlog::error("[AiService] Could not purge old proposals: {}", e.what());
        return 0;
    }
}

}  // namespace arvane::ai::proposals
