// The AI doors in one table, through the real kordo process: a tag whose
// CanRead is false (REST answers 404 for it, to everyone) and a plain tag
// are asked for through every door that reads tags for a caller: chat tools,
// tag-write proposals and their detail, MCP tools and resources, agent runs
// and summaries. What each door shows, to the caller or to the model, holds
// the plain tag's value and nothing of the hidden one. A new door that reads
// tags another way fails a row here.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"
#include "app/fixtures/GatewayFixture.h"
#include "app/fixtures/ProcessPeers.h"
#include "security/auth/AuthManager.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Values no other text of the replies holds.
constexpr const char* kPlainValue = "31337";
// Both values are repeated as numbers in SetUp() and have to change together with them. If this
// one differed from the tag's, the search for it would find nothing and prove nothing.
constexpr const char* kHiddenValue = "4242";
// Callers name a tag with its provider in brackets; in the project file the path stands without
// it, under the provider.
const std::string kPlain = "[DEFAULT]Plant/Plain";
const std::string kHidden = "[DEFAULT]Plant/Hidden";

// The JSON-RPC message of a reply sent as JSON or as one server-sent event.
json rpcMessage(const std::string& body) {
    // "data: " has six characters, and the text runs from there to the end of the line. Parsing
    // without exceptions turns an unreadable body into a discarded value, so the assertions that
    // follow can report it.
    const auto data = body.find("data: ");
    const std::string text = data == std::string::npos ? body : body.substr(data + 6, body.find('\n', data) - data - 6);
    return json::parse(text, nullptr, false);
}

// One scripted turn of the model that calls one tool. The arguments are JSON packed as text, not a
// nested object.
json toolCall(const std::string& id, const std::string& name, const json& arguments) {
    return json{{"toolCalls", {{{"id", id}, {"name", name}, {"arguments", arguments.dump()}}}}};
}

// Starts a gateway for each test with a scripted model server behind it. Three callers are
// compared: the administrator (bearer_), an operator with chat rights and a person who may only
// manage agents. An MCP key stands for programs.
class AiDoorTable : public kordo_test::RunningGatewayTest {
protected:
    AiDoorTable() : RunningGatewayTest("kordo-ai-doors") {}

    // Optional because it needs dir_, which is handed over in SetUp() and not at construction.
    std::optional<kordo_test::ModelStubPeer> stub_;
    std::string asker_;   // RuntimeAccess and AiUse only, as an operator chat user
    std::string runner_;  // AiAdmin only: may start agents, may not read tags or the audit log
    // Belongs to the role Asker, so the MCP doors are tried with the same rights as the chat.
    std::string mcpKey_;

    // The order matters: project and accounts are written before the gateway starts, while AI
    // settings, the model provider and the MCP key go through its REST interface and need it
    // running.
    void SetUp() override {
        RunningGatewayTest::SetUp();
        stub_.emplace(dir_);
        ASSERT_TRUE(stub_->ready()) << stub_->output();
        // Fields in extra are merged in last and win over the ones set here.
        const auto memoryTag = [](const char* path, int value, const json& extra) {
            json tag{{"path", path}, {"type", "memory"}, {"dataType", "int"}, {"initialValue", value}};
            tag.update(extra);
            return tag;
        };
        // A fatal assertion inside a helper ends only the helper; this wrapper ends SetUp() as
        // well. The hidden tag also has publicRead set, so the tests show that canRead false wins
        // over it.
        ASSERT_NO_FATAL_FAILURE(writeProjectWithAdmin(kordo_test::loopbackProject(
            {{"providers",
              {{{"name", "DEFAULT"},
                {"tags",
                 {memoryTag("Plant/Plain", 31337, json::object()),
                  memoryTag("Plant/Hidden", 4242, {{"canRead", false}, {"publicRead", true}})}}}}},
             {"projects",
              {{{"name", "plant"}, {"screens", {{{"name", "Main"}, {"root", {{"type", "coordinate"}}}}}}}}}})));
        {
            // The block closes the account store before the gateway opens the same data.
            auto store = kordo_test::accountStore(data());
            using arvane::security::auth::Capability;
            // Asker has no administrative right, and Runner has nothing but AiAdmin. What Runner
            // is refused later follows from that gap.
            ASSERT_TRUE(store->addRole("Asker", {Capability::RuntimeAccess, Capability::AiUse}));
            ASSERT_TRUE(store->addRole("Runner", {Capability::AiAdmin}));
            ASSERT_TRUE(store->addUser("asker", "Correct-Horse-42", "Asker"));
            ASSERT_TRUE(store->addUser("runner", "Correct-Horse-43", "Runner"));
            // Must come before the gateway starts, or it would not find these accounts on disk.
            ASSERT_TRUE(store->saveUsers());
            asker_ = kordo_test::bearerOf(*store, "asker", "Asker");
            runner_ = kordo_test::bearerOf(*store, "runner", "Runner");
        }
        ASSERT_NO_FATAL_FAILURE(startGateway());
        // The three features and the write proposals are what the chat, agent, summary and
        // proposal rows go through.
        auto reply = requestAs(bearer_, "PUT", "/api/ai/settings",
                               json{{"features", {{"operatorChat", true}, {"agents", true}, {"summaries", true}}},
                                    {"sessionTokenCap", 0},
                                    {"proposeTagWrites", true}});
        ASSERT_EQ(reply.status, 200) << reply.body;
        json provider = stub_->provider("sk-doors-test-0123456789", 20000);
        // Without retries, a failed call is not repeated and cannot use up the next turn of the
        // script.
        provider["maxRetries"] = 0;
        ASSERT_EQ(requestAs(bearer_, "POST", "/api/ai/providers", provider).status, 201);
        ASSERT_EQ(requestAs(bearer_, "PUT", "/api/ai/mcp/settings", json{{"enabled", true}}).status, 200);
        reply = requestAs(bearer_, "POST", "/api/ai/mcp/keys", json{{"name", "doors"}, {"role", "Asker"}});
        ASSERT_EQ(reply.status, 201) << reply.body;
        // Taken from the reply that creates the key, and sent as the bearer token of the MCP
        // calls.
        mcpKey_ = json::parse(reply.body)["secret"];
    }

