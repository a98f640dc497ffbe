/*
 * Translates the kind and state of a proposal to and from their words, and builds the JSON form of
 * a whole proposal from them. Parsing is exact and case-sensitive, and an unknown word gives
 * nullopt instead of a default.
 */
#include "ai/proposals/ChangeProposal.h"

namespace arvane::ai::proposals {

// Any value other than ResourceChange reads as "tagWrite".
std::string proposalKindName(ProposalKind kind) {
    return kind == ProposalKind::ResourceChange ? "resourceChange" : "tagWrite";
}

std::optional<ProposalKind> parseProposalKind(std::string_view text) {
    if (text == "tagWrite") return ProposalKind::TagWrite;
    if (text == "resourceChange") return ProposalKind::ResourceChange;
    return std::nullopt;
}

std::string proposalStateName(ProposalState state) {
    switch (state) {
        case ProposalState::Approved: return "approved";
        case ProposalState::Rejected: return "rejected";
        case ProposalState::Expired: return "expired";
        case ProposalState::Failed: return "failed";
        // Pending shares the final return with values outside the enum.
        case ProposalState::Pending: break;
    }
    return "pending";
}

std::optional<ProposalState> parseProposalState(std::string_view text) {
    // Comparing with proposalStateName keeps the words in one place, but a new state must also be
    // added to this list or it cannot be parsed.
    for (const auto state : {ProposalState::Pending, ProposalState::Approved, ProposalState::Rejected,
                             ProposalState::Expired, ProposalState::Failed}) {
        if (text == proposalStateName(state)) return state;
    }
    return std::nullopt;
}

nlohmann::json proposalToJson(const ChangeProposal& p) {
    nlohmann::json out = {
        {"id", p.id},
        {"kind", proposalKindName(p.kind)},
        {"target", p.target},
        {"newValue", p.newValue},
        {"rationale", p.rationale},
        {"proposer", p.proposer},
        {"proposerRole", p.proposerRole},
        {"surface", p.surface},
        {"provider", p.provider},
        {"model", p.model},
        {"promptTokens", p.promptTokens},
        {"completionTokens", p.completionTokens},
        {"transcriptId", p.transcriptId},
        {"created", p.created},
        {"expires", p.expires},
        {"state", proposalStateName(p.state)},
        {"approver", p.approver},
        {"approverRole", p.approverRole},
        {"decided", p.decided},
        {"reason", p.reason},
        {"result", p.result.is_object() ? p.result : nlohmann::json::object()},
    };
    // A tag write has no diff or base file, so these members are absent for it, not empty.
    if (p.kind == ProposalKind::ResourceChange) {
        out["diff"] = p.diff;
        out["baseHash"] = p.baseHash;
        // An empty base hash is the mark of a new file; approveResource relies on the same rule.
        out["newFile"] = p.baseHash.empty();
    }
    return out;
}

}  // namespace arvane::ai::proposals
