// The AI assistant through the real kordo process and a scriptable local
// model server: settings and a provider saved over REST, chats answered by
// the server (whole and streamed), arvane.ai.ask from a script, usage, the
// provider test, and the refusals for no token, a lower role and over-size
// requests. A plant secret held in a tag never reaches the model server, and
// the provider key never appears in a reply, the log or the settings file.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"
#include "app/fixtures/ProcessPeers.h"
#include "security/SecretsManager.h"
#include "security/auth/AuthManager.h"
#include "support/PortReservation.h"
#include "support/ProcessSupport.h"
#include "support/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kordo::testsupport::ChildProcess;
using nlohmann::json;

// Fixed and distinctive, because the tests search replies, files and process output for this exact
// text.
const std::string kProviderKey = "sk-process-test-key-0123456789";
// Kept both in the secret store and in the Note tag. The checks look for this exact text in what
// the model server received and in the transcripts.
const std::string kPlantSecret = "plc-maint-Passw0rd!";

class AiProcessTest : public kordo_test::RunningGatewayTest {
protected:
    AiProcessTest() : RunningGatewayTest("kordo-ai") {}

    std::optional<kordo_test::ModelStubPeer> stub_;
    std::uint16_t stubPort_ = 0;
    // Authorization header values, filled in by a test once it has created the accounts. A test
    // that creates no operator leaves operator_ empty, and an empty value makes call() send no
    // token.
    std::string developer_;
    std::string operator_;

    // Must run before the provider is saved, since stub_->provider() describes this running
    // server. The port is kept so that a test can send scripts to the stub directly, past the
    // gateway.
    void startStub() {
        stub_.emplace(dir_);
        ASSERT_TRUE(stub_->ready()) << stub_->output();
        stubPort_ = stub_->port();
    }
    json stubRequests() const { return stub_->requests(); }
    // An empty bearer leaves the Authorization header out altogether, which is how the 401 cases
    // are made. If no reply arrives, a default HttpReply is returned, so callers can read a status
    // without testing for a missing value.
    kordo::testsupport::HttpReply call(const std::string& bearer, const std::string& method, const std::string& target,
                               const std::string& body = {}) const {
        std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
        if (!bearer.empty()) headers["Authorization"] = bearer;
        return kordo::testsupport::httpRequest(port_, method, target, headers, body).value_or(kordo::testsupport::HttpReply{});
    }
    // Serialises a JSON body. A std::string argument takes the other overload and goes out
    // unchanged, which the over-size checks need.
    kordo::testsupport::HttpReply call(const std::string& bearer, const std::string& method, const std::string& target,
                               const json& body) const {
        return call(bearer, method, target, body.dump());
    }
    static json chatBody(const std::string& text) {
        return json{{"feature", "operatorChat"}, {"messages", json::array({{{"role", "user"}, {"content", text}}})}};
    }
};

