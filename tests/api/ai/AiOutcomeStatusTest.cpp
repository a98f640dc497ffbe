// The AI services end in a domain outcome and the REST routes say it as HTTP
// once. Clients read these statuses, so every error code keeps the status it
// has always answered with.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/AiRecords.h"
#include "api/OutcomeStatus.h"
#include "services/Outcome.h"

namespace arvane::test {
namespace {

using services::Outcome;

TEST(AiOutcomeStatus, EveryAiErrorCodeAnswersTheStatusClientsKnow) {
    struct Case {
        std::string code;
        int status;
    };
    const std::vector<Case> cases = {
        {"FORBIDDEN", 403},
        {"FEATURE_DISABLED", 403},
        {"BAD_REQUEST", 400},
        {"NOT_FOUND", 404},
        {"PAYLOAD_TOO_LARGE", 413},
        {"NOT_CONFIGURED", 503},
        {"BUSY", 503},
        {"STOPPING", 503},
        {"BUDGET_EXCEEDED", 429},
        {"RATE_LIMITED", 429},
        {"TRIGGER_CAP", 429},
        {"AGENT_INVALID", 409},
        {"AGENT_DISABLED", 409},
        {"DUPLICATE_TRIGGER", 409},
        {"PROVIDER_TIMEOUT", 504},
        {"PROVIDER_UNREACHABLE", 502},
        {"PROVIDER_ERROR", 502},
        {"PROVIDER_BAD_RESPONSE", 502},
        {"PROVIDER_RATE_LIMITED", 502},
        {"PROVIDER_REJECTED", 502},
        {"PROVIDER_RESPONSE_TOO_LARGE", 502},
        {"STEP_LIMIT", 422},
        {"VALIDATION_FAILED", 422},
        {"CANCELLED", 499},
        {"INTERNAL_ERROR", 500},
        {"", 500},
        {"forbidden", 500},  // codes match exactly
    };
    for (const Case& c : cases) EXPECT_EQ(api::httpStatusOf(ai::aiErrorOutcome(c.code)), c.status) << c.code;
}

// A version-control reply handed to the proposal service comes back out of
// the proposal route with the status it had.
TEST(AiOutcomeStatus, AReplyStatusOfTheGatewayComesBackAsItWent) {
    for (const int status : {200, 201, 202, 400, 401, 403, 404, 409, 413, 422, 429, 499, 500, 502, 503, 504, 507})
        EXPECT_EQ(api::httpStatusOf(api::outcomeOfHttpStatus(status)), status) << status;
    EXPECT_EQ(api::outcomeOfHttpStatus(400), Outcome::Invalid);
    EXPECT_EQ(api::outcomeOfHttpStatus(418), Outcome::Failed);
    EXPECT_EQ(api::outcomeOfHttpStatus(0), Outcome::Failed);
}

}  // namespace
}  // namespace arvane::test
