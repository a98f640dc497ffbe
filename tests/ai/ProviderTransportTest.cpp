// The provider transport over real TLS with a test CA and through real
// HTTP (tinyproxy) and SOCKS5 (microsocks) proxies.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "ai/OpenAiProvider.h"
#include "ai/ProviderConfig.h"
#include "ai/ProviderHttp.h"
#include "ai/support/ModelStub.h"
#include "security/SecretsManager.h"
#include "support/PortReservation.h"
#include "support/TempDir.h"

namespace arvane::ai {
namespace {

using json = nlohmann::json;
using kordo::aitest::Child;
using kordo::aitest::ModelStub;

ChatRequest hello() {
    ChatRequest request;
    request.messages.push_back({"user", "hello", {}, {}, nullptr});
    return request;
}

// A CA and a server certificate for 127.0.0.1 signed by it.
struct TestPki {
    kordo::testsupport::TempDir dir{"ai-pki"};
    std::string ca = dir.file("ca.pem"), cert = dir.file("server.pem"), key = dir.file("server.key");
    TestPki() {
        const std::string d = dir.path().string();
        const std::string script =
            "cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
            "-subj /CN=kordo-test-ca 2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout server.key -out "
            "server.csr -subj /CN=127.0.0.1 2>/dev/null && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && openssl "
            "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext "
            "2>/dev/null";
        if (std::system(script.c_str()) != 0) throw std::runtime_error("openssl failed");
    }
};

ProviderConfig configFor(const std::string& baseUrl) {
    ProviderConfig config;
    config.id = "t";
    config.name = "T";
    config.baseUrl = baseUrl;
    config.model = "m";
    config.timeoutMs = 5000;
    config.maxRetries = 0;
    return config;
}

bool waitForPort(std::uint16_t port) {
    for (int i = 0; i < 100; ++i) {
        if (kordo::aitest::loopbackRequest(port, "GET", "/", "").status != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(ProviderTransport, HttpsIsVerifiedAgainstTheConfiguredCa) {
    TestPki pki;
    ModelStub stub(pki.cert, pki.key);
    ProviderConfig config = configFor(stub.baseUrl() + "/v1");
    const ProviderReply unverified = OpenAiProvider{}.chat(config, "", hello(), {}, {});
    EXPECT_EQ(unverified.errorCode, "PROVIDER_UNREACHABLE");
    config.caBundle = pki.ca;
    const ProviderReply verified = OpenAiProvider{}.chat(config, "", hello(), {}, {});
    EXPECT_TRUE(verified.ok) << verified.errorMessage;
}

TEST(ProviderTransport, HttpProxyCarriesPlainAndTunnelledRequests) {
    TestPki pki;
    ModelStub plain;
    ModelStub secure(pki.cert, pki.key);
    kordo::testsupport::TempDir dir("ai-proxy");
    const std::uint16_t proxyPort = kordo::testsupport::reserveTcpPort();
    std::ofstream(dir.file("tinyproxy.conf")) << "Port " << proxyPort << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                                              << "MaxClients 10\nLogLevel Error\nLogFile \"" << dir.file("log") << "\"\n";
    Child proxy({"tinyproxy", "-d", "-c", dir.file("tinyproxy.conf")});
    ASSERT_TRUE(waitForPort(proxyPort));
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxyPort);

    ProviderConfig config = configFor(plain.baseUrl() + "/v1");
    config.proxyUrl = proxyUrl;
    ASSERT_TRUE(OpenAiProvider{}.chat(config, "", hello(), {}, {}).ok);
    const json seen = plain.requests().back()["headers"];
    ASSERT_TRUE(seen.contains("via")) << seen.dump();
    EXPECT_NE(seen["via"].get<std::string>().find("tinyproxy"), std::string::npos);

    config = configFor(secure.baseUrl() + "/v1");
    config.proxyUrl = proxyUrl;
    config.caBundle = pki.ca;
    const ProviderReply tunnelled = OpenAiProvider{}.chat(config, "", hello(), {}, {});
    EXPECT_TRUE(tunnelled.ok) << tunnelled.errorMessage;
}

TEST(ProviderTransport, SocksProxyCarriesTheRequestAndItsLossIsReported) {
    ModelStub stub;
    const std::uint16_t proxyPort = kordo::testsupport::reserveTcpPort();
    Child socks({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(proxyPort)});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ProviderConfig config = configFor(stub.baseUrl() + "/v1");
    config.proxyUrl = "socks5h://127.0.0.1:" + std::to_string(proxyPort);
    const ProviderReply through = OpenAiProvider{}.chat(config, "", hello(), {}, {});
    EXPECT_TRUE(through.ok) << through.errorMessage;
    socks.stop();
    const ProviderReply lost = OpenAiProvider{}.chat(config, "", hello(), {}, {});
    EXPECT_EQ(lost.errorCode, "PROVIDER_UNREACHABLE");
}

TEST(ProviderTransport, AnEmptyProxySettingIgnoresTheEnvironment) {
    ModelStub stub;
    ::setenv("http_proxy", "http://127.0.0.1:1", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
    const ProviderReply reply = OpenAiProvider{}.chat(configFor(stub.baseUrl() + "/v1"), "", hello(), {}, {});
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    EXPECT_TRUE(reply.ok) << reply.errorMessage;
}

TEST(ProviderTransport, ResponseHeadersBodiesAndStreamLines) {
    ModelStub stub;
    const ProviderConfig config = configFor(stub.baseUrl());
    ProviderHttpRequest request;
    request.config = &config;
    request.url = stub.baseUrl() + "/v1/chat/completions";
    request.body = "{}";
    struct Case {
        json reply;
        std::int64_t status;
        std::int64_t retryAfter;
        std::size_t maxBody;
    };
    const Case cases[] = {
        {{{"status", 429}, {"headers", {{"Retry-After", "  7"}}}}, 429, 7, 1000},
        {{{"status", 503}, {"headers", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}}}, 503, -1, 1000},
        {{{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:1/elsewhere"}}}}, 302, -1, 1000},
        {{{"status", 500}, {"rawBody", std::string(100 * 1024, 'e')}}, 500, -1, 65535 + 65536},
    };
    for (const auto& c : cases) {
        stub.script(json::array({c.reply}));
        const ProviderHttpResult result = ProviderHttp::perform(request, nullptr);
        EXPECT_EQ(result.curlCode, 0) << c.reply.dump().substr(0, 80);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.retryAfter, c.retryAfter);
        EXPECT_LE(result.body.size(), c.maxBody);
        EXPECT_FALSE(result.eventStream);
    }

    // A stream request answered with one JSON document is kept as a body.
    request.stream = true;
    stub.script(json::array({{{"rawBody", R"({"choices":[]})"}}}));
    const StreamConsumer never = [](std::string_view) { return false; };
    ProviderHttpResult whole = ProviderHttp::perform(request, &never);
    EXPECT_FALSE(whole.eventStream);
    EXPECT_EQ(whole.body, R"({"choices":[]})");

    // Every data line reaches the consumer without its prefix and one space.
    request.body = R"({"stream":true})";
    std::vector<std::string> lines;
    const StreamConsumer collect = [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    };
    stub.script(json::array({{{"chunks", {"x"}}, {"usage", false}}}));
    const ProviderHttpResult streamed = ProviderHttp::perform(request, &collect);
    EXPECT_TRUE(streamed.eventStream);
    EXPECT_TRUE(streamed.body.empty());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back(), "[DONE]");
    EXPECT_EQ(lines.front().front(), '{');
}

TEST(ProviderTransport, AStoredKeyIsNeverSentOverPlainHttpToARemoteHost) {
    kordo::testsupport::TempDir dir("ai-keys");
    security::SecretsManager secrets(dir.file("arvane_secrets.json"));
    ProviderSet set;
    set.setSecretStore(&secrets);
    AiSettings settings;
    ProviderSettings p;
    p.id = "lab";
    p.name = "Lab";
    p.model = "m";
    settings.providers = {p};
    settings.defaultProviderId = "lab";
    ASSERT_TRUE(set.storeProviderKey("lab", "sk-lab-key-123456"));
    const std::pair<std::string, bool> cases[] = {
        {"http://llm.plant.example/v1", false}, {"https://llm.plant.example/v1", true},
        {"http://127.0.0.1:8000/v1", true},     {"http://localhost:8000/v1", true}};
    for (const auto& [url, allowed] : cases) {
        settings.providers[0].baseUrl = url;
        const ProviderConfig config = set.providerConfig(settings, "");
        EXPECT_EQ(config.ok, allowed) << url;
        EXPECT_EQ(config.apiKey.empty(), !allowed) << url;
    }
    settings.providers[0].baseUrl = "http://llm.plant.example/v1";
    settings.providers[0].locality = ProviderLocality::Local;
    EXPECT_TRUE(set.providerConfig(settings, "").ok);
    EXPECT_TRUE(set.hasProviderKey("lab"));
    set.deleteProviderKey("lab");
    EXPECT_FALSE(set.hasProviderKey("lab"));
}

}  // namespace
}  // namespace arvane::ai
