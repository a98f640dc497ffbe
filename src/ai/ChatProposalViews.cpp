/*
 * Asks the proposal service for the detail of each id in a chat outcome, on behalf of the given
 * actor, and gathers the bodies into one JSON array.
 */
#include "ai/ChatProposalViews.h"

#include <nlohmann/json.hpp>

#include "ai/AiService.h"
#include "ai/proposals/ProposalService.h"

namespace arvane::ai {

using json = nlohmann::json;

json chatProposalViews(AiService& service, const ChatOutcome& outcome, const proposals::Actor& actor) {
    json views = json::array();
    for (const std::int64_t id : outcome.proposalIds) {
        proposals::ProposalReply detail;
        try {
            detail = service.proposals().describe(id, actor);
        } catch (const std::exception&) {
            // A throw costs just this id its entry; the loop goes on with the next.
            continue;
        }
        if (detail.outcome != services::Outcome::Ok || !detail.body.is_object()) continue;
        const auto proposal = detail.body.find("proposal");
        if (proposal == detail.body.end() || !proposal->is_object() || proposal->value("kind", std::string()) != "tagWrite")
            continue;
        views.push_back(std::move(detail.body));
    }
    return views;
}

}  // namespace arvane::ai
