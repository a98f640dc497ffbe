// The two provider clients against the scriptable stub over real HTTP.

#include <gtest/gtest.h>

#include "ai/AnthropicProvider.h"
#include "ai/OpenAiProvider.h"
#include "ai/ProviderConfig.h"
#include "ai/ProviderHttp.h"
#include "ai/support/ModelStub.h"

namespace arvane::ai {
namespace {

using json = nlohmann::json;
using kordo::aitest::ModelStub;

ChatRequest question(const std::string& text = "How hot is tank 4?") {
    ChatRequest request;
    request.messages.push_back({"system", "Be brief.", {}, {}, nullptr});
    request.messages.push_back({"user", text, {}, {}, nullptr});
    return request;
}

class ProviderTest : public ::testing::Test {
protected:
    ModelStub stub_;
    ProviderConfig config_;
    ProviderTest() {
        config_.id = "stub";
        config_.name = "Stub";
        config_.baseUrl = stub_.baseUrl() + "/v1/";
        config_.model = "stub-model";
        config_.retryBaseMs = 1;
        config_.retryMaxMs = 20;
        config_.timeoutMs = 5000;
    }
    json lastRequest() {
        const json all = stub_.requests();
        return all.empty() ? json() : all.back();
    }
    ProviderReply openai(const std::string& key = "sk-test-0123456789abcdef", const DeltaSink& delta = {},
                         const CancelCheck& cancel = {}) {
        return OpenAiProvider{}.chat(config_, key, question(), cancel, delta);
    }
    ProviderReply anthropic(const std::string& key = "ant-key-0123456789", const DeltaSink& delta = {},
                            ChatRequest request = question()) {
        config_.apiStyle = "anthropic";
        return AnthropicProvider{}.chat(config_, key, request, {}, delta);
    }
};

TEST_F(ProviderTest, OpenAiWholeAnswerWithUsageAndBearerKey) {
    stub_.script(json::array({{{"text", "Tank 4 is at 71 C."}, {"usage", {{"prompt", 40}, {"completion", 9}}}}}));
    const ProviderReply reply = openai();
    ASSERT_TRUE(reply.ok) << reply.errorMessage;
    EXPECT_EQ(reply.text, "Tank 4 is at 71 C.");
    EXPECT_EQ(reply.finishReason, "stop");
    EXPECT_EQ(reply.usage.promptTokens, 40u);
    EXPECT_FALSE(reply.usage.estimated);
    const json sent = lastRequest();
    EXPECT_EQ(sent["path"], "/v1/chat/completions");
    EXPECT_EQ(sent["headers"]["authorization"], "Bearer sk-test-0123456789abcdef");
    const json body = json::parse(sent["body"].get<std::string>());
    EXPECT_EQ(body["model"], "stub-model");
    EXPECT_EQ(body["max_tokens"], 1024);
    EXPECT_FALSE(body.contains("stream"));
}

TEST_F(ProviderTest, MissingUsageIsEstimatedFromTheBodyAndTheAnswer) {
    stub_.script(json::array({{{"text", "12345"}, {"usage", false}}}));
    const ProviderReply reply = openai();
    ASSERT_TRUE(reply.ok) << reply.errorMessage;
    EXPECT_TRUE(reply.usage.estimated);
    EXPECT_EQ(reply.usage.promptTokens, lastRequest()["body"].get<std::string>().size() / 4 + 1);
    EXPECT_EQ(reply.usage.completionTokens, 2u);
}

TEST_F(ProviderTest, OpenAiStreamDeliversPiecesAndJoinsToolCalls) {
    stub_.script(json::array({{{"text", "Checking now"},
                               {"chunks", {"Check", "ing", " now"}},
                               {"toolCalls", {{{"id", "call_1"}, {"name", "read_tag"}, {"arguments", R"({"path":"[DEFAULT]T4"})"}}}}}}));
    std::vector<std::string> pieces;
    const ProviderReply reply = openai("", [&](std::string_view p) {
        pieces.emplace_back(p);
        return true;
    });
    ASSERT_TRUE(reply.ok) << reply.errorMessage;
    EXPECT_EQ(pieces, (std::vector<std::string>{"Check", "ing", " now"}));
    ASSERT_EQ(reply.toolCalls.size(), 1u);
    EXPECT_EQ(reply.toolCalls[0].name, "read_tag");
    EXPECT_EQ(reply.toolCalls[0].arguments, R"({"path":"[DEFAULT]T4"})");
    EXPECT_EQ(reply.finishReason, "tool_calls");
    const json sent = lastRequest();
    EXPECT_FALSE(sent["headers"].contains("authorization"));
    EXPECT_EQ(json::parse(sent["body"].get<std::string>())["stream_options"]["include_usage"], true);
}

TEST_F(ProviderTest, AzureDeploymentPathIsEncodedAndUsesApiKeyHeader) {
    config_.apiStyle = "azure";
    config_.baseUrl = stub_.baseUrl();
    config_.model = "gpt 4o/eu";
    config_.azureApiVersion = "2024-06-01&x=1";
    EXPECT_TRUE(openai("azure-key-123").ok);
    const json sent = lastRequest();
    EXPECT_EQ(sent["path"], "/openai/deployments/gpt%204o%2Feu/chat/completions?api-version=2024-06-01%26x%3D1");
    EXPECT_EQ(sent["headers"]["api-key"], "azure-key-123");
    EXPECT_FALSE(json::parse(sent["body"].get<std::string>()).contains("model"));
}

TEST_F(ProviderTest, OpenAiErrorMappingRetriesAndRedaction) {
    struct Case {
        json replies;
        std::string code;
        std::string message;
        int attempts;
    };
    const std::string key = "sk-live-secretvalue-1234";
    const Case cases[] = {
        {json::array({{{"status", 401}, {"rawBody", R"({"error":{"message":"bad key"}})"}}}), "PROVIDER_REJECTED",
         "The provider rejected the credentials (HTTP 401). Check the API key.", 1},
        {json::array({{{"status", 404}, {"rawBody", R"({"error":{"message":"no model )" + key + R"("}})"}}}),
         "PROVIDER_REJECTED", "The provider rejected the request (HTTP 404). no model [REDACTED]", 1},
        {json::array({{{"status", 503}}, {{"status", 503}}, {{"status", 503}}}), "PROVIDER_ERROR",
         "The provider reported an error (HTTP 503). stub status 503", 3},
        {json::array({{{"status", 429}, {"headers", {{"Retry-After", "0"}}}}, {{"text", "late ok"}}}), "", "", 2},
        {json::array({{{"rawBody", "not json"}}}), "PROVIDER_BAD_RESPONSE",
         "The provider's reply was not a valid chat completion.", 1},
    };
    for (const auto& c : cases) {
        stub_.reset();
        stub_.script(c.replies);
        const ProviderReply reply = openai(key);
        EXPECT_EQ(reply.errorCode, c.code) << c.replies.dump();
        EXPECT_EQ(reply.errorMessage, c.message);
        EXPECT_EQ(reply.attempts, c.attempts);
        EXPECT_EQ(reply.errorMessage.find(key), std::string::npos);
    }
}

TEST_F(ProviderTest, StreamFailuresAndCancellation) {
    stub_.script(json::array({{{"text", "partial"}, {"streamError", {{"message", "quota gone"}, {"type", "x"}}}}}));
    auto reply = openai("", [](std::string_view) { return true; });
    EXPECT_EQ(reply.errorCode, "PROVIDER_REJECTED");
    EXPECT_EQ(reply.errorMessage, "quota gone");
    EXPECT_TRUE(reply.text.empty());

    stub_.script(json::array({{{"chunks", {"a", "b", "c"}}}}));
    int seen = 0;
    reply = openai("", [&](std::string_view) { return ++seen < 2; });
    EXPECT_EQ(reply.errorCode, "CANCELLED");
    EXPECT_EQ(reply.attempts, 1);

    reply = openai("", {}, [] { return true; });
    EXPECT_EQ(reply.errorCode, "CANCELLED");
    EXPECT_EQ(reply.attempts, 0);
}

// A stream the peer closes before it says the answer is over is a failed
// call in every streaming style, never a short answer that looks complete.
TEST_F(ProviderTest, StreamCutBeforeItsEndIsABadResponseInEveryStyle) {
    const std::string cutText = "The provider's stream ended before the reply was complete.";
    struct Case {
        std::string style;
        json reply;
        std::string code;  // empty: the call succeeds
    } cases[] = {
        {"openai", {{"chunks", {"Tank 4 ", "is"}}, {"endEarly", true}}, "PROVIDER_BAD_RESPONSE"},
        {"openai",
         {{"text", ""}, {"toolCalls", {{{"id", "c1"}, {"name", "read_tag"}, {"arguments", "{}"}}}}, {"endEarly", true}},
         "PROVIDER_BAD_RESPONSE"},
        {"azure", {{"chunks", {"Tank 4 ", "is"}}, {"endEarly", true}}, "PROVIDER_BAD_RESPONSE"},
        {"anthropic", {{"chunks", {"Tank 4 ", "is"}}, {"endEarly", true}}, "PROVIDER_BAD_RESPONSE"},
        {"openai", {{"chunks", {"Tank 4 ", "is fine."}}}, ""},
        {"anthropic", {{"chunks", {"Tank 4 ", "is fine."}}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.style + " " + c.reply.dump());
        config_.apiStyle = c.style;
        config_.maxRetries = 0;
        stub_.script(json::array({c.reply}));
        const DeltaSink delta = [](std::string_view) { return true; };
        const ProviderReply reply = c.style == "anthropic" ? AnthropicProvider{}.chat(config_, "k", question(), {}, delta)
                                                           : OpenAiProvider{}.chat(config_, "k", question(), {}, delta);
        if (c.code.empty()) {
            EXPECT_TRUE(reply.ok) << reply.errorMessage;
            continue;
        }
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.errorCode, c.code);
        EXPECT_EQ(reply.errorMessage, cutText);
        EXPECT_EQ(reply.attempts, 1);
    }
}

TEST_F(ProviderTest, StalledStreamEndsAtTheStallLimitWhileADripMayRunLonger) {
    config_.timeoutMs = 1000;
    config_.maxRetries = 0;
    // Ten pieces 300 ms apart: 3 s in all, never 1 s without a byte.
    stub_.script(json::array({{{"chunks", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}}, {"dripMs", 300}}}));
    auto reply = openai("", [](std::string_view) { return true; });
    ASSERT_TRUE(reply.ok) << reply.errorMessage;
    EXPECT_EQ(reply.text, "0123456789");
    stub_.script(json::array({{{"chunks", {"a", "b"}}, {"dripMs", 2500}}}));
    reply = openai("", [](std::string_view) { return true; });
    EXPECT_EQ(reply.errorCode, "PROVIDER_TIMEOUT");
    EXPECT_EQ(reply.errorMessage, "The provider did not answer within 1 s.");
}

TEST_F(ProviderTest, UnreachableProviderIsRetriedThenReported) {
    config_.baseUrl = "http://127.0.0.1:1";
    const ProviderReply reply = openai();
    EXPECT_EQ(reply.errorCode, "PROVIDER_UNREACHABLE");
    EXPECT_EQ(reply.attempts, 3);
    EXPECT_EQ(reply.errorMessage.rfind("Could not reach the provider: ", 0), 0u);
}

TEST_F(ProviderTest, AnthropicStreamWithThinkingAndToolUse) {
    stub_.script(json::array({{{"text", "Hello"},
                               {"chunks", {"Hel", "lo"}},
                               {"thinking", "let me look"},
                               {"usage", {{"prompt", 17}, {"completion", 7}}},
                               {"toolCalls", {{{"id", "tu_1"}, {"name", "read_tag"}, {"arguments", R"({"path":"x"})"}}}}}}));
    std::vector<std::string> pieces;
    const ProviderReply reply = anthropic("ant-key-0123456789", [&](std::string_view p) {
        pieces.emplace_back(p);
        return true;
    });
    ASSERT_TRUE(reply.ok) << reply.errorMessage;
    EXPECT_EQ(reply.text, "Hello");
    EXPECT_EQ(pieces.size(), 2u);
    EXPECT_EQ(reply.usage.promptTokens, 17u);
    EXPECT_EQ(reply.usage.completionTokens, 7u);
    ASSERT_EQ(reply.toolCalls.size(), 1u);
    EXPECT_EQ(reply.toolCalls[0].arguments, R"({"path":"x"})");
    ASSERT_TRUE(reply.contentBlocks.is_array());
    EXPECT_EQ(reply.contentBlocks[0]["type"], "thinking");
    const json sent = lastRequest();
    EXPECT_EQ(sent["path"], "/v1/messages");
    EXPECT_EQ(sent["headers"]["x-api-key"], "ant-key-0123456789");
    EXPECT_EQ(sent["headers"]["anthropic-version"], "2023-06-01");
    const json body = json::parse(sent["body"].get<std::string>());
    EXPECT_EQ(body["system"][0]["text"], "Be brief.");
    EXPECT_EQ(body["system"][0]["cache_control"]["type"], "ephemeral");
}

TEST_F(ProviderTest, AnthropicFailures) {
    stub_.script(json::array({{{"status", 401}, {"rawBody", R"({"error":{"message":"x"}})"}},
                              {{"streamError", {{"type", "overloaded_error"}, {"message", "busy"}}}, {"text", ""}},
                              {{"text", "after retry"}},
                              {{"finishReason", "refusal"}, {"text", "no"}}}));
    EXPECT_EQ(anthropic().errorMessage, "The provider rejected the API key (HTTP 401). Check the key.");
    const ProviderReply retried = anthropic("k", [](std::string_view) { return true; });
    EXPECT_TRUE(retried.ok) << retried.errorMessage;
    EXPECT_EQ(retried.attempts, 2);
    const ProviderReply refused = anthropic();
    EXPECT_EQ(refused.errorCode, "PROVIDER_REJECTED");
    EXPECT_EQ(refused.errorMessage, "The model declined this request.");
    EXPECT_EQ(refused.finishReason, "refusal");
}

TEST(AnthropicRequest, MessagesMergeRolesAndOpenWithAUserTurn) {
    ProviderConfig config;
    config.model = "m";
    config.maxOutputTokens = 0;
    for (const auto& [base, url] : std::vector<std::pair<std::string, std::string>>{
             {"https://h", "https://h/v1/messages"}, {"https://h/v1//", "https://h/v1/messages"},
             {"https://h/v2", "https://h/v2/v1/messages"}}) {
        config.baseUrl = base;
        EXPECT_EQ(AnthropicProvider::messagesUrl(config), url);
    }
    ChatRequest request;
    request.messages = {{"assistant", "Hello, how can I help?", {}, {}, nullptr},
                        {"user", "Status?", {}, {}, nullptr},
                        {"assistant", "", {{"c1", "read_tag", "not json"}}, {}, nullptr},
                        {"tool", "42", {}, "c1", nullptr},
                        {"tool", "", {}, "c2", nullptr},
                        {"user", "thanks", {}, {}, nullptr}};
    request.tools = {{"a", "A", json::object()}, {"b", "B", json::object()}};
    const json body = AnthropicProvider::buildBody(config, request, false);
    EXPECT_EQ(body["max_tokens"], 1024);
    ASSERT_EQ(body["messages"].size(), 3u);
    EXPECT_EQ(body["messages"][0]["role"], "user");
    EXPECT_EQ(body["messages"][0]["content"].size(), 2u);
    EXPECT_EQ(body["messages"][1]["content"][0]["input"], json::object());
    const json& results = body["messages"][2]["content"];
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[1]["content"], "(empty)");
    EXPECT_EQ(results[2]["type"], "text");
    EXPECT_FALSE(body["tools"][0].contains("cache_control"));
    EXPECT_TRUE(body["tools"][1].contains("cache_control"));
    EXPECT_FALSE(body.contains("system"));
}

