// The agent service against the scriptable model server, a real AI store and
// audit trail and a project document in memory: the registry, the save rules
// and the recorded author, admission and its guards, runs with their limits
// and records, and the triggers.

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "ai/AiService.h"
#include "ai/agents/AgentService.h"
#include "ai/support/ModelStub.h"
#include "core/tags/EventBus.h"
#include "core/tags/InternalProvider.h"
#include "core/tags/TagManager.h"
#include "notifications/AlarmContext.h"
#include "notifications/AlarmNotificationService.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace arvane::ai::agents {
namespace {

using json = nlohmann::json;
using services::Outcome;
using namespace std::chrono_literals;
using kordo::aitest::ModelStub;

using kordo::testsupport::waitFor;

// A manual agent with one read tool and one report output, changed by a merge patch, so a patched
// array replaces the whole array. It has no name on purpose: put() takes the name as its own
// argument, and tests that write the project document directly add one through the patch.
json agent(const json& patch = json::object()) {
    json a{{"enabled", true},
           {"trigger", {{"kind", "manual"}}},
           {"instructions", "Look at the plant."},
           {"tools", {"probe"}},
           {"outputs", {"report"}}};
    a.merge_patch(patch);
    return a;
}

// Runs the real service in a fresh directory for each test, with a stub as the model and doc_ as
// the project. Tests reach the project in two ways: save() goes through the service and its rules,
// while setDocument() replaces the document behind its back, as an edit by hand would.
class AgentServiceTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last, after the stores whose files lie in it.
    kordo::testsupport::TempDir dir_{"agents"};
    ModelStub stub_;
    std::unique_ptr<security::auth::AuthManager> auth_ = std::make_unique<security::auth::AuthManager>(
        std::string(64, 'k'), 1800, (dir_ / "users.json").string(), 3600, (dir_ / "refresh.json").string());
    std::unique_ptr<security::AuditLogger> audit_ = std::make_unique<security::AuditLogger>((dir_ / "audit.db").string());
    // Holds raw pointers to auth_ and audit_, so it is declared after them and destroyed before
    // them.
    std::unique_ptr<AiService> ai_;
    // The three project hooks lock this around doc_, generation_ and reads_, since the service may
    // call them from its own threads. A test that touches the document directly takes it too.
    std::mutex docMutex_;
    json doc_ = json{{"projects", {{{"name", "p1"}, {"agents", json::array()}}}}};
    // Goes up with every change to doc_ and reaches the service through writeGeneration. Changing
    // doc_ without raising it would hide the change from that hook.
    std::int64_t generation_ = 0;
    // Counts readDocument calls, so that a test can show the registry answering without reading
    // the project again.
    int reads_ = 0;
    const AgentService::Author admin_{"ann", "Admin"};

    void SetUp() override {
        // A role with AiAdmin and nothing else: enough to save an agent, but without the
        // HistoryRead that the probe tool needs. Several tests rest on that gap.
        ASSERT_TRUE(auth_->addRole("Keeper", {security::auth::Capability::AiAdmin}));
        makeService();
    }

    // Builds a service with its two test tools, the stub provider and the project hooks. The file
    // paths do not change, so a second call finds the runs stored by the first. Tests that rebuild
    // call ai_.reset() beforehand, because the assignment would otherwise construct the new
    // service while the old one still had the same files in use.
    void makeService(std::size_t modelThreads = 2, std::size_t modelQueue = 8) {
        AiService::Options options;
        options.databasePath = dir_ / "arvane_ai.db";
        options.settingsPath = dir_ / "arvane_ai.json";
        options.modelThreads = modelThreads;
        options.modelQueue = modelQueue;
        ai_ = std::make_unique<AiService>(auth_.get(), audit_.get(), [] { return true; }, options);
        ToolEntry probe;
        probe.name = "probe";
        probe.toolClass = ToolClass::read;
        probe.capabilities = {security::auth::Capability::HistoryRead};
        probe.handler = [](const json&, ToolContext&) {
            // The digest at the end of a run's reply is made from these fields: path, value and
            // engUnit become "[DEFAULT]Tank = 81.5 %".
            return ToolResult{true, json{{"values", {{{"path", "[DEFAULT]Tank"}, {"value", 81.5}, {"engUnit", "%"}}}}}, {}, {}};
        };
        ai_->tools().add(probe);
        ToolEntry propose;
        propose.name = "propose_probe";
        propose.toolClass = ToolClass::propose;
        propose.capabilities = {security::auth::Capability::AiUse};
        // The proposalId given here is what a run must collect in its proposalIds; the timeout
        // test looks for 77.
        propose.handler = [](const json&, ToolContext&) { return ToolResult{true, json{{"proposalId", 77}}, {}, {}}; };
        ai_->tools().add(propose);
        AiSettings settings;
        ProviderSettings p;
        p.id = "stub";
        p.name = "Stub";
        p.baseUrl = stub_.baseUrl() + "/v1";
        p.model = "stub-model";
        p.timeoutMs = 10000;
        // No retries, so one model call is one request at the stub and the tests can count them.
        p.maxRetries = 0;
        p.expectsKey = false;
        settings.providers = {p};
        settings.defaultProviderId = "stub";
        // With this switch off, a run of a sound agent is refused as FEATURE_DISABLED.
        settings.features.agents = true;
        std::string error;
        ASSERT_TRUE(ai_->settings().save(settings, &error)) << error;
        AgentService::ProjectHooks hooks;
        // Hands out a copy of the document, so the service can go on reading it without the lock
        // while a later write replaces doc_.
        hooks.readDocument = [this] {
            const std::lock_guard lock(docMutex_);
            ++reads_;
            return std::make_shared<const json>(doc_);
        };
        // The change works on a copy that replaces doc_ only if it returns true. A refusal or an
        // exception therefore leaves both the document and the generation as they were; the
        // exception's text goes to error when the caller asked for it.
        hooks.writeDocument = [this](const std::function<bool(json&)>& change, std::string* error) {
            const std::lock_guard lock(docMutex_);
            json copy = doc_;
            try {
                if (!change(copy)) return false;
            } catch (const std::exception& e) {
                if (error) *error = e.what();
                return false;
            }
            doc_ = std::move(copy);
            ++generation_;
            return true;
        };
        hooks.writeGeneration = [this] {
            const std::lock_guard lock(docMutex_);
            return generation_;
        };
        // The hooks go in before the first load, since the load reads the project through them.
        service().setProjectHooks(std::move(hooks));
        service().reloadDefinitions(true);
    }

