#include "drivers/logix/AbReadPlanning.h"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace arvane::drivers {

namespace {

struct Plan {
    std::uint64_t cost = 0;
    std::vector<StructReadPlan> groups;
};

Plan planLevel(const std::vector<AggregationMember>& members, const std::vector<std::size_t>& positions,
               std::size_t level, const StructSizeFn& sizeAt, std::uint32_t overhead, std::uint32_t maxAggregate) {
    std::map<std::string, std::vector<std::size_t>> byName;
    for (const auto p : positions) byName[members[p].path[level]].push_back(p);

    Plan plan;
    for (const auto& [name, keyed] : byName) {
        std::vector<std::size_t> endHere;
        std::vector<std::size_t> deeper;
        for (const auto p : keyed) (members[p].path.size() == level + 1 ? endHere : deeper).push_back(p);
        if (deeper.empty()) {
            plan.cost += static_cast<std::uint32_t>(overhead + members[endHere.front()].size);
            plan.groups.push_back(StructReadPlan{endHere, level + 1, false});
            continue;
        }
        auto sub = planLevel(members, deeper, level + 1, sizeAt, overhead, maxAggregate);
        if (endHere.empty()) {
            plan.cost += sub.cost;
            for (auto& g : sub.groups) plan.groups.push_back(std::move(g));
            continue;
        }
        // The key names a structure that is asked for itself and for its
        // members: both sides read separately, or the structure once.
        const std::uint64_t separate = static_cast<std::uint32_t>(overhead + members[endHere.front()].size) + sub.cost;
        const auto size = sizeAt(endHere.front(), level + 1);
        if (size && *size <= maxAggregate && static_cast<std::uint64_t>(overhead) + *size <= separate) {
            plan.cost += static_cast<std::uint64_t>(overhead) + *size;
            plan.groups.push_back(StructReadPlan{keyed, level + 1, true});
            continue;
        }
        plan.cost += separate;
        plan.groups.push_back(StructReadPlan{endHere, level + 1, false});
        for (auto& g : sub.groups) plan.groups.push_back(std::move(g));
    }
    const auto size = sizeAt(positions.front(), level);
    if (size && *size <= maxAggregate && static_cast<std::uint64_t>(overhead) + *size <= plan.cost) {
        Plan whole;
        whole.cost = static_cast<std::uint64_t>(overhead) + *size;
        whole.groups.push_back(StructReadPlan{positions, level, true});
        return whole;
    }
    return plan;
}

}  // namespace

std::vector<StructReadPlan> planStructReads(const std::vector<AggregationMember>& members, const StructSizeFn& sizeAt,
                                            std::uint32_t overheadBytes, std::uint32_t maxAggregateBytes) {
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < members.size(); ++i)
        if (!members[i].path.empty()) positions.push_back(i);
    if (positions.empty()) return {};
    return planLevel(members, positions, 0, sizeAt, overheadBytes, maxAggregateBytes).groups;
}

std::vector<std::vector<std::size_t>> groupIdenticalAddresses(const std::vector<std::size_t>& positions,
                                                              const std::vector<std::string>& addresses) {
    std::vector<std::vector<std::size_t>> groups;
    std::unordered_map<std::string, std::size_t> slot;
    for (const auto p : positions) {
        const auto [it, added] = slot.emplace(addresses[p], groups.size());
        if (added) groups.emplace_back();
        groups[it->second].push_back(p);
    }
    return groups;
}

std::vector<bool> failedAddressMask(const std::vector<std::size_t>& readOfAddress,
                                    const std::vector<ReadOutcome>& outcomes,
                                    const std::vector<std::int32_t>& expectedSizes) {
    std::vector<bool> failed(readOfAddress.size(), false);
    for (std::size_t i = 0; i < readOfAddress.size(); ++i) {
        const auto r = readOfAddress[i];
        if (r >= outcomes.size() || !outcomes[r].succeeded) {
            failed[i] = true;
            continue;
        }
        if (r < expectedSizes.size() && expectedSizes[r] != 0 && outcomes[r].sizeKnown &&
            outcomes[r].size != expectedSizes[r])
            failed[i] = true;
    }
    return failed;
}

std::size_t commonPathPrefix(const std::vector<std::vector<std::string>>& paths) {
    if (paths.empty()) return 0;
    std::size_t shortest = paths.front().size();
    for (const auto& p : paths) shortest = std::min(shortest, p.size());
    for (std::size_t level = 0; level < shortest; ++level)
        for (const auto& p : paths)
            if (p[level] != paths.front()[level]) return level;
    return shortest;
}

bool withinAggregationBudget(std::uint32_t structSize, std::uint32_t requestedBytes, std::uint32_t ratio,
                             std::uint32_t maxBytes) {
    const std::uint64_t allowed = static_cast<std::uint64_t>(ratio) * std::max<std::uint32_t>(requestedBytes, 1);
    return structSize <= maxBytes && structSize <= allowed;
}

}  // namespace arvane::drivers
