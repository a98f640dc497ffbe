// A server stop answers what it owes: a request whose handler is still at
// work gets its own reply (or a 503 when the handler never answers), a
// stream ends with its last chunk, and idle connections simply close.

#include "web/Application.h"
#include "web/support/RawConnection.h"
#include "web/support/TestClient.h"
#include "web/support/TestServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <mutex>
#include <optional>

namespace arvane::web {
namespace {

using kordo::testsupport::RawConnection;
using kordo::testsupport::statusOf;

class ShutdownTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& app = server.app;
        app.registerHandler("/hello", [](const HttpRequestPtr&, ResponseCallback&& cb) {
            cb(HttpResponse::newTextResponse("hello"));
        }, {HttpMethod::Get}, "T::hello");
        app.registerHandler("/events", [this](const HttpRequestPtr&, ResponseCallback&& cb) {
            cb(HttpResponse::newEventStreamResponse([this](const ResponseStreamPtr& stream) {
                std::lock_guard lock(mutex);
                stream_ = stream;
            }));
        }, {HttpMethod::Get}, "T::events");
        // Held by the test, which answers it once the stop is under way.
        app.registerHandler("/slow", [this](const HttpRequestPtr&, ResponseCallback&& cb) {
            std::lock_guard lock(mutex);
            slow_ = std::move(cb);
        }, {HttpMethod::Get}, "T::slow");
        // Kept and never called while the server runs.
        app.registerHandler("/never", [this](const HttpRequestPtr&, ResponseCallback&& cb) {
            std::lock_guard lock(mutex);
            never_ = std::move(cb);
        }, {HttpMethod::Get}, "T::never");
        server.start();
    }

    template <class T>
    bool held(const T& slot) {
        return test::eventually([&] {
            std::lock_guard lock(mutex);
            return static_cast<bool>(slot);
        });
    }

    test::TestServer server;
    std::mutex mutex;
    ResponseStreamPtr stream_;
    ResponseCallback slow_;
    ResponseCallback never_;
};

TEST_F(ShutdownTest, AStopAnswersRequestsUnderWayAndEndsStreamsCleanly) {
    const auto port = server.port();
    test::HttpClient streamClient(port);
    test::ClientRequest events;
    events.target = "/events";
    ASSERT_EQ(streamClient.startStream(events).status, 200);
    ASSERT_TRUE(held(stream_));

    RawConnection slow(port);
    ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
    RawConnection never(port);
    ASSERT_TRUE(never.send("GET /never HTTP/1.1\r\nHost: t\r\n\r\n"));
    RawConnection idle(port);
    ASSERT_TRUE(idle.send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(held(slow_));
    ASSERT_TRUE(held(never_));

    const auto queued = formatServerSentEvent("{\"n\":1}", "tick");
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(stream_->send(queued));
    }
    auto stopped = std::async(std::launch::async, [&] { server.stop(); });
    // Once nothing new is accepted, the held handler answers.
    ASSERT_TRUE(test::eventually([&] { return !RawConnection(port).connected(); }));
    {
        std::lock_guard lock(mutex);
        slow_(HttpResponse::newTextResponse("late but answered"));
    }

    EXPECT_EQ(streamClient.readChunk(), queued);
    EXPECT_EQ(streamClient.readChunk(), std::nullopt);  // the last chunk, not a cut connection

    const auto slowReply = slow.readUntilClosed(std::chrono::seconds(30));
    EXPECT_EQ(statusOf(slowReply), 200) << slowReply;
    EXPECT_NE(slowReply.find("late but answered"), std::string::npos) << slowReply;
    EXPECT_NE(slowReply.find("Connection: close"), std::string::npos) << slowReply;
    EXPECT_TRUE(slow.closedByServer());

    const auto neverReply = never.readUntilClosed(std::chrono::seconds(30));
    EXPECT_EQ(statusOf(neverReply), 503) << neverReply;
    const auto body = neverReply.substr(neverReply.find("\r\n\r\n") + 4);
    EXPECT_EQ(nlohmann::json::parse(body, nullptr, false), (nlohmann::json{{"error", "Kordo is shutting down"}}));

    const auto idleReply = idle.readUntilClosed(std::chrono::seconds(30));
    EXPECT_EQ(statusOf(idleReply), 200);
    EXPECT_TRUE(idle.closedByServer());
    stopped.get();
    // A handler that answers after the stop finds nobody and does no harm.
    std::lock_guard lock(mutex);
    never_(HttpResponse::newTextResponse("too late"));
}

}  // namespace
}  // namespace arvane::web
