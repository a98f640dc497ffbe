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

namespace arvane::security {

// The e-signature audit chain: an append-only SQLite table where each row
// carries the HMAC of its fields and of the row before it. Changing,
// reordering or removing a row in the middle shows up at verification;
// rows removed from the end need an outside copy of the last hash.
class TamperEvidentAuditLog final {
public:
    // Throws for an empty key, an unopenable database and a tail that cannot
    // be read: resuming at 1 over existing rows would fork the chain.
    TamperEvidentAuditLog(const std::string& dbPath, std::string key);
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

private:
    void createSchema();
    void resumeTail();

    std::unique_ptr<SQLite::Database> db_;
    const std::string key_;
    mutable std::mutex mutex_;
    std::int64_t lastEntryId_ = 0;
    std::string lastHash_{kChainGenesisHash};
};

}  // namespace arvane::security
