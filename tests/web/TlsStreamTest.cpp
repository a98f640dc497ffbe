/*
 * Runs a server on a plain and a TLS port and checks from the client's side which TLS versions and
 * ciphers it accepts, when it closes waiting connections, and how streamed replies are framed and
 * ended. The fixture's /events route hands its stream to the test, which then sends and closes by
 * itself, while /chunks and /once feed their own replies. What handlers share with the test is
 * guarded by the mutex or atomic. Several tests go through a plain and then a TLS round on the
 * same server, so the second round meets what the first left behind.
 */
#include "web/Application.h"
#include "web/support/RawConnection.h"
#include "web/support/TestClient.h"
#include "web/support/TestServer.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace arvane::web {
namespace {

using test::ClientRequest;
using test::HttpClient;

class TlsAndStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& app = server.app;
        app.registerHandler("/hello", [](const HttpRequestPtr& req, ResponseCallback&& cb) {
            // The body tells which port served the request, so each later comparison with "secure"
            // or "plain" also proves the transport.
            cb(HttpResponse::newTextResponse(req->isSecure() ? "secure" : "plain"));
        }, {HttpMethod::Get}, "T::hello");
        app.registerHandler("/events", [this](const HttpRequestPtr&, ResponseCallback&& cb) {
            cb(HttpResponse::newEventStreamResponse([this](const ResponseStreamPtr& stream) {
                // Set before the handle is published below. A test that took the handle and closed
                // it at once could otherwise miss the notification and wait for closed in vain.
                stream->setCloseHandler([this] { closed = true; });
                std::lock_guard lock(mutex);
                streams.push_back(stream);
            }));
        }, {HttpMethod::Get}, "T::events");
        app.registerHandler("/chunks", [](const HttpRequestPtr&, ResponseCallback&& cb) {
            cb(HttpResponse::newStreamResponse([](const ResponseStreamPtr& stream) {
                // Sent from another thread, after the handler has returned.
                std::thread([stream] {
                    // The thread owns a copy of the handle and touches nothing of the fixture, so
                    // it can be detached. The five sends add up to
                    // "part0;part1;part2;part3;part4;", the body several tests expect.
                    for (int i = 0; i < 5; ++i) stream->send("part" + std::to_string(i) + ";");
                    stream->close();
                }).detach();
            }, "text/plain"));
        }, {HttpMethod::Get}, "T::chunks");
        app.registerHandler("/once", [](const HttpRequestPtr&, ResponseCallback&& cb) {
            // The handle is dropped after one chunk without close(): the reply ends anyway.
            cb(HttpResponse::newStreamResponse([](const ResponseStreamPtr& stream) { stream->send("only"); },
                                               "text/plain"));
        }, {HttpMethod::Get}, "T::once");
        // The sleeps in the tests are chosen around these 2 s: 1 s stays below, 2500 ms goes
        // beyond. Change them together.
        server.app.setIdleConnectionTimeout(std::chrono::seconds(2));
        server.start(cert.certPath, cert.keyPath);
    }

    // Waits for the /events stream with this index, counted from the start of the test. Returns
    // null when the wait runs out, so callers check before use. The lock is taken anew for each
    // look, which lets the handler add its stream in between.
    ResponseStreamPtr waitForStream(std::size_t index) {
        ResponseStreamPtr s;
        test::eventually([&] {
            std::lock_guard lock(mutex);
            if (streams.size() > index) s = streams[index];
            return s != nullptr;
        });
        return s;
    }

    // Declared before the server, so it is destroyed after it.
    test::TestCertificate cert;
    test::TestServer server;
    std::mutex mutex;
    // Holding the handles here keeps the streams from ending the way /once does. Entries are never
    // removed, so an index stays valid and a second round finds its stream one further on.
    std::vector<ResponseStreamPtr> streams;
    // One flag for all /events streams; a test that opens a second one has to reset it first.
    std::atomic<bool> closed{false};
};

