/*
 * Checks a signature chain record by record and logs what it finds. A ChainVerifier carries the
 * last id and hash from one check call to the next, so one instance serves one walk, fed in
 * ascending entryId order from the start of the chain. Violations are collected without stopping
 * the walk, result copies them out, and reportChainVerification writes them to the log.
 */
#include "signatures/ChainVerification.h"

#include <spdlog/spdlog.h>

namespace arvane::signatures {

std::string_view chainViolationName(ChainViolationKind kind) {
    switch (kind) {
        case ChainViolationKind::HashMismatch: return "HashMismatch";
        case ChainViolationKind::ChainBreak: return "ChainBreak";
        case ChainViolationKind::SequenceGap: return "SequenceGap";
        case ChainViolationKind::HeadMismatch: return "HeadMismatch";
    }
    // Reached only by a value outside the enumerators.
    return "Unknown";
}

void ChainVerifier::check(const ChainRecord& record) {
    // The first record may have any id, since nothing precedes it. With ids 5, 6, 8 the third call
    // expects 7 and reports a gap at 8, and the next call expects 9.
    const std::int64_t expected = recordsChecked_ == 0 ? record.entryId : lastEntryId_ + 1;
    lastEntryId_ = expected;
    ++recordsChecked_;
    if (record.entryId != expected) {
        addViolation({ChainViolationKind::SequenceGap, record.entryId,
                      "expected entryId " + std::to_string(expected) + " but found " + std::to_string(record.entryId)});
    }
    // For the first record lastHash_ is still the genesis hash, so a chain whose beginning was
    // removed shows up here.
    if (record.prevHash != lastHash_) {
        addViolation({ChainViolationKind::ChainBreak, record.entryId,
                      "prevHash does not match the preceding record's currentHash"});
    }
    const std::string recomputed = computeRecordHmac(key_, record);
    // An empty result means that the HMAC could not be computed. It counts as a mismatch, or a
    // record with an empty currentHash would compare as equal.
    if (recomputed.empty() || recomputed != record.currentHash) {
        addViolation({ChainViolationKind::HashMismatch, record.entryId,
                      "recomputed HMAC does not match the stored currentHash"});
    }
    // Continues from the stored hash, not the recomputed one, so an altered record does not make
    // the intact records after it fail as well.
    lastHash_ = record.currentHash;
    lastEntryId_ = record.entryId;
}

void ChainVerifier::addViolation(ChainViolation violation) {
    // Past the limit violations are counted but not kept, so a badly damaged chain cannot fill the
    // memory.
    if (violations_.size() >= kMaxKeptViolations) {
        ++droppedViolations_;
        return;
    }
    violations_.push_back(std::move(violation));
}

ChainVerificationResult ChainVerifier::result(bool readFailed) const {
    return ChainVerificationResult{violations_, recordsChecked_, readFailed, droppedViolations_};
}

void reportChainVerification(const ChainVerificationResult& result, std::string_view trigger) noexcept {
    try {
        if (result.ok()) return;
        if (result.readFailed || result.violations.empty()) {
            spdlog::critical(
                "[TamperEvidentAuditLog] the e-signature audit chain could not be READ during {} verification; its "
                "integrity is UNKNOWN.",
                trigger);
            // Without violations there is nothing more to list. A read failure that comes with
            // violations goes on to report both.
            if (result.violations.empty()) return;
        }
        const std::size_t listed = result.violations.size();
        for (std::size_t i = 0; i < listed && i < kMaxReportedViolations; ++i) {
            const auto& v = result.violations[i];
            spdlog::critical("[TamperEvidentAuditLog] chain integrity violation ({}): {} at entry {} - {}", trigger,
                             chainViolationName(v.kind), v.entryId, v.detail);
        }
        // With 25 violations, ten are written out above and this line reports 15 more.
        if (listed > kMaxReportedViolations) {
            spdlog::critical("[TamperEvidentAuditLog] ... and {} more violation(s).", listed - kMaxReportedViolations);
        }
        spdlog::critical(
            "[TamperEvidentAuditLog] the e-signature audit chain FAILED verification ({} violation(s) over {} "
            "record(s)). The gateway keeps running; treat the records as tampered until investigated.",
            listed, result.recordsChecked);
    } catch (...) {
        // A report that cannot be logged must not take its caller down.
    }
}

}  // namespace arvane::signatures
