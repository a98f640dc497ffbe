#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "signatures/ChainRecord.h"

namespace arvane::signatures {

// HeadMismatch: the chain's recorded head (its last entry id and hash, kept
// apart from the table) is missing, fails its MAC, or names a record the
// table no longer holds as it was: records were deleted from the end.
enum class ChainViolationKind : std::int32_t { HashMismatch = 0, ChainBreak = 1, SequenceGap = 2, HeadMismatch = 3 };

std::string_view chainViolationName(ChainViolationKind kind);

struct ChainViolation {
    ChainViolationKind kind = ChainViolationKind::HashMismatch;
    std::int64_t entryId = 0;
    std::string detail;
};

struct ChainVerificationResult {
    std::vector<ChainViolation> violations;
    std::uint64_t recordsChecked = 0;
    bool readFailed = false;
    std::uint64_t droppedViolations = 0;

    bool ok() const { return violations.empty() && !readFailed; }
};

inline constexpr std::size_t kVerifyPageSize = 500;
inline constexpr std::size_t kMaxKeptViolations = 1000;
inline constexpr std::size_t kMaxReportedViolations = 10;

// Walks records in ascending entryId order: gaps, broken links and MACs
// that do not recompute. Memory stays bounded by the kept violations.
class ChainVerifier final {
public:
    explicit ChainVerifier(std::string key) : key_(std::move(key)) {}

    void check(const ChainRecord& record);
    ChainVerificationResult result(bool readFailed) const;
    void addViolation(ChainViolation violation);

private:

    std::string key_;
    std::vector<ChainViolation> violations_;
    std::uint64_t recordsChecked_ = 0;
    std::uint64_t droppedViolations_ = 0;
    std::string lastHash_{kChainGenesisHash};
    std::int64_t lastEntryId_ = 0;
};

// The result in at most 13 critical log lines; nothing for a clean result.
void reportChainVerification(const ChainVerificationResult& result, std::string_view trigger) noexcept;

}  // namespace arvane::signatures
