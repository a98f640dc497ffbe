// The agent routes over real HTTP, with the project document behind the
// configuration service and the scriptable model server: who may call them,
// the body checks of a save and a manual start, the audit rows of saves, and
// the run records they list and read.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <thread>

#include "ai/AiService.h"
#include "ai/support/ModelStub.h"
#include "api/support/HttpClient.h"
#include "api/support/ServerFixture.h"
#include "api/support/TestControllers.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "support/TagManagerSupport.h"

namespace arvane::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Runs the agent controller in a real server on top of a real AI service, whose only provider is
// the local model stub. Members are destroyed in reverse order, so the server goes before the AI
// service, the tag manager, the configuration and the accounts that its controller points to.
class AgentHttp : public ::testing::Test {
protected:
    void SetUp() override {
        // The stream is a temporary that closes at the end of this statement, so the whole
        // document is on disk before anything below runs. config_ was constructed earlier with the
        // same path, when the file did not exist yet.
        std::ofstream(state_.path() / "arvane_project.json")
            << json{{"projects", {{{"name", "Line1"}, {"agents", json::array()}}}}}.dump();
        ai::AiService::Options options;
        options.settingsPath = state_.path() / "arvane_ai.json";
        options.databasePath = state_.path() / "arvane_ai.db";
        service_ = std::make_unique<ai::AiService>(
            &auth_, &audit_, [] { return false; }, options);
        ai::AiSettings settings;
        ai::ProviderSettings p;
        p.id = "stub";
        p.name = "Stub";
        p.baseUrl = stub_.baseUrl() + "/v1";
        p.model = "stub-model";
        // Without retries, and with no key expected, a run depends on nothing but the stub's
        // answer.
        p.maxRetries = 0;
        p.expectsKey = false;
        p.locality = ai::ProviderLocality::Local;
        settings.providers = {p};
        settings.defaultProviderId = "stub";
        settings.features.agents = true;
        ASSERT_TRUE(service_->settings().save(settings));
        // Used for each model call that has no scripted answer, so a run's report is known in
        // advance.
        stub_.setDefault({{"text", "All quiet."}});
        api::ControllerProviders providers;
        // The factory hands out pointers and references to fixture members, which therefore have
        // to outlive the controller.
        providers.add(api::kAgentControllerRow, [this](const api::ControllerConfig&) {
            return std::make_unique<api::AgentController>(
                api::AgentController::Deps{.ai = service_.get(), .auth = auth_, .config = config_, .tags = *tags_});
        });
        gw_.server().activate(std::move(providers), {.authManager = &auth_});
        gw_.gate().open();
    }
    // Stops the service's background work while every member it uses still exists.
    void TearDown() override { service_->stop(); }

    // An empty bearer sends no Authorization header at all, which is how the tests make an
    // anonymous call.
    HttpReply call(const std::string& bearer, const std::string& method, const std::string& target,
                   const std::string& body = {}) {
        std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
        if (!bearer.empty()) headers["Authorization"] = bearer;
        return request(gw_.port(), method, target, headers, body);
    }
    // A definition with just the members a save needs. It leaves out maxSteps, which lets a test
    // see the default being filled in.
    static std::string agent() {
        return json{{"enabled", true},
                    {"trigger", {{"kind", "manual"}}},
                    {"instructions", "Say how the line runs."},
                    {"outputs", {"report"}}}
            .dump();
    }
    // Runs finish in the background, so this polls until "ended" is filled: 200 tries 50 ms apart,
    // about ten seconds. When time runs out it returns the last body seen, and the caller's check
    // of the outcome fails with that text. Parsing does not throw, so a broken body is simply
    // tried again.
    json finishedRun(std::int64_t id) {
        json run;
        for (int i = 0; i < 200; ++i) {
            const auto reply = call(admin_, "GET", "/api/ai/agents/runs/" + std::to_string(id));
            run = json::parse(reply.body, nullptr, false);
            if (reply.status == 200 && !run["ended"].get<std::string>().empty()) break;
            std::this_thread::sleep_for(50ms);
        }
        return run;
    }
    // Filters by action here and keeps the order in which the logger returned the rows.
    std::vector<security::AuditEntry> auditRows(const std::string& action) {
        std::vector<security::AuditEntry> rows;
        for (auto& e : audit_.query("", "", "", 500))
            if (e.action == action) rows.push_back(e);
        return rows;
    }

    kordo::aitest::ModelStub stub_;
    TempDir state_;
    core::ConfigStore store_;
    core::ConfigService config_{store_, state_.path() / "arvane_project.json"};
    security::auth::AuthManager auth_{std::string(48, 'k'), 3600, (state_.path() / "users.json").string(), 86400,
                                      (state_.path() / "refresh.json").string()};
    security::AuditLogger audit_{(state_.path() / "audit.db").string()};
    std::unique_ptr<core::TagManager> tags_ = kordo::tagsupport::makeTagManager(state_);
    std::unique_ptr<ai::AiService> service_;
    RunningServer gw_;
    // The tokens are made by auth_, so both strings have to be declared after it.
    const std::string admin_ = "Bearer " + auth_.issueTokenFor("ada", "Admin").value_or("");
    const std::string developer_ = "Bearer " + auth_.issueTokenFor("dev", "Developer").value_or("");
};