// One gateway carries the whole sequence, so order matters: the script is refused before the
// features are on, the default provider is switched and put back, and the provider loses its key
// only at the end. stubRequests().back() means the call just made, so nothing else may ask the
// model between a call and that check.
TEST_F(AiProcessTest, ProvidersChatsAndScriptsThroughTheGateway) {
    ASSERT_NO_FATAL_FAILURE(startStub());
    const auto text = [](const std::string& path, const json& initial) {
        return json{{"path", path}, {"type", "memory"}, {"dataType", "string"}, {"initialValue", initial}};
    };
    // Writing Question starts the script, which reads Note, passes it along as data and puts the
    // model's answer into Answer. A refusal arrives in the same tag as code and message, so the
    // test can watch both results over REST.
    const json project = kordo_test::loopbackProject(
        {{"providers",
          {{{"name", "DEFAULT"},
            {"tags",
             {text("Question", ""), text("Answer", ""), text("Note", kPlantSecret),
              {{"path", "Line1/Pump/Speed"}, {"type", "memory"}, {"dataType", "int"}, {"initialValue", 1450}},
              {{"path", "Line1/Pump/Temp"}, {"type", "memory"}, {"dataType", "int"}, {"initialValue", 61}}}}}}},
         {"scripts",
          {{{"name", "asker"},
            {"type", "tagChange"},
            {"triggerTag", "[DEFAULT]Question"},
            {"body",
             "try:\n"
             "    note = arvane.read_tag('[DEFAULT]Note')\n"
             "    arvane.write_tag('[DEFAULT]Answer', arvane.ai.ask(new_value, data={'note': note}, timeout=20))\n"
             "except arvane.ai.AiError as e:\n"
             "    arvane.write_tag('[DEFAULT]Answer', e.code + ': ' + e.message)\n"}}}}});
    ASSERT_NO_FATAL_FAILURE(writeProjectWithAdmin(project));
    {
        // The secret and the accounts are written before the process starts, and the inner block
        // releases both stores first, so the test no longer holds them while the gateway is using
        // the files.
        arvane::security::SecretsManager secrets((data() / "arvane_secrets.json").string());
        secrets.put("devices.plc.password", kPlantSecret);
        auto store = kordo_test::accountStore(data());
        ASSERT_TRUE(store->addUser("dev", "Correct-Horse-42", "Developer"));
        ASSERT_TRUE(store->addUser("op", "Correct-Horse-42", "Operator"));
        ASSERT_TRUE(store->saveUsers());
        developer_ = kordo_test::bearerOf(*store, "dev", "Developer");
        operator_ = kordo_test::bearerOf(*store, "op", "Operator");
    }
    ASSERT_NO_FATAL_FAILURE(startGateway());
    auto& kordo = *kordo_;
    EXPECT_TRUE(kordo.waitForOutput("[AiService] Vyra registered: tool pool 2 thread(s) queue 32, model pool 4 "
                                    "thread(s) queue 16; not configured.", 5s))
        << kordo.output();

    // A scripted question before the feature is on is refused, not answered.
    ASSERT_EQ(call(bearer_, "POST", "/api/tags/[DEFAULT]Question", json{{"value", "early?"}}).status, 200);
    EXPECT_TRUE(kordo_test::waitForTagValue(port_, bearer_, "[DEFAULT]Answer", [](const json& v) {
        return v == "DISABLED: Vyra Scripts is switched off. An administrator turns it on in Wendloria > Vyra AI.";
    })) << kordo.output();

    // Settings: administrators only.
    const json settings{{"features", {{"operatorChat", true}, {"scriptAsk", true}, {"summaries", true}, {"designerAssist", true}}},
                        {"sessionTokenCap", 0}};
    // No token gives 401, while a known user without the right gives 403.
    EXPECT_EQ(call("", "PUT", "/api/ai/settings", settings).status, 401);
    EXPECT_EQ(call(developer_, "PUT", "/api/ai/settings", settings).status, 403);
    auto reply = call(bearer_, "PUT", "/api/ai/settings", settings);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["features"]["operatorChat"], true);
    EXPECT_EQ(reply.headers["cache-control"], "no-store");
    // Three kinds of refusal: a known setting with a value that cannot be saved (409), a misspelt
    // name without its final "s" (400), and a negative cap (400). The misspelling must not be
    // silently ignored, or the caller would believe that the setting was saved.
    for (const auto& [refused, status, code] : {std::tuple{json{{"maxToolSteps", 0}}, 409, "SAVE_FAILED"},
                                                std::tuple{json{{"maxToolStep", 3}}, 400, "BAD_REQUEST"},
                                                std::tuple{json{{"sessionTokenCap", -1}}, 400, "BAD_REQUEST"}}) {
        reply = call(bearer_, "PUT", "/api/ai/settings", refused);
        EXPECT_EQ(reply.status, status) << refused.dump() << reply.body;
        EXPECT_EQ(json::parse(reply.body)["error"], code);
    }

    // A provider with its key: the key goes to the secret store only.
    const json provider = stub_->provider(kProviderKey);
    EXPECT_EQ(call(developer_, "POST", "/api/ai/providers", provider).status, 403);
    reply = call(bearer_, "POST", "/api/ai/providers", provider);
    ASSERT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["hasKey"], true);
    EXPECT_EQ(reply.body.find(kProviderKey), std::string::npos);
    // The file on disk is checked as well as the reply. It also shows that the first provider
    // became the default, although the test had not chosen one.
    const std::string settingsFile = kordo::testsupport::readFile(data() / "arvane_ai.json");
    EXPECT_EQ(settingsFile.find(kProviderKey), std::string::npos);
    EXPECT_NE(settingsFile.find("\"defaultProviderId\": \"stub\""), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat((data() / "arvane_ai.json").c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600);

    // Chat: AiUse is enough; no token, a role without it and over-size requests are refused.
    EXPECT_EQ(call("", "POST", "/api/ai/chat", chatBody("hello")).status, 401);
    EXPECT_EQ(call(operator_, "POST", "/api/ai/chat", chatBody("hello")).status, 403);
    // The body is nothing but spaces, so it is not valid JSON either. Getting 413 rather than 400
    // shows that the size is judged before the content.
    EXPECT_EQ(call(developer_, "POST", "/api/ai/chat", std::string(1654785, ' ')).status, 413);
    json tooMany = chatBody("x");
    // With the message from chatBody this makes 51, more than one request may carry.
    for (int i = 0; i < 50; ++i) tooMany["messages"].push_back({{"role", "user"}, {"content", "x"}});
    reply = call(developer_, "POST", "/api/ai/chat", tooMany);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json::parse(reply.body)["error"], "BAD_REQUEST");
    // The question carries the plant secret. Only the start of the reply is compared, since the
    // secret must not reach the model and so cannot be echoed back; the loop over the stub's
    // requests further down checks that.
    reply = call(developer_, "POST", "/api/ai/chat", chatBody("Is pump 3 running? " + kPlantSecret));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json outcome = json::parse(reply.body);
    EXPECT_EQ(outcome["provider"], "stub");
    EXPECT_EQ(outcome["content"].get<std::string>().rfind("stub reply: Is pump 3 running? ", 0), 0u);
    EXPECT_GT(outcome["transcriptId"].get<int>(), 0);
    json sent = stubRequests().back();
    EXPECT_EQ(sent["headers"]["authorization"], "Bearer " + kProviderKey);

    // The same server behind an Anthropic-style provider, chosen per request.
    json anthropic = provider;
    anthropic["id"] = "claude";
    anthropic["apiStyle"] = "anthropic";
    // This base URL has no "/v1", yet the request is expected at "/v1/messages", so the gateway
    // adds that part for this style.
    anthropic["baseUrl"] = "http://127.0.0.1:" + std::to_string(stubPort_);
    ASSERT_EQ(call(bearer_, "POST", "/api/ai/providers", anthropic).status, 201);
    // A console sends the mask back in place of the key it never saw; the
    // default is chosen in the settings, not by a provider's own flag.
    reply = call(bearer_, "PUT", "/api/ai/providers/claude", json{{"apiKey", "\u2022\u2022\u2022"}, {"isDefault", true}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["hasKey"], true);
    EXPECT_EQ(json::parse(reply.body)["isDefault"], false);
    reply = call(bearer_, "POST", "/api/ai/providers/ghost/test");
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(json::parse(reply.body)["message"], "No provider with that id.");
    ASSERT_EQ(call(bearer_, "PUT", "/api/ai/settings", json{{"defaultProviderId", "claude"}}).status, 200);
    reply = call(developer_, "POST", "/api/ai/chat", chatBody("which style?"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["provider"], "claude");
    sent = stubRequests().back();
    EXPECT_EQ(sent["path"], "/v1/messages");
    // The real key still arrives, in the header this style uses. If the mask sent above had been
    // stored as a new key, the bullets would appear here.
    EXPECT_EQ(sent["headers"]["x-api-key"], kProviderKey);
    // Put back because the steps below expect "stub" by name, in the cancellation log line and in
    // the status, and rely on its reply format.
    ASSERT_EQ(call(bearer_, "PUT", "/api/ai/settings", json{{"defaultProviderId", "stub"}}).status, 200);

    // Streamed, as curl -N shows it: text, the tool call and its result, more
    // text and the final event, each on the wire as soon as it is made.
    const auto streamBody = [](const std::string& text) {
        json body = chatBody(text);
        body["stream"] = true;
        return body.dump();
    };
    // Runs curl as a separate process, so the test can read the stream while it is still open and
    // can kill the client halfway. -N turns off curl's output buffering; without it early events
    // might not show up until much later.
    const auto curlChat = [&](const std::string& body, const std::string& tag) {
        return std::make_unique<ChildProcess>(
            dir_,
            std::vector<std::string>{"curl", "-N", "-s", "-X", "POST", "-H", "Authorization: " + developer_, "-H",
                                     "Content-Type: application/json", "--data-binary", body,
                                     "http://127.0.0.1:" + std::to_string(port_) + "/api/ai/chat"},
            std::map<std::string, std::string>{}, tag);
    };
    // The first model reply has text and a tool call, the second comes in two pieces 1.5 seconds
    // apart. That gap is the window in which the first piece must be visible while the final event
    // is not.
    ASSERT_EQ(kordo::testsupport::httpRequest(stubPort_, "POST", "/_stub/script", {},
                                      json::array({{{"text", "Let me look."},
                                                    {"toolCalls", {{{"id", "t1"}, {"name", "read_tags"}, {"arguments", "{}"}}}}},
                                                   {{"chunks", {"Pump 3 ", "is running."}}, {"text", "x"}, {"dripMs", 1500}}})
                                          .dump())
                  ->status,
              200);
    auto sse = curlChat(streamBody("stream please"), "curl-sse");
    ASSERT_TRUE(sse->waitForOutput("Pump 3 ", 20s)) << sse->output();
    // The model is still dripping its last piece: the first ones are already here.
    EXPECT_EQ(sse->output().find("event: done"), std::string::npos) << sse->output();
    // curl ends by itself with 0 once the gateway closes the stream; only then is the output
    // complete enough to compare the order.
    EXPECT_EQ(sse->wait(30s), 0);
    const std::string events = sse->output();
    // find returns npos, the largest possible position, for a text that is missing, so a missing
    // text on the left of a comparison fails it.
    const auto at = [&](const std::string& what) { return events.find(what); };
    EXPECT_LT(at("event: delta"), at("event: tool_call")) << events;
    EXPECT_LT(at("event: tool_call"), at("event: tool_result")) << events;
    EXPECT_LT(at("event: tool_result"), at("is running.")) << events;
    EXPECT_LT(at("is running."), at("event: done")) << events;
    EXPECT_NE(at("\"aiGenerated\":true"), std::string::npos) << events;

    // Hanging up mid-stream stops the model call: the stub sees its caller go.
    json longReply = json::array({{{"chunks", json::array()}, {"text", "x"}, {"dripMs", 300}}});
    // 100 pieces at 300 ms each take about 30 seconds. The client is killed after the second
    // piece, so most of the reply is still to come and the abort cannot be mistaken for a normal
    // end.
    for (int i = 0; i < 100; ++i) longReply[0]["chunks"].push_back("word" + std::to_string(i) + " ");
    ASSERT_EQ(kordo::testsupport::httpRequest(stubPort_, "POST", "/_stub/script", {}, longReply.dump())->status, 200);
    auto hangUp = curlChat(streamBody("talk for long"), "curl-hangup");
    // The trailing space keeps "word1 " from matching "word10" and its neighbours.
    ASSERT_TRUE(hangUp->waitForOutput("word1 ", 20s)) << hangUp->output();
    // SIGKILL ends curl at once and the system closes its connection, as when a user's browser
    // disappears.
    hangUp->signal(SIGKILL);
    hangUp->wait(10s);
    bool aborted = false;
    // Up to 100 tries with 100 ms between them, about 10 seconds, because the gateway has to
    // notice the closed connection first and then drop its own call to the model.
    for (int i = 0; i < 100 && !aborted; ++i) {
        aborted = stubRequests().back().value("aborted", false);
        if (!aborted) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(aborted) << stubRequests().back().dump();
    EXPECT_TRUE(kordo.waitForOutput("'operatorChat' via 'stub': CANCELLED", 10s)) << kordo.output();

    // A script asks, with the plant secret among its data.
    ASSERT_EQ(call(bearer_, "POST", "/api/tags/[DEFAULT]Question", json{{"value", "Summarise the note"}}).status, 200);
    EXPECT_TRUE(kordo_test::waitForTagValue(port_, bearer_, "[DEFAULT]Answer", [](const json& v) {
        return v.is_string() && v.get<std::string>().rfind("stub reply: Summarise the note", 0) == 0;
    })) << kordo.output();
    // Goes through what the stub has received since it started, which covers both the chat
    // question holding the secret and the script's note.
    for (const auto& request : stubRequests())
        EXPECT_EQ(request["body"].get<std::string>().find(kPlantSecret), std::string::npos) << request["body"];

    // Usage and the provider test.
    reply = call(bearer_, "GET", "/api/ai/usage?days=7");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Several calls went to "stub" today, among them plain, streamed and scripted ones. A lower
    // bound is used so that an extra call does not break the test.
    EXPECT_GE(json::parse(reply.body)["providers"][0]["today"]["calls"].get<int>(), 3);
    EXPECT_EQ(call(developer_, "GET", "/api/ai/usage").status, 403);
    reply = call(bearer_, "GET", "/api/ai/transcripts?limit=10");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json transcripts = json::parse(reply.body);
    EXPECT_GE(transcripts["total"].get<int>(), 3);
    // The newest transcript comes first, and the script was the last to ask, so its principal
    // stands at index 0. A model call placed between the two would change this.
    EXPECT_EQ(transcripts["transcripts"][0]["principal"], "script:gateway");
    EXPECT_EQ(reply.body.find(kPlantSecret), std::string::npos);
    // "+5" is refused whether the plus sign is taken literally or decoded as a space: the value
    // has to be a plain number before anything is deleted.
    EXPECT_EQ(call(bearer_, "DELETE", "/api/ai/transcripts?olderThanDays=+5").status, 400);
    reply = call(bearer_, "POST", "/api/ai/providers/stub/test");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["ok"], true) << reply.body;

    // A summary of a real folder names and cites only the tags gathered from it.
    const json summaryRequest{{"scope", {{"kind", "tagFolder"}, {"id", "[DEFAULT]Line1"}}}};
    EXPECT_EQ(call("", "POST", "/api/ai/summary", summaryRequest).status, 401);
    EXPECT_EQ(call(operator_, "POST", "/api/ai/summary", summaryRequest).status, 403);
    // This call has its own size limit, below 8193 bytes, and again the size is judged before the
    // content.
    EXPECT_EQ(call(developer_, "POST", "/api/ai/summary", std::string(8193, ' ')).status, 413);
    // The scripted text holds three references. [[tag:Pump/Speed]] is relative to the folder and
    // becomes the full path; the bare path to Ghost names a tag that does not exist, and
    // Line2/Valve lies outside the folder, so both are cut out. What remains is "... rpm. and look
    // odd."
    ASSERT_EQ(kordo::testsupport::httpRequest(stubPort_, "POST", "/_stub/script", {},
                                      json::array({{{"text", "The pump runs at [[tag:Pump/Speed]] rpm. [DEFAULT]Line1/Pump/Ghost "
                                                             "and [[tag:[DEFAULT]Line2/Valve]] look odd."}}})
                                          .dump())
                  ->status,
              200);
    reply = call(developer_, "POST", "/api/ai/summary", summaryRequest);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json summary = json::parse(reply.body);
    EXPECT_EQ(summary["summary"], "The pump runs at [DEFAULT]Line1/Pump/Speed rpm. and look odd.");
    EXPECT_EQ(summary["citations"], json::parse(R"([{"kind":"tag","ref":"[DEFAULT]Line1/Pump/Speed"}])"));
    const std::string gatheredBlock = stubRequests().back()["body"].get<std::string>();
    // Temp was gathered and sent to the model but not mentioned in its text, which is why it is
    // missing from the citations.
    EXPECT_NE(gatheredBlock.find("Line1/Pump/Temp"), std::string::npos);
    EXPECT_NE(gatheredBlock.find("1450"), std::string::npos);
    // The same request again is answered from the cache. The call goes around the script on
    // purpose: no new reply is queued for it.
    EXPECT_EQ(json::parse(call(developer_, "POST", "/api/ai/summary", summaryRequest).body)["cached"], true);
    reply = call(developer_, "POST", "/api/ai/summary", json{{"scope", {{"kind", "tagFolder"}, {"id", "[DEFAULT]Nowhere"}}}});
    EXPECT_EQ(reply.status, 404) << reply.body;

    // Assist: a named query that fails its checks earns the model one more try.
    ASSERT_EQ(kordo::testsupport::httpRequest(stubPort_, "POST", "/_stub/script", {},
                                      json::array({{{"text", "```sql\nSELECT 1; DELETE FROM t\n```"}},
                                                   {{"text", "```sql\nSELECT tag_path FROM tag_history\n```"}}})
                                          .dump())
                  ->status,
              200);
    const json assistBody{{"editor", "namedQuery"}, {"action", "fix"}, {"text", "SELECT a FROM t;"}};
    EXPECT_EQ(call(operator_, "POST", "/api/ai/assist", assistBody).status, 403);
    reply = call(developer_, "POST", "/api/ai/assist", assistBody);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["attempts"], 2);
    EXPECT_EQ(json::parse(reply.body)["suggestion"], "SELECT tag_path FROM tag_history");
    // The suggestion was planned by the historian's own database.
    EXPECT_EQ(json::parse(reply.body)["validation"], json::parse(R"({"ok":true,"errors":[],"warnings":[]})"));

    // Status and the transcript export, admins only, never with the key.
    EXPECT_EQ(call(developer_, "GET", "/api/ai/status").status, 403);
    reply = call(bearer_, "GET", "/api/ai/status");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["activeProvider"]["id"], "stub");
    EXPECT_EQ(reply.body.find(kProviderKey), std::string::npos);
    // "last-week" is not a date, and the request is refused instead of exporting from some other
    // start.
    EXPECT_EQ(call(bearer_, "GET", "/api/ai/transcripts/export?from=last-week").status, 400);
    // The export is a chunked stream; curl reads it as a client would.
    ChildProcess download(dir_,
                          {"curl", "-s", "-f", "-H", "Authorization: " + bearer_,
                           "http://127.0.0.1:" + std::to_string(port_) + "/api/ai/transcripts/export?from=2000-01-01"},
                          {}, "curl-export");
    ASSERT_EQ(download.wait(30s), 0) << download.output();
    // With exceptions turned off, a broken stream gives a value that is not an object, and the
    // next assertion prints what was received instead of the test ending in a parse error.
    const json exported = json::parse(download.output(), nullptr, false);
    ASSERT_TRUE(exported.is_object()) << download.output();
    // The count must agree with the array it travels with, so a reader can tell that the export
    // arrived whole.
    EXPECT_EQ(exported["count"].get<std::size_t>(), exported["transcripts"].size());
    EXPECT_GE(exported["count"].get<int>(), 5);
    EXPECT_EQ(download.output().find(kProviderKey), std::string::npos);
    EXPECT_EQ(download.output().find(kPlantSecret), std::string::npos);

    // A key never follows its provider to a new address.
    reply = call(bearer_, "PUT", "/api/ai/providers/stub",
                 json{{"baseUrl", "http://127.0.0.2:" + std::to_string(stubPort_) + "/v1"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["hasKey"], false);
    reply = call(developer_, "POST", "/api/ai/chat", chatBody("again"));
    EXPECT_EQ(reply.status, 503) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["error"], "NOT_CONFIGURED");

    // A normal stop must end with exit code 0. The output and the log are searched afterwards, so
    // lines written during shutdown are covered too. kordo refers to the object inside kordo_, so
    // the reset has to come last.
    kordo.signal(SIGTERM);
    EXPECT_EQ(kordo.wait(), 0) << kordo.output();
    EXPECT_EQ(kordo.output().find(kProviderKey), std::string::npos);
    EXPECT_EQ(kordo::testsupport::readFile(data() / "logs" / "arvane_kordo.log").find(kProviderKey), std::string::npos);
    kordo_.reset();
}