TEST_F(TlsAndStreamTest, ServesTlsTwelveAndLaterOnly) {
    HttpClient client(server.tlsPort(), true);
    EXPECT_EQ(client.get("/hello").body, "secure");
    EXPECT_EQ(client.get("/hello").body, "secure");  // keep-alive over TLS
    HttpClient plain(server.port());
    EXPECT_EQ(plain.get("/hello").body, "plain");

    struct Case {
        int version;
        bool accepted;
    };
    for (const auto& c : std::vector<Case>{{TLS1_VERSION, false}, {TLS1_1_VERSION, false},
                                            {TLS1_2_VERSION, true}, {TLS1_3_VERSION, true}}) {
        SCOPED_TRACE(c.version);
        // Lowest and highest version are the same, so the client can't settle on another version
        // and hide a refusal.
        const test::TlsVersions only{c.version, c.version, {}};
        if (c.accepted) {
            HttpClient v(server.tlsPort(), true, only);
            EXPECT_EQ(v.get("/hello").body, "secure");
        } else {
            // The refusal shows in the constructor, before any request is made.
            EXPECT_THROW(HttpClient(server.tlsPort(), true, only), std::exception);
        }
    }
}

// The three accepted suites pair ECDHE with GCM or ChaCha20-Poly1305. DHE with GCM is refused as
// well, so the rule is narrower than forward secrecy plus authenticated encryption.
TEST_F(TlsAndStreamTest, TlsTwelveOffersForwardSecrecyWithAuthenticatedEncryptionOnly) {
    struct Case {
        std::string ciphers;
        bool accepted;
    };
    for (const auto& c : std::vector<Case>{{"AES128-GCM-SHA256", false},            // RSA key exchange
                                            {"AES256-SHA256", false},                // RSA, CBC
                                            {"ECDHE-RSA-AES128-SHA256", false},      // CBC
                                            {"ECDHE-RSA-AES256-SHA", false},         // CBC
                                            {"DHE-RSA-AES128-GCM-SHA256", false},    // finite-field DH
                                            {"ECDHE-RSA-AES128-GCM-SHA256", true},
                                            {"ECDHE-RSA-AES256-GCM-SHA384", true},
                                            {"ECDHE-RSA-CHACHA20-POLY1305", true}}) {
        SCOPED_TRACE(c.ciphers);
        // Pinned to TLS 1.2 because 1.3 suites aren't governed by this cipher list, and a 1.3
        // handshake would succeed whatever the case names. SECLEVEL=0 keeps the client's own
        // OpenSSL from ruling a suite out, so the answer is the server's.
        const test::TlsVersions only{TLS1_2_VERSION, TLS1_2_VERSION, c.ciphers + ":@SECLEVEL=0"};
        if (c.accepted) {
            HttpClient v(server.tlsPort(), true, only);
            EXPECT_EQ(v.get("/hello").body, "secure");
        } else {
            EXPECT_THROW(HttpClient(server.tlsPort(), true, only), std::exception);
        }
    }
}