    AgentService& service() { return ai_->agents(); }
    // Edits a snapshot and saves it whole, so settings that a test does not mention keep their
    // values.
    void changeSettings(const std::function<void(AiSettings&)>& change) {
        AiSettings s = ai_->settings().snapshot();
        change(s);
        ASSERT_TRUE(ai_->settings().save(s));
    }
    void setDocument(const json& doc) {
        {
            const std::lock_guard lock(docMutex_);
            doc_ = doc;
            ++generation_;
        }
        // Must stay outside the locked block above: the reload calls the hooks, which take
        // docMutex_ themselves, and a std::mutex cannot be locked twice by one thread.
        service().reloadDefinitions(false);
    }
    // The assertion returns from this helper alone, not from the calling test, which is why
    // callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void save(const std::string& name, const json& body) {
        const auto result = service().put(name, body, admin_);
        ASSERT_TRUE(result.ok) << result.message << " " << json(result.problems).dump();
    }
    // Runs an agent to its end on the calling thread and returns the outcome. Without a
    // starterRole the author's role alone decides the capabilities; with one, the run is narrowed
    // to what both roles hold.
    AgentRunOutcome runByHand(const std::string& name, std::optional<std::string> starterRole = std::nullopt) {
        AgentRunRequest request;
        request.agent = name;
        request.trigger = {{"kind", "manual"}, {"by", "ann"}};
        // Keeps these runs out of the per-minute trigger cap, so a test can use that up
        // separately.
        request.countsTowardTriggerCap = false;
        request.requestedBy = "ann";
        request.starterRole = std::move(starterRole);
        return service().run(std::move(request));
    }
    // Polls the store until n runs of the agent have an end time. If the wait gives up, it returns
    // whatever was there at the last look, so callers must check the size before they index into
    // the rows.
    std::vector<AgentRunRow> finishedRuns(const std::string& name, std::size_t n) {
        std::vector<AgentRunRow> rows;
        waitFor([&] {
            // Each poll lists the runs afresh; without this, the same rows would pile up and
            // satisfy n too early.
            rows.clear();
            for (auto& row : ai_->store().listAgentRuns(100, 0, name, ""))
                if (!row.ended.empty()) rows.push_back(row);
            return rows.size() >= n;
        });
        return rows;
    }
    std::vector<security::AuditEntry> auditRows(const std::string& action) {
        std::vector<security::AuditEntry> rows;
        for (auto& e : audit_->query("", "", "", 200))
            if (e.action == action) rows.push_back(e);
        return rows;
    }
    // The stub keeps a request's body as text, hence the second parse. A request without a "tools"
    // member gives an empty list, which is how a run without capabilities shows itself.
    static std::vector<std::string> offeredTools(const json& request) {
        std::vector<std::string> names;
        for (const auto& t : json::parse(request["body"].get<std::string>()).value("tools", json::array()))
            names.push_back(t["function"]["name"]);
        return names;
    }
};

TEST_F(AgentServiceTest, TheRegistryLoadsEveryProjectAndDisablesWhatItCannotTrust) {
    setDocument(json{{"projects",
                      {{{"name", "p1"}, {"agents", {agent({{"name", "watcher"}}), agent({{"name", "clock"}, {"trigger", {{"kind", "schedule"}, {"cron", "99 * * * *"}}}}), agent()}}},
                       "not a project",
                       {{"name", "p2"}, {"agents", {agent({{"name", "watcher"}})}}}}}});
    // Taken after setDocument has reloaded, so any later increase would come from list() or
    // find().
    const auto before = reads_;
    const auto agents = service().list();
    // Three entries of p1 and one of p2; the string between the projects is skipped without harm
    // to its neighbours.
    ASSERT_EQ(agents.size(), 4u);
    EXPECT_TRUE(agents[0].valid);
    EXPECT_EQ(agents[0].project, "p1");
    EXPECT_FALSE(agents[1].valid);
    // rfind with position 0 tests for a prefix. The rest of the text is the cron parser's own and
    // is not pinned here.
    EXPECT_EQ(agents[1].problem.rfind("agent.trigger.cron: ", 0), 0u) << agents[1].problem;
    // An entry without a name is still listed, under a name built from its zero-based position, so
    // that its fault can be shown.
    EXPECT_EQ(agents[2].name, "agent-2");
    EXPECT_EQ(agents[2].problem, "agent.name: is required");
    EXPECT_EQ(agents[3].project, "p2");
    // The first "watcher" in document order wins. The later one is switched off although its
    // definition says enabled.
    EXPECT_FALSE(agents[3].enabled);
    EXPECT_EQ(agents[3].problem, "another agent already has the name 'watcher'; this one is ignored");
    EXPECT_EQ(service().find("watcher")->project, "p1");
    // Lookup is case-sensitive.
    EXPECT_FALSE(service().find("Watcher"));
    // Without a save in between, the registry reads the project no more.
    (void)service().list();
    EXPECT_EQ(reads_, before);
}

