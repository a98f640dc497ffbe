// Change proposals through the real kordo process: a script files a tag-write
// proposal, people list, open and approve it over REST, the approval writes
// the register of a pymodbus peer through the write pipeline (pending under
// command writes), an e-signature is asked for when the settings demand one,
// two approvals at once apply once, and every change reaches WebSocket
// clients. Refusals: no token, a lower role, a bad id, a bound over its limit.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"
#include "app/fixtures/GatewayFixture.h"
#include "app/fixtures/ProcessPeers.h"
#include "security/auth/AuthManager.h"
#include "support/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kordo::testsupport::ChildProcess;
using nlohmann::json;

// One password serves each account added below and also signs the third approval, so it has to
// match the admin account's password. The first test searches the gateway's output for this text,
// which is why it should stay a string that could not turn up there by chance.
const std::string kPassword = "Correct-Horse-42";

// Both tests start the gateway through the base class, and the peer only exists once a test asks
// for it. The first test needs startPeer() before it builds its project, because the peer's
// endpoint goes into the device connection.
class ProposalProcessTest : public kordo_test::RunningGatewayTest {
protected:
    ProposalProcessTest() : RunningGatewayTest("kordo-proposals") {}

    // The ASSERT here only leaves this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well. Register 5 is seeded with 7, which is the value Level must show
    // before a proposal is made.
    void startPeer() {
        peer_.emplace(dir_, kordo_test::holdingRegister5(7), "plc");
        ASSERT_TRUE(peer_->ready()) << peer_->output();
        peerLog_ = peer_->log();
    }

    // Reads the whole log again on each call, so it can be polled while the peer is still writing.
    // A log that cannot be opened counts as no write. The tails passed in start with a space, so "
    // 5 42" does not match a write to register 15.
    bool peerWrote(const std::string& tail) const {
        std::ifstream in(peerLog_);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("set ", 0) == 0 && line.find(tail) != std::string::npos) return true;
        return false;
    }

    kordo::testsupport::HttpReply call(const std::string& bearer, const std::string& method, const std::string& target,
                               const json& body = nullptr) const {
        return requestAs(bearer, method, target, body);
    }

    // Fires the script that files a proposal to set Level, and waits for its id.
    std::int64_t proposeLevel(int value) {
        // The script runs on a change of Trigger, so each call needs a value the tag does not
        // already hold; the test uses 1, 2, 42, 43 and 44 in turn.
        EXPECT_EQ(call(bearer_, "POST", "/api/tags/[DEFAULT]Trigger", json{{"value", value}}).status, 200);
        std::int64_t id = 0;
        EXPECT_TRUE(kordo_test::waitForTagValue(port_, bearer_, "[DEFAULT]ProposalId", [&id, this](const json& v) {
            // ProposalId still holds the previous id until the script has run again, so only a
            // larger id counts as the new one. The tag's initial 0 and the script's -1 for a
            // refusal are ignored the same way, since lastId_ starts at 0.
            if (!v.is_number_integer() || v.get<std::int64_t>() <= lastId_) return false;
            id = v.get<std::int64_t>();
            return true;
        })) << kordo_->output();
        // If the wait timed out, id is still 0. The EXPECT above has recorded the failure but
        // cannot leave a function that returns a value, so the caller has to check the id itself.
        lastId_ = id;
        return id;
    }

    std::optional<kordo_test::ModbusTcpPeer> peer_;
    fs::path peerLog_;
    // Highest proposal id seen so far, the mark that proposeLevel() compares new ids with.
    std::int64_t lastId_ = 0;
    std::string developer_;
    // Authorization value of the less privileged caller: the Operator in the first test, the
    // Approver in the second.
    std::string operator_;
};

