#include "web/Application.h"
#include "web/support/TestClient.h"
#include "web/support/TestServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

namespace arvane::web {
namespace {

using test::WsClient;

class WebSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        WebSocketHandlers handlers;
        handlers.onOpen = [this](const HttpRequestPtr& req, const WebSocketConnectionPtr& conn) {
            std::lock_guard lock(mutex);
            opened.push_back(conn);
            openQuery = req->getParameter("token");
            openSecure = req->isSecure();
            if (req->getParameter("refuse") == "1") {
                // A handshake refusal: one message, then the close.
                conn->send(R"({"type":"error","reason":"token_invalid"})");
                conn->close(CloseCode::Normal);
            }
        };
        handlers.onMessage = [this](const WebSocketConnectionPtr& conn, std::string&& msg, WebSocketMessageType type) {
            if (type == WebSocketMessageType::Pong) {
                pongs++;
                return;
            }
            if (msg.rfind("close:", 0) == 0) {
                conn->close(static_cast<std::uint16_t>(std::stoi(msg.substr(6))), "asked to");
                return;
            }
            if (msg == "ping") {
                conn->ping("p");
                conn->send("pinged");  // the client answers the ping while it reads this
                return;
            }
            conn->send(type == WebSocketMessageType::Binary ? "binary:" + msg : "echo:" + msg);
        };
        handlers.onClose = [this](const WebSocketConnectionPtr&) { closes++; };
        server.app.registerWebSocket("/ws/tags", handlers);
        server.app.setWebSocketLimits(128 * 1024, 512 * 1024);
        server.app.registerPreRoutingHook([](const HttpRequestPtr& req, ResponseCallback&& reply, std::function<void()>&& next) {
            if (req->getParameter("deny") == "1") return reply(HttpResponse::newTextResponse("no", 503));
            next();
        });
        server.start(cert.certPath, cert.keyPath);
    }

    WebSocketConnectionPtr connection(std::size_t index) {
        WebSocketConnectionPtr c;
        test::eventually([&] {
            std::lock_guard lock(mutex);
            if (opened.size() > index) c = opened[index];
            return c != nullptr;
        });
        return c;
    }

    test::TestCertificate cert;
    test::TestServer server;
    std::mutex mutex;
    std::vector<WebSocketConnectionPtr> opened;
    std::string openQuery;
    bool openSecure = false;
    std::atomic<int> closes{0};
    std::atomic<int> pongs{0};
};

TEST_F(WebSocketTest, EchoesOverPlainAndTls) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        WsClient client(tls ? server.tlsPort() : server.port(), "/ws/tags?token=abc", tls);
        client.send("hello");
        EXPECT_EQ(client.read(), "echo:hello");
        client.sendBinary(std::string("\0\1", 2));
        EXPECT_EQ(client.read(), std::string("binary:\0\1", 9));
        client.send("ping");
        EXPECT_EQ(client.read(), "pinged");
        EXPECT_TRUE(test::eventually([&] { return pongs.load() >= (tls ? 2 : 1); }));
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(openQuery, "abc");
            EXPECT_EQ(openSecure, tls);
        }
        client.close();
    }
    EXPECT_TRUE(test::eventually([&] { return closes.load() == 2; }));
    EXPECT_FALSE(connection(0)->isConnected());
    EXPECT_FALSE(connection(0)->send("gone"));
}

TEST_F(WebSocketTest, ClosesWithTheGivenCode) {
    for (int code : {1000, 1001, 1008}) {
        SCOPED_TRACE(code);
        WsClient client(server.port(), "/ws/tags");
        client.send("close:" + std::to_string(code));
        EXPECT_EQ(client.read(), std::nullopt);
        EXPECT_EQ(client.closeCode(), code);
        EXPECT_EQ(client.closeReason(), "asked to");
    }
    EXPECT_TRUE(test::eventually([&] { return closes.load() == 3; }));
}

TEST_F(WebSocketTest, OpenHandlerCanSendThenClose) {
    WsClient client(server.port(), "/ws/tags?refuse=1");
    EXPECT_EQ(client.read(), R"({"type":"error","reason":"token_invalid"})");
    EXPECT_EQ(client.read(), std::nullopt);
    EXPECT_EQ(client.closeCode(), 1000);
    EXPECT_EQ(client.closeReason(), "");
    EXPECT_TRUE(test::eventually([&] { return closes.load() == 1; }));
}

TEST_F(WebSocketTest, RefusesOversizedMessagesAndHeldUpgrades) {
    WsClient client(server.port(), "/ws/tags");
    client.send(std::string(128 * 1024, 'a'));
    EXPECT_EQ(client.read(), "echo:" + std::string(128 * 1024, 'a'));
    client.send(std::string(128 * 1024 + 1, 'a'));
    EXPECT_EQ(client.read(), std::nullopt);
    EXPECT_EQ(client.closeCode(), 1009);
    // The pre-routing hook sees upgrade requests too.
    EXPECT_THROW(WsClient(server.port(), "/ws/tags?deny=1"), std::exception);
    // A plain GET on the endpoint is not an upgrade.
    test::HttpClient http(server.port());
    EXPECT_EQ(http.get("/ws/tags").status, 426);
}

TEST_F(WebSocketTest, KeepsTheOrderOfSendsFromSeveralThreads) {
    WsClient client(server.port(), "/ws/tags");
    auto conn = connection(0);
    ASSERT_NE(conn, nullptr);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([conn, t] {
            for (int i = 0; i < kPerThread; ++i) conn->send(std::to_string(t) + ":" + std::to_string(i));
        });
    }
    for (auto& s : senders) s.join();
    std::map<int, int> next;
    for (int n = 0; n < kThreads * kPerThread; ++n) {
        const auto msg = client.read();
        ASSERT_TRUE(msg.has_value());
        const auto colon = msg->find(':');
        const int t = std::stoi(msg->substr(0, colon));
        const int i = std::stoi(msg->substr(colon + 1));
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
}

TEST_F(WebSocketTest, ClosesAConsumerThatFallsBehind) {
    WsClient client(server.port(), "/ws/tags");
    client.shrinkReceiveBuffer();
    auto conn = connection(0);
    ASSERT_NE(conn, nullptr);
    const std::string chunk(16 * 1024, 'x');
    std::size_t highest = 0;
    bool refused = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!conn->send(chunk)) {
            refused = true;
            break;
        }
        highest = std::max(highest, conn->pendingBytes());
    }
    EXPECT_TRUE(refused);
    EXPECT_LE(highest, 512u * 1024u);  // never beyond the cap
    EXPECT_TRUE(test::eventually([&] { return closes.load() == 1; }, std::chrono::seconds(30)));
    EXPECT_FALSE(conn->isConnected());
    // The server does not wait for the consumer: its socket is gone.
}

TEST_F(WebSocketTest, ServerStopEndsConnections) {
    WsClient client(server.port(), "/ws/tags");
    ASSERT_NE(connection(0), nullptr);
    server.stop();
    EXPECT_EQ(closes.load(), 1);
    EXPECT_FALSE(connection(0)->send("after stop"));
}

}  // namespace
}  // namespace arvane::web
