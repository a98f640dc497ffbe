// The AI assistant's records, refusals and connections through the real
// kordo process and the scriptable model server: people are named by their
// bare user name in audit rows, transcripts and budget overrides; a failed
// provider reply books nothing; a stream cut short is an error; a provider
// test lets go of its connection once it has answered; a chat under way
// when the gateway stops is answered; and a method no AI route takes is
// refused in the API's JSON form.

#include <chrono>
#include <csignal>
#include <future>
#include <optional>
#include <string>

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

const std::string kRulesProviderKey = "sk-rules-test-key-0123456789";

class AiRulesProcessTest : public kordo_test::RunningGatewayTest {
protected:
    AiRulesProcessTest() : RunningGatewayTest("kordo-ai-rules") {}

    std::optional<kordo_test::ModelStubPeer> stub_;
    std::string asker_;  // dev1: RuntimeAccess and AiUse only

    // A gateway with the operator chat on and the stub as its provider.
    void startWithStub(int providerTimeoutMs = 5000) {
        stub_.emplace(dir_);
        ASSERT_TRUE(stub_->ready()) << stub_->output();
        const json project = kordo_test::loopbackProject(
            {{"providers",
              {{{"name", "DEFAULT"},
                {"tags", {{{"path", "Plant/Level"}, {"type", "memory"}, {"dataType", "int"}, {"initialValue", 7}}}}}}}});
        ASSERT_NO_FATAL_FAILURE(writeProjectWithAdmin(project));
        {
            auto store = kordo_test::accountStore(data());
            using arvane::security::auth::Capability;
            ASSERT_TRUE(store->addRole("Asker", {Capability::RuntimeAccess, Capability::AiUse}));
            ASSERT_TRUE(store->addUser("dev1", "Correct-Horse-42", "Asker"));
            ASSERT_TRUE(store->saveUsers());
            asker_ = kordo_test::bearerOf(*store, "dev1", "Asker");
        }
        ASSERT_NO_FATAL_FAILURE(startGateway());
        auto reply = requestAs(bearer_, "PUT", "/api/ai/settings",
                               json{{"features", {{"operatorChat", true}}}, {"sessionTokenCap", 0}});
        ASSERT_EQ(reply.status, 200) << reply.body;
        json provider = stub_->provider(kRulesProviderKey, providerTimeoutMs);
        provider["maxRetries"] = 0;
        reply = requestAs(bearer_, "POST", "/api/ai/providers", provider);
        ASSERT_EQ(reply.status, 201) << reply.body;
    }
    static json chatBody(const std::string& text, bool stream = false) {
        json body{{"feature", "operatorChat"}, {"messages", json::array({{{"role", "user"}, {"content", text}}})}};
        if (stream) body["stream"] = true;
        return body;
    }
    // The usage report's row of one principal; null when it has none.
    json usageOf(const std::string& principal) const {
        const json report = json::parse(requestAs(bearer_, "GET", "/api/ai/usage").body, nullptr, false);
        for (const auto& row : report.value("principals", json::array()))
            if (row.value("principal", "") == principal) return row;
        return nullptr;
    }
};