TEST_F(ProposalProcessTest, AScriptProposesAPersonApprovesAndTheRegisterIsWritten) {
    ASSERT_NO_FATAL_FAILURE(startPeer());
    const auto memory = [](const std::string& path, const char* type, const json& initial) {
        return json{{"path", path}, {"type", "memory"}, {"dataType", type}, {"initialValue", initial}};
    };
    // Level sits in a group with optimisticWrites off, so an approved write is reported as pending
    // and the tag shows the new number only after a poll reads it back from the peer. The script
    // reports through two memory tags: ProposalError gets the trigger value and the refusal text,
    // ProposalId the new id or -1.
    const json project = kordo_test::loopbackProject(
        {{"tagGroups", json::array({{{"name", "commanded"}, {"mode", "direct"}, {"rateMs", 100},
                                     {"optimisticWrites", false}}})},
         {"deviceConnections",
          json::array({{{"name", "plc"},
                        {"driver", "modbus-tcp"},
                        {"pollRateMs", 100},
                        {"endpoint", peer_->endpoint()}}})},
         {"providers",
          {{{"name", "DEFAULT"},
            {"tags",
             {{{"path", "Level"}, {"type", "device"}, {"device", "plc"}, {"address", "HR5"}, {"dataType", "int"},
               {"tagGroup", "commanded"}},
              memory("Trigger", "int", 0),
              memory("ProposalId", "int", 0),
              memory("ProposalError", "string", "")}}}}},
         {"scripts",
          {{{"name", "proposer"},
            {"type", "tagChange"},
            {"triggerTag", "[DEFAULT]Trigger"},
            {"body",
             "try:\n"
             "    pid = arvane.ai.propose_tag_write('[DEFAULT]Level', int(new_value), 'set point from the line')\n"
             "except arvane.ai.AiError as e:\n"
             "    pid = -1\n"
             "    arvane.write_tag('[DEFAULT]ProposalError', str(new_value) + ' ' + e.code + ': ' + e.message)\n"
             "arvane.write_tag('[DEFAULT]ProposalId', pid)\n"}}}}});
    ASSERT_NO_FATAL_FAILURE(writeProjectWithAdmin(project));
    {
        // Accounts are saved before startGateway() because the gateway is a separate process that
        // works from the data directory. The block ends the store's life before that process
        // starts, and the bearers are made here while the store is still at hand.
        auto store = kordo_test::accountStore(data());
        ASSERT_TRUE(store->addUser("dev", kPassword, "Developer"));
        ASSERT_TRUE(store->addUser("op", kPassword, "Operator"));
        ASSERT_TRUE(store->saveUsers());
        developer_ = kordo_test::bearerOf(*store, "dev", "Developer");
        operator_ = kordo_test::bearerOf(*store, "op", "Operator");
    }
    ASSERT_NO_FATAL_FAILURE(startGateway());
    // Shows that polling works before a proposal is filed; the later checks of the current value
    // and of oldValue both rely on this 7.
    ASSERT_TRUE(kordo_test::waitForTagValue(port_, bearer_, "[DEFAULT]Level", [](const json& v) { return v == 7; }))
        << kordo_->output();

    // Both switches are off by default: the script hears each refusal in
    // turn, nothing is filed, and each refusal leaves its audit row.
    const auto refusedWith = [&](int trigger, const std::string& text) {
        EXPECT_EQ(call(bearer_, "POST", "/api/tags/[DEFAULT]Trigger", json{{"value", trigger}}).status, 200);
        // The script puts the trigger value in front of the error, so the text left by refusal 1
        // cannot be taken for the answer to trigger 2.
        EXPECT_TRUE(kordo_test::waitForTagValue(port_, bearer_, "[DEFAULT]ProposalError",
                                                [&](const json& v) { return v == std::to_string(trigger) + " " + text; }))
            << kordo_->output();
    };
    refusedWith(1, "DISABLED: Vyra is not enabled for scripts. An administrator turns it on in Wendloria > Vyra AI.");
    // Turning on the first switch alone lets the script get as far as the second refusal.
    ASSERT_EQ(call(bearer_, "PUT", "/api/ai/settings", json{{"features", {{"scriptAsk", true}}}}).status, 200);
    refusedWith(2, "DISABLED: Tag-write proposals are switched off on this gateway.");
    std::vector<std::string> targets;
    const std::string auditLog = call(bearer_, "GET", "/api/audit/log?limit=5000").body;
    const json auditRows = json::parse(auditLog);
    // Each match goes to the front of the vector, which turns the log's newest-first order into
    // the order in which the refusals happened.
    for (const auto& row : auditRows["entries"])
        if (row.value("action", "") == "AI_SCRIPT_ASK") targets.insert(targets.begin(), row.value("target", ""));
    EXPECT_EQ(targets, (std::vector<std::string>{"script=proposer error=DISABLED propose_tag_write",
                                                 "script=proposer error=DISABLED propose_tag_write TAG_PROPOSALS_OFF"}))
        << auditLog.substr(0, 4000);
    ASSERT_EQ(call(bearer_, "PUT", "/api/ai/settings", json{{"proposeTagWrites", true}}).status, 200);

    // Every state change reaches the browsers.
    const bool peers = fs::exists(kordo_test::kPeersDir + "/node_modules/ws");
    std::unique_ptr<ChildProcess> browser;
    if (peers) {
        // The token travels in the URL here, so substr(7) cuts off the leading "Bearer " of the
        // header value.
        const json probe = {{"url", "ws://127.0.0.1:" + std::to_string(port_) + "/ws/tags?protocol=1&token=" +
                                        bearer_.substr(7)},
                            {"lifeMs", 60000}};
        browser = std::make_unique<ChildProcess>(
            dir_, std::vector<std::string>{"node", kordo_test::kPeersDir + "/ws_probe.js", probe.dump()},
            std::map<std::string, std::string>{}, "browser");
        // The socket must be open before the first proposal is filed, or its pending notice would
        // go out with nobody listening and the check near the end would miss it.
        ASSERT_TRUE(browser->waitForOutput("OPEN", 20s)) << browser->output();
    }

    const std::int64_t first = proposeLevel(42);
    ASSERT_GT(first, 0);
    const std::string one = "/api/ai/proposals/" + std::to_string(first);

    // Who may look: AiApprove only; bounds and ids are checked first.
    EXPECT_EQ(call("", "GET", "/api/ai/proposals").status, 401);
    EXPECT_EQ(call(operator_, "GET", "/api/ai/proposals").status, 403);
    EXPECT_EQ(call(developer_, "GET", one).status, 403);
    EXPECT_EQ(call(operator_, "POST", one + "/approve", json::object()).status, 403);
    // A browser's CORS preflight carries no credentials, so OPTIONS has to succeed without a token
    // even though the POST itself needs one.
    EXPECT_EQ(call("", "OPTIONS", one + "/approve").status, 200);
    // 501 is the first value past the upper bound of 500.
    auto reply = call(bearer_, "GET", "/api/ai/proposals?limit=501");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json::parse(reply.body)["message"], "limit must be 1-500.");
    EXPECT_EQ(json::parse(call(bearer_, "GET", "/api/ai/proposals/0").body)["message"],
              "The proposal id must be a positive integer.");
    // The string "yes" is refused rather than read as true. Neither this nor the unknown field
    // decides the proposal: the listing below still finds it pending.
    reply = call(bearer_, "POST", one + "/approve", json{{"dryRun", "yes"}});
    EXPECT_EQ(json::parse(reply.body)["message"], "'dryRun' must be a boolean.");
    reply = call(bearer_, "POST", one + "/approve", json{{"comment", "x"}});
    EXPECT_EQ(json::parse(reply.body)["message"], "Unknown field 'comment'.");

    reply = call(bearer_, "GET", "/api/ai/proposals?state=pending");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.headers["cache-control"], "no-store");
    json listed = json::parse(reply.body);
    ASSERT_EQ(listed["proposals"].size(), 1U);
    EXPECT_EQ(listed["proposals"][0]["proposer"], "script:gateway/proposer");
    EXPECT_EQ(listed["proposals"][0]["newValue"], 42);
    EXPECT_EQ(listed["pendingCount"], 1);
    reply = call(bearer_, "GET", one);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["current"]["value"], 7);
    EXPECT_EQ(json::parse(reply.body)["can"]["approve"], true);

    // A dry run names the value it would write, as text, and leaves the proposal open, so the real
    // approval below can still succeed.
    reply = call(bearer_, "POST", one + "/approve", json{{"dryRun", true}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["wouldWrite"], "42");
    EXPECT_FALSE(peerWrote(" 5 42"));

    reply = call(bearer_, "POST", one + "/approve");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json approved = json::parse(reply.body);
    // The reply comes before the device has confirmed the write, so the next checks wait first for
    // the peer's log and then for the polled tag.
    EXPECT_EQ(approved["result"]["pending"], true);
    EXPECT_EQ(approved["result"]["oldValue"], "7");
    EXPECT_EQ(approved["proposal"]["state"], "approved");
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return peerWrote(" 5 42"); }, 20s)) << kordo::testsupport::readFile(peerLog_);
    EXPECT_TRUE(kordo_test::waitForTagValue(port_, bearer_, "[DEFAULT]Level", [](const json& v) { return v == 42; }));
    EXPECT_EQ(json::parse(call(bearer_, "POST", one + "/approve").body)["error"], "ALREADY_DECIDED");

    // Two approvals at once: one applies, the other is told it lost.
    const std::int64_t second = proposeLevel(43);
    auto approveSecond = [&] { return call(bearer_, "POST", "/api/ai/proposals/" + std::to_string(second) + "/approve"); };
    // std::launch::async forces a thread for each call. The default policy may defer the work
    // until get(), and then the two approvals would run one after the other.
    auto a = std::async(std::launch::async, approveSecond);
    auto b = std::async(std::launch::async, approveSecond);
    const auto ra = a.get();
    const auto rb = b.get();
    // Either call may win, so the statuses are counted instead of tied to a or b: the sums demand
    // one 200 and one 409.
    EXPECT_EQ((ra.status == 200) + (rb.status == 200), 1) << ra.body << rb.body;
    EXPECT_EQ((ra.status == 409) + (rb.status == 409), 1) << ra.body << rb.body;

    // With signatures demanded, the approver's password signs the write.
    ASSERT_EQ(call(bearer_, "PUT", "/api/ai/settings", json{{"requireESignatureToApprove", true}}).status, 200);
    const std::int64_t third = proposeLevel(44);
    const std::string signedOne = "/api/ai/proposals/" + std::to_string(third) + "/approve";
    // The refusal for the missing signature leaves the proposal pending, so the same one is
    // approved with the password right after.
    reply = call(bearer_, "POST", signedOne);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json::parse(reply.body)["error"], "SIGNATURE_REQUIRED");
    reply = call(bearer_, "POST", signedOne, json{{"password", kPassword}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["result"]["signed"], true);
    // Only the type is checked, because the test did not wait for the second write to be read
    // back: the old value may still be 42 or already 43.
    EXPECT_TRUE(json::parse(reply.body)["result"]["oldValue"].is_string()) << reply.body;
    EXPECT_TRUE(kordo::testsupport::waitFor([&] { return peerWrote(" 5 44"); }, 20s)) << kordo::testsupport::readFile(peerLog_);
    EXPECT_EQ(kordo_->output().find(kPassword), std::string::npos);

    if (browser) {
        // nlohmann::json writes object keys in alphabetical order, so id, state and type can be
        // matched as plain text. Waiting for this last notice first means the earlier one has
        // already arrived on the same socket, and the next check needs no wait.
        EXPECT_TRUE(browser->waitForOutput("\"id\":" + std::to_string(third) + ",\"state\":\"approved\"", 20s))
            << browser->output();
        EXPECT_NE(browser->output().find("{\"id\":" + std::to_string(first) + ",\"state\":\"pending\",\"type\":\"aiProposalChanged\"}"),
                  std::string::npos)
            << browser->output();
    }
    // The audit rows are read straight from the database file, so the gateway is stopped first and
    // no longer has it open.
    ASSERT_NO_FATAL_FAILURE(stopGateway());
    const std::string audit = kordo::testsupport::commandOutput(
        "sqlite3 '" + (data() / "arvane_audit.db").string() +
        "' \"SELECT action || '|' || result FROM audit_events WHERE action LIKE 'AI_PROPOSAL_%' ORDER BY id\"");
    EXPECT_NE(audit.find("AI_PROPOSAL_CREATED|success"), std::string::npos) << audit;
    EXPECT_NE(audit.find("AI_PROPOSAL_APPROVED|success"), std::string::npos) << audit;
    // GTEST_SKIP returns from the test, so it comes after all the other checks. Failures recorded
    // earlier still count.
    if (!peers) GTEST_SKIP() << "npm test peers are not installed: the WebSocket notices went unchecked";
}

