// The assistant's read tools through the real kordo process: a local model
// server asks for tools, the gateway runs them on tags fed by a Modbus
// device and hands their results back in the next request. Each caller is
// offered only the tools its role may use, a call over a tool's bounds comes
// back as a refusal the model can read, and every call leaves an audit row.

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"
#include "app/fixtures/GatewayFixture.h"
#include "app/fixtures/ProcessPeers.h"
#include "support/ServerDatabases.h"
#include "security/auth/AuthManager.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The tests in this fixture drive a whole tool round trip and then read it back from what the
// model stub recorded. The stub and the Modbus peer start first, then the project file and
// accounts are written, the gateway starts, and the stub is registered as provider over HTTP. A
// test then scripts the model's replies and sends one chat. In the recorded requests, number 0
// shows the tools offered to the caller, and each later one carries the results of the tool calls
// in the reply before it.
class AiToolsProcessTest : public kordo_test::RunningGatewayTest {
protected:
    AiToolsProcessTest() : RunningGatewayTest("kordo-ai-tools") {}

    // Both peers stay empty until startPeers runs, so a test that skips before calling it starts
    // neither process.
    std::optional<kordo_test::ModelStubPeer> stub_;
    std::optional<kordo_test::ModbusTcpPeer> modbus_;

    // Call this before building a project that uses modbus_->endpoint(). An ASSERT only leaves
    // this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void startPeers() {
        stub_.emplace(dir_);
        ASSERT_TRUE(stub_->ready()) << stub_->output();
        modbus_.emplace(dir_, kordo_test::holdingRegister5(42));
        ASSERT_TRUE(modbus_->ready()) << modbus_->output();
    }
    // Each model request uses up one reply, and a reply with tool calls leads to another request.
    // A chat with n rounds of tool calls therefore needs n + 1 replies, the last one plain text.
    void script(const json& replies) const { ASSERT_TRUE(stub_->script(replies)); }
    json stubRequests() const { return stub_->requests(); }
    // Forgets the recorded requests, so that the next chat is counted and indexed from 0 again.
    // Tests call it before they script the next replies.
    void resetStub() const { stub_->reset(); }
    // Turns `feature` on without a session token cap and makes the stub its provider.
    void useStubFor(const std::string& feature) const {
        ASSERT_EQ(requestAs(bearer_, "PUT", "/api/ai/settings",
                            json{{"features", {{feature, true}}}, {"sessionTokenCap", 0}})
                      .status,
                  200);
        // The first test searches the server log for this same key at its end, so the two literals
        // must stay equal.
        ASSERT_EQ(requestAs(bearer_, "POST", "/api/ai/providers", stub_->provider("sk-tools-test-0123456789")).status,
                  201);
    }
    // An empty bearer stands for a caller without a token. The feature is fixed to operatorChat,
    // so a test that enables another feature has to send its own request.
    kordo::testsupport::HttpReply chat(const std::string& bearer, const std::string& text) const {
        return requestAs(bearer, "POST", "/api/ai/chat",
                         json{{"feature", "operatorChat"},
                              {"messages", json::array({{{"role", "user"}, {"content", text}}})}});
    }
    // The tool names offered in a model request, and its tool messages by call id.
    static std::vector<std::string> offered(const json& request) {
        // The recorded body is a string of JSON inside the JSON record, hence the second parse. A
        // request that offers no tools gives an empty list.
        std::vector<std::string> names;
        for (const auto& t : json::parse(request["body"].get<std::string>()).value("tools", json::array()))
            names.push_back(t["function"]["name"]);
        return names;
    }
    // Results are keyed by the call id the script chose, so tests don't depend on the order of the
    // messages. Ids must differ within a script: a repeated one would overwrite the earlier result
    // and make the size checks fail.
    static std::map<std::string, json> toolMessages(const json& request) {
        std::map<std::string, json> out;
        const json body = json::parse(request["body"].get<std::string>());
        // The content of a tool message is itself JSON text and is parsed once more. Messages of
        // other roles are passed over.
        for (const auto& m : body["messages"])
            if (m["role"] == "tool") out[m["tool_call_id"]] = json::parse(m["content"].get<std::string>());
        return out;
    }
};