TEST_F(AgentServiceTest, SavesFollowTheRulesAndTheSaverBecomesTheAuthor) {
    struct Case {
        const char* what;
        std::string name;
        json body;
        AgentService::Author author;
        services::Outcome outcome;
        std::string message;
        std::vector<std::string> problems;
    };
    const AgentService::Author keeper{"kim", "Keeper"};
    // The rows follow the order of the checks: name, body type, name in the body, the author's
    // role, the definition itself, then the tools against the saver's capabilities. Several rows
    // break a later rule as well, and the earlier one must answer: the first has an array as its
    // body, and the author without a role sends a body that is invalid too.
    const std::vector<Case> cases = {
        {"name rule before the body", "Pump", json::array(), admin_, Outcome::Invalid,
         "The agent name must be 1-32 characters of a-z, 0-9, '_' and '-'.", {}},
        {"body not an object", "pump", json::array(), admin_, Outcome::Invalid, "Body must be a JSON object.", {}},
        {"a name of another type", "pump", agent({{"name", 5}}), admin_, Outcome::Invalid, "The name in the body must match the name in the URL.", {}},
        {"no role, even with a bad body", "pump", json{{"x", 1}}, {"ann", ""}, Outcome::Forbidden,
         "The author of an agent must be a signed-in administrator with a role.", {}},
        {"two problems", "pump", json{{"trigger", {{"kind", "manual"}}}, {"outputs", {"report"}}, {"maxSteps", 99}}, admin_, Outcome::Invalid,
         "The definition is not valid.",
         {"agent.instructions: are required (what should this agent do?)", "agent.maxSteps: must be between 1 and 20"}},
        {"a tool beyond the saver's role", "pump", agent(), keeper, Outcome::Forbidden,
         "An agent cannot be given a tool beyond the capabilities of the person who saves it.",
         {"agent.tools: 'probe' needs the HistoryRead capability, which the role 'Keeper' does not hold"}},
        {"a cron minute the cron parser refuses", "pump", agent({{"trigger", {{"kind", "schedule"}, {"cron", "61 * * * *"}}}}),
         admin_, Outcome::Invalid, "The definition is not valid.", {}},
    };
    for (const Case& c : cases) {
        const auto result = service().validatePut(c.name, c.body, c.author);
        EXPECT_FALSE(result.ok) << c.what;
        EXPECT_EQ(result.outcome, c.outcome) << c.what;
        EXPECT_EQ(result.message, c.message) << c.what;
        // An empty list means "not compared here", not "no problems expected". The cron row uses
        // this and is checked by itself below.
        if (!c.problems.empty()) {
            EXPECT_EQ(result.problems, c.problems) << c.what;
        }
    }
    const auto cron = service().validatePut("pump", agent({{"trigger", {{"kind", "schedule"}, {"cron", "61 * * * *"}}}}), admin_);
    ASSERT_EQ(cron.problems.size(), 1u);
    // The parser reads "61 * * * *" as five proper fields; the range error comes from the cron
    // check and is reported under the same path.
    EXPECT_EQ(cron.problems[0].rfind("agent.trigger.cron: ", 0), 0u);

    // A body's own author is never kept.
    const auto saved = service().put("pump", agent({{"author", {{"name", "x"}, {"role", "Admin"}}}, {"tools", json::array()}}), keeper);
    // Keeper may save this one because its tool list is empty, so nothing in it goes beyond the
    // role.
    ASSERT_TRUE(saved.ok) << saved.message;
    EXPECT_EQ(saved.definition.author.name, "kim");
    EXPECT_EQ(saved.definition.author.role, "Keeper");
    EXPECT_EQ(saved.definition.project, "p1");

    // An existing agent is replaced where it lives; a new one goes to the first project.
    setDocument(json{{"projects", {{{"name", "p1"}, {"agents", "x"}}, {{"name", "p2"}, {"agents", {agent({{"name", "pump"}})}}}}}});
    // "pump" now lives in p2, so the save must change it there and add no second copy to p1.
    ASSERT_NO_FATAL_FAILURE(save("pump", agent({{"instructions", "New words."}})));
    ASSERT_NO_FATAL_FAILURE(save("fresh", agent()));
    {
        const std::lock_guard lock(docMutex_);
        EXPECT_EQ(doc_["projects"][1]["agents"][0]["instructions"], "New words.");
        // The "agents" of p1 was the string "x". Saving "fresh" puts a proper array in its place,
        // holding just the new agent.
        ASSERT_EQ(doc_["projects"][0]["agents"].size(), 1u);
        EXPECT_EQ(doc_["projects"][0]["agents"][0]["name"], "fresh");
    }
    // A new agent has nowhere to go when there are no projects, and that is a conflict with the
    // project's state, not a fault in the body.
    setDocument(json{{"projects", json::array()}});
    const auto noProject = service().put("pump", agent(), admin_);
    EXPECT_EQ(noProject.outcome, Outcome::Conflict);
    EXPECT_EQ(noProject.code, "NO_PROJECT");

    json normalised;
    std::string reason;
    json entry = agent({{"name", "entry"}});
    entry.erase("outputs");
    EXPECT_FALSE(service().validateProjectEntry(entry, admin_, normalised, reason));
    // This path returns one string, so the message and the problems are joined with "; ".
    EXPECT_EQ(reason, "The definition is not valid.; agent.outputs: is required");
}

