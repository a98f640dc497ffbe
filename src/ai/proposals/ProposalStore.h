#pragma once
// The `proposals` table of the AI database. Failures are logged and answered
// with neutral results; the decision update applies only to a pending row,
// which is how one decision wins a race.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/proposals/ChangeProposal.h"

namespace SQLite {
class Database;
}

namespace arvane::ai::proposals {

class ProposalStore final {
public:
    // An empty path gives a private in-memory store. Never throws.
    explicit ProposalStore(const std::filesystem::path& path);
    ~ProposalStore();
    ProposalStore(const ProposalStore&) = delete;
    ProposalStore& operator=(const ProposalStore&) = delete;

    // Non-empty when the store did not open; it then stays closed.
    std::string openError() const { return openError_; }

    std::int64_t insert(const ChangeProposal& proposal);
    std::optional<ChangeProposal> get(std::int64_t id);
    std::vector<ChangeProposal> list(const std::string& state, std::uint64_t limit, std::int64_t beforeId);
    std::int64_t count(const std::string& state);
    std::vector<ChangeProposal> listDueForExpiry(const std::string& now);
    bool recordDecision(std::int64_t id, ProposalState state, const ChangeProposal& decision);
    void setPendingReason(std::int64_t id, const std::string& reason);
    void mergeResult(std::int64_t id, const nlohmann::json& members);
    void recordModelUsage(const std::vector<std::int64_t>& ids, const std::string& provider, const std::string& model,
                          std::uint64_t promptTokens, std::uint64_t completionTokens, std::int64_t transcriptId);
    std::int64_t purgeDecidedBefore(const std::string& cutoff);

private:
    std::mutex mutex_;
    std::unique_ptr<SQLite::Database> db_;
    std::string openError_;
};

}  // namespace arvane::ai::proposals