TEST_F(AiToolsProcessTest, TheModelReadsThePlantThroughTheToolsItsCallerMayUse) {
    ASSERT_NO_FATAL_FAILURE(startPeers());
    // Plant/Level has no initial value here, so the 42 expected below has to come from the Modbus
    // register. Plant/Mode is a memory tag and needs no device.
    const json project = kordo_test::loopbackProject(
        {{"deviceConnections",
          {{{"name", "plc"},
            {"driver", "modbus-tcp"},
            {"pollRateMs", 100},
            {"reconnectDelayMs", 200},
            {"endpoint", modbus_->endpoint()}}}},
         {"providers",
          {{{"name", "DEFAULT"},
            {"tags",
             {{{"path", "Plant/Level"}, {"type", "device"}, {"device", "plc"}, {"address", "HR5"}, {"dataType", "int"}},
              {{"path", "Plant/Mode"}, {"type", "memory"}, {"dataType", "string"}, {"initialValue", "auto"}}}}}}},
         {"projects", {{{"name", "Line1"}, {"screens", {{{"name", "Main"}, {"root", {{"type", "coordinate"}}}}}}}}}});
    ASSERT_NO_FATAL_FAILURE(writeProjectWithAdmin(project));
    std::string developer;
    {
        // This store is closed at the end of the block, after the accounts are saved and before
        // another store is opened on the same data or the gateway starts.
        auto store = kordo_test::accountStore(data());
        ASSERT_TRUE(store->addUser("dev", "Correct-Horse-42", "Developer"));
        ASSERT_TRUE(store->addUser("op", "Correct-Horse-42", "Operator"));
        ASSERT_TRUE(store->saveUsers());
        developer = kordo_test::bearerOf(*store, "dev", "Developer");
    }
    // The lambda runs at once, so its store is gone as soon as the token has been made.
    const std::string operatorBearer = [&] {
        auto store = kordo_test::accountStore(data());
        return kordo_test::bearerOf(*store, "op", "Operator");
    }();
    ASSERT_NO_FATAL_FAILURE(startGateway());
    auto& kordo = *kordo_;
    // The count is exact: registering one more tool or one fewer means changing this line too.
    EXPECT_TRUE(kordo.waitForOutput("[AiService] 22 tool(s) registered.", 5s)) << kordo.output();
    // The device is polled in the background. Without this wait the chat could read the tag before
    // its first value has arrived.
    ASSERT_TRUE(kordo_test::waitForTagValue(port_, bearer_, "[DEFAULT]Plant/Level", [](const json& v) { return v == 42; }))
        << kordo.output();

    ASSERT_NO_FATAL_FAILURE(useStubFor("operatorChat"));

    // A developer: the tag tools run on the Modbus value, the log is not offered.
    const json tooMany = json{{"paths", json(std::vector<std::string>(101, "[DEFAULT]Plant/Level"))}};
    // All seven calls sit in one reply, so their results come back together in the second request.
    // c1 mixes a correct path with a misspelt one, c3 names a tool this role is not offered, and
    // c4 asks for 101 paths at once.
    ASSERT_NO_FATAL_FAILURE(script(json::array(
        {{{"toolCalls",
           {{{"id", "c1"}, {"name", "read_tags"}, {"arguments", R"({"paths":["[DEFAULT]Plant/Level","[DEFAULT]plant level"]})"}},
            {{"id", "c2"}, {"name", "list_tags"}, {"arguments", R"({"path":"[DEFAULT]Plant"})"}},
            {{"id", "c3"}, {"name", "read_logs"}, {"arguments", "{}"}},
            {{"id", "c4"}, {"name", "read_tags"}, {"arguments", tooMany.dump()}},
            {{"id", "c5"}, {"name", "get_screen"}, {"arguments", R"({"project":"Line1","name":"Main"})"}},
            {{"id", "c6"}, {"name", "get_script_api"}, {"arguments", R"({"prefix":"arvane.read_tag"})"}},
            {{"id", "c7"}, {"name", "get_component_catalog"}, {"arguments", R"({"type":"tank"})"}}}}},
         {{"text", "The level is 42."}}})));
    auto reply = chat(developer, "How full is the tank?");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json outcome = json::parse(reply.body);
    EXPECT_EQ(outcome["content"], "The level is 42.");
    // Seven calls give six names. read_logs is missing because it was refused as unknown, while c4
    // counts although its arguments were refused, which is why read_tags appears twice.
    EXPECT_EQ(outcome["toolsCalled"],
              json({"read_tags", "list_tags", "read_tags", "get_screen", "get_script_api", "get_component_catalog"}));
    json requests = stubRequests();
    ASSERT_EQ(requests.size(), 2u) << requests.dump();
    const auto developerTools = offered(requests[0]);
    EXPECT_NE(std::find(developerTools.begin(), developerTools.end(), "read_tags"), developerTools.end());
    EXPECT_NE(std::find(developerTools.begin(), developerTools.end(), "list_devices"), developerTools.end());
    EXPECT_EQ(std::find(developerTools.begin(), developerTools.end(), "read_logs"), developerTools.end());
    EXPECT_EQ(std::find(developerTools.begin(), developerTools.end(), "query_audit_log"), developerTools.end());
    auto results = toolMessages(requests[1]);
    // Refused calls are answered as well, so all seven ids must be present. The check comes first
    // because looking up an absent id in the map would quietly add a null entry.
    ASSERT_EQ(results.size(), 7u) << requests[1].dump();
    const json& read = results["c1"]["data"];
    EXPECT_EQ(read["values"][0]["value"], 42);
    EXPECT_EQ(read["values"][0]["quality"], "Good");
    // The project file says int, but the tool reports the type as Integer.
    EXPECT_EQ(read["values"][0]["dataType"], "Integer");
    // A misspelt path does not fail the whole call. It is listed as unknown, with the real tag
    // suggested even though the case differs and a space stands in for the slash.
    EXPECT_EQ(read["unknownPaths"], json({"[DEFAULT]plant level"}));
    EXPECT_EQ(read["didYouMean"]["[DEFAULT]plant level"], json({"[DEFAULT]Plant/Level"}));
    EXPECT_EQ(results["c2"]["data"]["children"],
              json::parse(R"([{"dataType":"Integer","kind":"tag","name":"Level","path":"[DEFAULT]Plant/Level"},
                              {"dataType":"String","kind":"tag","name":"Mode","path":"[DEFAULT]Plant/Mode"}])"));
    // The tool does exist, as the administrator's list shows further down, but to this caller the
    // refusal reads as if it did not.
    EXPECT_EQ(results["c3"], json::parse(R"({"error":"UNKNOWN_TOOL","message":"Unknown tool: read_logs","ok":false})"));
    EXPECT_EQ(results["c4"]["error"], "BAD_ARGUMENTS");
    EXPECT_EQ(results["c5"]["data"]["screen"]["name"], "Main");
    // The scripting API comes from the running engine; the catalog is built in.
    EXPECT_GE(results["c6"]["data"]["total"].get<int>(), 1) << results["c6"].dump();
    // rfind with position 0 tests only the start of the name, so this checks that the entry begins
    // with the requested prefix.
    EXPECT_EQ(results["c6"]["data"]["entries"][0]["name"].get<std::string>().rfind("arvane.read_tag", 0), 0u);
    EXPECT_EQ(results["c7"]["data"]["component"]["label"], "Tank");

    // An administrator is offered the log and the audit trail, which holds
    // one row for each of the developer's calls.
    resetStub();
    // The user filter limits a1 to the rows left by the developer's chat above, so the
    // administrator's own calls do not add to the total.
    ASSERT_NO_FATAL_FAILURE(script(json::array(
        {{{"toolCalls",
           {{{"id", "a1"}, {"name", "query_audit_log"}, {"arguments", R"({"action":"AI_TOOL_CALL","user":"dev"})"}},
            {{"id", "a2"}, {"name", "list_devices"}, {"arguments", "{}"}}}}},
         {{"text", "Checked."}}})));
    reply = chat(bearer_, "Who asked what?");
    ASSERT_EQ(reply.status, 200) << reply.body;
    requests = stubRequests();
    // This is 2 again, not 4, because the stub was reset after the developer's chat.
    ASSERT_EQ(requests.size(), 2u) << requests.dump();
    const auto adminTools = offered(requests[0]);
    EXPECT_NE(std::find(adminTools.begin(), adminTools.end(), "read_logs"), adminTools.end());
    results = toolMessages(requests[1]);
    EXPECT_GE(results["a1"]["data"]["total"].get<int>(), 4) << results["a1"].dump();
    const json& device = results["a2"]["data"]["devices"][0];
    EXPECT_EQ(device["name"], "plc");
    EXPECT_EQ(device["connected"], true);

    // No token and a role without the assistant are refused before any model call.
    resetStub();
    EXPECT_EQ(chat("", "hello").status, 401);
    EXPECT_EQ(chat(operatorBearer, "hello").status, 403);
    // The stub was reset just before, so an empty list proves that neither refused chat reached
    // the model.
    EXPECT_TRUE(stubRequests().empty());

    // The gateway is stopped before its log is read, so the search covers everything it wrote,
    // shutdown included.
    stopGateway();
    EXPECT_EQ(kordo::testsupport::readFile(data() / "logs" / "arvane_kordo.log").find("sk-tools-test-0123456789"), std::string::npos);
}

