/*
 * Runs a real server and drives one WebSocket endpoint from test clients, over plain and TLS
 * sockets. The fixture's handlers act on the text a client sends (echo, ping, or close with a
 * code) and record what the server side sees. The handlers and the test body share that record, so
 * the connection list sits behind a mutex and the counters are atomic. A test usually opens a
 * client, fetches the matching server-side connection by its opening index, then pushes through
 * one end and checks the other. The later tests press on frame order, bounds on queued bytes and
 * shutdown.
 */
#include "web/Application.h"
#include "web/WebSocketBudget.h"
#include "web/support/TestClient.h"
#include "web/support/TestServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace arvane::web {
namespace {

using test::WsClient;

// Googletest builds a new fixture for each test, so every test starts with its own server, no
// opened connections and counters at zero.
class WebSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        WebSocketHandlers handlers;
        handlers.onOpen = [this](const HttpRequestPtr& req, const WebSocketConnectionPtr& conn) {
            // This handler and the test body both touch the list and the two open fields, so both
            // sides take the lock.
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
                // Pongs are counted and never echoed, otherwise a client would read a frame its
                // test does not expect.
                pongs++;
                return;
            }
            // The prefix test matches at position 0 only, and the code starts after its six
            // characters: "close:1001" closes with 1001.
            if (msg.rfind("close:", 0) == 0) {
                conn->close(static_cast<std::uint16_t>(std::stoi(msg.substr(6))), "asked to");
                return;
            }
            if (msg == "ping") {
                conn->ping("p");
                conn->send("pinged");  // the client answers the ping while it reads this
                return;
            }
            // The prefix tells the client which message type the server saw, so one string
            // comparison checks both type and payload.
            conn->send(type == WebSocketMessageType::Binary ? "binary:" + msg : "echo:" + msg);
        };
        handlers.onClose = [this](const WebSocketConnectionPtr&) { closes++; };
        server.app.registerWebSocket("/ws/tags", handlers);
        // The first number bounds an incoming message (one byte more ends in close code 1009), the
        // second the bytes queued on one connection.
        server.app.setWebSocketLimits(128 * 1024, 512 * 1024);
        // Replying without calling next() ends the request here, so a denied upgrade never reaches
        // the endpoint.
        server.app.registerPreRoutingHook([](const HttpRequestPtr& req, ResponseCallback&& reply, std::function<void()>&& next) {
            if (req->getParameter("deny") == "1") return reply(HttpResponse::newTextResponse("no", 503));
            next();
        });
        // Started last, once the handlers, limits and hook are in place.
        server.start(cert.certPath, cert.keyPath);
    }

    // Waits for the connection opened at this position, since the client may be ready before
    // onOpen has run. The lock is taken afresh for each poll, so onOpen can get in between. The
    // result is null if the wait runs out, which is why callers assert on it before use.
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
    // In opening order, and kept after a close, so a test can still query a connection that has
    // ended.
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
        // The length is explicit because the payload holds a zero byte: 7 characters of prefix
        // plus 2 bytes make 9.
        EXPECT_EQ(client.read(), std::string("binary:\0\1", 9));
        client.send("ping");
        EXPECT_EQ(client.read(), "pinged");
        // The counter runs on across both rounds, so the TLS round waits for the second pong.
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
        // An empty read means the connection ended; only then are the close code and reason looked
        // at.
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
    // Exactly 131072 bytes still pass. The echo is 5 bytes longer than that, so the incoming limit
    // does not hold back what the server sends.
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
        // Each thread captures its own copy of the connection pointer and of its number.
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
        // A missing map entry starts at 0, so each thread's numbers must run 0, 1, 2 and so on.
        // Frames of different threads may interleave freely.
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
}