TEST(ProviderKeys, KeysGoOnlyOverHttpsUnlessLocal) {
    AiSettings settings;
    ProviderSettings p;
    p.id = "lab";
    p.name = "Lab";
    p.baseUrl = "http://llm.plant.example/v1";
    p.model = "m";
    settings.providers = {p};
    settings.defaultProviderId = "lab";
    ProviderSet set;
    EXPECT_EQ(set.providerConfig(settings, "").error, "Provider 'Lab' has no API key stored.");
    EXPECT_FALSE(set.storeProviderKey("lab", "k"));
    EXPECT_EQ(set.providerConfig(settings, "ghost").error, "No provider named 'ghost'.");
    settings.providers[0].expectsKey = false;
    EXPECT_TRUE(set.providerConfig(settings, "").ok);
    EXPECT_TRUE(isLoopbackUrl("http://127.0.0.9:8080/v1"));
    EXPECT_TRUE(isLoopbackUrl("http://[::1]:8080"));
    EXPECT_TRUE(isLoopbackUrl("http://localhost/v1"));
    EXPECT_FALSE(isLoopbackUrl("http://10.0.0.5/v1"));
}

TEST(ProviderHttpHelpers, TruncateEstimateAndRedact) {
    EXPECT_EQ(truncateWithEllipsis(std::string(301, 'a'), 300), std::string(300, 'a') + "\xE2\x80\xA6");
    EXPECT_EQ(truncateWithEllipsis(std::string(300, 'a'), 300), std::string(300, 'a'));
    EXPECT_EQ(estimateUsage(json::object(), "", {}).completionTokens, 0u);
    EXPECT_EQ(estimateUsage(json::object(), "12345", {}).completionTokens, 2u);
    EXPECT_EQ(redactErrorText("abc and abcd abcd", "abcd"), "abc and [REDACTED] [REDACTED]");
    EXPECT_EQ(redactErrorText("abc", "abc"), "abc");
}

}  // namespace
}  // namespace arvane::ai
