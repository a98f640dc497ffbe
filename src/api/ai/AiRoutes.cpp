// The routes of ProposalController, VyraAiController, AgentController, in declaration order (patterns are tried in
// this order), beside their handlers.

#include "api/ai/AgentController.h"
#include "api/ai/ProposalController.h"
#include "api/ai/VyraAiController.h"
#include "api/routes/RouteAccessRules.h"

namespace arvane::api {

namespace {

using namespace routes::access;

// The first member of each row is the key under which the controller's bind stores its handler;
// the two must change together. Restoring asks for kSourceControl, unlike the other rows here,
// which ask for kAiApprove.
constexpr RouteSpec kProposalRoutes[] = {
    {"list", "GET OPTIONS", "/api/ai/proposals", kAiApprove},
    {"getOne", "GET OPTIONS", "/api/ai/proposals/{1}", kAiApprove},
    {"approve", "POST OPTIONS", "/api/ai/proposals/{1}/approve", kAiApprove},
    {"reject", "POST OPTIONS", "/api/ai/proposals/{1}/reject", kAiApprove},
    {"restore", "POST OPTIONS", "/api/ai/proposals/{1}/restore", kSourceControl},
    {"proposeOldValue", "POST OPTIONS", "/api/ai/proposals/{1}/propose-old-value", kAiApprove},
};
// Listing and purging transcripts share one path and differ only by method. The last three rows
// ask for kAiUse; the others ask for kAiAdmin.
constexpr RouteSpec kVyraAiRoutes[] = {
    {"getStatus", "GET OPTIONS", "/api/ai/status", kAiAdmin},
    {"getSettings", "GET OPTIONS", "/api/ai/settings", kAiAdmin},
    {"putSettings", "PUT OPTIONS", "/api/ai/settings", kAiAdmin},
    {"listProviders", "GET OPTIONS", "/api/ai/providers", kAiAdmin},
    {"createProvider", "POST OPTIONS", "/api/ai/providers", kAiAdmin},
    {"updateProvider", "PUT OPTIONS", "/api/ai/providers/{1}", kAiAdmin},
    {"deleteProvider", "DELETE OPTIONS", "/api/ai/providers/{1}", kAiAdmin},
    {"testProvider", "POST OPTIONS", "/api/ai/providers/{1}/test", kAiAdmin},
    {"getUsage", "GET OPTIONS", "/api/ai/usage", kAiAdmin},
    {"listTranscripts", "GET OPTIONS", "/api/ai/transcripts", kAiAdmin},
    {"exportTranscripts", "GET OPTIONS", "/api/ai/transcripts/export", kAiAdmin},
    {"purgeTranscripts", "DELETE OPTIONS", "/api/ai/transcripts", kAiAdmin},
    {"chat", "POST OPTIONS", "/api/ai/chat", kAiUse},
    {"assist", "POST OPTIONS", "/api/ai/assist", kAiUse},
    {"summary", "POST OPTIONS", "/api/ai/summary", kAiUse},
};
// "runs" must stand before the {1} pattern: the other way round, GET /api/ai/agents/runs would be
// taken as a request for an agent named "runs". kSignedIn only lets signed-in callers in; the
// controller's admit then asks for AiAdmin on each route.
constexpr RouteSpec kAgentRoutes[] = {
    {"list", "GET OPTIONS", "/api/ai/agents", kSignedIn},
    {"runs", "GET OPTIONS", "/api/ai/agents/runs", kSignedIn},
    {"getRun", "GET OPTIONS", "/api/ai/agents/runs/{1}", kSignedIn},
    {"getOne", "GET OPTIONS", "/api/ai/agents/{1}", kSignedIn},
    {"putOne", "PUT OPTIONS", "/api/ai/agents/{1}", kSignedIn},
    {"runNow", "POST OPTIONS", "/api/ai/agents/{1}/run", kSignedIn},
};

}  // namespace

// A const at namespace scope is private to its file unless it is declared extern, and these rows
// are used from outside.
extern const ControllerRow kProposalControllerRow{"ProposalController", kProposalRoutes};
extern const ControllerRow kVyraAiControllerRow{"VyraAiController", kVyraAiRoutes};
extern const ControllerRow kAgentControllerRow{"AgentController", kAgentRoutes};

}  // namespace arvane::api