// Drafts are checked by the gateway's own services: the expression engine,
// the tags, the component catalog, the historian's database and the
// scripting engine; a proposed file that fails the same checks is not filed.
TEST_F(AiToolsProcessTest, DraftsAreValidatedBeforeTheyAreProposed) {
    ASSERT_NO_FATAL_FAILURE(startPeers());
    // Plant/Mode is the only tag in this project. Drafts that name it resolve, while Plant/Gone in
    // d2 does not.
    const json project = kordo_test::loopbackProject(
        {{"providers",
          {{{"name", "DEFAULT"},
            {"tags", {{{"path", "Plant/Mode"}, {"type", "memory"}, {"dataType", "int"}, {"initialValue", 1}}}}}}},
         {"projects", {{{"name", "Line1"}, {"screens", {{{"name", "Main"}, {"root", {{"type", "coordinate"}}}}}}}}}});
    ASSERT_NO_FATAL_FAILURE(writeProjectWithAdmin(project));
    ASSERT_NO_FATAL_FAILURE(startGateway());
    ASSERT_NO_FATAL_FAILURE(useStubFor("designerAssist"));

    const json goodScreen = {{"name", "Overview"},
                             {"root", {{"id", "r"}, {"type", "coordinate"}, {"x", 0}, {"y", 0}, {"width", 1280},
                                       {"height", 800}, {"bindings", {{"value", "[DEFAULT]Plant/Mode"}}}}}};
    // The arguments travel as JSON text, and the content is a string inside them. A screen draft
    // is therefore dumped to text first and then escaped again here.
    const auto draft = [](const std::string& id, const std::string& kind, const std::string& content) {
        return json{{"id", id}, {"name", "validate_draft"}, {"arguments", json{{"kind", kind}, {"content", content}}.dump()}};
    };
    // The content has no root, like draft d3, so the proposal must fail with the message that d3
    // gets.
    const json proposal = {{"path", "projects/Line1/screens/Bad.json"},
                           {"content", json{{"name", "Bad"}}.dump()},
                           {"op", "create"},
                           {"rationale", "a broken screen"}};
    // Two rounds of tool calls and a closing text make three requests: the draft results are in
    // the second and the proposal's result is in the third.
    ASSERT_NO_FATAL_FAILURE(script(json::array(
        {{{"toolCalls",
           {draft("d1", "expression", "{[DEFAULT]Plant/Mode} +\n)"), draft("d2", "expression", "{[DEFAULT]Plant/Gone} * 2"),
            draft("d3", "screen", R"({"name":"x"})"), draft("d4", "screen", goodScreen.dump()),
            draft("d5", "sql", "DELETE FROM samples"), draft("d6", "sql", "SELECT nope FROM missing_table"),
            draft("d7", "script", "x = 1\ny = (\n")}}},
         {{"toolCalls", {{{"id", "p1"}, {"name", "propose_resource_change"}, {"arguments", proposal.dump()}}}}},
         {{"text", "Fixed what the checks found."}}})));
    // The chat helper always asks for operatorChat, which this test never turns on, so the request
    // is written out.
    const auto reply = requestAs(bearer_, "POST", "/api/ai/chat",
                                 json{{"feature", "designerAssist"},
                                      {"messages", json::array({{{"role", "user"}, {"content", "Draft me a screen"}}})}});
    ASSERT_EQ(reply.status, 200) << reply.body << kordo_->output();
    const json requests = stubRequests();
    ASSERT_EQ(requests.size(), 3u) << requests.dump();
    auto results = toolMessages(requests[1]);
    ASSERT_EQ(results.size(), 7u) << requests[1].dump();
    const json& badExpression = results["d1"]["data"];
    EXPECT_EQ(badExpression["ok"], false) << badExpression.dump();
    EXPECT_EQ(badExpression["errors"][0]["line"], 2) << badExpression.dump();
    // A missing tag is only a warning and leaves ok true. The whole object is compared, so an
    // extra field or message would fail the test.
    EXPECT_EQ(results["d2"]["data"], json::parse(R"({"ok":true,"errors":[],"warnings":[
        {"message":"Tag '[DEFAULT]Plant/Gone' does not exist on this gateway (it may be created later)."}]})"));
    EXPECT_EQ(results["d3"]["data"], json::parse(R"({"ok":false,"warnings":[],"errors":[{"message":
        "A screen needs a 'root' component object (a 'coordinate' container holding the other components)."}]})"));
    // The screen's binding names an existing tag, so unlike d2 it draws no warning.
    EXPECT_EQ(results["d4"]["data"], json::parse(R"({"ok":true,"errors":[],"warnings":[]})"));
    EXPECT_EQ(results["d5"]["data"]["errors"][0]["message"],
              "Only a single read-only SELECT (or WITH ... SELECT) statement is allowed. Vyra never proposes statements "
              "that change data or the schema.");
    // This draft names no database, and the wording after the colon is SQLite's own, so the
    // message shows that a real database was asked for the plan.
    EXPECT_EQ(results["d6"]["data"]["errors"][0]["message"],
              "The database refused the query plan: no such table: missing_table")
        << results["d6"].dump();
    const json& badScript = results["d7"]["data"];
    EXPECT_EQ(badScript["ok"], false) << badScript.dump();
    EXPECT_GE(badScript["errors"][0]["line"].get<int>(), 2) << badScript.dump();

    results = toolMessages(requests[2]);
    // validate_draft reports problems inside data as a normal result, whereas a failed proposal is
    // an error of the call itself.
    EXPECT_EQ(results["p1"]["error"], "VALIDATION_FAILED") << results["p1"].dump();
    EXPECT_NE(results["p1"]["message"].get<std::string>().find("A screen needs a 'root' component object"),
              std::string::npos);
    const auto listed = requestAs(bearer_, "GET", "/api/ai/proposals?state=pending");
    ASSERT_EQ(listed.status, 200) << listed.body;
    // An empty pending list shows that the refused proposal was not kept for approval either.
    EXPECT_TRUE(json::parse(listed.body)["proposals"].empty()) << listed.body;
    stopGateway();
}