TEST_F(AgentServiceTest, ARunReadsThroughItsToolsAndIsRecordedAuditedAndTranscribed) {
    ASSERT_NO_FATAL_FAILURE(save("tank", agent({{"outputs", {"report", "alarmNote", "notificationEnrichment"}}})));
    // Two replies: the first asks for the probe tool, the second answers in text. The blanks
    // around that text are there to show that the reply is trimmed.
    stub_.script(json::array({{{"toolCalls", {{{"id", "c1"}, {"name", "probe"}, {"arguments", "{}"}}}}, {"usage", {{"prompt", 100}, {"completion", 20}}}},
                              {{"text", "\n The tank is filling. \t"}, {"usage", {{"prompt", 200}, {"completion", 30}}}}}));
    const AgentRunOutcome outcome = runByHand("tank");
    ASSERT_TRUE(outcome.ok) << outcome.code << " " << outcome.message;
    // The service adds this line itself from the tool's result; the model's scripted text does not
    // contain it.
    const std::string digest = "Read during this run: [DEFAULT]Tank = 81.5 %.";
    EXPECT_EQ(outcome.reply, "The tank is filling.\n\n" + digest);
    // Every output carries the same text, in the order the definition lists them. The alarmNote
    // has an empty alarmId because a run started by hand belongs to no alarm.
    EXPECT_EQ(outcome.outputs,
              json::parse(R"([{"kind":"report","text":"The tank is filling.\n\nRead during this run: [DEFAULT]Tank = 81.5 %."},
                              {"alarmId":"","kind":"alarmNote","text":"The tank is filling.\n\nRead during this run: [DEFAULT]Tank = 81.5 %."},
                              {"kind":"notificationEnrichment","text":"The tank is filling.\n\nRead during this run: [DEFAULT]Tank = 81.5 %."}])"));
    // Steps count model calls, not tool calls, and tokens are summed over them: 100 + 200 for the
    // prompts.
    EXPECT_EQ(outcome.steps, 2);
    EXPECT_EQ(outcome.promptTokens, 300u);

    // The recorded author's role lends the run the one capability its tool needs.
    const json requests = stub_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(offeredTools(requests[0]), std::vector<std::string>{"probe"});

    const auto row = ai_->store().getAgentRun(outcome.runId);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->outcome, "success");
    EXPECT_EQ(row->principal, "agent:tank");
    EXPECT_EQ(row->provider, "stub");
    EXPECT_EQ(row->promptTokens, 300);
    const auto transcript = ai_->store().getTranscript(row->transcriptId);
    ASSERT_TRUE(transcript);
    EXPECT_EQ(transcript->principal, "agent:tank");
    // Two messages that open the run, the assistant's tool call, the tool's result and the final
    // answer.
    EXPECT_EQ(transcript->body["messages"].size(), 5u);
    EXPECT_EQ(transcript->body["runId"], outcome.runId);
    const auto audits = auditRows("AI_AGENT_RUN");
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_EQ(audits[0].username, "agent:tank");
    // The tokens are prompt/completion totals: 100 + 200 and 20 + 30.
    EXPECT_EQ(audits[0].target, "agent=tank run=" + std::to_string(outcome.runId) +
                                    " trigger=manual provider=stub model=stub-model tokens=300/50 steps=2");
    EXPECT_EQ(audits[0].result, "success");
}

TEST_F(AgentServiceTest, AnAuthorNoSaveRecordedRunsWithNoCapabilities) {
    // The same definition a save would store, written into the project by hand.
    json forged = agent({{"name", "forged"}, {"author", {{"name", "ann"}, {"role", "Admin"}}}});
    // Goes around put(), so no save has recorded "ann" as the author, whatever the entry claims.
    setDocument(json{{"projects", {{{"name", "p1"}, {"agents", {forged}}}}}});
    stub_.setDefault({{"text", "done"}});
    // The run itself is not refused. It goes ahead with no tool offered to the model.
    ASSERT_TRUE(runByHand("forged").ok);
    EXPECT_TRUE(offeredTools(stub_.requests().back()).empty());

    // Saving the agent through the service records the author, and the same tool is offered from
    // then on.
    ASSERT_NO_FATAL_FAILURE(save("forged", agent()));
    ASSERT_TRUE(runByHand("forged").ok);
    EXPECT_EQ(offeredTools(stub_.requests().back()), std::vector<std::string>{"probe"});

    // Editing the stored definition by hand, keeping the author, voids it again.
    {
        const std::lock_guard lock(docMutex_);
        // Name, author and tools are unchanged, yet the recorded authorship no longer holds: it
        // covers the content of the definition, not just who saved it.
        doc_["projects"][0]["agents"][0]["instructions"] = "Something else.";
        ++generation_;
    }
    service().reloadDefinitions(false);
    ASSERT_TRUE(runByHand("forged").ok);
    EXPECT_TRUE(offeredTools(stub_.requests().back()).empty());
}

// Someone who starts another person's agent lends it nothing: the run holds
// only what both the author and the starter hold. Triggers keep the author's.
TEST_F(AgentServiceTest, ARunStartedByAnotherPersonHoldsOnlyWhatBothHold) {
    ASSERT_NO_FATAL_FAILURE(save("tank", agent()));
    stub_.setDefault({{"text", "done"}});
    // An empty starter stands for a trigger, where the author's role counts alone. A role that
    // does not exist lends nothing, and the run still succeeds without tools.
    const struct {
        std::optional<std::string> starter;
        std::vector<std::string> offered;
    } cases[] = {
        {std::nullopt, {"probe"}},
        {"Admin", {"probe"}},
        {"Keeper", {}},        // AiAdmin only: no HistoryRead to lend
        {"NoSuchRole", {}},
    };
    for (const auto& c : cases) {
        // Names the starter in any failure inside the loop, since the assertions themselves would
        // look alike.
        SCOPED_TRACE(c.starter.value_or("(trigger)"));
        ASSERT_TRUE(runByHand("tank", c.starter).ok);
        EXPECT_EQ(offeredTools(stub_.requests().back()), c.offered);
    }
}