TEST_F(AiRulesProcessTest, RecordsNameTheBareUserAndOnlyAnsweredCallsAreBooked) {
    ASSERT_NO_FATAL_FAILURE(startWithStub());
    // An override keyed by the user's name, as an administrator writes it.
    auto reply = requestAs(bearer_, "PUT", "/api/ai/settings",
                           json{{"principalOverrides", {{"dev1", {{"dailyTokens", 15}}}}}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_TRUE(stub_->script(json::array(
        {{{"status", 400}}, {{"text", "Level is 7."}, {"usage", {{"prompt", 10}, {"completion", 10}}}}})));

    // A refused provider call costs nothing.
    reply = requestAs(asker_, "POST", "/api/ai/chat", chatBody("How is the level?"));
    EXPECT_EQ(reply.status, 502) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["error"], "PROVIDER_REJECTED");
    const json afterFailure = usageOf("dev1");
    EXPECT_TRUE(afterFailure.is_null() || afterFailure["today"]["calls"] == 0) << afterFailure;

    reply = requestAs(asker_, "POST", "/api/ai/chat", chatBody("How is the level?"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The 20 tokens spent are over the override's 15: the next chat is refused.
    reply = requestAs(asker_, "POST", "/api/ai/chat", chatBody("And now?"));
    EXPECT_EQ(reply.status, 429) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["error"], "BUDGET_EXCEEDED");
    const json usage = usageOf("dev1");
    ASSERT_TRUE(usage.is_object()) << requestAs(bearer_, "GET", "/api/ai/usage").body;
    EXPECT_EQ(usage["today"]["calls"], 1);
    EXPECT_EQ(usage["budget"]["dailyTokens"], 15);
    EXPECT_TRUE(usageOf("user:dev1").is_null());

    // The audit log's user filter and the transcripts' principal filter find them by name.
    const json audit = json::parse(requestAs(bearer_, "GET", "/api/audit/log?user=dev1&limit=100").body);
    int chats = 0;
    for (const auto& row : audit["entries"])
        if (row["action"] == "AI_CHAT") {
            ++chats;
            EXPECT_EQ(row["username"], "dev1");
        }
    EXPECT_EQ(chats, 3) << audit.dump();
    const json transcripts = json::parse(requestAs(bearer_, "GET", "/api/ai/transcripts?principal=dev1").body);
    ASSERT_EQ(transcripts["transcripts"].size(), 2u) << transcripts.dump();
    EXPECT_EQ(transcripts["transcripts"][0]["principal"], "dev1");

    // A method no route of an AI path takes is refused as the API refuses.
    for (const auto& [method, target] : {std::pair{"PUT", "/api/ai/agents/runs"}, {"POST", "/api/ai/status"}}) {
        SCOPED_TRACE(std::string(method) + " " + target);
        reply = requestAs(bearer_, method, target, json::object());
        EXPECT_EQ(reply.status, 405);
        EXPECT_EQ(reply.headers["cache-control"], "no-store");
        EXPECT_EQ(reply.headers["content-type"].rfind("application/json", 0), 0u) << reply.headers["content-type"];
        const json refusal = json::parse(reply.body, nullptr, false);
        EXPECT_EQ(refusal.value("error", ""), "METHOD_NOT_ALLOWED") << reply.body;
        EXPECT_FALSE(reply.headers["allow"].empty());
    }
    // Without a token the refusal is the same.
    EXPECT_EQ(requestAs("", "PUT", "/api/ai/agents/runs", json::object()).status, 405);
    stopGateway();
}

// A model stream the provider closes before its finish reason and end
// marker is an error, streamed or not, never a short answer.
TEST_F(AiRulesProcessTest, AStreamCutShortIsAnErrorInBothForms) {
    ASSERT_NO_FATAL_FAILURE(startWithStub());
    const json cut{{"chunks", {"The level ", "is"}}, {"endEarly", true}};
    // The same answer cut short as one JSON document.
    const json cutWhole{{"rawBody", R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"The level is)"}};
    ASSERT_TRUE(stub_->script(json::array({cut, cutWhole})));
    auto reply = requestAs(asker_, "POST", "/api/ai/chat", chatBody("Level?", true));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_NE(reply.body.find("event: error"), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("PROVIDER_BAD_RESPONSE"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("event: done"), std::string::npos) << reply.body;
    reply = requestAs(asker_, "POST", "/api/ai/chat", chatBody("Level?"));
    EXPECT_EQ(reply.status, 502) << reply.body;
    EXPECT_EQ(json::parse(reply.body, nullptr, false).value("error", ""), "PROVIDER_BAD_RESPONSE") << reply.body;
    const json transcripts = json::parse(requestAs(bearer_, "GET", "/api/ai/transcripts?principal=dev1").body);
    ASSERT_FALSE(transcripts["transcripts"].empty());
    EXPECT_EQ(transcripts["transcripts"][0]["result"], "PROVIDER_BAD_RESPONSE");
    stopGateway();
}

// A provider test answered at once must not hold its connection until its
// deadline: with a slow provider setting that deadline is minutes away, and
// more tests than one address may hold connections would lock it out.
TEST_F(AiRulesProcessTest, AnAnsweredProviderTestReleasesItsConnection) {
    ASSERT_NO_FATAL_FAILURE(startWithStub(60000));
    ASSERT_TRUE(stub_->post("/_stub/default", json{{"text", "ok"}}));
    for (int i = 0; i < 300; ++i) {
        const auto reply = requestAs(bearer_, "POST", "/api/ai/providers/stub/test", json::object());
        ASSERT_EQ(reply.status, 200) << "test " << i << ": " << reply.body;
    }
    const auto health = kordo::testsupport::httpRequest(port_, "GET", "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    stopGateway();
}

// A chat waiting on the model when the gateway is told to stop gets its
// answer before the web server closes the connection.
TEST_F(AiRulesProcessTest, AChatUnderWayWhenTheGatewayStopsIsAnswered) {
    ASSERT_NO_FATAL_FAILURE(startWithStub(60000));
    ASSERT_TRUE(stub_->post("/_stub/default", json{{"text", "late"}, {"delayMs", 50000}}));
    auto chat = std::async(std::launch::async, [this] {
        return requestAs(asker_, "POST", "/api/ai/chat", chatBody("Take your time."));
    });
    ASSERT_TRUE(kordo::testsupport::waitFor([&] { return !stub_->requests().empty(); }, 20s));
    kordo_->signal(SIGTERM);
    const auto reply = chat.get();
    EXPECT_EQ(reply.status, 503) << reply.body;
    EXPECT_EQ(json::parse(reply.body, nullptr, false).value("error", ""), "STOPPING") << reply.body;
    EXPECT_EQ(kordo_->wait(60s), 0) << kordo_->output();
}

}  // namespace