// Sends spaced out like single changes leave from the sending thread, sends
// close together from the loop; both meet the loop's own pings, the pongs
// it answers the client's pings with, frames big enough to fill the socket,
// and the close. The client must see every frame
// whole, each sender's frames in their order, the pings answered, then the
// close with its code and reason.
TEST_F(WebSocketTest, FramesFromEveryThreadStayWholeAndInOrderBesideTheLoopsOwnWrites) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        const std::size_t index = opened.size();
        WsClient client(tls ? server.tlsPort() : server.port(), "/ws/tags", tls);
        auto conn = connection(index);
        ASSERT_NE(conn, nullptr);
        // Pongs from the plain round are still in the counter, so the TLS round has to measure
        // from here.
        const int pongsBefore = pongs.load();
        constexpr int kThreads = 3;
        constexpr int kPerThread = 300;
        // t:i:<size>: then `size` copies of one letter; every 50th frame is
        // larger than a socket buffer takes at once.
        const auto frameOf = [](int t, int i) {
            // Frame 49 carries 98304 letters; frame 10 carries 1 + 370 % 300 = 71. Small frames
            // range from 1 to 300 letters.
            const std::size_t size = i % 50 == 49 ? 96 * 1024 : static_cast<std::size_t>(1 + (i * 37) % 300);
            return std::to_string(t) + ":" + std::to_string(i) + ":" + std::to_string(size) + ":" +
                   std::string(size, static_cast<char>('a' + (t + i) % 26));
        };
        std::atomic<bool> sending{true};
        std::vector<std::thread> senders;
        for (int t = 0; t < kThreads; ++t) {
            senders.emplace_back([&, t] {
                for (int i = 0; i < kPerThread && sending; ++i) {
                    // Stay well inside the connection's share however slowly the client reads.
                    while (sending && conn->pendingBytes() > 192 * 1024) {
                        // All three senders can pass this check together and each add a large
                        // frame: 192 + 3 * 96 = 480 KiB, still under the 512 KiB bound, so no send
                        // should be refused.
                        std::this_thread::sleep_for(std::chrono::microseconds(100));
                    }
                    EXPECT_TRUE(conn->send(frameOf(t, i)));
                    // Two sends in three are followed by a pause and the third is not, which mixes
                    // spaced sends with close ones.
                    if (i % 3 != 0) std::this_thread::sleep_for(std::chrono::microseconds(30));
                }
            });
        }
        std::thread pinger([&] {
            while (sending) {
                conn->ping("loop");
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        std::map<int, int> next;
        int received = 0;
        // A failed ASSERT returns only from the function it stands in. Inside this lambda it ends
        // the reading, and the test still goes on to stop and join its threads.
        const auto readAll = [&] {
            while (received < kThreads * kPerThread) {
                const auto msg = client.read();
                ASSERT_TRUE(msg.has_value()) << "after " << received << " frames";
                const auto a = msg->find(':');
                const auto b = msg->find(':', a + 1);
                const auto c = msg->find(':', b + 1);
                ASSERT_NE(c, std::string::npos) << msg->substr(0, 64);
                const int t = std::stoi(msg->substr(0, a));
                const int i = std::stoi(msg->substr(a + 1, b - a - 1));
                // The frame is rebuilt from its two numbers and compared whole, so a cut, mixed or
                // damaged payload shows up.
                ASSERT_EQ(*msg, frameOf(t, i)) << "frame " << t << ":" << i << " arrived altered";
                EXPECT_EQ(i, next[t]) << "sender " << t;
                next[t] = i + 1;
                // The server answers these pings itself, between the frames.
                if (++received % 7 == 0) client.ping();
            }
        };
        readAll();
        // Also frees senders that are waiting for room when reading stopped early; without it the
        // joins could hang.
        sending = false;
        for (auto& th : senders) th.join();
        pinger.join();
        // Reading failed and was already reported, so the remaining checks would only add noise.
        if (received < kThreads * kPerThread) return;
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
        // The client answers pings while it reads; one more frame makes it read past the last of them.
        EXPECT_TRUE(conn->send("last"));
        EXPECT_EQ(client.read(), "last");
        EXPECT_TRUE(test::eventually([&] { return pongs.load() > pongsBefore; }));
        EXPECT_TRUE(test::eventually([&] { return conn->pendingBytes() == 0; }));
        conn->close(CloseCode::GoingAway, "done");
        EXPECT_FALSE(conn->send("after close"));
        // The read finds the close, not "after close": a refused send leaves nothing on the wire.
        EXPECT_EQ(client.read(), std::nullopt);
        EXPECT_EQ(client.closeCode(), CloseCode::GoingAway);
        EXPECT_EQ(client.closeReason(), "done");
    }
    EXPECT_TRUE(test::eventually([&] { return closes.load() == 2; }));
}

// Spaced-out sends take the direct way while the socket has room; once the
// client stops reading they must queue and meet the same bound as a burst.
TEST_F(WebSocketTest, SpacedSendsToAClientThatStopsReadingStayWithinItsShare) {
    WsClient client(server.port(), "/ws/tags");
    auto conn = connection(0);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(conn->send("first"));
    EXPECT_EQ(client.read(), "first");
    // A small receive buffer fills sooner, so unread data soon backs up into the server's own
    // queue.
    client.shrinkReceiveBuffer();
    const std::string chunk(16 * 1024, 'y');
    std::size_t highest = 0;
    bool refused = false;
    // The deadline ends the loop if no send is ever refused, and the check after it then fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!conn->send(chunk)) {
            refused = true;
            break;
        }
        highest = std::max(highest, conn->pendingBytes());
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    EXPECT_TRUE(refused);
    EXPECT_LE(highest, 512u * 1024u);
    // The refused send also ends the connection, without the client reading or closing anything.
    EXPECT_TRUE(test::eventually([&] { return closes.load() == 1; }, std::chrono::seconds(30)));
    EXPECT_FALSE(conn->isConnected());
}

// The same bound as in the test before, but with no pause between sends, so the queue is filled by
// a burst.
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