TEST_F(AgentServiceTest, AdmissionRefusesWithTheCodeAndStatusOfTheFirstFailingCheck) {
    // One agent for each kind of refusal, and "pump", which is sound. A maxSteps of 0 makes "bad"
    // invalid, and an invalid definition also counts as disabled; the expected AGENT_INVALID shows
    // that validity is told apart from the plain switch.
    setDocument(json{{"projects",
                      {{{"name", "p1"},
                        {"agents",
                         {agent({{"name", "off"}, {"enabled", false}}), agent({{"name", "bad"}, {"maxSteps", 0}}),
                          agent({{"name", "elsewhere"}, {"provider", "gone"}}), agent({{"name", "pump"}})}}}}}});
    struct Case {
        std::string agent;
        std::string code;
        services::Outcome outcome;
    };
    // "Pump" with a capital is simply not found. "elsewhere" is a valid definition that names a
    // provider absent from the settings, so its refusal is about availability, not about the
    // agent.
    for (const Case& c : std::vector<Case>{{"Pump", "NOT_FOUND", Outcome::NotFound},
                                           {"off", "AGENT_DISABLED", Outcome::Conflict},
                                           {"bad", "AGENT_INVALID", Outcome::Conflict},
                                           {"elsewhere", "NOT_CONFIGURED", Outcome::Unavailable}}) {
        const AgentRunOutcome outcome = runByHand(c.agent);
        EXPECT_FALSE(outcome.ok) << c.agent;
        EXPECT_EQ(outcome.code, c.code) << c.agent;
        EXPECT_EQ(outcome.outcome, c.outcome) << c.agent;
    }
    // With the feature off, the unknown name still answers NOT_FOUND, so the lookup comes before
    // the feature check.
    changeSettings([](AiSettings& s) { s.features.agents = false; });
    EXPECT_EQ(runByHand("Pump").code, "NOT_FOUND");
    EXPECT_EQ(runByHand("pump").code, "FEATURE_DISABLED");
    // Four refusals in the loop and two after it. Three of them leave an audit row, and none opens
    // a run record.
    EXPECT_EQ(service().counters().refused, 6u);
    EXPECT_EQ(auditRows("AI_AGENT_RUN").size(), 3u);
    EXPECT_TRUE(ai_->store().listAgentRuns(100, 0, "", "").empty());
}

TEST_F(AgentServiceTest, DuplicatesTheMinuteCapAndTheHourlyLimitHoldBackRunStorms) {
    // This limit applies to "pump" alone; "other" is used for the two guards on triggers.
    ASSERT_NO_FATAL_FAILURE(save("pump", agent({{"budget", {{"runsPerHour", 1}}}})));
    ASSERT_NO_FATAL_FAILURE(save("other", agent()));
    stub_.setDefault({{"text", "ok"}});
    changeSettings([](AiSettings& s) { s.agentMaxRunsPerMinute = 2; });
    AgentRunRequest trigger;
    trigger.agent = "other";
    trigger.duplicateKey = "other|alarmRaised|a1@t";
    // runAsync returns nothing when the run was admitted and the refusal otherwise, so false here
    // means started.
    EXPECT_FALSE(service().runAsync(trigger, {}));
    const auto duplicate = service().runAsync(trigger, {});
    ASSERT_TRUE(duplicate);
    EXPECT_EQ(duplicate->code, "DUPLICATE_TRIGGER");
    EXPECT_EQ(duplicate->outcome, Outcome::Conflict);
    // An empty key takes no part in the duplicate check, which leaves the cap as the only guard
    // under test.
    trigger.duplicateKey.clear();
    EXPECT_FALSE(service().runAsync(trigger, {}));
    // The third trigger that reaches the cap of 2. The duplicate before it was dropped without
    // using a place; had it used one, the run above would already have been refused.
    const auto capped = service().runAsync(trigger, {});
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->code, "TRIGGER_CAP");
    EXPECT_EQ(service().counters().droppedByCap, 1u);
    EXPECT_EQ(service().counters().droppedDuplicate, 1u);

    // Manual starts are not capped; the hourly limit counts the stored runs.
    EXPECT_TRUE(runByHand("pump").ok);
    // The run just before is in the store, and one in the last hour is all the budget allows.
    const AgentRunOutcome hourly = runByHand("pump");
    EXPECT_EQ(hourly.code, "BUDGET_EXCEEDED");
    EXPECT_EQ(hourly.message, "Agent 'pump' has already run 1 time(s) in the last hour (its limit is 1).");
    // This first refusal leaves a record, closed as REFUSED:BUDGET_EXCEEDED.
    ASSERT_GT(hourly.runId, 0);
    EXPECT_EQ(ai_->store().getAgentRun(hourly.runId)->outcome, "REFUSED:BUDGET_EXCEEDED");
    // After that the agent is paused, and further attempts are refused without a record, so a
    // storm of starts does not fill the store.
    const AgentRunOutcome paused = runByHand("pump");
    EXPECT_EQ(paused.message, "Agent 'pump' is over a budget or rate limit; it is paused for a moment.");
    EXPECT_EQ(paused.runId, 0);
}

TEST_F(AgentServiceTest, AFullModelPoolRefusesAsBusyAndClosesTheRecordItHadOpened) {
    ai_.reset();
    // One worker and one queue place, so the third start finds the pool full.
    makeService(1, 1);
    ASSERT_NO_FATAL_FAILURE(save("pump", agent({{"tools", json::array()}})));
    // The first call is held until the pool has been seen full.
    stub_.script(json::array({{{"text", "slowly"}, {"hold", true}}}));
    stub_.setDefault({{"text", "slowly"}});
    ASSERT_TRUE(service().startManual("pump", "", "ann", "Admin").ok);  // on the worker
    // Waits until the first run has left the queue and reached the model. Without this the second
    // start could find the queue still occupied and be refused in place of the third.
    ASSERT_TRUE(waitFor([&] { return !stub_.requests().empty(); }));
    ASSERT_TRUE(service().startManual("pump", "", "ann", "Admin").ok);  // in the queue
    const AgentRunOutcome busy = service().startManual("pump", "", "ann", "Admin");
    EXPECT_EQ(busy.code, "BUSY");
    EXPECT_EQ(busy.outcome, Outcome::Unavailable);
    // The record was opened before the pool refused the work, so it has to be closed again;
    // otherwise it would stay "running".
    ASSERT_GT(busy.runId, 0);
    EXPECT_EQ(ai_->store().getAgentRun(busy.runId)->outcome, "REFUSED:BUSY");
    AgentRunRequest automatic;
    automatic.agent = "pump";
    const auto dropped = service().runAsync(automatic, [](AgentRunOutcome) { ADD_FAILURE() << "a refused run is never answered"; });
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->code, "BUSY");
    // A refused automatic run leaves no record at all, in contrast to the manual one above.
    EXPECT_EQ(dropped->runId, 0);
    // Lets the held reply go, so the worker can finish and take the queued run.
    stub_.release();
    // Two runs that finished and the refused one, whose record also has an end time.
    EXPECT_EQ(finishedRuns("pump", 3).size(), 3u);
}