// A named query meant for a history connection on a PostgreSQL server is
// planned by that server; nothing of it runs.
TEST_F(AiToolsProcessTest, SqlForAHistoryServerIsPlannedByThatServer) {
    const auto pg = kordo::testsupport::freshPostgres();
    // The skip comes before any peer or gateway is started, so a machine without a PostgreSQL
    // server loses only this test.
    if (!pg) GTEST_SKIP() << "KORDO_TEST_PG is not set";
    ASSERT_NO_FATAL_FAILURE(startPeers());
    const json project = kordo_test::loopbackProject(
        {{"historian",
          {{"connections",
            {{{"name", "plant"}, {"backend", "postgres"}, {"host", "127.0.0.1"}, {"port", pg->port},
              {"database", pg->database}, {"username", pg->username}, {"password", ""}, {"tls", "off"}}}}}}});
    ASSERT_NO_FATAL_FAILURE(writeProjectWithAdmin(project));
    ASSERT_NO_FATAL_FAILURE(startGateway());
    // The connection may open after the gateway is up. Without this wait the drafts could arrive
    // before there is a server to plan them.
    ASSERT_TRUE(kordo_->waitForOutput("[DatabaseConnectionRegistry] Connection 'plant' opened.", 20s)) << kordo_->output();
    ASSERT_NO_FATAL_FAILURE(useStubFor("operatorChat"));
    // The database argument names the connection from the project, so the two names must match for
    // the draft to be planned there.
    const auto sql = [](const std::string& id, const std::string& text) {
        return json{{"id", id},
                    {"name", "validate_draft"},
                    {"arguments", json{{"kind", "sql"}, {"content", text}, {"database", "plant"}}.dump()}};
    };
    // s1 leaves :path without a value, so a clean result shows that a query can be planned with
    // its parameters still open. It also needs tag_history to exist in that database by then.
    ASSERT_NO_FATAL_FAILURE(script(json::array(
        {{{"toolCalls",
           {sql("s1", "SELECT tag_path FROM tag_history WHERE tag_path = :path"),
            sql("s2", "SELECT nope FROM missing_table")}}},
         {{"text", "Checked."}}})));
    const auto reply = chat(bearer_, "Is my query right?");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json requests = stubRequests();
    ASSERT_EQ(requests.size(), 2u) << requests.dump();
    auto results = toolMessages(requests[1]);
    EXPECT_EQ(results["s1"]["data"], json::parse(R"({"ok":true,"errors":[],"warnings":[]})")) << results["s1"].dump();
    const std::string refused = results["s2"]["data"]["errors"][0]["message"];
    // Only the gateway's own prefix and the table name are fixed here. The rest of the message is
    // the server's wording and may vary.
    EXPECT_EQ(refused.rfind("The database refused the query plan: ", 0), 0u) << refused;
    EXPECT_NE(refused.find("missing_table"), std::string::npos) << refused;
    stopGateway();
}

}  // namespace