TEST_F(TlsAndStreamTest, TheIdleTimeoutClosesAWaitingConnectionAndMovesOnWithEachRequest) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        const auto port = tls ? server.tlsPort() : server.port();
        const std::string expected = tls ? "secure" : "plain";
        HttpClient idle(port, tls);
        // This connection makes one request and then waits while the busy one works for about 3 s,
        // so its own 2 s are over by the time it is checked.
        EXPECT_EQ(idle.get("/hello").body, expected);
        // Four requests a second apart outlast the 2 s timeout together, never
        // alone: the deadline starts again with each one.
        HttpClient busy(port, tls);
        // Requests go out at about 0, 1, 2 and 3 s. With a deadline counted from the connect, the
        // connection would be gone at 2 s and the last request would fail.
        for (int i = 0; i < 4; ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
            EXPECT_EQ(busy.get("/hello").body, expected);
        }
        EXPECT_TRUE(idle.serverClosed());
        EXPECT_TRUE(busy.serverClosed());
    }
    // A header begun and never finished meets the same deadline, unanswered.
    kordo::testsupport::RawConnection partial(server.port());
    ASSERT_TRUE(partial.connected());
    // The blank line that would end the head is missing, so the server has no complete request to
    // act on.
    EXPECT_TRUE(partial.send("GET /hello HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_EQ(partial.readUntilClosed(), "");
    EXPECT_TRUE(partial.closedByServer());
}

TEST_F(TlsAndStreamTest, EventStreamIsReadIncrementallyAndOutlivesTheIdleTimeout) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        // The plain round leaves this true. Without the reset, the check at the end of the TLS
        // round would pass before its stream had closed.
        closed = false;
        HttpClient client(tls ? server.tlsPort() : server.port(), tls);
        ClientRequest req;
        req.target = "/events";
        const auto head = client.startStream(req);
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.header("Content-Type"), "text/event-stream");
        EXPECT_EQ(head.header("Cache-Control"), "no-cache");
        EXPECT_EQ(head.header("Transfer-Encoding"), "chunked");
        // The plain round's handle stays in the vector, so the TLS round's stream is at index 1.
        auto stream = waitForStream(tls ? 1 : 0);
        ASSERT_NE(stream, nullptr);
        for (int i = 0; i < 3; ++i) {
            // Each event arrives before the next is sent.
            const auto event = formatServerSentEvent("{\"n\":" + std::to_string(i) + "}", "tick");
            ASSERT_TRUE(stream->send(event));
            // One send arrives as exactly one chunk, with nothing held back until the next.
            EXPECT_EQ(client.readChunk(), event);
            if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the 2 s idle timeout
        }
        stream->close();
        // Sending after close() reports false and adds nothing: the client's next read is already
        // the end of the reply.
        EXPECT_FALSE(stream->send("late"));
        EXPECT_EQ(client.readChunk(), std::nullopt);
        EXPECT_TRUE(test::eventually([&] { return closed.load(); }));
    }
}

TEST_F(TlsAndStreamTest, StreamNoticesAClientThatLeaves) {
    {
        HttpClient client(server.port());
        ClientRequest req;
        req.target = "/events";
        client.startStream(req);
        // Waiting inside the block makes sure the stream exists before the client goes. Its
        // destructor then drops the connection at the closing brace.
        ASSERT_NE(waitForStream(0), nullptr);
    }
    auto stream = waitForStream(0);
    // Checked before anything is sent, so the server has to notice the departure by itself and not
    // through a failed write.
    EXPECT_TRUE(test::eventually([&] { return closed.load(); }));
    EXPECT_FALSE(stream->isOpen());
    EXPECT_FALSE(stream->send("nobody listens"));
}

TEST_F(TlsAndStreamTest, ChunkedReplyFedFromAnotherThread) {
    HttpClient client(server.port());
    const auto r = client.get("/chunks");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r.body, "part0;part1;part2;part3;part4;");

    HttpClient dropped(server.port());
    // The complete body arrives although nobody called close(): giving up the last handle ended
    // the reply.
    EXPECT_EQ(dropped.get("/once").body, "only");
}