TEST_F(AgentHttp, EveryRouteNeedsAiAdminAndSavesAreCheckedAuditedAndStored) {
    for (const auto& [method, target] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/api/ai/agents"},
                                                          {"GET", "/api/ai/agents/runs"},
                                                          {"GET", "/api/ai/agents/runs/1"},
                                                          {"GET", "/api/ai/agents/x"},
                                                          {"PUT", "/api/ai/agents/x"},
                                                          {"POST", "/api/ai/agents/x/run"}}) {
        // No token gives 401 and a valid token of too low a role gives 403, so the two refusals
        // stay distinct. OPTIONS needs no token, as a browser's preflight request carries none.
        EXPECT_EQ(call("", method, target).status, 401) << method << " " << target;
        EXPECT_EQ(call(developer_, method, target, "{}").status, 403) << method << " " << target;
        const auto options = call("", "OPTIONS", target);
        EXPECT_EQ(options.status, 200) << target;
        EXPECT_TRUE(options.body.empty()) << target;
    }

    auto reply = call(admin_, "PUT", "/api/ai/agents/line");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json::parse(reply.body), (json{{"error", "BAD_REQUEST"}, {"message", "Body must be JSON."}}));
    reply = call(admin_, "PUT", "/api/ai/agents/line", "[]");
    EXPECT_EQ(reply.status, 400);
    // "[]" is valid JSON but no definition. This refusal carries a list of problems, empty here,
    // while a body that does not parse gets the plain error above.
    EXPECT_EQ(json::parse(reply.body)["problems"], json::array());
    EXPECT_EQ(reply.headers["cache-control"], "no-store");

    reply = call(admin_, "PUT", "/api/ai/agents/line", agent());
    ASSERT_EQ(reply.status, 201) << reply.body;
    const json created = json::parse(reply.body);
    // The author comes from the token, as the body sent above names nobody.
    EXPECT_EQ(created["author"], (json{{"name", "ada"}, {"role", "Admin"}}));
    EXPECT_EQ(created["project"], "Line1");
    EXPECT_EQ(created["principal"], "agent:line");
    // The first save of a name answers 201, and the same body sent again updates the agent with
    // 200.
    EXPECT_EQ(call(admin_, "PUT", "/api/ai/agents/line", agent()).status, 200);
    // The name in the path decides, and a body that gives a different one is refused.
    reply = call(admin_, "PUT", "/api/ai/agents/line", R"({"name": "other"})");
    EXPECT_EQ(reply.status, 400);
    // The document holds the normalised definition.
    EXPECT_EQ((*config_.document())["projects"][0]["agents"][0]["maxSteps"], 6);

    // Every answer of a save is audited, a refusal of a new name as a creation.
    const auto rowsOf = [&](const std::string& action) {
        // A multiset ignores the order of the rows but still counts duplicates, so a save that is
        // audited twice would fail.
        std::multiset<std::string> rows;
        for (const auto& e : auditRows(action)) rows.insert(e.username + " " + e.target + " " + e.result);
        return rows;
    };
    // Two refusals came before the creation, the empty body and "[]", but a single failure row is
    // expected, so one of the two leaves no row under this action.
    EXPECT_EQ(rowsOf("AI_AGENT_CREATE"),
              (std::multiset<std::string>{"ada agent=line error=BAD_REQUEST failure", "ada agent=line success"}));
    EXPECT_EQ(rowsOf("AI_AGENT_UPDATE"),
              (std::multiset<std::string>{"ada agent=line success", "ada agent=line error=BAD_REQUEST failure"}));

    reply = call(admin_, "GET", "/api/ai/agents");
    ASSERT_EQ(reply.status, 200);
    const json listed = json::parse(reply.body);
    EXPECT_EQ(listed["agents"].size(), 1u);
    EXPECT_EQ(listed["maxRunsPerMinute"], 10);
    EXPECT_EQ(listed["stats"].size(), 6u);
    reply = call(admin_, "GET", "/api/ai/agents/nobody");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(json::parse(reply.body)["message"], "No agent with that name.");
    // A read view sent back as it came is refused for its read-only members.
    reply = call(admin_, "PUT", "/api/ai/agents/line", call(admin_, "GET", "/api/ai/agents/line").body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json::parse(reply.body)["problems"].size(), 4u) << reply.body;
}

