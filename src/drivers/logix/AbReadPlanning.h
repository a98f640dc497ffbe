#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace arvane::drivers {

// One requested member of a base tag: the member names below the base tag,
// outermost first, and the bytes of reading it alone.
struct AggregationMember {
    std::vector<std::string> path;
    std::uint32_t size = 0;
};

// One entry of a plan: the members it serves and the structure (or member)
// that is read. depth is how many path names name the read target; an
// aggregate entry reads that structure whole and cuts its members out.
struct StructReadPlan {
    std::vector<std::size_t> memberIndices;
    std::size_t depth = 0;
    bool aggregate = false;
};

// Size of the structure named by the base tag and the first `depth` path
// names of member `index`; nothing when it is no structure or unknown.
using StructSizeFn = std::function<std::optional<std::uint32_t>(std::size_t index, std::size_t depth)>;

// Bottom-up choice, per structure level, between reading the members (or the
// best plans of their sub-structures) one by one and reading the enclosing
// structure whole, whichever costs fewer bytes (a tie reads it whole). Members
// whose path ends where others go deeper (a STRING member beside its own .LEN)
// get a plan of their own at that level; no path is read past its end.
std::vector<StructReadPlan> planStructReads(const std::vector<AggregationMember>& members, const StructSizeFn& sizeAt,
                                            std::uint32_t overheadBytes, std::uint32_t maxAggregateBytes);

// Positions of identical address texts, grouped in order of first appearance.
std::vector<std::vector<std::size_t>> groupIdenticalAddresses(const std::vector<std::size_t>& positions,
                                                              const std::vector<std::string>& addresses);

struct ReadOutcome {
    bool succeeded = false;
    std::int32_t size = 0;
    bool sizeKnown = false;
};
// One flag per entry of readOfAddress: its read is unknown, failed, or
// returned a size other than the one expected (0: none expected).
std::vector<bool> failedAddressMask(const std::vector<std::size_t>& readOfAddress,
                                    const std::vector<ReadOutcome>& outcomes,
                                    const std::vector<std::int32_t>& expectedSizes);

std::size_t commonPathPrefix(const std::vector<std::vector<std::string>>& paths);

bool withinAggregationBudget(std::uint32_t structSize, std::uint32_t requestedBytes, std::uint32_t ratio,
                             std::uint32_t maxBytes);

}  // namespace arvane::drivers
