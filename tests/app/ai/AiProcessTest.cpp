// The AI assistant through the real kordo process and a scriptable local
// model server: settings and a provider saved over REST, chats answered by
// the server (whole and streamed), arvane.ai.ask from a script, usage, the
// provider test, and the refusals for no token, a lower role and over-size
// requests. A plant secret held in a tag never reaches the model server, and
// the provider key never appears in a reply, the log or the settings file.

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bootstrap/ProcessSupport.h"
#include "app/fixtures/GatewayFixture.h"
#include "security/SecretsManager.h"
#include "security/auth/AuthManager.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kordo_test::ChildProcess;
using nlohmann::json;

const std::string kProviderKey = "sk-process-test-key-0123456789";
const std::string kPlantSecret = "plc-maint-Passw0rd!";

class AiProcessTest : public kordo_test::RunningGatewayTest {
protected:
    AiProcessTest() : RunningGatewayTest("kordo-ai") {}

    std::optional<ChildProcess> stub_;
    std::uint16_t stubPort_ = 0;
    std::string developer_;
    std::string operator_;

    void startStub() {
        stub_.emplace(dir_, std::vector<std::string>{"node", kordo_test::kPeersDir + "/model_stub.js"},
                      std::map<std::string, std::string>{}, "model-stub");
        ASSERT_TRUE(stub_->waitForOutput("\"port\"", 20s)) << stub_->output();
        stubPort_ = json::parse(stub_->output().substr(0, stub_->output().find('\n')))["port"].get<std::uint16_t>();
    }
    json stubRequests() const {
        const auto reply = kordo_test::httpRequest(stubPort_, "GET", "/_stub/requests");
        return reply ? json::parse(reply->body) : json::array();
    }
    kordo_test::HttpReply call(const std::string& bearer, const std::string& method, const std::string& target,
                               const std::string& body = {}) const {
        std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
        if (!bearer.empty()) headers["Authorization"] = bearer;
        return kordo_test::httpRequest(port_, method, target, headers, body).value_or(kordo_test::HttpReply{});
    }
    kordo_test::HttpReply call(const std::string& bearer, const std::string& method, const std::string& target,
                               const json& body) const {
        return call(bearer, method, target, body.dump());
    }
    static json chatBody(const std::string& text) {
        return json{{"feature", "operatorChat"}, {"messages", json::array({{{"role", "user"}, {"content", text}}})}};
    }
};