// Summaries of a device, an alarm group and a screen, and of a folder whose
// audit rows must not be confused with a sibling's; tag-write proposals an
// operator chat files, shown in its reply; and the assistant's section of
// the configuration backup, downloaded and restored.
TEST_F(AiProcessTest, SummariesOfEveryScopeProposalViewsAndTheBackupSection) {
    ASSERT_NO_FATAL_FAILURE(startStub());
    // Both speeds start below the setpoint of 1000, at 900 and 5, so no alarm is active until the
    // test writes 1500. The folders Line1 and Line10 are chosen because one name is the beginning
    // of the other: a plain prefix comparison would mix them up.
    const auto speed = [](const std::string& path, int initial) {
        return json{{"path", path}, {"type", "memory"}, {"dataType", "int"}, {"initialValue", initial},
                    {"alarms", {{"hi", {{"enabled", true}, {"setpoint", 1000}, {"priority", "high"}, {"message", "Speed high"}}}}}};
    };
    // One label shows a tag and the other fixed text, so the screen summary can be checked for a
    // live value as well as for wording.
    const json screenRoot{{"type", "coordinate"},
                          {"children",
                           {{{"type", "label"}, {"text", "Pump speed"}, {"value", "{[DEFAULT]Line1/Pump/Speed}"}},
                            {{"type", "label"}, {"text", "Line status"}}}}};
    const json project = kordo_test::loopbackProject(
        {{"deviceConnections",
          {{{"name", "plc"},
            {"driver", "modbus-tcp"},
            {"pollRateMs", 200},
            {"reconnectDelayMs", 200},
            {"endpoint", "modbus-tcp://127.0.0.1:" + std::to_string(kordo::testsupport::reserveTcpPort())}}}},
         {"providers",
          {{{"name", "DEFAULT"}, {"tags", {speed("Line1/Pump/Speed", 900), speed("Line10/Pump/Speed", 5)}}}}},
         {"projects", {{{"name", "Line1"}, {"screens", {{{"name", "Main"}, {"root", screenRoot}}}}}}}});
    ASSERT_NO_FATAL_FAILURE(writeProjectWithAdmin(project));
    std::string configurer;
    {
        auto store = kordo_test::accountStore(data());
        ASSERT_TRUE(store->addUser("dev", "Correct-Horse-42", "Developer"));
        // A role that may handle the configuration but has no AI rights, needed for the backup
        // checks at the end.
        ASSERT_TRUE(store->addRole("Configurer", {arvane::security::auth::Capability::KordoConfig}));
        ASSERT_TRUE(store->addUser("conf", "Correct-Horse-42", "Configurer"));
        ASSERT_TRUE(store->saveUsers());
        developer_ = kordo_test::bearerOf(*store, "dev", "Developer");
        configurer = kordo_test::bearerOf(*store, "conf", "Configurer");
    }
    ASSERT_NO_FATAL_FAILURE(startGateway());
    auto& kordo = *kordo_;
    const json settings{{"features", {{"operatorChat", true}, {"summaries", true}, {"designerAssist", true}}},
                        {"proposeTagWrites", true},
                        {"sessionTokenCap", 0}};
    ASSERT_EQ(call(bearer_, "PUT", "/api/ai/settings", settings).status, 200);
    const json provider = stub_->provider(kProviderKey);
    ASSERT_EQ(call(bearer_, "POST", "/api/ai/providers", provider).status, 201);
    // The alarm trips; both writes leave audit rows.
    ASSERT_EQ(call(bearer_, "POST", "/api/tags/[DEFAULT]Line1/Pump/Speed", json{{"value", 1500}}).status, 200);
    ASSERT_EQ(call(bearer_, "POST", "/api/tags/[DEFAULT]Line10/Pump/Speed", json{{"value", 7}}).status, 200);
    // The alarm is raised some time after the write returns. The summaries below need its text, so
    // the test waits until it is listed as active.
    ASSERT_TRUE(kordo::testsupport::waitFor([&] {
        const auto active = call(bearer_, "GET", "/api/alarms/active");
        return active.status == 200 && active.body.find("Speed high") != std::string::npos;
    })) << kordo.output();

    // Queues one model reply, asks for the summary and returns the gateway's answer with the body
    // the stub received last. This pairing holds only if the model is really asked, so the 404
    // cases use call() directly. EXPECT is used because an ASSERT cannot leave a function that
    // returns a value.
    const auto summarise = [&](const std::string& bearer, const std::string& kind, const std::string& id,
                               const std::string& text) {
        EXPECT_EQ(kordo::testsupport::httpRequest(stubPort_, "POST", "/_stub/script", {}, json::array({{{"text", text}}}).dump())->status, 200);
        const auto reply = call(bearer, "POST", "/api/ai/summary", json{{"scope", {{"kind", kind}, {"id", id}}}});
        const json sent = stubRequests().back();
        return std::pair{reply, sent["body"].get<std::string>()};
    };
    auto [reply, block] = summarise(developer_, "device", "plc", "[[device:plc]] is down; [[device:rtu]] too.");
    ASSERT_EQ(reply.status, 200) << reply.body;
    json out = json::parse(reply.body);
    // The known device's reference turns into its name and the unknown "rtu" is taken out, leaving
    // "plc is down; too."
    EXPECT_EQ(out["summary"], "plc is down; too.");
    EXPECT_EQ(out["citations"], json::parse(R"([{"kind":"device","ref":"plc"}])"));
    EXPECT_EQ(out["dataClasses"], json({"Device connection status"})) << "a Developer reads no audit log";
    // The body is raw request text in which the gathered JSON sits inside a JSON string, so its
    // quotes carry backslashes; the raw literal has to match them as sent. One device in total,
    // none connected.
    EXPECT_NE(block.find(R"(\"fleet\":{\"connected\":0,\"total\":1})"), std::string::npos) << block;
    EXPECT_EQ(call(developer_, "POST", "/api/ai/summary", json{{"scope", {{"kind", "device"}, {"id", "rtu"}}}}).status, 404);

    std::tie(reply, block) = summarise(developer_, "alarmGroup", "[DEFAULT]Line1", "Speed is [[tag:Pump/Speed]].");
    ASSERT_EQ(reply.status, 200) << reply.body;
    out = json::parse(reply.body);
    // The model wrote the path relative to the group; the citation gives it in full with its
    // provider.
    EXPECT_EQ(out["citations"], json::parse(R"([{"kind":"tag","ref":"[DEFAULT]Line1/Pump/Speed"}])"));
    EXPECT_NE(block.find("Speed high"), std::string::npos) << block;
    EXPECT_EQ(block.find("Line10"), std::string::npos) << block;
    EXPECT_NE(std::find(out["dataClasses"].begin(), out["dataClasses"].end(), "Active and recent alarm text"),
              out["dataClasses"].end());

    // The id is the project's name and the screen's name joined by a slash. The block must hold
    // the fixed label as well as 1500, the value the bound label shows at that moment.
    std::tie(reply, block) = summarise(developer_, "screen", "Line1/Main", "The screen shows [DEFAULT]Line1/Pump/Speed.");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["summary"], "The screen shows [DEFAULT]Line1/Pump/Speed.");
    EXPECT_NE(block.find("Line status"), std::string::npos) << block;
    EXPECT_NE(block.find("1500"), std::string::npos) << block;
    EXPECT_EQ(call(developer_, "POST", "/api/ai/summary", json{{"scope", {{"kind", "screen"}, {"id", "Line1/Nope"}}}}).status, 404);

    // An administrator's summary of Line1 lists the write to Line1, never the one to Line10.
    std::tie(reply, block) = summarise(bearer_, "tagFolder", "[DEFAULT]Line1", "All quiet.");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(json::parse(reply.body)["dataClasses"].dump().find("Recent audit entries"), std::string::npos) << block;
    EXPECT_NE(block.find(R"(\"target\":\"[DEFAULT]Line1/Pump/Speed)"), std::string::npos) << block;
    EXPECT_EQ(block.find("Line10"), std::string::npos) << block;

    // An operator chat that files a tag write shows it; a designer chat lists its id only.
    const json proposal{{"path", "[DEFAULT]Line1/Pump/Speed"}, {"value", 950}, {"rationale", "back under the limit"}};
    // Builds the pair of replies used by both chats below: a tool call that files the proposal,
    // then a closing text. Replies are used up as they are served, so the script is sent again
    // before the second chat. 950 is below the alarm limit of 1000.
    const auto proposing = [&] {
        return json::array({{{"toolCalls", {{{"id", "p1"}, {"name", "propose_tag_write"}, {"arguments", proposal.dump()}}}}},
                            {{"text", "I proposed 950."}}})
            .dump();
    };
    ASSERT_EQ(kordo::testsupport::httpRequest(stubPort_, "POST", "/_stub/script", {}, proposing())->status, 200);
    json streamed = chatBody("slow the pump");
    streamed["stream"] = true;
    reply = call(developer_, "POST", "/api/ai/chat", streamed);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::size_t done = reply.body.find("event: done\ndata: ");
    ASSERT_NE(done, std::string::npos) << reply.body;
    // "event: done", the line break and "data: " are 11 + 1 + 6 = 18 characters, so the JSON
    // starts 18 after the match and runs to the next line break. Changing the searched text means
    // changing both offsets.
    const json finished = json::parse(reply.body.substr(done + 18, reply.body.find('\n', done + 18) - done - 18));
    ASSERT_EQ(finished["proposalIds"].size(), 1u) << finished.dump() << kordo.output();
    ASSERT_EQ(finished["proposals"].size(), 1u) << finished.dump();
    // The detailed entry must belong to the id listed beside it, so a console can pair the two.
    EXPECT_EQ(finished["proposals"][0]["proposal"]["id"], finished["proposalIds"][0]);
    EXPECT_EQ(finished["proposals"][0]["proposal"]["kind"], "tagWrite");
    EXPECT_TRUE(finished["proposals"][0].contains("can")) << finished.dump();
    ASSERT_EQ(kordo::testsupport::httpRequest(stubPort_, "POST", "/_stub/script", {}, proposing())->status, 200);
    json designer = chatBody("slow the pump");
    designer["feature"] = "designerAssist";
    reply = call(developer_, "POST", "/api/ai/chat", designer);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["proposalIds"].size(), 1u) << reply.body;
    // The same tool call under another feature: the proposal is filed and its id returned, but the
    // details are left out of the reply.
    EXPECT_FALSE(json::parse(reply.body).contains("proposals")) << reply.body;

    // The backup carries the section for an AiAdmin only, and never the key.
    reply = call(configurer, "GET", "/api/config/backup");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The backup itself succeeds without the AI right; the section is simply absent rather than
    // the whole download being refused.
    EXPECT_FALSE(json::parse(reply.body).contains("vyra"));
    reply = call(bearer_, "GET", "/api/config/backup");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body.find(kProviderKey), std::string::npos);
    json backup = json::parse(reply.body);
    ASSERT_TRUE(backup.contains("vyra")) << reply.body;
    EXPECT_EQ(backup["vyra"]["settings"]["providers"][0]["id"], "stub");
    EXPECT_EQ(backup["vyra"]["settings"]["features"]["operatorChat"], true);

    // An unknown format number skips this section only. The restore still answers 200, and the
    // "vyra" field of the reply says what became of the section, so the status alone does not tell
    // whether it was applied.
    backup["vyra"]["format"] = 2;
    reply = call(bearer_, "POST", "/api/config/restore", backup);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["vyra"], "not restored: The Vyra section is not in a format this Kordo understands.");
    backup["vyra"]["format"] = 1;
    // Turning the chat off serves as a marker: true means the stored settings were left alone,
    // false means the section was applied. It is checked after each of the two restores that
    // follow.
    backup["vyra"]["settings"]["features"]["operatorChat"] = false;
    reply = call(configurer, "POST", "/api/config/restore", backup);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["vyra"], "not restored: Restoring Vyra settings needs the AiAdmin capability.");
    EXPECT_EQ(json::parse(call(bearer_, "GET", "/api/ai/settings").body)["features"]["operatorChat"], true);
    reply = call(bearer_, "POST", "/api/config/restore", backup);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["vyra"], "restored");
    EXPECT_EQ(json::parse(call(bearer_, "GET", "/api/ai/settings").body)["features"]["operatorChat"], false);
    // Shows that the restored setting is in force in the running gateway and not merely stored.
    reply = call(developer_, "POST", "/api/ai/chat", chatBody("still there?"));
    EXPECT_EQ(json::parse(reply.body)["error"], "FEATURE_DISABLED") << reply.body;
    // The key stayed where it was: the restored provider still answers.
    ASSERT_EQ(call(bearer_, "POST", "/api/ai/providers/stub/test").status, 200);
    EXPECT_EQ(json::parse(call(bearer_, "GET", "/api/ai/providers").body)["providers"][0]["hasKey"], true);

    kordo.signal(SIGTERM);
    EXPECT_EQ(kordo.wait(), 0) << kordo.output();
    EXPECT_EQ(kordo.output().find(kProviderKey), std::string::npos);
    kordo_.reset();
}

}  // namespace