TEST_F(AgentServiceTest, ARunStopsAtItsTokenAllowanceAndADeadlineKeepsWhatTheRunUsed) {
    ASSERT_NO_FATAL_FAILURE(save("tight", agent({{"budget", {{"tokensPerRun", 100}}}})));
    const json callProbe = {{"toolCalls", {{{"id", "c1"}, {"name", "probe"}, {"arguments", "{}"}}}},
                            {"usage", {{"prompt", 120}, {"completion", 30}}}};
    // The first reply alone uses 120 + 30 = 150 tokens against an allowance of 100. The check
    // comes before the next model call, so the second reply is never asked for.
    stub_.script(json::array({callProbe, {{"text", "never sent"}}}));
    const AgentRunOutcome over = runByHand("tight");
    EXPECT_EQ(over.code, "BUDGET_EXCEEDED");
    EXPECT_EQ(over.message, "This run used its token allowance (100).");
    EXPECT_EQ(stub_.requests().size(), 1u);

    // The second model call is held, so the deadline comes while the run
    // waits on the model with its first step done. A first step that itself
    // outlasts the limit (a busy machine) leaves nothing to check; the run is
    // tried again with a longer one.
    const json callBoth = {{"toolCalls", {{{"id", "c1"}, {"name", "probe"}, {"arguments", "{}"}},
                                          {{"id", "c2"}, {"name", "propose_probe"}, {"arguments", "{}"}}}},
                           {"usage", {{"prompt", 120}, {"completion", 30}}}};
    AgentRunOutcome late;
    int limit = 1;
    // Tries limits of 1, 2, 4, 8 and 16 seconds and stops at the first where the second model call
    // was reached, or at 16 in any case.
    for (;; limit *= 2) {
        ASSERT_NO_FATAL_FAILURE(save("slow", agent({{"timeoutSec", limit}, {"tools", {"probe", "propose_probe"}}})));
        // Clears the previous attempt from the stub, so the count below covers this attempt alone.
        stub_.reset();
        stub_.script(json::array({callBoth, {{"text", "late"}, {"hold", true}}}));
        late = runByHand("slow");
        // run() has returned at the deadline by now; the short wait only gives the stub time to
        // register the second request.
        if (waitFor([&] { return stub_.requests().size() == 2; }, 1s) || limit >= 16) break;
    }
    EXPECT_EQ(late.code, "PROVIDER_TIMEOUT");
    EXPECT_EQ(late.outcome, Outcome::Deadline);
    EXPECT_EQ(late.message, "The agent did not finish within " + std::to_string(limit) + " s and was stopped.");
    // These are the first call's tokens. The held second call counts as a step but never reported
    // its usage.
    EXPECT_EQ(late.promptTokens, 120u);
    EXPECT_EQ(late.steps, 2);
    // The proposal was filed before the deadline, so its id must stay with the run although the
    // run failed.
    EXPECT_EQ(late.proposalIds, std::vector<std::int64_t>{77});
    const auto row = ai_->store().getAgentRun(late.runId);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->outcome, "PROVIDER_TIMEOUT");
    EXPECT_EQ(row->promptTokens, 120);
    EXPECT_EQ(row->steps, 2);
    // A run that times out stores no transcript; its record keeps the counters and the proposals.
    EXPECT_EQ(row->transcriptId, 0);
    EXPECT_EQ(row->proposals, std::vector<std::int64_t>{77});
    bool audited = false;
    // Searches all rows, since earlier attempts of the loop were audited as well. The blank after
    // the run id keeps run=1 from matching run=12.
    for (const auto& e : auditRows("AI_AGENT_RUN"))
        audited = audited || (e.target.find("run=" + std::to_string(late.runId) + " ") != std::string::npos &&
                              e.target.find(" proposals=77 error=PROVIDER_TIMEOUT") != std::string::npos);
    EXPECT_TRUE(audited);
}

TEST_F(AgentServiceTest, ATimeoutNeverCutsAPauseShort) {
    // One run an hour and a limit of one second: the second start is refused and pauses the agent
    // while the first still waits on the held reply.
    ASSERT_NO_FATAL_FAILURE(save("slow", agent({{"tools", json::array()}, {"timeoutSec", 1}, {"budget", {{"runsPerHour", 1}}}})));
    stub_.script(json::array({{{"text", "late"}, {"hold", true}}}));
    const auto first = service().startManual("slow", "", "ann", "Admin");
    ASSERT_TRUE(first.ok) << first.code;
    // The hourly limit pauses the agent while its first run is still out.
    EXPECT_EQ(runByHand("slow").code, "BUDGET_EXCEEDED");
    // Two records end: the refused start, and the first run once its deadline has passed.
    const auto rows = finishedRuns("slow", 2);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(ai_->store().getAgentRun(first.runId)->outcome, "PROVIDER_TIMEOUT");
    // The run that timed out left the pause in force.
    EXPECT_EQ(runByHand("slow").message, "Agent 'slow' is over a budget or rate limit; it is paused for a moment.");
}