TEST_F(ProposalProcessTest, TheModelProposesANewScreenAndItsApprovalIsCommitted) {
    const kordo_test::ModelStubPeer stub(dir_);
    ASSERT_TRUE(stub.ready()) << stub.output();
    const json project = kordo_test::loopbackProject(
        {{"projects", {{{"name", "Line1"}, {"screens", {{{"name", "Main"}, {"root", {{"type", "coordinate"}}}}}}}}}});
    ASSERT_NO_FATAL_FAILURE(writeProjectWithAdmin(project));
    {
        auto store = kordo_test::accountStore(data());
        // This role holds AiApprove and nothing else, which separates the right to see and decide
        // proposals from the right to see or change screens.
        ASSERT_TRUE(store->addRole("Approver", {arvane::security::auth::Capability::AiApprove}));
        ASSERT_TRUE(store->addUser("approver", kPassword, "Approver"));
        ASSERT_TRUE(store->saveUsers());
        operator_ = kordo_test::bearerOf(*store, "approver", "Approver");
    }
    ASSERT_NO_FATAL_FAILURE(startGateway());
    ASSERT_EQ(call(bearer_, "PUT", "/api/ai/settings", json{{"features", {{"designerAssist", true}}}}).status, 200);
    const json provider = stub.provider("sk-proposals-test-0123456789");
    ASSERT_EQ(call(bearer_, "POST", "/api/ai/providers", provider).status, 201);

    // Relative to the data directory, which is also the git working tree, so one string serves the
    // file checks, the diff headers and the git command.
    const std::string path = "projects/Line1/screens/Overview.json";
    // A screen the validator accepts: proposals are checked before they are filed.
    const std::string root = "{\"id\": \"root\", \"type\": \"coordinate\", \"x\": 0, \"y\": 0, \"width\": 1280, \"height\": 800}";
    // The text has four lines and ends in a newline, which is where the "+1,4" in the expected
    // diff comes from.
    const std::string content = "{\n  \"name\": \"Overview\",\n  \"root\": " + root + "\n}\n";
    const json arguments = {{"path", path}, {"content", content}, {"op", "create"}, {"rationale", "an overview"}};
    // Two replies are scripted because the chat takes two turns: the first asks for the tool call,
    // the second is the closing text once the tool has run. The tool arguments are passed as a
    // JSON string, not as a nested object.
    const json replies = json::array({{{"toolCalls", {{{"id", "c1"}, {"name", "propose_resource_change"},
                                                       {"arguments", arguments.dump()}}}}},
                                      {{"text", "I proposed an overview screen."}}});
    ASSERT_TRUE(stub.script(replies));
    auto reply = call(bearer_, "POST", "/api/ai/chat",
                      json{{"feature", "designerAssist"},
                           {"messages", json::array({{{"role", "user"}, {"content", "Add an overview screen"}}})}});
    ASSERT_EQ(reply.status, 200) << reply.body << kordo_->output();

    reply = call(bearer_, "GET", "/api/ai/proposals?state=pending");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json listed = json::parse(reply.body);
    ASSERT_EQ(listed["proposals"].size(), 1U) << reply.body << kordo_->output();
    const auto id = listed["proposals"][0]["id"].get<std::int64_t>();
    EXPECT_EQ(listed["proposals"][0]["newFile"], true);
    // Filing a proposal must not touch the working tree; the file appears only after approval.
    EXPECT_FALSE(fs::exists(data() / path));

    // Without DesignerAccess the proposal is seen, its content is not.
    reply = call(operator_, "GET", "/api/ai/proposals/" + std::to_string(id));
    ASSERT_EQ(reply.status, 200) << reply.body;
    // operator[] on a parsed, non-const object yields null for an absent key, so this holds
    // whether newValue is null or left out.
    EXPECT_TRUE(json::parse(reply.body)["proposal"]["newValue"].is_null());
    EXPECT_EQ(json::parse(reply.body)["proposal"]["contentWithheld"], true);
    EXPECT_FALSE(json::parse(reply.body)["proposal"].contains("diff"));
    // ...and may not approve it: approving needs what making it by hand needs.
    reply = call(operator_, "POST", "/api/ai/proposals/" + std::to_string(id) + "/approve");
    EXPECT_EQ(reply.status, 403);
    EXPECT_TRUE(json::parse(reply.body)["proposal"].is_null());

    reply = call(bearer_, "GET", "/api/ai/proposals/" + std::to_string(id));
    const std::string diff = json::parse(reply.body)["proposal"]["diff"];
    // "-0,0" marks a file that did not exist before, so each of the four lines is an addition.
    EXPECT_EQ(diff, "--- a/" + path + "\n+++ b/" + path + "\n@@ -0,0 +1,4 @@\n+{\n+  \"name\": \"Overview\",\n" +
                        "+  \"root\": " + root + "\n+}\n");

    // The gateway's first save left the project's manifest staged: a new file
    // is not committed over it until someone commits it.
    reply = call(bearer_, "POST", "/api/ai/proposals/" + std::to_string(id) + "/approve");
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(json::parse(reply.body)["error"], "WORKING_COPY_DIRTY");
    // Committing the staged manifest clears the conflict. The 409 did not use up the proposal, so
    // the same id is approved next.
    ASSERT_EQ(call(bearer_, "POST", "/api/git/commit", json{{"message", "import"}}).status, 201);
    reply = call(bearer_, "POST", "/api/ai/proposals/" + std::to_string(id) + "/approve");
    ASSERT_EQ(reply.status, 200) << reply.body << kordo_->output();
    const std::string commit = json::parse(reply.body)["result"]["commit"];
    ASSERT_EQ(commit.size(), 40U) << reply.body;
    EXPECT_TRUE(fs::exists(data() / path));
    // An unusable HOME and GIT_CONFIG_NOSYSTEM keep user and system git settings out of the
    // output. The format prints the hash first, so the first 40 characters can be compared with
    // the commit in the reply.
    const std::string log = kordo::testsupport::commandOutput("env HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 git -C '" +
                                                      data().string() + "' log -1 --format=%H%n%B");
    EXPECT_EQ(log.substr(0, 40), commit);
    // The newline after the id stops proposal 1 from matching a trailer for proposal 12.
    EXPECT_NE(log.find("Vyra-Proposal: " + std::to_string(id) + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Approved-by: admin\n"), std::string::npos) << log;
    // An empty --format drops the commit header, leaving just the patch for this path.
    const std::string shown = kordo::testsupport::commandOutput("env HOME=/nonexistent GIT_CONFIG_NOSYSTEM=1 git -C '" +
                                                        data().string() + "' show --format= -- " + path);
    // The gateway saves project files in its own normal form; the commit holds
    // the proposal's text unless the reply names the file as normalised.
    const json result = json::parse(reply.body)["result"];
    if (kordo::testsupport::readFile(data() / path) == content) {
        // The comparison starts at "@@" because git writes its own header for a new file, with
        // /dev/null as the old side, while the proposal's diff names a/ and the path.
        EXPECT_NE(shown.find(diff.substr(diff.find("@@"))), std::string::npos) << shown;
    } else {
        EXPECT_NE(result["normalised"].dump().find(path), std::string::npos) << result.dump();
        EXPECT_NE(shown.find("+++ b/" + path), std::string::npos) << shown;
    }
    ASSERT_NO_FATAL_FAILURE(stopGateway());
}

}  // namespace
