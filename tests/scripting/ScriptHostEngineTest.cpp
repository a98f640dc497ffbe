// The script engine with script hosts switched on: which callers run in a
// host, and the real `arvane` bindings answering hosted scripts for the run's
// caller, so the access rules are the gateway's own.

#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <future>
#include <string>
#include <vector>

#include "scripting/ScriptEngineFixture.h"

namespace arvane::scripting::test {
namespace {

class HostedScriptTest : public ScriptEngineFixture {
protected:
    void startHosted(bool sandbox) {
        ScriptHostOptions options;
        options.executable = KORDO_SCRIPT_HOST;
        options.size = 2;
        engine->setScriptHosts(options);
        engine->setSandboxEnabled(sandbox);
        ASSERT_TRUE(engine->start());
    }
};

TEST_F(HostedScriptTest, CallersBelowAdminRunInAHostAndOnlyTrustedOnesStayHere) {
    startHosted(false);
    struct Case {
        const char* who;
        ScriptCaller caller;
        bool hosted;
    };
    const std::vector<Case> cases = {
        {"the gateway itself", ScriptCaller::gateway(), false},
        {"an Admin", ScriptCaller::person("root", "Admin"), false},
        {"an Operator", ScriptCaller::person("op", "Operator"), true},
        {"a Developer", ScriptCaller::person("dev", "Developer"), true},
        {"an anonymous session", ScriptCaller{}, true},
    };
    for (const auto& c : cases) {
        const auto outcome = evaluate("import os\nreturn os.getpid()", "null", c.caller);
        ASSERT_TRUE(outcome.ok) << c.who << ": " << outcome.error;
        const bool here = std::stoi(outcome.result) == static_cast<int>(::getpid());
        EXPECT_EQ(!here, c.hosted) << c.who;
    }
}

TEST_F(HostedScriptTest, HostedScriptsReachTagsThroughTheGatewayWithTheirCallersRights) {
    startHosted(true);
    // The gateway's own work at the Standard level runs hosted too.
    const auto written = evaluate("arvane.write_tag('[default]Output', 7)\nreturn arvane.read_tag('[default]Output')");
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_EQ(written.result, "7");
    EXPECT_EQ(value("[default]Output"), core::TagValue(std::int32_t{7}));

    const auto refused = evaluate("arvane.write_tag('[default]Output', 9)", "null", ScriptCaller{});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("[arvane.write_tag] refused for '[default]Output'"), std::string::npos)
        << refused.error;
    EXPECT_EQ(value("[default]Output"), core::TagValue(std::int32_t{7}));
}

TEST_F(HostedScriptTest, EventScriptsAndReportSourcesRunHostedWithTheirInputs) {
    startHosted(true);
    std::promise<std::pair<bool, std::string>> event;
    engine->evaluateEventScript("arvane.write_tag('[default]Text', self['name'] + ':' + event['kind'])",
                                R"({"name":"pump"})", R"({"kind":"click"})", ScriptCaller::gateway(), false,
                                [&](bool ok, std::string error) { event.set_value({ok, std::move(error)}); });
    const auto eventOutcome = event.get_future().get();
    EXPECT_TRUE(eventOutcome.first) << eventOutcome.second;
    EXPECT_EQ(value("[default]Text"), core::TagValue(std::string("pump:click")));

    const auto report = [&](const std::string& code) {
        std::promise<Evaluation> answer;
        engine->evaluateReportDataSource(code, R"({"rows":3})", ScriptCaller::gateway(),
                                         [&](std::string result, bool ok, std::string error) {
                                             answer.set_value({std::move(result), ok, std::move(error)});
                                         });
        return answer.get_future().get();
    };
    const auto rows = report("result = [{'n': i} for i in range(params['rows'])]");
    EXPECT_TRUE(rows.ok) << rows.error;
    EXPECT_EQ(nlohmann::json::parse(rows.result), nlohmann::json::parse(R"([{"n":0},{"n":1},{"n":2}])"));
    const auto missing = report("x = 1");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.result, "[]");
    EXPECT_EQ(missing.error, "script did not set module-level 'result'");
}

}  // namespace
}  // namespace arvane::scripting::test
