#include "signatures/TamperEvidentAuditLog.h"

#include <chrono>
#include <ctime>
#include <stdexcept>

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

namespace arvane::security {

namespace {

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

constexpr const char* kColumns =
    "entry_id, prev_hash, timestamp, signer_username, signer_role, witness_username, witness_role, action, "
    "target_path, meaning, comment, old_value, new_value, result, failure_reason, current_hash";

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

std::string utcNow() {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace

TamperEvidentAuditLog::TamperEvidentAuditLog(const std::string& dbPath, std::string key) : key_(std::move(key)) {
    if (key_.empty()) {
        throw std::runtime_error(
            "[AuditChain] refusing to start with an empty HMAC key \xE2\x80\x94 an e-signature audit chain with no key "
            "would sign nothing and verify nothing.");
    }
    db_ = std::make_unique<SQLite::Database>(dbPath, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000);
    db_->exec("PRAGMA journal_mode=WAL");
    createSchema();
    {
        std::lock_guard lock(mutex_);
        resumeTail();
    }
    spdlog::info("[AuditChain] opened '{}', resuming at entryId {}.", dbPath, lastEntryId_);
}

TamperEvidentAuditLog::~TamperEvidentAuditLog() = default;

void TamperEvidentAuditLog::createSchema() { db_->exec(kCreateTable); }

void TamperEvidentAuditLog::resumeTail() {
    try {
        SQLite::Statement st(*db_, "SELECT entry_id, current_hash FROM signature_audit_chain ORDER BY entry_id DESC LIMIT 1");
        if (st.executeStep()) {
            lastEntryId_ = st.getColumn(0).getInt64();
            lastHash_ = text(st, 1);
        } else {
            lastEntryId_ = 0;
            lastHash_ = std::string(kChainGenesisHash);
        }
    } catch (const std::exception& e) {
        spdlog::error("[AuditChain] failed to resume chain tail: {} \xE2\x80\x94 refusing to open the chain.", e.what());
        throw std::runtime_error(std::string("the e-signature chain's last record cannot be read: ") + e.what());
    }
}

std::int64_t TamperEvidentAuditLog::lastEntryId() const {
    std::lock_guard lock(mutex_);
    return lastEntryId_;
}

std::optional<ChainRecord> TamperEvidentAuditLog::append(ChainRecord record) {
    std::lock_guard lock(mutex_);
    record.entryId = lastEntryId_ + 1;
    record.prevHash = lastHash_;
    if (record.timestamp.empty()) record.timestamp = utcNow();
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
    lastEntryId_ = record.entryId;
    lastHash_ = record.currentHash;
    return record;
}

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

std::vector<ChainRecord> TamperEvidentAuditLog::allRecords() const {
    bool ok = true;
    return allRecords(ok);
}

ChainVerificationResult TamperEvidentAuditLog::verifyAll() const {
    ChainVerifier verifier(key_);
    std::int64_t cursor = INT64_MIN;
    bool readFailed = false;
    for (;;) {
        std::vector<ChainRecord> page;
        {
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
        for (const auto& record : page) verifier.check(record);
        if (!page.empty()) cursor = page.back().entryId;
        if (page.size() != kVerifyPageSize) break;
    }
    return verifier.result(readFailed);
}

ChainVerificationResult TamperEvidentAuditLog::verifyRecords(const std::vector<ChainRecord>& records,
                                                             const std::string& key) {
    ChainVerifier verifier(key);
    for (const auto& record : records) verifier.check(record);
    return verifier.result(false);
}

}  // namespace arvane::security
