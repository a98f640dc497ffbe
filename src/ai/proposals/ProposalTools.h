#pragma once
// The two tools through which a model asks for a change instead of making
// one: each files a pending proposal that a person approves or rejects.

#include <functional>

namespace arvane::ai {
class ToolRegistry;
}
namespace arvane::ai::validation {
class Validator;
}

namespace arvane::ai::proposals {

class ProposalService;

inline constexpr const char* kProposalNote =
    "NOTHING HAS BEEN CHANGED. This is a proposal: a person with the right permissions must review and approve it in "
    "Wendloria (Vyra > Proposals) before anything is applied. Do not tell the user the change was made.";

// `tagProposalsEnabled` is asked at every call, so switching the setting off
// refuses the tool at once. A proposed file's content is checked by the
// validator before anything is filed; without one it is filed unchecked.
void registerProposalTools(ToolRegistry& registry, ProposalService& service, std::function<bool()> tagProposalsEnabled,
                           const validation::Validator* validator = nullptr);

}  // namespace arvane::ai::proposals