TEST_F(AiProcessTest, ProvidersChatsAndScriptsThroughTheGateway) {
    ASSERT_NO_FATAL_FAILURE(startStub());
    const auto text = [](const std::string& path, const json& initial) {
        return json{{"path", path}, {"type", "memory"}, {"dataType", "string"}, {"initialValue", initial}};
    };
    const json project = kordo_test::loopbackProject(
        {{"providers", {{{"name", "DEFAULT"}, {"tags", {text("Question", ""), text("Answer", ""), text("Note", kPlantSecret)}}}}},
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
    const json settings{{"features", {{"operatorChat", true}, {"scriptAsk", true}}}, {"sessionTokenCap", 0}};
    EXPECT_EQ(call("", "PUT", "/api/ai/settings", settings).status, 401);
    EXPECT_EQ(call(developer_, "PUT", "/api/ai/settings", settings).status, 403);
    auto reply = call(bearer_, "PUT", "/api/ai/settings", settings);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["features"]["operatorChat"], true);
    EXPECT_EQ(reply.headers["cache-control"], "no-store");
    for (const json& refused : {json{{"maxToolSteps", 0}}, json{{"maxToolStep", 3}}, json{{"sessionTokenCap", -1}}}) {
        reply = call(bearer_, "PUT", "/api/ai/settings", refused);
        EXPECT_EQ(reply.status, 400) << refused.dump() << reply.body;
        EXPECT_EQ(json::parse(reply.body)["error"], "BAD_REQUEST");
    }

    // A provider with its key: the key goes to the secret store only.
    const json provider{{"id", "stub"},
                        {"name", "Local stub"},
                        {"baseUrl", "http://127.0.0.1:" + std::to_string(stubPort_) + "/v1"},
                        {"model", "stub-model"},
                        {"apiKey", kProviderKey},
                        {"timeoutMs", 5000}};
    EXPECT_EQ(call(developer_, "POST", "/api/ai/providers", provider).status, 403);
    reply = call(bearer_, "POST", "/api/ai/providers", provider);
    ASSERT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["hasKey"], true);
    EXPECT_EQ(reply.body.find(kProviderKey), std::string::npos);
    const std::string settingsFile = kordo_test::readFile(data() / "arvane_ai.json");
    EXPECT_EQ(settingsFile.find(kProviderKey), std::string::npos);
    EXPECT_NE(settingsFile.find("\"defaultProviderId\": \"stub\""), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat((data() / "arvane_ai.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);

    // Chat: AiUse is enough; no token, a role without it and over-size requests are refused.
    EXPECT_EQ(call("", "POST", "/api/ai/chat", chatBody("hello")).status, 401);
    EXPECT_EQ(call(operator_, "POST", "/api/ai/chat", chatBody("hello")).status, 403);
    EXPECT_EQ(call(developer_, "POST", "/api/ai/chat", std::string(1654785, ' ')).status, 413);
    json tooMany = chatBody("x");
    for (int i = 0; i < 50; ++i) tooMany["messages"].push_back({{"role", "user"}, {"content", "x"}});
    reply = call(developer_, "POST", "/api/ai/chat", tooMany);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json::parse(reply.body)["error"], "BAD_REQUEST");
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
    anthropic["baseUrl"] = "http://127.0.0.1:" + std::to_string(stubPort_);
    ASSERT_EQ(call(bearer_, "POST", "/api/ai/providers", anthropic).status, 201);
    json viaClaude = chatBody("which style?");
    viaClaude["providerId"] = "claude";
    reply = call(developer_, "POST", "/api/ai/chat", viaClaude);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["provider"], "claude");
    sent = stubRequests().back();
    EXPECT_EQ(sent["path"], "/v1/messages");
    EXPECT_EQ(sent["headers"]["x-api-key"], kProviderKey);

    // Streamed: deltas then a final done event.
    json streamed = chatBody("stream please");
    streamed["stream"] = true;
    reply = call(developer_, "POST", "/api/ai/chat", streamed);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find("event: delta"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("event: done"), std::string::npos) << reply.body;

    // A script asks, with the plant secret among its data.
    ASSERT_EQ(call(bearer_, "POST", "/api/tags/[DEFAULT]Question", json{{"value", "Summarise the note"}}).status, 200);
    EXPECT_TRUE(kordo_test::waitForTagValue(port_, bearer_, "[DEFAULT]Answer", [](const json& v) {
        return v.is_string() && v.get<std::string>().rfind("stub reply: Summarise the note", 0) == 0;
    })) << kordo.output();
    for (const auto& request : stubRequests())
        EXPECT_EQ(request["body"].get<std::string>().find(kPlantSecret), std::string::npos) << request["body"];

    // Usage and the provider test.
    reply = call(bearer_, "GET", "/api/ai/usage?days=7");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_GE(json::parse(reply.body)["providers"][0]["today"]["calls"].get<int>(), 3);
    EXPECT_EQ(call(developer_, "GET", "/api/ai/usage").status, 403);
    reply = call(bearer_, "GET", "/api/ai/transcripts?limit=10");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json transcripts = json::parse(reply.body);
    EXPECT_GE(transcripts["total"].get<int>(), 3);
    EXPECT_EQ(transcripts["transcripts"][0]["principal"], "script:gateway");
    EXPECT_EQ(reply.body.find(kPlantSecret), std::string::npos);
    EXPECT_EQ(call(bearer_, "DELETE", "/api/ai/transcripts?olderThanDays=+5").status, 400);
    reply = call(bearer_, "POST", "/api/ai/providers/stub/test");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["ok"], true) << reply.body;

    // A key never follows its provider to a new address.
    reply = call(bearer_, "PUT", "/api/ai/providers/stub",
                 json{{"baseUrl", "http://127.0.0.2:" + std::to_string(stubPort_) + "/v1"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["hasKey"], false);
    reply = call(developer_, "POST", "/api/ai/chat", chatBody("again"));
    EXPECT_EQ(reply.status, 503) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["error"], "NOT_CONFIGURED");

    kordo.signal(SIGTERM);
    EXPECT_EQ(kordo.wait(), 0) << kordo.output();
    EXPECT_EQ(kordo.output().find(kProviderKey), std::string::npos);
    EXPECT_EQ(kordo_test::readFile(data() / "logs" / "arvane_kordo.log").find(kProviderKey), std::string::npos);
    kordo_.reset();
}

}  // namespace