// The order of the checks matters as much as their texts: refusals first, then three starts that
// must run to the end, then the list and the single reads over exactly those three runs.
TEST_F(AgentHttp, AManualStartChecksItsBodyAndItsRunIsListedAndRead) {
    ASSERT_EQ(call(admin_, "PUT", "/api/ai/agents/line", agent()).status, 201);
    struct Refusal {
        std::string body;
        std::string message;
    };
    // Unknown fields are reported before wrong types, so "zeta" wins over a numeric input, and in
    // name order, so "alpha" comes before "zeta" although it was sent later. Comments are not
    // accepted as JSON. The 4097 bytes here are one over the limit; 4096 are accepted below.
    for (const Refusal& r : std::vector<Refusal>{
             {R"({"input": 5})", "'input' must be a string of at most 4096 bytes."},
             {json{{"input", std::string(4097, 'x')}}.dump(), "'input' must be a string of at most 4096 bytes."},
             {R"({"zeta": 1, "alpha": 2, "input": ""})", "Unknown field 'alpha'."},
             {R"({"input": 5, "zeta": 1})", "Unknown field 'zeta'."},
             {"null", "Body must be a JSON object."},
             {"[]", "Body must be a JSON object."},
             {"plain text", "Body must be a JSON object."},
             {R"({"input": "x" /* note */})", "Body must be a JSON object."}}) {
        const auto reply = call(admin_, "POST", "/api/ai/agents/line/run", r.body);
        EXPECT_EQ(reply.status, 400) << r.body;
        EXPECT_EQ(json::parse(reply.body)["message"], r.message) << r.body;
    }
    auto reply = call(admin_, "POST", "/api/ai/agents/nobody/run");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(json::parse(reply.body), (json{{"error", "NOT_FOUND"}, {"message", "No agent named 'nobody'."}}));

    std::vector<std::int64_t> ids;
    // No body, an empty object and an input of exactly 4096 bytes are all valid starts.
    for (const std::string& body : {std::string(), std::string("{}"), json{{"input", std::string(4096, 'x')}}.dump()}) {
        reply = call(admin_, "POST", "/api/ai/agents/line/run", body);
        // 202 only says that the run was accepted. Waiting for each run before starting the next
        // keeps the runs apart and their ids in starting order.
        ASSERT_EQ(reply.status, 202) << reply.body;
        const json accepted = json::parse(reply.body);
        EXPECT_EQ(accepted["accepted"], true);
        EXPECT_EQ(accepted["agent"], "line");
        ids.push_back(accepted["runId"]);
        const json run = finishedRun(ids.back());
        EXPECT_EQ(run["outcome"], "success") << run.dump();
        EXPECT_EQ(run["outputs"], json::array({{{"kind", "report"}, {"text", "All quiet."}}}));
        EXPECT_EQ(run["transcript"]["reply"], "All quiet.");
    }

    // Returns the ids in the order the route lists them, which lets each check below compare a
    // whole page.
    const auto runsOf = [&](const std::string& query) {
        const auto r = call(admin_, "GET", "/api/ai/agents/runs" + query);
        EXPECT_EQ(r.status, 200) << query;
        std::vector<std::int64_t> listed;
        const json body = json::parse(r.body);
        for (const auto& run : body["runs"]) listed.push_back(run["id"]);
        return listed;
    };
    const std::vector<std::int64_t> newestFirst{ids[2], ids[1], ids[0]};
    EXPECT_EQ(runsOf(""), newestFirst);
    // Zero and negative limits are raised to one, so only the newest run comes back. "%2B5"
    // decodes to "+5" and "abc" is no number, yet both requests succeed and list all three runs.
    EXPECT_EQ(runsOf("?limit=0"), std::vector<std::int64_t>{ids[2]});
    EXPECT_EQ(runsOf("?limit=-5"), std::vector<std::int64_t>{ids[2]});
    EXPECT_EQ(runsOf("?limit=%2B5"), newestFirst);
    EXPECT_EQ(runsOf("?limit=abc"), newestFirst);
    // "before" is exclusive: the run with that id is left out, and a client can pass the last id
    // of a page to get the next one.
    EXPECT_EQ(runsOf("?before=" + std::to_string(ids[2])), (std::vector<std::int64_t>{ids[1], ids[0]}));
    EXPECT_EQ(runsOf("?agent=x"), std::vector<std::int64_t>{});
    EXPECT_EQ(json::parse(call(admin_, "GET", "/api/ai/agents/runs").body)["retentionDays"], 30);
    const json first = json::parse(call(admin_, "GET", "/api/ai/agents/runs").body)["runs"][0];
    EXPECT_EQ(first.size(), 15u);
    EXPECT_EQ(first["trigger"], (json{{"kind", "manual"}, {"by", "ada"}}));

    // Ids are read more strictly than limits: "+5" is refused here. The last value has twenty
    // digits and exceeds the largest 64-bit signed integer, 9223372036854775807, so it must be
    // refused and not wrapped.
    for (const std::string id : {"abc", "12x", "%2B5", "12345678901234567890"})
        EXPECT_EQ(call(admin_, "GET", "/api/ai/agents/runs/" + id).status, 400) << id;
    // A negative id is still a well-formed number, so it passes the parser and ends as not found
    // instead of a bad request.
    reply = call(admin_, "GET", "/api/ai/agents/runs/-3");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(json::parse(reply.body)["message"], "No run with that id.");
}

}  // namespace
}  // namespace arvane::test