TEST_F(TlsAndStreamTest, AChunkedReplyThatEndsKeepsTheConnectionForTheNextRequest) {
    // However the handler ends its reply (closed from another thread, its
    // handle dropped, an event stream the server side closes), the client's
    // next request goes over the same connection.
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        HttpClient client(tls ? server.tlsPort() : server.port(), tls);
        const std::string expected = tls ? "secure" : "plain";
        const auto chunks = client.get("/chunks");
        EXPECT_EQ(chunks.body, "part0;part1;part2;part3;part4;");
        EXPECT_TRUE(chunks.keepAlive);
        EXPECT_EQ(client.get("/hello").body, expected);
        EXPECT_EQ(client.get("/once").body, "only");
        EXPECT_EQ(client.get("/hello").body, expected);

        // The number of streams so far is the index the next one will get, 0 in the plain round
        // and 1 in the TLS round. The lambda releases the lock on return; waitForStream takes the
        // same mutex, which can't be locked twice by one thread.
        const std::size_t before = [&] {
            std::lock_guard lock(mutex);
            return streams.size();
        }();
        ClientRequest events;
        events.target = "/events";
        ASSERT_EQ(client.startStream(events).status, 200);
        auto stream = waitForStream(before);
        ASSERT_NE(stream, nullptr);
        ASSERT_TRUE(stream->send(formatServerSentEvent("{}", "only")));
        // Closed before the client has read anything, so the event just sent must still go out
        // ahead of the last chunk.
        stream->close();
        EXPECT_EQ(client.readChunk(), formatServerSentEvent("{}", "only"));
        // The reply has to be read to its end before the next request, or its remaining bytes
        // would be taken for the start of that answer.
        EXPECT_EQ(client.readChunk(), std::nullopt);
        EXPECT_EQ(client.get("/hello").body, expected);
    }
}

TEST_F(TlsAndStreamTest, ARequestSentDuringAStreamedReplyIsAnsweredAfterIt) {
    // The second request arrives while the first reply still streams; it is
    // kept and answered, and its own Connection: close ends the connection.
    kordo::testsupport::RawConnection raw(server.port());
    ASSERT_TRUE(raw.connected());
    // Both requests leave in one send, so the second is on its way before the first reply, fed
    // from another thread, can be complete.
    ASSERT_TRUE(raw.send("GET /chunks HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                         "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const std::string replies = raw.readUntilClosed();
    EXPECT_TRUE(raw.closedByServer());
    // The search starts at 1 to pass over the first reply's own status line at 0.
    const auto second = replies.find("HTTP/1.1", 1);
    ASSERT_NE(second, std::string::npos) << replies;
    // The last chunk of the first reply lies ahead of the second status line, so the two replies
    // don't mix.
    EXPECT_NE(replies.substr(0, second).find("0\r\n\r\n"), std::string::npos) << replies;
    EXPECT_EQ(kordo::testsupport::statusOf(replies.substr(second)), 200);
    EXPECT_TRUE(replies.ends_with("plain")) << replies;
}

TEST_F(TlsAndStreamTest, AStreamedReplyToAClientThatAsksToCloseClosesAfterIt) {
    HttpClient client(server.port());
    const auto r = client.get("/chunks", {{"Connection", "close"}});
    EXPECT_EQ(r.body, "part0;part1;part2;part3;part4;");
    EXPECT_FALSE(r.keepAlive);
    // keepAlive is only what the reply says; this checks that the server really closes the
    // connection.
    EXPECT_TRUE(client.serverClosed());
}

TEST_F(TlsAndStreamTest, StreamsToHttp10ClientsUntilTheConnectionCloses) {
    // HTTP/1.0 has no chunked coding: the body is the raw data, ended by the close.
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        HttpClient client(tls ? server.tlsPort() : server.port(), tls);
        ClientRequest req;
        req.target = "/chunks";
        // Here 10 stands for HTTP/1.0, as in the head options. With neither a chunked coding nor a
        // close from the server, the client couldn't tell where the body ends.
        req.version = 10;
        const auto r = client.request(req);
        EXPECT_EQ(r.status, 200);
        EXPECT_FALSE(r.hasHeader("Transfer-Encoding"));
        EXPECT_EQ(r.body, "part0;part1;part2;part3;part4;");
    }
}

TEST_F(TlsAndStreamTest, ClosesIdleConnections) {
    HttpClient client(server.port());
    EXPECT_EQ(client.get("/hello").status, 200);
    // The 20 s are the longest the client waits, not the time expected: the server should close
    // about 2 s after the reply.
    EXPECT_TRUE(client.serverClosed(std::chrono::seconds(20)));
}

}  // namespace
}  // namespace arvane::web