TEST_F(AgentServiceTest, AFailureAfterTheRunIsClaimedFinishesItWithAnInternalError) {
    ASSERT_NO_FATAL_FAILURE(save("mailer", agent({{"outputs", {"email", "report"}}, {"roster", "day"}})));
    stub_.setDefault({{"text", "Pump tripped."}});
    // Throws where the interface would normally return false with an error, which stands for an
    // unexpected failure in the middle of delivery.
    service().setRosterMailer([](const std::string&, const std::string&, const std::string&, std::string*) -> bool {
        throw std::runtime_error("mail relay exploded");
    });
    const auto outcome = service().startManual("mailer", "", "ann", "Admin");
    // ok here means the run was accepted; how it ended is found in its record.
    ASSERT_TRUE(outcome.ok) << outcome.code;
    const auto rows = finishedRuns("mailer", 1);
    ASSERT_EQ(rows.size(), 1u);
    // The exception must still close the record, and the stored message is a general one that does
    // not repeat the exception's text.
    EXPECT_EQ(rows[0].outcome, "INTERNAL_ERROR");
    EXPECT_EQ(rows[0].message, "The run failed inside the gateway.");

    std::string subject;
    // An ordinary failure to send, by contrast, does not fail the run: the error is kept in the
    // e-mail's own output and the report after it is still made.
    service().setRosterMailer([&](const std::string& roster, const std::string& s, const std::string&, std::string* error) {
        subject = s;
        *error = "Roster '" + roster + "' reached nobody by e-mail (nobody on duty).";
        return false;
    });
    AgentRunRequest request;
    request.agent = "mailer";
    // The alarm's id goes into the subject of the mail.
    request.alarmId = "a7";
    request.countsTowardTriggerCap = false;
    const AgentRunOutcome mailed = service().run(request);
    ASSERT_TRUE(mailed.ok) << mailed.code;
    EXPECT_EQ(subject, "[Arvane Vyra agent mailer] alarm a7");
    EXPECT_EQ(mailed.outputs[0], (json{{"kind", "email"}, {"roster", "day"}, {"sent", false},
                                       {"error", "Roster 'day' reached nobody by e-mail (nobody on duty)."}}));
    EXPECT_EQ(mailed.outputs[1]["kind"], "report");
}

TEST_F(AgentServiceTest, ATagConditionFiresOnItsEdgeOutsideItsHoldOffThroughARealSubscription) {
    auto bus = std::make_unique<core::EventBus>();
    auto provider = std::make_unique<core::InternalProvider>("DEFAULT", (dir_ / "memory.db").string());
    // Taken before the bus is moved into the tag manager. The object stays where it is, so the
    // listener can go on publishing to it.
    core::EventBus* raw = bus.get();
    provider->setChangeListener([raw](const core::TagChangeEvent& e) { raw->publish(e); });
    core::TagManager tags(std::move(provider), std::move(bus));
    tags.registerTagInProvider("DEFAULT", "Pump/Running", core::TagSample{false, core::TagQuality::Good, 1}, false, "");
    // The service needs the tag manager before it can watch the tag, so it is set before the agent
    // is saved.
    service().setTagManager(&tags);
    stub_.setDefault({{"text", "It started."}});
    // The provider is written "[default]" although it is called DEFAULT, and the tag is a boolean
    // compared with the number 1: both must match all the same.
    ASSERT_NO_FATAL_FAILURE(save("edge", agent({{"tools", json::array()},
                                                {"trigger", {{"kind", "tagCondition"}, {"tag", "[default]Pump/Running"},
                                                             {"op", "eq"}, {"value", 1}, {"holdOffSec", 60}}}})));
    // Sample times are in nanoseconds. The hold-off of 60 s is measured on them, not on the wall
    // clock, so the test need not wait: the condition fires at 11 s, the rise at 40 s is 29 s
    // later and is held back, and the one at 201 s is 190 s later and fires.
    const std::int64_t s = 1000000000LL;
    struct Change {
        core::TagValue value;
        core::TagQuality quality;
        std::int64_t at;
    };
    // Primes, fires, stays true, falls, rises inside the hold-off (used up),
    // a Bad and a text change that move nothing, then rises after it.
    for (const Change& c : std::vector<Change>{{false, core::TagQuality::Good, 10 * s},
                                               {true, core::TagQuality::Good, 11 * s},
                                               {true, core::TagQuality::Good, 12 * s},
                                               {false, core::TagQuality::Good, 13 * s},
                                               {true, core::TagQuality::Good, 40 * s},
                                               {false, core::TagQuality::Good, 41 * s},
                                               {false, core::TagQuality::Bad, 200 * s},
                                               {true, core::TagQuality::Good, 201 * s}})
        tags.writeTag("[DEFAULT]Pump/Running", core::TagSample{c.value, c.quality, c.at});
    ASSERT_EQ(finishedRuns("edge", 2).size(), 2u);
    // The rise at 40 s is not made up for once the hold-off has passed, so there are two starts
    // and not three.
    EXPECT_EQ(service().counters().started, 2u);
    const auto rows = finishedRuns("edge", 2);
    // The record keeps the tag as the definition spells it, not as the provider does.
    EXPECT_EQ(rows[0].trigger, (json{{"kind", "tagCondition"}, {"tag", "[default]Pump/Running"}, {"op", "eq"}, {"value", 1.0}}));

    // A stopped service unsubscribes and starts nothing more.
    service().stop();
    // A complete new edge, 199 s after the last start and so clear of the hold-off; only the stop
    // can keep the count at two.
    tags.writeTag("[DEFAULT]Pump/Running", core::TagSample{false, core::TagQuality::Good, 300 * s});
    tags.writeTag("[DEFAULT]Pump/Running", core::TagSample{true, core::TagQuality::Good, 400 * s});
    EXPECT_EQ(service().counters().started, 2u);
}

TEST_F(AgentServiceTest, AScheduleFiresOncePerMatchingMinute) {
    stub_.setDefault({{"text", "Shift report."}});
    ASSERT_NO_FATAL_FAILURE(save("every5", agent({{"tools", json::array()}, {"trigger", {{"kind", "schedule"}, {"cron", "*/5 * * * *"}}}})));
    // Its cron matches every minute, so being disabled is the one thing that keeps it from
    // running.
    ASSERT_NO_FATAL_FAILURE(save("idle", agent({{"enabled", false}, {"tools", json::array()}, {"trigger", {{"kind", "schedule"}, {"cron", "* * * * *"}}}})));
    // The minute is handed in, so nothing depends on the real clock. tm_year counts from 1900 and
    // tm_mon from 0, which makes this 2026-01-05 08:10, or "202601050810" in the trigger.
    std::tm minute{};
    minute.tm_year = 126;
    minute.tm_mon = 0;
    minute.tm_mday = 5;
    minute.tm_hour = 8;
    minute.tm_min = 10;
    service().tickSchedules(minute);
    service().tickSchedules(minute);  // the same minute again, as after a clock set back
    // 11 is not a multiple of 5, so a new minute alone does not start the agent.
    minute.tm_min = 11;
    service().tickSchedules(minute);
    const auto rows = finishedRuns("every5", 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].trigger, (json{{"kind", "schedule"}, {"cron", "*/5 * * * *"}, {"minute", "202601050810"}}));
    EXPECT_EQ(service().counters().started, 1u);
    EXPECT_TRUE(ai_->store().listAgentRuns(10, 0, "idle", "").empty());
    // The model learns the minute from the second message, which carries what started the run.
    EXPECT_NE(json::parse(stub_.requests().back()["body"].get<std::string>())["messages"][1]["content"].get<std::string>().find(
                  "\"localTime\": \"202601050810\""),
              std::string::npos);
}

