/*
 * Keeps signing records in an SQLite table where each new record carries the hash of the one
 * before it and its own keyed hash. An optional head file outside the database names the newest
 * entry under a MAC, which lets the code notice records removed from the end. Opening compares
 * table and head to decide where numbering resumes, append extends both, and verifyAll reads the
 * table in pages and compares it with the head. The last entry number and hash in memory are
 * shared state under the mutex, and they move only after an insert succeeded.
 */
#include "signatures/TamperEvidentAuditLog.h"

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include "core/base/AtomicFile.h"
#include "core/base/SqliteFile.h"

namespace arvane::signatures {

namespace {

// entry_id is supplied by append, not chosen by SQLite. As primary key it makes a second insert of
// the same number fail instead of forking the chain.
constexpr const char* kCreateTable = R"(
        CREATE TABLE IF NOT EXISTS signature_audit_chain (
            entry_id         INTEGER PRIMARY KEY,
            prev_hash        TEXT    NOT NULL,
            timestamp        TEXT    NOT NULL,
            signer_username  TEXT    NOT NULL,
            signer_role      TEXT    NOT NULL DEFAULT '',
            witness_username TEXT    NOT NULL DEFAULT '',
            witness_role     TEXT    NOT NULL DEFAULT '',
            action           TEXT    NOT NULL,
            target_path      TEXT    NOT NULL DEFAULT '',
            meaning          TEXT    NOT NULL,
            comment          TEXT    NOT NULL DEFAULT '',
            old_value        TEXT    NOT NULL DEFAULT '',
            new_value        TEXT    NOT NULL DEFAULT '',
            result           TEXT    NOT NULL,
            failure_reason   TEXT    NOT NULL DEFAULT '',
            current_hash     TEXT    NOT NULL
        )
    )";

// The order is a contract with recordFromRow, which reads by position from 0 to 15. Change both
// together.
constexpr const char* kColumns =
    "entry_id, prev_hash, timestamp, signer_username, signer_role, witness_username, witness_role, action, "
    "target_path, meaning, comment, old_value, new_value, result, failure_reason, current_hash";

// Reads NULL as an empty string, so callers need no separate case for it.
std::string text(SQLite::Statement& st, int column) {
    const auto c = st.getColumn(column);
    return c.isNull() ? std::string() : c.getString();
}

ChainRecord recordFromRow(SQLite::Statement& st) {
    ChainRecord r;
    r.entryId = st.getColumn(0).getInt64();
    r.prevHash = text(st, 1);
    r.timestamp = text(st, 2);
    r.signerUsername = text(st, 3);
    r.signerRole = text(st, 4);
    r.witnessUsername = text(st, 5);
    r.witnessRole = text(st, 6);
    r.action = text(st, 7);
    r.targetPath = text(st, 8);
    r.meaning = text(st, 9);
    r.comment = text(st, 10);
    r.oldValue = text(st, 11);
    r.newValue = text(st, 12);
    r.result = text(st, 13);
    r.failureReason = text(st, 14);
    r.currentHash = text(st, 15);
    return r;
}

// First line of the head file. readHead compares it exactly, so a changed text makes existing head
// files Invalid.
constexpr const char* kHeadMagic = "kordo-esignature-chain-head 1";

// The text under the head's MAC, for example "chain-head:12:" followed by the hash of entry 12.
// Reading and writing share it; a change in its form would make the stored heads fail to verify.
std::string headMacText(std::int64_t entryId, const std::string& hash) {
    return "chain-head:" + std::to_string(entryId) + ":" + hash;
}

// Gives nullopt only when the file cannot be opened. An empty file gives an empty string, which
// readHead then reports as Invalid rather than Missing.
std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Missing and Invalid are kept apart because opening creates a missing head but holds an invalid
// one as a finding. The entry and hash are meaningful only when Valid.
struct HeadRead {
    enum class State { Missing, Invalid, Valid } state = State::Missing;
    std::int64_t entryId = 0;
    std::string hash;
};

// Expects four lines: the fixed first line, the entry number, the hash and the MAC. The number and
// hash are handed out only after the MAC over them matched.
HeadRead readHead(const std::string& path, const std::string& key) {
    HeadRead out;
    const auto text = readWholeFile(path);
    if (!text) return out;
    // From here the file exists, so each early return reports Invalid until the last check has
    // passed.
    out.state = HeadRead::State::Invalid;
    std::istringstream lines(*text);
    std::string magic, id, hash, mac;
    if (!std::getline(lines, magic) || magic != kHeadMagic || !std::getline(lines, id) ||
        !std::getline(lines, hash) || !std::getline(lines, mac))
        return out;
    std::int64_t entryId = 0;
    try {
        // stoll stops at the first character that is no digit, so "12x" would parse as 12; used is
        // then 2 against a size of 3 and the line is rejected. An empty or too large number throws
        // and ends the same way.
        std::size_t used = 0;
        entryId = std::stoll(id, &used);
        if (used != id.size() || entryId < 0) return out;
    } catch (const std::exception&) {
        return out;
    }
    const std::string expected = computeHmacHex(key, headMacText(entryId, hash));
    // An empty expected value means that no MAC could be computed. Without this test it would
    // equal an empty MAC line and the head would pass.
    if (expected.empty() || expected != mac) return out;
    out.state = HeadRead::State::Valid;
    out.entryId = entryId;
    out.hash = hash;
    return out;
}

// Gives UTC in whole seconds with a closing Z. The text is 20 characters for a four-digit year,
// well within the buffer.
std::string utcNow() {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace

// Order matters: the key is checked before any file is opened, the table must exist before the
// tail is read, and the tail must be known before the first append. A failure in these steps
// throws, so no half-opened log is left to use.
TamperEvidentAuditLog::TamperEvidentAuditLog(const std::string& dbPath, std::string key, std::string headPath)
    : key_(std::move(key)), headPath_(std::move(headPath)) {
    if (key_.empty()) {
        throw std::runtime_error(
            "[AuditChain] refusing to start with an empty HMAC key \xE2\x80\x94 an e-signature audit chain with no key "
            "would sign nothing and verify nothing.");
    }
    db_ = std::make_unique<SQLite::Database>(core::openSqliteDatabase(dbPath, {.busyTimeoutMs = 5000}));
    createSchema();
    {
        std::lock_guard lock(mutex_);
        resumeTail();
    }
    spdlog::info("[AuditChain] opened '{}', resuming at entryId {}.", dbPath, lastEntryId_);
}

TamperEvidentAuditLog::~TamperEvidentAuditLog() = default;

// Leaves an existing table as it is; a changed column list would not reach databases already
// created.
void TamperEvidentAuditLog::createSchema() { db_->exec(kCreateTable); }

// Finds the entry number and hash that the next append continues from, then reconciles them with
// the head file. The caller holds the mutex, as this changes the shared tail.
void TamperEvidentAuditLog::resumeTail() {
    try {
        SQLite::Statement st(*db_, "SELECT entry_id, current_hash FROM signature_audit_chain ORDER BY entry_id DESC LIMIT 1");
        if (st.executeStep()) {
            lastEntryId_ = st.getColumn(0).getInt64();
            lastHash_ = text(st, 1);
        } else {
            // With an empty table the first record becomes entry 1, with the genesis hash as its
            // prevHash.
            lastEntryId_ = 0;
            lastHash_ = std::string(kChainGenesisHash);
        }
    } catch (const std::exception& e) {
        spdlog::error("[AuditChain] failed to resume chain tail: {} \xE2\x80\x94 refusing to open the chain.", e.what());
        // Carrying on without the real tail would give the next record a wrong number and previous
        // hash, so opening fails instead.
        throw std::runtime_error(std::string("the e-signature chain's last record cannot be read: ") + e.what());
    }
    // Without a head path the table alone decides, and records missing from its end cannot be
    // noticed.
    if (headPath_.empty()) return;
    const HeadRead head = readHead(headPath_, key_);
    switch (head.state) {
        case HeadRead::State::Missing:
            // A new, empty chain has no head either, so only a chain with records is worth a
            // warning.
            if (lastEntryId_ > 0)
                spdlog::warn("[AuditChain] no chain head was kept yet; entry {} is the recorded head from now on.",
                             lastEntryId_);
            writeHead(lastEntryId_, lastHash_);
            return;
        case HeadRead::State::Invalid:
            // Kept in memory because the next append writes a fresh, valid head over the bad file.
            // verifyAll still reports the finding for as long as this object lives.
            openFinding_ = ChainViolation{ChainViolationKind::HeadMismatch, 0,
                                          "the chain head file does not carry a valid MAC: it was changed or replaced"};
            spdlog::critical("[AuditChain] the chain head file '{}' does not verify; the chain resumes at entry {}.",
                             headPath_, lastEntryId_);
            return;
        case HeadRead::State::Valid: break;
    }
    if (head.entryId > lastEntryId_) {
        // Records were deleted from the end. Going on from the table's tail
        // would close the gap for good; going on from the head keeps it visible.
        spdlog::critical(
            "[AuditChain] the chain's recorded head is entry {} but the last stored record is entry {}: records were "
            "deleted from the end of the chain. New records continue from the recorded head.",
            head.entryId, lastEntryId_);
        // With a head at 10 and a last row of 8, the next record becomes 11 and carries the hash
        // of entry 10, so entries 9 and 10 stay missing in plain sight.
        lastEntryId_ = head.entryId;
        lastHash_ = head.hash;
        return;
    }
    if (head.entryId < lastEntryId_) {
        // A stop between a record and its head leaves the head one behind.
        const auto stored = storedHashOf(head.entryId);
        // Head 0 stands for the empty chain and has no row, so its hash is compared with the
        // genesis hash. Otherwise the row it names must still carry the recorded hash: with head 6
        // and tail 7, entry 6 is looked up, and only a match moves the head to 7.
        if (head.entryId == 0 ? head.hash == kChainGenesisHash : stored && *stored == head.hash) {
            writeHead(lastEntryId_, lastHash_);
        } else {
            // The head is not moved forward here, and the finding outlives later appends that
            // rewrite the file.
            openFinding_ = ChainViolation{ChainViolationKind::HeadMismatch, head.entryId,
                                          "the record the chain head names does not carry the recorded hash"};
        }
    }
}

// Gives nullopt both for an absent entry and for a failed read, so the caller treats either as a
// mismatch. It takes no lock itself; resumeTail calls it with the mutex held.
std::optional<std::string> TamperEvidentAuditLog::storedHashOf(std::int64_t entryId) const {
    try {
        SQLite::Statement st(*db_, "SELECT current_hash FROM signature_audit_chain WHERE entry_id = ?");
        st.bind(1, static_cast<std::int64_t>(entryId));
        if (st.executeStep()) return text(st, 0);
    } catch (const std::exception& e) {
        spdlog::error("[AuditChain] reading entry {} failed: {}", entryId, e.what());
    }
    return std::nullopt;
}

// Replaces the head file as a whole, in the line order readHead expects. Failure is logged or
// returned as false, not thrown, so a record already inserted still counts as stored.
bool TamperEvidentAuditLog::writeHead(std::int64_t entryId, const std::string& hash) const {
    const std::string mac = computeHmacHex(key_, headMacText(entryId, hash));
    if (mac.empty()) return false;
    try {
        core::atomicWriteFile(headPath_,
                              std::string(kHeadMagic) + "\n" + std::to_string(entryId) + "\n" + hash + "\n" + mac + "\n",
                              true);
        return true;
    } catch (const std::exception& e) {
        spdlog::error("[AuditChain] could not record the chain head (entry {}) in '{}': {}", entryId, headPath_,
                      e.what());
        return false;
    }
}

// Builds a text to compare with an earlier one to see whether the chain or its head changed. It
// joins the last entry, SQLite's data version and the head file's content, for example "7:3:-"
// when the head file cannot be opened.
std::string TamperEvidentAuditLog::stateStamp() const {
    std::lock_guard lock(mutex_);
    // Needed beside the data version, which does not move for commits made through this same
    // connection.
    std::string stamp = std::to_string(lastEntryId_);
    try {
        // Moves whenever another connection commits to the file.
        stamp += ":" + std::to_string(db_->execAndGet("PRAGMA data_version").getInt64());
    } catch (const std::exception&) {
        stamp += ":?";
    }
    if (!headPath_.empty()) stamp += ":" + readWholeFile(headPath_).value_or("-");
    return stamp;
}

std::int64_t TamperEvidentAuditLog::lastEntryId() const {
    std::lock_guard lock(mutex_);
    return lastEntryId_;
}

// Numbers, links, hashes and inserts one record under a single lock, so two callers cannot take
// the same number or previous hash. Returns the completed record, or nullopt with the tail
// unchanged.
std::optional<ChainRecord> TamperEvidentAuditLog::append(ChainRecord record) {
    std::lock_guard lock(mutex_);
    // Number and link come from the shared tail and overwrite whatever the caller set: after entry
    // 4 the record becomes 5 and carries the hash of 4.
    record.entryId = lastEntryId_ + 1;
    record.prevHash = lastHash_;
    if (record.timestamp.empty()) record.timestamp = utcNow();
    // Computed last, once the other fields have their final values; a field changed afterwards
    // would no longer be the one that was passed to the hash.
    record.currentHash = computeRecordHmac(key_, record);
    if (record.currentHash.empty()) {
        spdlog::error(
            "[AuditChain] HMAC computation failed for entryId {} \xE2\x80\x94 refusing to append an unsigned chain "
            "record.",
            record.entryId);
        return std::nullopt;
    }
    try {
        SQLite::Statement st(*db_,
                             "INSERT INTO signature_audit_chain (entry_id, prev_hash, timestamp, signer_username, "
                             "signer_role,  witness_username, witness_role, action, target_path, meaning, comment,  "
                             "old_value, new_value, result, failure_reason, current_hash) VALUES (?, ?, ?, ?, ?, ?, "
                             "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        st.bind(1, static_cast<std::int64_t>(record.entryId));
        int i = 2;
        // These 15 texts fill parameters 2 to 16, so their order must follow the column list of
        // the INSERT. A swap would still insert, but store values under the wrong columns.
        for (const std::string* field :
             {&record.prevHash, &record.timestamp, &record.signerUsername, &record.signerRole,
              &record.witnessUsername, &record.witnessRole, &record.action, &record.targetPath, &record.meaning,
              &record.comment, &record.oldValue, &record.newValue, &record.result, &record.failureReason,
              &record.currentHash}) {
            st.bind(i++, *field);
        }
        st.exec();
    } catch (const std::exception& e) {
        spdlog::error("[AuditChain] failed to append entryId {}: {}", record.entryId, e.what());
        return std::nullopt;
    }
    // Moves only after the insert succeeded. If entry 5 fails, the tail stays at 4 and the next
    // attempt uses 5 again, leaving no gap.
    lastEntryId_ = record.entryId;
    lastHash_ = record.currentHash;
    // A head left behind by a failed write only lags: verification asks
    // that the record it names be there, which it is.
    if (!headPath_.empty()) writeHead(lastEntryId_, lastHash_);
    return record;
}

// Sets ok to false when the query fails, and the list may then hold just the rows read before the
// error. The lock is held for the whole read.
std::vector<ChainRecord> TamperEvidentAuditLog::allRecords(bool& ok) const {
    std::vector<ChainRecord> records;
    ok = true;
    std::lock_guard lock(mutex_);
    try {
        SQLite::Statement st(*db_, std::string("SELECT ") + kColumns +
                                       " FROM signature_audit_chain ORDER BY entry_id ASC");
        while (st.executeStep()) records.push_back(recordFromRow(st));
    } catch (const std::exception& e) {
        spdlog::error("[AuditChain] allRecords() query failed: {}", e.what());
        ok = false;
    }
    return records;
}

// Drops the success flag, so an empty list can mean an empty chain or a failed read. Use the other
// overload where that matters.
std::vector<ChainRecord> TamperEvidentAuditLog::allRecords() const {
    bool ok = true;
    return allRecords(ok);
}

// Feeds the stored records to a ChainVerifier in ascending order and looks for the entry that the
// head names on the way. Head findings are added after the last page.
ChainVerificationResult TamperEvidentAuditLog::verifyAll() const {
    ChainVerifier verifier(key_);
    // Read before the records: appends only move it forward, and the record
    // it names stays.
    const std::optional<HeadRead> head =
        headPath_.empty() ? std::nullopt : std::optional<HeadRead>(readHead(headPath_, key_));
    bool headSeen = false;
    bool headHashMatches = false;
    std::uint64_t records = 0;
    // The lowest possible start, so that rows with a zero or negative number are read and checked
    // too instead of being skipped.
    std::int64_t cursor = INT64_MIN;
    bool readFailed = false;
    for (;;) {
        std::vector<ChainRecord> page;
        {
            // Taken anew for each page, so appends can get in between pages during a long check.
            // The verifier runs outside the lock.
            std::lock_guard lock(mutex_);
            try {
                SQLite::Statement st(*db_, std::string("SELECT ") + kColumns +
                                               " FROM signature_audit_chain WHERE entry_id > ? ORDER BY entry_id "
                                               "ASC LIMIT ?");
                st.bind(1, static_cast<std::int64_t>(cursor));
                st.bind(2, static_cast<int>(kVerifyPageSize));
                while (st.executeStep()) page.push_back(recordFromRow(st));
            } catch (const std::exception& e) {
                spdlog::error("[AuditChain] verifyAll() query failed: {}", e.what());
                readFailed = true;
            }
        }
        if (readFailed) break;
        for (const auto& record : page) {
            verifier.check(record);
            ++records;
            // Only a Valid head is compared. Entries appended since it was read have higher
            // numbers and do not disturb the match.
            if (head && head->state == HeadRead::State::Valid && record.entryId == head->entryId) {
                headSeen = true;
                headHashMatches = record.currentHash == head->hash;
            }
        }
        // Continues after the last number seen rather than at a row offset, so gaps in the
        // numbering do not shift the pages.
        if (!page.empty()) cursor = page.back().entryId;
        // A short page is the last one. If the rows fill the pages exactly, one more query returns
        // an empty page and ends the loop.
        if (page.size() != kVerifyPageSize) break;
    }
    // After a failed read the named entry may simply not have been reached, so its absence proves
    // nothing and the head is left out.
    if (!readFailed && head) {
        const std::string id = std::to_string(head->entryId);
        switch (head->state) {
            case HeadRead::State::Missing:
                verifier.addViolation({ChainViolationKind::HeadMismatch, 0,
                                       "the chain head file is missing: records deleted from the end cannot be ruled "
                                       "out"});
                break;
            case HeadRead::State::Invalid:
                // Already the finding of the opening when it was wrong then.
                if (!openFinding_)
                    verifier.addViolation({ChainViolationKind::HeadMismatch, 0,
                                           "the chain head file does not carry a valid MAC: it was changed or "
                                           "replaced"});
                break;
            case HeadRead::State::Valid:
                // A head at 0 names no row and cannot be missing. A head at 10 with rows only up
                // to 8 ends here, even if those rows link up correctly.
                if (head->entryId > 0 && !headSeen) {
                    verifier.addViolation(
                        {ChainViolationKind::HeadMismatch, head->entryId,
                         records == 0 ? "the chain holds no records, but its recorded head is entry " + id +
                                            ": every record was deleted"
                                      : "entry " + id +
                                            ", the chain's recorded head, is missing: records were deleted from the "
                                            "end of the chain"});
                } else if (headSeen && !headHashMatches) {
                    verifier.addViolation({ChainViolationKind::HeadMismatch, head->entryId,
                                           "entry " + id + " does not carry the hash the chain's head recorded"});
                }
                break;
        }
        // Adds what opening found, even when the head file has since been rewritten and reads as
        // Valid.
        if (openFinding_) verifier.addViolation(*openFinding_);
    }
    // The flag passes on that reading stopped early, so the result is not taken from a partial
    // chain unnoticed.
    return verifier.result(readFailed);
}

// Checks a given list with a given key, without database or head file. The records must be in
// chain order, and entries cut from the end are not noticed here.
ChainVerificationResult TamperEvidentAuditLog::verifyRecords(const std::vector<ChainRecord>& records,
                                                             const std::string& key) {
    ChainVerifier verifier(key);
    for (const auto& record : records) verifier.check(record);
    return verifier.result(false);
}

}  // namespace arvane::signatures