TEST_F(WebSocketTest, ClientsThatDoNotReadGetTheLatestOfEachKeyWhileAReaderGetsEveryFrame) {
    // Only the anonymous pool binds here: every client is anonymous, and
    // all of them together may hold 1 MiB.
    constexpr std::size_t kPool = 1024 * 1024;
    // The two zeros switch off the bounds for the whole server and for one address.
    server.app.setWebSocketBudget(WebSocketBudgetLimits{0, 0, kPool, 256 * 1024});
    constexpr int kIdle = 8;
    std::vector<std::unique_ptr<WsClient>> idle;
    std::vector<WebSocketConnectionPtr> conns;
    // Opens nine clients, one more than kIdle. Waiting for each before opening the next keeps
    // conns[i] paired with client i.
    for (int i = 0; i <= kIdle; ++i) {
        idle.push_back(std::make_unique<WsClient>(server.port(), "/ws/tags"));
        conns.push_back(connection(static_cast<std::size_t>(i)));
        ASSERT_NE(conns.back(), nullptr);
    }
    // The last client becomes the reader. Its connection stays in conns, so it is sent the same
    // frames as the idle ones.
    auto reader = std::move(idle.back());
    idle.pop_back();
    for (auto& c : idle) c->shrinkReceiveBuffer();

    constexpr int kKeys = 4;
    constexpr int kFrames = 6000;
    constexpr int kRound = 24;  // frames the reader may be behind before the sender waits for it
    const auto seqOf = [](const std::string& frame) { return std::stoi(frame.substr(frame.find(':') + 1)); };
    std::atomic<int> seen{0};
    std::atomic<bool> inOrder{true};
    std::thread readerThread([&] {
        try {
            for (int n = 0; n < kFrames; ++n) {
                const auto frame = reader->read();
                if (!frame || seqOf(*frame) != n) break;
                seen = n + 1;
            }
        } catch (const std::exception&) {  // a read that timed out
        }
        // Covers every early exit: a wrong number, a closed connection or a read that threw. It
        // also tells the sending loop to stop.
        if (seen.load() < kFrames) inOrder = false;
    });
    const std::string pad(2000, '.');
    std::size_t highest = 0;
    for (int i = 0; i < kFrames && inOrder; ++i) {
        const std::string key = "k" + std::to_string(i % kKeys);
        const std::string frame = key + ":" + std::to_string(i) + ":" + pad;
        for (const auto& c : conns) c->sendLatest(key, frame);
        highest = std::max(highest, server.app.webSocketBudget().queuedAnonymous());
        // After frame 23 the sender waits until 24 have been seen, then again every 24 frames. A
        // reader that gave up ends the wait as well.
        if (i % kRound == kRound - 1 && !test::eventually([&] { return seen.load() > i || !inOrder; })) break;
    }
    readerThread.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(seen.load(), kFrames);
    // The sum may pass the pool's size, because a connection within its fair share is still
    // admitted when the pool is full.
    EXPECT_LE(highest, kPool + 128 * 1024);

    // The others were held to their share, not closed: each holds at most
    // one frame per key and the one being written.
    const std::size_t frameSize = 3 + 5 + pad.size();
    for (int i = 0; i < kIdle; ++i) {
        SCOPED_TRACE("idle client " + std::to_string(i));
        EXPECT_TRUE(conns[static_cast<std::size_t>(i)]->isConnected());
        // A frame is at most 2008 bytes: 3 for "k0:", 5 for "5999:" and 2000 of padding. Five of
        // them make 10040.
        EXPECT_LE(conns[static_cast<std::size_t>(i)]->pendingBytes(), (kKeys + 1) * frameSize);
    }
    // Once one reads, the newest value of every key is there, and nothing older after newer.
    ASSERT_TRUE(conns[0]->send("end"));
    idle[0]->growReceiveBuffer();
    std::map<std::string, int> latest;
    int received = 0;
    // The "end" message went out after all keyed frames, so reaching it means everything kept for
    // this client has been read.
    for (auto frame = idle[0]->read(); frame && *frame != "end"; frame = idle[0]->read()) {
        const std::string key = frame->substr(0, frame->find(':'));
        const int seq = seqOf(*frame);
        // A key not seen before compares against -1, so even frame 0 counts as newer.
        EXPECT_GT(seq, latest.count(key) ? latest[key] : -1) << key;
        latest[key] = seq;
        ++received;
    }
    EXPECT_LT(received, kFrames);
    // The last four frames are 5996 to 5999, and 5996 % 4 is 0, so k0 must end at 5996 and k3 at
    // 5999.
    for (int k = 0; k < kKeys; ++k) EXPECT_EQ(latest["k" + std::to_string(k)], kFrames - kKeys + k);
    EXPECT_EQ(closes.load(), 0);
}

TEST_F(WebSocketTest, ServerStopEndsConnections) {
    WsClient client(server.port(), "/ws/tags");
    ASSERT_NE(connection(0), nullptr);
    server.stop();
    // Checked without waiting: onClose must have run by the time stop() returns.
    EXPECT_EQ(closes.load(), 1);
    EXPECT_FALSE(connection(0)->send("after stop"));
}

}  // namespace
}  // namespace arvane::web