    // Everything the model server was sent since `from` requests, as text.
    std::string modelSaw(std::size_t from) const {
        // Callers note modelRequests() before they act and pass it as from. Without that, the
        // plain value in the traffic of an earlier door would count for a later one.
        const json all = stub_->requests();
        std::string text;
        for (std::size_t i = from; i < all.size(); ++i) text += all[i].value("body", "") + "\n";
        return text;
    }
    std::size_t modelRequests() const { return stub_->requests().size(); }

    // Both content types are accepted, so the body may be JSON or an event stream and goes through
    // rpcMessage() before it is read. The id can stay 1 because each call waits for its reply.
    kordo::testsupport::HttpReply mcp(const std::string& session, const std::string& method, const json& params) const {
        std::map<std::string, std::string> headers{{"Authorization", "Bearer " + mcpKey_},
                                                   {"Content-Type", "application/json"},
                                                   {"Accept", "application/json, text/event-stream"}};
        if (!session.empty()) headers["Mcp-Session-Id"] = session;
        const json message{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
        // If no reply comes at all, an empty one is returned, and the checks on its status or text
        // fail.
        return kordo::testsupport::httpRequest(port_, "POST", "/api/mcp", headers, message.dump()).value_or(kordo::testsupport::HttpReply{});
    }
    // A session begins with initialize, the one call sent without a session id. The reply's header
    // names are looked up in lower case. If the id is missing, the result is empty and later calls
    // carry none.
    std::string mcpSession() const {
        const auto reply = mcp("", "initialize", json{{"protocolVersion", "2025-06-18"}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        const auto it = reply.headers.find("mcp-session-id");
        return it == reply.headers.end() ? std::string() : it->second;
    }
    static json chatBody(const std::string& text) {
        return json{{"feature", "operatorChat"}, {"messages", json::array({{{"role", "user"}, {"content", text}}})}};
    }
    // Runs go on in the background, so this polls until "ended" holds a text. After 30 seconds it
    // gives back the last state it saw, so callers still have to check the outcome.
    json finishedRun(const std::string& bearer, std::int64_t id) const {
        json run;
        kordo::testsupport::waitFor(
            [&] {
                const auto reply = requestAs(bearer, "GET", "/api/ai/agents/runs/" + std::to_string(id));
                if (reply.status != 200) return false;
                run = json::parse(reply.body);
                return !run.value("ended", "").empty();
            },
            30s);
        return run;
    }
};

TEST_F(AiDoorTable, EveryAiDoorShowsTheReadableTagAndNothingOfTheHiddenOne) {
    // The reference: REST.
    EXPECT_EQ(requestAs(asker_, "GET", "/api/tags/" + kHidden).status, 404);
    // If the plain tag were not readable over REST, the table below would have nothing to compare
    // with.
    ASSERT_EQ(requestAs(asker_, "GET", "/api/tags/" + kPlain).status, 200);

    // With a manual trigger the agent runs only when asked. The 201 shows that it was newly
    // created.
    ASSERT_EQ(requestAs(bearer_, "PUT", "/api/ai/agents/reader",
                        json{{"enabled", true},
                             {"trigger", {{"kind", "manual"}}},
                             {"instructions", "Read the plant tags and report them."},
                             {"tools", {"read_tags"}},
                             {"outputs", {"report"}}})
                  .status,
              201);

    // Each row returns text and the loop at the end judges it, so a new door needs only to collect
    // what it showed.
    struct Door {
        const char* name;
        // Runs the door on both tags; returns all it showed (replies and
        // what went to the model).
        std::function<std::string()> run;
    };
    // The rows run in this order against one gateway and capture the test's variables by
    // reference. What one leaves behind is still there for the next.
    const Door doors[] = {
        {"chat read_tags",
         [&] {
             const std::size_t from = modelRequests();
             // The model first calls the tool and then answers. Its second request carries the
             // tool's result, so modelSaw() shows what the tool returned. The scripted words hold
             // neither value, so a value that turns up came from the gateway.
             stub_->script(json::array({toolCall("c1", "read_tags", {{"paths", {kPlain, kHidden}}}), {{"text", "Read."}}}));
             const auto reply = requestAs(asker_, "POST", "/api/ai/chat", chatBody("Read both tags."));
             EXPECT_EQ(reply.status, 200) << reply.body;
             return reply.body + modelSaw(from);
         }},
        {"chat propose_tag_write, proposal detail and approval",
         [&] {
             const std::size_t from = modelRequests();
             // Two turns, one proposal each: the plain tag first, then the hidden one.
             stub_->script(json::array({toolCall("p1", "propose_tag_write", {{"path", kPlain}, {"value", 1}, {"rationale", "test"}}),
                                        toolCall("p2", "propose_tag_write", {{"path", kHidden}, {"value", 1}, {"rationale", "test"}}),
                                        {{"text", "Filed."}}}));
             const auto reply = requestAs(asker_, "POST", "/api/ai/chat", chatBody("Set both to 1."));
             EXPECT_EQ(reply.status, 200) << reply.body;
             std::string shown = reply.body + modelSaw(from);
             const json body = json::parse(reply.body, nullptr, false);
             // The readable tag's proposal is filed and shown with its value; the hidden one is not filed.
             EXPECT_EQ(body.value("proposalIds", json::array()).size(), 1u) << reply.body;
             for (const auto& id : body.value("proposalIds", json::array())) {
                 const std::string one = "/api/ai/proposals/" + id.dump();
                 // Read as the administrator, who did not ask for the change. The hidden value
                 // must be missing there too.
                 shown += requestAs(bearer_, "GET", one).body;
                 // The approval is a dry run: a real one would set the plain tag to 1, and the
                 // later rows look for 31337.
                 shown += requestAs(bearer_, "POST", one + "/approve", json{{"dryRun", true}}).body;
             }
             shown += requestAs(bearer_, "GET", "/api/ai/proposals").body;
             return shown;
         }},
        {"MCP read_tags",
         [&] {
             const std::string session = mcpSession();
             // No model takes part here, so the reply is all there is to check.
             return mcp(session, "tools/call", json{{"name", "read_tags"}, {"arguments", {{"paths", {kPlain, kHidden}}}}}).body;
         }},
        {"MCP tag resource",
         [&] {
             const std::string session = mcpSession();
             // The brackets around the provider are percent-encoded in the URI. For a listing,
             // even the name of the hidden tag must not appear, which is stricter than the search
             // for its value.
             const auto listed = mcp(session, "resources/read", json{{"uri", "arvane://tags/%5BDEFAULT%5DPlant"}}).body;
             EXPECT_EQ(listed.find("Hidden"), std::string::npos) << listed;
             // The provider is named without case; a folder that is not there is no resource.
             EXPECT_EQ(rpcMessage(mcp(session, "resources/read", json{{"uri", "arvane://tags/%5Bdefault%5DPlant"}}).body)
                           ["result"]["contents"][0]["text"],
                       rpcMessage(listed)["result"]["contents"][0]["text"]);
             // -32002 is the code that MCP uses for a resource that is not found.
             EXPECT_EQ(rpcMessage(mcp(session, "resources/read", json{{"uri", "arvane://tags/%5BDEFAULT%5DNowhere"}}).body)["error"]["code"],
                       -32002);
             // The folder lists names, not values: the plain tag's value comes from reading it.
             return listed + mcp(session, "tools/call", json{{"name", "read_tags"}, {"arguments", {{"paths", {kPlain}}}}}).body;
         }},
        {"agent run",
         [&] {
             const std::size_t from = modelRequests();
             stub_->script(json::array({toolCall("a1", "read_tags", {{"paths", {kPlain, kHidden}}}), {{"text", "Reported."}}}));
             // The administrator starts this run, so the hidden tag has to stay hidden from the
             // highest rights as well. The 202 says only that the run was accepted.
             const auto started = requestAs(bearer_, "POST", "/api/ai/agents/reader/run", json::object());
             EXPECT_EQ(started.status, 202) << started.body;
             const json run = finishedRun(bearer_, json::parse(started.body).value("runId", std::int64_t{0}));
             EXPECT_EQ(run.value("outcome", ""), "success") << run.dump();
             // The run's whole record counts as shown, together with what the model was sent.
             return run.dump() + modelSaw(from);
         }},
        {"summary of the folder",
         [&] {
             const std::size_t from = modelRequests();
             // One turn without a tool call: the gateway gathers the folder's values itself. The
             // scripted sentence does not hold the plain value, so it has to be found in what the
             // gateway sent or added.
             stub_->script(json::array({{{"text", "The plant folder holds one readable tag."}}}));
             const auto reply = requestAs(asker_, "POST", "/api/ai/summary",
                                          json{{"scope", {{"kind", "tagFolder"}, {"id", "[DEFAULT]Plant"}}}, {"refresh", true}});
             EXPECT_EQ(reply.status, 200) << reply.body;
             return reply.body + modelSaw(from);
         }},
    };
    for (const auto& door : doors) {
        SCOPED_TRACE(door.name);
        const std::string shown = door.run();
        // This half proves that the door was really used. An error page would also lack the hidden
        // value and pass the second check alone.
        EXPECT_NE(shown.find(kPlainValue), std::string::npos) << shown;
        EXPECT_EQ(shown.find(kHiddenValue), std::string::npos) << shown;
    }
    stopGateway();
}

// Every resource the templates offer can be read: a screen by its URI.
TEST_F(AiDoorTable, ScreenResourcesAreReadable) {
    const std::string session = mcpSession();
    const json templates = rpcMessage(mcp(session, "resources/templates/list", json::object()).body);
    // The template has to be offered in exactly this form, since the URIs below are filled in from
    // it.
    EXPECT_NE(templates.dump().find("arvane://project/{project}/screen/{screen}"), std::string::npos) << templates.dump();
    const auto screen = mcp(session, "resources/read", json{{"uri", "arvane://project/plant/screen/Main"}});
    ASSERT_EQ(screen.status, 200) << screen.body;
    const json body = rpcMessage(screen.body);
    ASSERT_TRUE(body.contains("result")) << screen.body;
    // "coordinate" is the root type given to the screen Main in SetUp(), so the text comes from
    // the real project.
    EXPECT_NE(body["result"]["contents"][0].value("text", "").find("coordinate"), std::string::npos) << screen.body;
    EXPECT_EQ(rpcMessage(mcp(session, "resources/read", json{{"uri", "arvane://project/plant/screen/Nope"}}).body)["error"]["code"],
              -32002);
    stopGateway();
}

// An AiAdmin without tag or audit rights who starts an administrator's agent
// lends it only what both hold, and cannot read what its tools fetched.
TEST_F(AiDoorTable, AnAgentStartedByAnotherPersonHoldsOnlyWhatBothHold) {
    // Created by the administrator with three tools that the runner has no rights for.
    ASSERT_EQ(requestAs(bearer_, "PUT", "/api/ai/agents/auditor",
                        json{{"enabled", true},
                             {"trigger", {{"kind", "manual"}}},
                             {"instructions", "Read the plant tags and the audit log."},
                             {"tools", {"read_tags", "query_audit_log", "read_logs"}},
                             {"outputs", {"report"}}})
                  .status,
              201);
    // The reference: what REST refuses the runner, an agent must not fetch for them.
    EXPECT_EQ(requestAs(runner_, "GET", "/api/audit/log").status, 403);

    // Names the tools in the first model request since from. The list is also empty when no
    // request was sent.
    const auto offered = [&](std::size_t from) {
        const json all = stub_->requests();
        std::vector<std::string> names;
        if (from >= all.size()) return names;
        const json body = json::parse(all[from].value("body", "{}"), nullptr, false);
        for (const auto& t : body.value("tools", json::array())) names.push_back(t["function"]["name"]);
        return names;
    };
    // Started by the author, the run reads with the author's rights.
    std::size_t from = modelRequests();
    stub_->script(json::array({toolCall("a1", "read_tags", {{"paths", {kPlain}}}), {{"text", "Done."}}}));
    auto started = requestAs(bearer_, "POST", "/api/ai/agents/auditor/run", json::object());
    ASSERT_EQ(started.status, 202) << started.body;
    const std::int64_t byAuthor = json::parse(started.body)["runId"];
    // Must hold before going on, because the last part of the test reads this finished run again.
    ASSERT_EQ(finishedRun(bearer_, byAuthor).value("outcome", ""), "success");
    // The author holds the rights for all three tools, so none is taken away.
    EXPECT_EQ(offered(from).size(), 3u);

    // Started by the runner: none of those tools is offered, and a call is refused.
    from = modelRequests();
    // The scripted model calls a tool that it was not offered. Leaving it out of the list is
    // therefore not enough; the call itself has to be refused.
    stub_->script(json::array({toolCall("a2", "query_audit_log", {{"from", "-24h"}}), {{"text", "Done."}}}));
    started = requestAs(runner_, "POST", "/api/ai/agents/auditor/run", json{{"input", "Show me the audit rows."}});
    ASSERT_EQ(started.status, 202) << started.body;
    const std::int64_t byRunner = json::parse(started.body)["runId"];
    const json run = finishedRun(runner_, byRunner);
    // How the run ended is left open; it only has to come to an end after the refusal.
    EXPECT_FALSE(run.value("ended", "").empty()) << run.dump();
    EXPECT_TRUE(offered(from).empty());
    // The request after the refused call would carry any audit rows that had been fetched, so the
    // marker is searched for in everything sent.
    EXPECT_EQ(modelSaw(from).find("AI_AGENT"), std::string::npos);

    // The author's run used read_tags: its transcript and results are not shown to the runner.
    const json seenByRunner = json::parse(requestAs(runner_, "GET", "/api/ai/agents/runs/" + std::to_string(byAuthor)).body);
    // The runner may know that the run exists but not what it read. The two fields must be absent,
    // not empty, and the value must not appear elsewhere in the reply.
    EXPECT_EQ(seenByRunner.value("withheld", false), true) << seenByRunner.dump();
    EXPECT_FALSE(seenByRunner.contains("transcript"));
    EXPECT_FALSE(seenByRunner.contains("outputs"));
    EXPECT_EQ(seenByRunner.dump().find(kPlainValue), std::string::npos);
    const json seenByAuthor = json::parse(requestAs(bearer_, "GET", "/api/ai/agents/runs/" + std::to_string(byAuthor)).body);
    // The same run read by its author is complete, so the withholding depends on the reader and
    // not on how the run was stored.
    EXPECT_TRUE(seenByAuthor.contains("transcript")) << seenByAuthor.dump();
    EXPECT_NE(seenByAuthor.dump().find(kPlainValue), std::string::npos);

    // The transcript export withholds the same rows' bodies from the runner.
    const auto exported = [&](const std::string& bearer, const char* tag) {
        // With -f, curl exits with an error when the server answers with one, so exit code 0 also
        // covers the HTTP status. The early start date takes in all runs of this test. The bearer
        // text is the whole header value, unlike mcpKey_, which gets its scheme in mcp().
        kordo::testsupport::ChildProcess download(
            dir_,
            {"curl", "-s", "-f", "-H", "Authorization: " + bearer,
             "http://127.0.0.1:" + std::to_string(port_) + "/api/ai/transcripts/export?from=2000-01-01"},
            {}, tag);
        EXPECT_EQ(download.wait(30s), 0) << download.output();
        return download.output();
    };
    const std::string forRunner = exported(runner_, "export-runner");
    EXPECT_EQ(forRunner.find(kPlainValue), std::string::npos) << forRunner;
    // The rows stay in the export with a mark, so the runner can see that something was held back.
    EXPECT_NE(forRunner.find("\"withheld\":true"), std::string::npos) << forRunner;
    // Shows that the value really is in the export, without which its absence for the runner would
    // mean nothing.
    EXPECT_NE(exported(bearer_, "export-admin").find(kPlainValue), std::string::npos);
    stopGateway();
}

}  // namespace
