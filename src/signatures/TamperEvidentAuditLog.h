#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "signatures/ChainRecord.h"
#include "signatures/ChainVerification.h"

namespace SQLite {
class Database;
}

namespace arvane::signatures {

// The e-signature audit chain: an append-only SQLite table where each row
// carries the HMAC of its fields and of the row before it. Changing,
// reordering or removing a row in the middle shows up at verification.
// Rows removed from the end (or all of them) leave a consistent table, so
// the chain's head, its last entry id and hash under a MAC, is kept in a
// file of its own beside the key, out of reach of a deletion of rows.
class TamperEvidentAuditLog final {
public:
    // Throws for an empty key, an unopenable database and a tail that cannot
    // be read: resuming at 1 over existing rows would fork the chain. An
    // empty `headPath` keeps no head (deletions from the end go unseen).
    TamperEvidentAuditLog(const std::string& dbPath, std::string key, std::string headPath = {});
    ~TamperEvidentAuditLog();
    TamperEvidentAuditLog(const TamperEvidentAuditLog&) = delete;
    TamperEvidentAuditLog& operator=(const TamperEvidentAuditLog&) = delete;

    // Fills entryId, prevHash, the timestamp when empty and currentHash, and
    // stores the record; empty (and logged) when nothing was stored.
    std::optional<ChainRecord> append(ChainRecord record);

    std::vector<ChainRecord> allRecords(bool& ok) const;
    std::vector<ChainRecord> allRecords() const;

    // Page by page, holding the lock only while a page is read.
    ChainVerificationResult verifyAll() const;
    static ChainVerificationResult verifyRecords(const std::vector<ChainRecord>& records, const std::string& key);
    static void reportVerification(const ChainVerificationResult& result, const std::string& trigger) noexcept {
        reportChainVerification(result, trigger);
    }

    std::int64_t lastEntryId() const;
    // Changes whenever the chain or its head changes, through this object or
    // any other writer of the file: a verification result is only as recent
    // as the stamp it was taken at.
    std::string stateStamp() const;

private:
    void createSchema();
    void resumeTail();
    bool writeHead(std::int64_t entryId, const std::string& hash) const;
    std::optional<std::string> storedHashOf(std::int64_t entryId) const;

    std::unique_ptr<SQLite::Database> db_;
    const std::string key_;
    const std::string headPath_;
    // A head found wrong when the chain was opened; every verification of
    // this run reports it, even after appends have written a new head.
    std::optional<ChainViolation> openFinding_;
    mutable std::mutex mutex_;
    std::int64_t lastEntryId_ = 0;
    std::string lastHash_{kChainGenesisHash};
};

}  // namespace arvane::signatures
