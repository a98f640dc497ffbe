/*
 * Sends a script step through the WebSocket transform evaluator into a fake runner and checks
 * which caller arrives there. The caller passed to evaluateFinal should come out as a ScriptCaller
 * with the same kind, user name and address.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/features/websocket/WebSocketTransforms.h"
#include "services/Caller.h"
#include "transforms/IScriptRunner.h"
#include "websocket/TransformChain.h"

namespace arvane::app {
namespace {

using nlohmann::json;

// Answers each run at once and keeps for whom it ran.
class RecordingRunner final : public transforms::IScriptRunner {
public:
    void evaluateFunctionBody(std::string, std::string inputJson, transforms::ScriptCaller caller, std::string,
                              transforms::ScriptCompletion done) override {
        // Recorded before done is called, so the entry exists by the time the completion runs.
        callers.push_back(std::move(caller));
        // Echoes the input as the script's result, so the 5 sent in comes back as 5 without any
        // script being run.
        done(inputJson, true, "");
    }
    std::vector<transforms::ScriptCaller> callers;
};

// A subscription's script step reaches the one script runner with the
// connection's caller as the WebSocket door holds it: who, and from where.
TEST(WebSocketTransforms, AScriptStepRunsForTheConnectionsCallerAndAddress) {
    security::auth::TokenClaims claims;
    claims.username = "dana";
    claims.role = "Designer";
    struct Case {
        services::Caller caller;
        transforms::ScriptCaller::Kind kind;
        std::string username;
    };
    const Case cases[] = {
        {services::Caller::signedInAs(claims, services::CallerSource::WebSocket, "10.1.2.3"),
         transforms::ScriptCaller::Kind::SignedIn, "dana"},
        {services::Caller::anonymous(services::CallerSource::WebSocket, "10.1.2.4"),
         transforms::ScriptCaller::Kind::Anonymous, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caller.address);
        // A new runner for each case, so the expected count of one covers this case alone.
        RecordingRunner runner;
        const WebSocketTransformEvaluator evaluator(&runner);
        std::optional<json> result;
        evaluator.evaluateFinal(
            json(5), websocket::parseTransformChain(json::parse(R"([{"type":"script","code":"return value"}])")),
            c.caller, [&](json value, std::optional<websocket::TransformError> error) {
                EXPECT_FALSE(error.has_value());
                result = std::move(value);
            });
        // Can be read at once because the runner completes inside the call. A completion that
        // never ran leaves the optional empty, which does not equal 5.
        ASSERT_EQ(result, json(5));
        ASSERT_EQ(runner.callers.size(), 1u);
        EXPECT_EQ(runner.callers[0].kind, c.kind);
        EXPECT_EQ(runner.callers[0].username, c.username);
        EXPECT_EQ(runner.callers[0].address, c.caller.address);
    }
}

}  // namespace
}  // namespace arvane::app
