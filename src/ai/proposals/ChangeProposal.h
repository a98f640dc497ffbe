#pragma once
// One change the assistant asks a person to make, from filing to decision,
// and its JSON form for models, tools, the REST API and the browser.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace arvane::ai::proposals {

enum class ProposalKind : std::int32_t { TagWrite = 0, ResourceChange = 1 };
enum class ProposalState : std::int32_t { Pending = 0, Approved = 1, Rejected = 2, Expired = 3, Failed = 4 };

struct ChangeProposal {
    std::int64_t id = 0;
    ProposalKind kind = ProposalKind::TagWrite;
    std::string target;
    nlohmann::json newValue;
    std::string diff;
    std::string baseHash;  // empty for a new file and for a tag write
    std::string rationale;
    std::string proposer;
    std::string proposerRole;
    std::string surface;
    std::string provider;
    std::string model;
    std::uint64_t promptTokens = 0;
    std::uint64_t completionTokens = 0;
    std::int64_t transcriptId = 0;
    std::string created;
    std::string expires;
    ProposalState state = ProposalState::Pending;
    std::string approver;
    std::string approverRole;
    std::string decided;
    std::string reason;
    nlohmann::json result = nlohmann::json::object();
};

std::string proposalKindName(ProposalKind kind);
std::optional<ProposalKind> parseProposalKind(std::string_view text);
std::string proposalStateName(ProposalState state);
std::optional<ProposalState> parseProposalState(std::string_view text);
nlohmann::json proposalToJson(const ChangeProposal& proposal);

}  // namespace arvane::ai::proposals
