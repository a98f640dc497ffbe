#pragma once
// What an operator sees of the proposals a chat filed: the same detail the
// proposal endpoint gives that person, for the tag writes only.

#include <nlohmann/json_fwd.hpp>

#include "ai/AiRecords.h"

namespace arvane::ai {

class AiService;
namespace proposals {
struct Actor;
}

// One detail per filed tag-write proposal, in filing order; other kinds and
// ids that cannot be shown are left out.
nlohmann::json chatProposalViews(AiService& service, const ChatOutcome& outcome, const proposals::Actor& actor);

}  // namespace arvane::ai