TEST_F(AgentServiceTest, AlarmsStartTheAgentsTheyMatchOncePerInstanceAndRootCauseNotesComeBack) {
    stub_.setDefault({{"text", "Valve V3 is stuck."}});
    // The alarm below has priority 2, which falls short of "high", so this agent must stay idle.
    ASSERT_NO_FATAL_FAILURE(save("high", agent({{"tools", json::array()}, {"trigger", {{"kind", "alarmRaised"}, {"minPriority", "high"}}}})));
    // The provider is named without case, as alarms name it upper-cased.
    ASSERT_NO_FATAL_FAILURE(save("tanks", agent({{"tools", json::array()}, {"trigger", {{"kind", "alarmRaised"}, {"tagPrefix", "[default]Tank"}}}})));
    // No cleared event is sent, so this one must not start either.
    ASSERT_NO_FATAL_FAILURE(save("cleared", agent({{"tools", json::array()}, {"trigger", {{"kind", "alarmCleared"}}}})));
    // Has a manual trigger, so alarms do not start it; it is reached by name through startRca, and
    // its output is the text handed back.
    ASSERT_NO_FATAL_FAILURE(save("notes", agent({{"tools", json::array()}, {"outputs", {"notificationEnrichment"}}})));
    notifications::AlarmContext alarm;
    alarm.alarmId = "a1";
    alarm.tagPath = "[DEFAULT]Tank/Level";
    alarm.priority = 2;
    alarm.timestamp = "2026-01-01 08:00:00";
    // The same alarm id and timestamp are one instance: the first event starts "tanks", the repeat
    // is dropped as a duplicate, and the acknowledgement starts nothing.
    service().onAlarm(notifications::AlarmEventKind::Raised, alarm);
    service().onAlarm(notifications::AlarmEventKind::Raised, alarm);
    service().onAlarm(notifications::AlarmEventKind::Acknowledged, alarm);
    // The path after the provider keeps its case.
    alarm.tagPath = "[DEFAULT]tank/Level";
    // The new timestamp makes this a new instance, so the duplicate guard cannot be what stops it;
    // only the case of "tank" in the path can.
    alarm.timestamp = "2026-01-01 09:00:00";
    service().onAlarm(notifications::AlarmEventKind::Raised, alarm);
    ASSERT_EQ(finishedRuns("tanks", 1).size(), 1u);
    EXPECT_EQ(service().counters().started, 1u);
    EXPECT_EQ(service().counters().droppedDuplicate, 1u);
    EXPECT_TRUE(ai_->store().listAgentRuns(10, 0, "high", "").empty());

    std::promise<std::string> note;
    notifications::RcaRequest rca{"notes", alarm, std::numeric_limits<std::int64_t>::max()};
    // True means the request was taken and the callback will be answered, here from another
    // thread. The callback refers to the local promise, so the test waits for the future before it
    // moves on.
    EXPECT_TRUE(service().startRca(rca, [&note](std::string text) { note.set_value(std::move(text)); }));
    auto future = note.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), "Valve V3 is stuck.");
    // The same agent and alarm a second time are declined, and a declined request gets false and
    // no callback.
    EXPECT_FALSE(service().startRca(rca, [](std::string) { ADD_FAILURE() << "a declined request is never answered"; }));
    // "tanks" is enabled and valid but declares only a report, with no notificationEnrichment
    // output to send back.
    rca.agent = "tanks";
    EXPECT_FALSE(service().startRca(rca, [](std::string) { ADD_FAILURE() << "a declined request is never answered"; }));
    EXPECT_EQ(service().counters().rcaStarted, 1u);
    EXPECT_EQ(service().counters().rcaDeclined, 2u);

    // Hooks outlive the service and then do nothing.
    notifications::AlarmNotificationService notifier;
    service().attach(notifier);
    // A shared handle that outlives the service. Destroying the service clears the pointer inside
    // it, and that is how a hook called later can tell that there is nothing left to call.
    const auto gate = service().gate();
    ai_.reset();
    EXPECT_EQ(gate->service, nullptr);
}

TEST_F(AgentServiceTest, RunsLeftRunningByAStopAreMarkedInterruptedAtTheNextStart) {
    // Written straight into the store to look like runs cut off by a stop: the outcome is
    // "running" and there is no end time.
    AgentRunRow row;
    row.agent = "pump";
    row.started = "2026-01-01T00:00:00Z";
    row.outcome = "running";
    const std::int64_t first = ai_->store().insertAgentRun(row);
    const std::int64_t second = ai_->store().insertAgentRun(row);
    row.outcome = "success";
    const std::int64_t done = ai_->store().insertAgentRun(row);
    // Closes the first service completely before the next one opens the same database.
    ai_.reset();
    makeService();
    EXPECT_EQ(ai_->store().getAgentRun(first)->outcome, "interrupted");
    EXPECT_EQ(ai_->store().getAgentRun(second)->message, "The gateway stopped while this run was in progress.");
    // Only rows still marked "running" are changed; a finished run keeps its outcome.
    EXPECT_EQ(ai_->store().getAgentRun(done)->outcome, "success");
}

}  // namespace
}  // namespace arvane::ai::agents
