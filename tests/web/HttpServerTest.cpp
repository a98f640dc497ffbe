/*
 * Runs a real web server inside the test process and checks what a client sees over loopback
 * connections. The fixture fills a document root and a spool directory, registers a route for each
 * behaviour plus a check and two hooks, and only then starts the server, so a test needs no more
 * than a client on its port. Some handlers also leave what they saw in fixture members, which
 * tests read after the reply has come back. The plain tests near the end work without the fixture:
 * they cover stopping, listening, queued work, timers and peer addresses of the application object
 * itself.
 */
#include "web/Application.h"
#include "web/Multipart.h"
#include "web/support/TestClient.h"
#include "web/support/TestServer.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <sstream>
#include <thread>

namespace arvane::web {
namespace {

using test::ClientRequest;
using test::HttpClient;

// Inflates in a single call into a fixed 1 MiB buffer, so it suits only test bodies that unpack to
// less than that.
std::string gunzip(const std::string& in) {
    z_stream zs{};
    // 15 asks for the largest window, 32 KiB, and adding 16 makes zlib expect a gzip header and
    // trailer. A bare deflate or zlib stream is not accepted.
    inflateInit2(&zs, 15 + 16);
    std::string out(1024 * 1024, '\0');
    // zlib declares next_in without const by default, hence the cast. inflate only reads through
    // it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    inflate(&zs, Z_FINISH);
    // total_out counts the bytes really written, so this cuts off the zero padding of the buffer.
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return out;
}

// Like gunzip it decodes in one call with a 1 MiB ceiling, but a failure comes back as a marker
// text.
std::string unbrotli(const std::string& in) {
    std::string out(1024 * 1024, '\0');
    // Goes in as the room available and comes back as the decoded length, which the resize below
    // relies on.
    std::size_t size = out.size();
    if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                                reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
        // No handler sends this text, so a body that was not brotli fails the caller's comparison
        // instead of passing as an empty string.
        return "<not brotli>";
    }
    out.resize(size);
    return out;
}

// GoogleTest builds a new object for each TEST_F, so every test gets its own server, port,
// directories and recorded values.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        docRoot.file("index.html", "<html>home</html>");
        docRoot.file("app.js", "console.log('plain');");
        // The contents of the .br and .gz files are not real compressed data. A reply holding
        // exactly these bytes therefore came from the stored file and was not compressed on the
        // fly.
        docRoot.file("app.js.br", "BROTLI-BYTES");
        docRoot.file("style.css", "body{}");
        docRoot.file("style.css.gz", "GZIP-BYTES");
        // Its extension is missing from the list given to setFileTypes below, so a request for it
        // gets 404 although the file exists.
        docRoot.file("secret.bin", "not served");
        auto& app = server.app;
        app.setDocumentRoot(docRoot.path);
        app.setUploadPath(spool.path);
        // The default cap of 1 MiB holds for /echo. /upload and /multipart replace it with 128 MiB
        // and 8 MiB through their route options.
        app.setClientMaxBodySize(1024 * 1024);
        app.enableBrotli(true);

        // Registered for GET only, yet the tests also send HEAD here and expect 200, while POST
        // gets 405.
        app.registerHandler(
            "/hello", [](const HttpRequestPtr&, ResponseCallback&& cb) { cb(HttpResponse::newTextResponse("hello")); },
            {HttpMethod::Get}, "T::hello");
        // The same path is registered twice with different methods. Both entries count: the tests
        // expect the method lists in the replies to hold the union of the two.
        app.registerHandler(
            "/api/w", [](const HttpRequestPtr&, ResponseCallback&& cb) { cb(HttpResponse::newTextResponse("w")); },
            {HttpMethod::Get, HttpMethod::Options}, "T::getW");
        app.registerHandler(
            "/api/w", [](const HttpRequestPtr&, ResponseCallback&& cb) { cb(HttpResponse::newTextResponse("w")); },
            {HttpMethod::Put, HttpMethod::Options}, "T::putW");
        app.registerHandler(
            "/big",
            [](const HttpRequestPtr&, ResponseCallback&& cb) {
                // 8000 equal characters shrink well, so the compressed body is sure to be shorter
                // than the plain one.
                auto resp = HttpResponse::newJsonResponse(nlohmann::json{{"data", std::string(8000, 'x')}});
                // With a Vary already set, compression has to append its own entry rather than
                // replace this one.
                resp->setHeader("Vary", "Origin");
                cb(resp);
            },
            {HttpMethod::Get}, "T::big");
        // withArgs<1> hands the one captured path segment to the lambda as a string, already
        // decoded: a%20b arrives as "a b". The placeholder does not span a slash, so /items/a/b
        // finds no route.
        app.registerHandler("/items/{1}",
                            RouteHandler::withArgs<1>([](const HttpRequestPtr&, ResponseCallback&& cb, std::string id) {
                                cb(HttpResponse::newTextResponse("item " + id));
                            }),
                            {HttpMethod::Get}, "T::item");
        // Shared by /echo and /upload, which differ only in their body cap. It reports twice: in
        // the JSON reply, and in the fixture's atomics for tests that look at the status alone.
        auto describeBody = [this](const HttpRequestPtr& req, ResponseCallback&& cb) {
            spooled = req->isBodySpooled();
            length = req->bodyLength();
            nlohmann::json j{{"length", req->bodyLength()}, {"spooled", req->isBodySpooled()}};
            // jsonObject() gives null for a body not sent as JSON, and then the key is left out
            // altogether. The text/plain test checks for the missing key, not for a null value.
            if (auto json = req->jsonObject()) j["json"] = *json;
            cb(HttpResponse::newJsonResponse(j));
        };
        app.registerHandler("/echo", describeBody, {HttpMethod::Post}, "T::echo");
        app.registerHandler("/upload", describeBody, {HttpMethod::Post}, "T::upload",
                            RouteOptions{.maxBodySize = 128 * 1024 * 1024});
        app.registerHandler(
            "/multipart",
            [this](const HttpRequestPtr& req, ResponseCallback&& cb) {
                // Parsing happens inside the handler, with file parts going to the same spool
                // directory the server uses. The early return gives a malformed form its 400.
                MultipartParser parser(spool.path);
                if (!parser.parse(req)) return cb(HttpResponse::newTextResponse("bad form", 400));
                nlohmann::json j{{"fields", parser.parameters()}, {"files", nlohmann::json::array()}};
                for (auto& f : parser.files()) {
                    const auto content = f.content();
                    // A part held in memory has no path and counts as true. For a part on disk
                    // every group and other permission bit must be clear: mode 0600 passes, 0640
                    // does not.
                    const bool ownerOnly = f.tempPath().empty() ||
                                           (std::filesystem::status(f.tempPath()).permissions() &
                                            (std::filesystem::perms::group_all | std::filesystem::perms::others_all)) ==
                                               std::filesystem::perms::none;
                    // The intact value compares the content here, on the server's side, with the
                    // two bodies the test sends: a run of z or the word tiny. The reply need not
                    // carry 100 KiB back.
                    j["files"].push_back({{"field", f.fieldName()},
                                          {"name", f.fileName()},
                                          {"size", f.size()},
                                          {"onDisk", !f.tempPath().empty()},
                                          {"ownerOnly", ownerOnly},
                                          {"intact", content == std::string(f.size(), 'z') || content == "tiny"}});
                }
                cb(HttpResponse::newJsonResponse(j));
            },
            {HttpMethod::Post}, "T::multipart", RouteOptions{.maxBodySize = 8 * 1024 * 1024});
        app.registerHandler(
            "/req",
            [](const HttpRequestPtr& req, ResponseCallback&& cb) {
                // The header is asked for as x-TEST while the client sends X-Test, so the lookup
                // has to ignore case.
                auto resp = HttpResponse::newJsonResponse({{"peer", req->peerAddress()},
                                                           {"secure", req->isSecure()},
                                                           {"path", req->path()},
                                                           {"x", req->getParameter("x")},
                                                           {"header", req->getHeader("x-TEST")},
                                                           {"cookie", req->getCookie("c")}});
                // Sets every attribute but the domain, so the test can compare the whole
                // Set-Cookie line. The empty domain must produce no Domain attribute.
                resp->addCookie(Cookie{.name = "sid",
                                       .value = "v1",
                                       .path = "/",
                                       .domain = {},
                                       .maxAge = 60,
                                       .secure = true,
                                       .httpOnly = true,
                                       .sameSite = Cookie::SameSite::Strict});
                cb(resp);
            },
            {HttpMethod::Get}, "T::req");
        app.registerHandler(
            "/late",
            [](const HttpRequestPtr&, ResponseCallback&& cb) {
                // The callback is moved into the thread because the handler has returned long
                // before the 50 ms are over. The reply thus comes from a foreign thread, after the
                // handler's own call has ended.
                std::thread([cb = std::move(cb)] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    cb(HttpResponse::newTextResponse("late"));
                }).detach();
            },
            {HttpMethod::Get}, "T::late");
        app.registerHandler(
            "/throw", [](const HttpRequestPtr&, ResponseCallback&&) { throw std::runtime_error("boom"); },
            {HttpMethod::Get}, "T::throw");
        app.registerHandler(
            "/throw-kept",
            [this](const HttpRequestPtr&, ResponseCallback&& cb) {
                // The move takes the callback out of the server's hands before the throw, so the
                // 500 has to be sent without it.
                kept = std::move(cb);  // kept for a later answer that never matters
                throw std::runtime_error("boom after keeping the callback");
            },
            {HttpMethod::Get}, "T::throwKept");
        app.registerHandler(
            "/reflect",
            [](const HttpRequestPtr& req, ResponseCallback&& cb) {
                auto resp = HttpResponse::newTextResponse("reflected");
                resp->setHeader("X-Echo", req->getParameter("v"));  // a handler that trusts its input
                cb(resp);
            },
            {HttpMethod::Get}, "T::reflect");
        // Moving the callback into a local destroys it uncalled when the handler returns. The
        // client must still get an answer, and the route test expects 500.
        app.registerHandler(
            "/drop", [](const HttpRequestPtr&, ResponseCallback&& cb) { ResponseCallback dropped = std::move(cb); },
            {HttpMethod::Get}, "T::drop");
        app.registerHandler(
            "/twice",
            [](const HttpRequestPtr&, ResponseCallback&& cb) {
                cb(HttpResponse::newTextResponse("first"));
                cb(HttpResponse::newTextResponse("second"));  // a bug: asserted in debug builds
            },
            {HttpMethod::Get}, "T::twice");
        // A hook must either reply or call next(). Here /blocked and /checked are answered at
        // once, and any other path goes on to routing.
        app.registerPreRoutingHook(
            [](const HttpRequestPtr& req, ResponseCallback&& reply, std::function<void()>&& next) {
                if (req->path() == "/blocked" || req->path() == "/checked")
                    return reply(HttpResponse::newTextResponse("held", 503));
                next();
            });
        // Checks decide before any hook does.
        app.registerPreRoutingCheck([](const HttpRequestPtr& req) -> HttpResponsePtr {
            // The hook above would answer the same path with 503. Seeing 403 therefore shows that
            // the check ran first.
            if (req->path() == "/checked") return HttpResponse::newTextResponse("checked", 403);
            // An exception in a check ends in a 500 reply, just like one in a handler.
            if (req->path() == "/check-throws") throw std::runtime_error("check failed");
            // Null means no objection, and the request goes on to the hooks.
            return nullptr;
        });
        // Marks each reply on its way out. Tests look for X-Seen on refusals, errors and 304
        // replies too, to show that those do not bypass the hook.
        app.registerPreSendingHook(
            [](const HttpRequestPtr&, const HttpResponsePtr& resp) { resp->setHeader("X-Seen", "1"); });
        app.setFileTypes({"html", "js", "css"});
        server.start();
    }

    // Members are destroyed in reverse order, so the server goes before the two directories it
    // reads from and writes to.
    test::TempDir docRoot;
    test::TempDir spool;
    test::TestServer server;
    // Written by a handler on the server's side and read from the test thread, hence atomic.
    std::atomic<bool> spooled{false};
    std::atomic<std::size_t> length{0};
    // Filled by /throw-kept and called by the route test, which does so only after the 500 for
    // that request has been read.
    ResponseCallback kept;
};

TEST_F(HttpServerTest, KeepsConnectionsAliveAndAnswersHead) {
    HttpClient client(server.port());
    // One client serves all rounds, and keepAlive must hold each time, so no reply may announce
    // the end of the connection.
    for (int i = 0; i < 3; ++i) {
        const auto r = client.get("/hello");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "hello");
        EXPECT_TRUE(r.keepAlive);
    }
    ClientRequest head;
    head.method = "HEAD";
    head.target = "/hello";
    const auto h = client.request(head);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.body, "");
    // HEAD reports the length GET would send, 5 for hello, while the body stays empty. Sending
    // those five bytes anyway would put the next reply on this connection out of step.
    EXPECT_EQ(h.header("Content-Length"), "5");
    // Still the same connection after HEAD.
    EXPECT_EQ(client.get("/hello").body, "hello");
}

TEST_F(HttpServerTest, LeavesOutAReplyHeaderThatWouldSplitTheReply) {
    HttpClient client(server.port());
    const auto plain = client.get("/reflect?v=fine");
    EXPECT_EQ(plain.header("X-Echo"), "fine");
    // Decoded, the value holds a line break, a Set-Cookie line, a blank line and a body text.
    // Copied as it is, it would end the header early and add a cookie.
    const auto split = client.get("/reflect?v=x%0D%0ASet-Cookie:%20stolen=1%0D%0A%0D%0Ainjected");
    EXPECT_EQ(split.status, 200);
    EXPECT_EQ(split.body, "reflected");
    // The whole X-Echo header is dropped, not cut at the line break, and the status and body of
    // the reply stay as the handler set them.
    EXPECT_EQ(split.header("X-Echo"), "");
    EXPECT_EQ(split.header("Set-Cookie"), "");
    EXPECT_EQ(client.get("/hello").body, "hello");  // the connection is still in step
}

TEST_F(HttpServerTest, RoutesAndRefusesLikeTheRouteTable) {
    struct Case {
        std::string method;
        std::string target;
        int status;
        std::string body;
    };
    // A known path with a wrong method gives 405 and an unknown path 404, but OPTIONS gives 403
    // for both when no route accepts it. Rows for /throw-kept and /drop cover handlers that never
    // answer, and /late covers one that answers after returning. /throw-kept must stay in the
    // table, as it fills the callback called further down.
    const std::vector<Case> cases = {
        {"GET", "/items/abc", 200, "item abc"},
        {"GET", "/items/a%20b", 200, "item a b"},
        {"GET", "/items/a/b", 404, "Not Found"},
        {"POST", "/hello", 405, "Method Not Allowed"},
        {"OPTIONS", "/hello", 403, "Forbidden"},
        {"OPTIONS", "/missing", 403, "Forbidden"},
        {"GET", "/missing", 404, "Not Found"},
        {"GET", "/blocked", 503, "held"},
        {"GET", "/checked", 403, "checked"},
        {"GET", "/check-throws", 500, "Internal Server Error"},
        {"GET", "/", 200, "<html>home</html>"},
        {"GET", "/secret.bin", 404, "Not Found"},
        {"GET", "/../etc/passwd", 404, "Not Found"},
        {"GET", "/throw", 500, "Internal Server Error"},
        {"GET", "/throw-kept", 500, "Internal Server Error"},
        {"GET", "/drop", 500, "Internal Server Error"},
        {"GET", "/late", 200, "late"},
    };
    HttpClient client(server.port());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        ClientRequest req;
        req.method = c.method;
        req.target = c.target;
        const auto r = client.request(req);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("X-Seen"), "1");  // every answer passes the pre-sending hook
    }
    // The failed handler's late answer is dropped without harm.
    kept(HttpResponse::newTextResponse("too late"));
    // Shows that the call above put no stray bytes into the connection: a second reply would be
    // read as the answer to this request.
    EXPECT_EQ(client.get("/hello").body, "hello");
#ifdef NDEBUG
    // Release builds log a second answer and drop it; the connection goes on.
    EXPECT_EQ(client.get("/twice").body, "first");
    EXPECT_EQ(client.get("/hello").body, "hello");
#endif
    ClientRequest preflight;
    preflight.method = "OPTIONS";
    preflight.target = "/api/w";
    const auto p = client.request(preflight);
    EXPECT_EQ(p.status, 200);
    // Joins both registrations of /api/w, GET with OPTIONS and PUT with OPTIONS, lists OPTIONS
    // once and adds HEAD because GET is there.
    EXPECT_EQ(p.header("Access-Control-Allow-Methods"), "OPTIONS, GET, HEAD, PUT");
    // The methods are named, but no origin is granted.
    EXPECT_FALSE(p.hasHeader("Access-Control-Allow-Origin"));
    EXPECT_EQ(client.get("/hello").header("Allow"), "");
    ClientRequest wrong;
    wrong.method = "DELETE";
    wrong.target = "/api/w";
    // The same methods as in the preflight reply, but in alphabetical order. Both strings are
    // compared exactly, so a change of order in either place shows up here.
    EXPECT_EQ(client.request(wrong).header("Allow"), "GET, HEAD, OPTIONS, PUT");
}

TEST_F(HttpServerTest, ReportsRequestDetailsAndSetsCookies) {
    HttpClient client(server.port());
    // Covers both ways to write a space in a query, %20 and a plus sign, so x becomes "a b c". The
    // wanted cookie is the second of two and is quoted; its value must come back without the
    // quotes.
    const auto r = client.get("/req?x=a%20b+c&token=t", {{"X-Test", "yes"}, {"Cookie", "a=1; c=\"two\""}});
    ASSERT_EQ(r.status, 200);
    const auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["peer"], "127.0.0.1");
    EXPECT_EQ(j["secure"], false);
    EXPECT_EQ(j["x"], "a b c");
    EXPECT_EQ(j["header"], "yes");
    EXPECT_EQ(j["cookie"], "two");
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    // Compared as one string, so the order of the attributes counts as well as their values.
    EXPECT_EQ(r.header("Set-Cookie"), "sid=v1; Path=/; Max-Age=60; SameSite=Strict; Secure; HttpOnly");

    ClientRequest post;
    post.method = "POST";
    post.target = "/echo";
    post.body = R"({"a":1})";
    post.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    // The charset parameter after the media type must not keep the body from being taken as JSON.
    EXPECT_EQ(nlohmann::json::parse(client.request(post).body)["json"]["a"], 1);
    post.headers = {{"Content-Type", "text/plain"}};
    // The same bytes sent as text/plain are not parsed, so the handler leaves the json key out.
    EXPECT_FALSE(nlohmann::json::parse(client.request(post).body).contains("json"));
}

TEST_F(HttpServerTest, RefusesBodiesAboveTheLimitFromTheHeader) {
    {
        // Only the header goes out: the refusal must not wait for the body.
        HttpClient client(server.port());
        ClientRequest req;
        req.method = "POST";
        req.target = "/echo";
        // Announces 2 MiB against the cap of 1 MiB and then sends nothing more. A server that
        // waited for the body would leave readResponse() without an answer.
        client.sendHeaderOnly(req, 2 * 1024 * 1024);
        const auto r = client.readResponse();
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.header("X-Seen"), "1");
        // Closing is part of the refusal: with the announced body unread, the server could not
        // tell its bytes from the next request.
        EXPECT_TRUE(client.serverClosed());
    }
    struct Case {
        std::size_t size;
        bool chunked;
        int status;
    };
    // Each pair sits on the two sides of the cap: 1048576 bytes pass, 1048577 do not. The chunked
    // rows carry no total length, so there the cap can only be found by counting bytes as they
    // arrive.
    for (const auto& c : std::vector<Case>{{1024 * 1024, false, 200},
                                           {1024 * 1024 + 1, false, 413},
                                           {1024 * 1024, true, 200},
                                           {1024 * 1024 + 1, true, 413}}) {
        SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : ""));
        // A new client for each case, because a refusal closes the connection.
        HttpClient client(server.port());
        ClientRequest req;
        req.method = "POST";
        req.target = "/echo";
        req.body.assign(c.size, 'b');
        req.chunked = c.chunked;
        // The server drains a refused body, so the client reads the answer.
        const int status = client.request(req).status;
        EXPECT_EQ(status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(status, 200);
            // Checked only after a 200. On a 413 the handler does not run, and length still holds
            // the value of an earlier case.
            EXPECT_EQ(length.load(), c.size);
        }
    }
}

TEST_F(HttpServerTest, SpoolsLargeUploadsWithFlatMemory) {
    const std::size_t size = 48 * 1024 * 1024;
    ClientRequest req;
    req.method = "POST";
    req.target = "/upload";
    // Filled before the baseline is taken, so the 48 MiB that the sending side holds in this same
    // process do not count as growth.
    req.body.assign(size, 'u');
    HttpClient client(server.port());
    // Warm up so the baseline holds the connection's buffers.
    EXPECT_EQ(client.get("/hello").status, 200);
    const long before = test::residentKiB();
    const auto r = client.request(req);
    const long after = test::residentKiB();
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(spooled.load());
    EXPECT_EQ(length.load(), size);
    // Values are in KiB, so the bound is 16 MiB, a third of the body. Keeping the upload in memory
    // would go well beyond it.
    EXPECT_LT(after - before, 16 * 1024) << "upload grew memory by " << (after - before) << " KiB";
    // The spool file goes with the request.
    EXPECT_TRUE(test::eventually([&] { return std::filesystem::is_empty(spool.path); }));

    // Reuses the flag: spooled is still true from the upload, so reading false afterwards also
    // shows that the handler ran again.
    req.target = "/echo";
    req.body.assign(1000, 's');
    client.request(req);
    EXPECT_FALSE(spooled.load());  // small bodies stay in memory
}

TEST_F(HttpServerTest, CompressesDynamicBodiesAndServesPrecompressedFiles) {
    HttpClient client(server.port());
    const auto plain = client.get("/big");
    EXPECT_EQ(plain.header("Content-Encoding"), "");
    const auto zipped = client.get("/big", {{"Accept-Encoding", "gzip, deflate"}});
    EXPECT_EQ(zipped.header("Content-Encoding"), "gzip");
    EXPECT_LT(zipped.body.size(), plain.body.size());
    // EXPECT_TRUE on a comparison keeps thousands of characters out of the failure output, which
    // EXPECT_EQ would print.
    EXPECT_TRUE(gunzip(zipped.body) == plain.body);
    EXPECT_EQ(zipped.header("Vary"), "Origin, Accept-Encoding");  // the handler's Vary is kept
    // A quality of 0 means that the client refuses the coding, so the mere word gzip in the header
    // is not enough.
    EXPECT_EQ(client.get("/big", {{"Accept-Encoding", "gzip;q=0"}}).header("Content-Encoding"), "");
    // brotli wins where the client takes both; HEAD announces what GET sends.
    const auto brotli = client.get("/big", {{"Accept-Encoding", "gzip, deflate, br"}});
    EXPECT_EQ(brotli.header("Content-Encoding"), "br");
    EXPECT_TRUE(unbrotli(brotli.body) == plain.body);
    ClientRequest head;
    head.method = "HEAD";
    head.target = "/big";
    head.headers = {{"Accept-Encoding", "gzip"}};
    const auto h = client.request(head);
    EXPECT_EQ(h.header("Content-Encoding"), "gzip");
    // The length for HEAD must be that of the compressed body, not of the plain JSON, and
    // therefore match the gzip reply to GET.
    EXPECT_EQ(h.header("Content-Length"), std::to_string(zipped.body.size()));

    const auto br = client.get("/app.js", {{"Accept-Encoding", "gzip, br"}});
    EXPECT_EQ(br.header("Content-Encoding"), "br");
    EXPECT_EQ(br.body, "BROTLI-BYTES");
    // The type follows app.js, not the .br file the bytes were read from.
    EXPECT_EQ(br.header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(br.header("Vary"), "Accept-Encoding");
    const auto js = client.get("/app.js");
    EXPECT_EQ(js.body, "console.log('plain');");
    EXPECT_EQ(js.header("Content-Encoding"), "");
    // There is no style.css.br, so the server falls back to the .gz file although the client would
    // take brotli too.
    const auto gz = client.get("/style.css", {{"Accept-Encoding", "gzip, br"}});
    EXPECT_EQ(gz.header("Content-Encoding"), "gzip");
    EXPECT_EQ(gz.body, "GZIP-BYTES");

    // Validators: a matching ETag or date answers 304 (still through the hook).
    const auto etag = js.header("ETag");
    ASSERT_FALSE(etag.empty());
    const auto again = client.get("/app.js", {{"If-None-Match", etag}});
    EXPECT_EQ(again.status, 304);
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.header("X-Seen"), "1");
    EXPECT_EQ(client.get("/app.js", {{"If-Modified-Since", js.header("Last-Modified")}}).status, 304);
    // Strips the quotes at both ends so that a longer tag can be built: "abc" becomes "abc1",
    // which a comparison by prefix would wrongly accept.
    const auto bare = etag.substr(1, etag.size() - 2);
    // The list row shows that one match among several tags is enough, and that the weak mark W/ is
    // ignored in the comparison. The star matches whatever version exists.
    for (const auto& [inm, status] :
         std::vector<std::pair<std::string, int>>{{"\"other\"", 200},
                                                  {"\"other\", W/" + etag, 304},
                                                  {br.header("ETag"), 304},    // the brotli coding of the same version
                                                  {"\"" + bare + "1\"", 200},  // a longer tag sharing its start
                                                  {"*", 304}}) {
        SCOPED_TRACE(inm);
        EXPECT_EQ(client.get("/app.js", {{"If-None-Match", inm}}).status, status);
    }
}

TEST_F(HttpServerTest, ParsesMultipartForms) {
    const std::string boundary = "----kordoBoundary7";
    // At 100 KiB this part is written to disk, while the four bytes of the other file part stay in
    // memory. One form thus covers both ways of holding a file.
    const std::string big(100 * 1024, 'z');
    std::string body;
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nMy icon\r\n";
    // A field whose name merely contains "filename" is no file.
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"profilename\"\r\n\r\nx\r\n";
    // The backslashes before the inner quotes belong to the request. The parser has to undo them,
    // giving the name a "b".png, and must not end the name at the first one.
    body += "--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"icon\"; filename=\"a \\\"b\\\".png\"\r\n"
            "Content-Type: image/png\r\n\r\n" +
            big + "\r\n";
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"small\"; filename=\"s.txt\"\r\n\r\ntiny\r\n";
    // The closing delimiter has two more dashes after the boundary. Without it the form counts as
    // cut off, as in the last request of this test.
    body += "--" + boundary + "--\r\n";
    ClientRequest req;
    req.method = "POST";
    req.target = "/multipart";
    req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
    req.body = body;
    HttpClient client(server.port());
    const auto r = client.request(req);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["fields"]["title"], "My icon");
    EXPECT_EQ(j["fields"]["profilename"], "x");
    // Four parts went out and only the two with a filename parameter count as files.
    ASSERT_EQ(j["files"].size(), 2u);
    EXPECT_EQ(j["files"][0]["field"], "icon");
    EXPECT_EQ(j["files"][0]["name"], "a \"b\".png");
    EXPECT_EQ(j["files"][0]["size"], big.size());
    EXPECT_EQ(j["files"][0]["onDisk"], true);
    EXPECT_EQ(j["files"][0]["ownerOnly"], true);
    EXPECT_EQ(j["files"][0]["intact"], true);
    EXPECT_EQ(j["files"][1]["onDisk"], false);
    EXPECT_EQ(j["files"][1]["intact"], true);

    // No delimiter follows the value, so the parser cannot know that it is complete and the
    // handler answers 400.
    req.body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nunterminated";
    EXPECT_EQ(client.request(req).status, 400);
}

TEST_F(HttpServerTest, NeverLogsQueryStrings) {
    std::ostringstream captured;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
    // Kept so that the process-wide logger can be put back for the tests that follow.
    auto previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    // Trace is the lowest level, so no message is held back from the capture because of its level.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    {
        HttpClient client(server.port());
        EXPECT_EQ(client.get("/throw?token=SECRET-TOKEN").status, 500);
        ClientRequest req;
        req.method = "POST";
        req.target = "/echo?token=SECRET-TOKEN";
        // 50 MiB is above the cap of /echo, which leads through the refusal made from the header,
        // a different path from the throwing handler above.
        client.sendHeaderOnly(req, 50 * 1024 * 1024);
        EXPECT_EQ(client.readResponse().status, 413);
    }
    // The sink refers to the local stream, so the default logger must be swapped back before that
    // stream goes out of scope.
    spdlog::set_default_logger(previous);
    // Guards the next check: if nothing had been captured, the search for the token would come up
    // empty and pass for the wrong reason.
    EXPECT_NE(captured.str().find("/throw"), std::string::npos);
    EXPECT_EQ(captured.str().find("SECRET-TOKEN"), std::string::npos);
}

TEST(Application, StopsBeforeRunAndRefusesBusyPorts) {
    {
        Application app;
        // The stop comes before run() and must be remembered. Otherwise run() would block the test
        // thread here.
        app.stop();
        app.addListener("127.0.0.1", 0);
        app.run();  // returns at once
        EXPECT_FALSE(app.isRunning());
    }
    test::TestServer first;
    first.start();
    // Takes the port the first server is already listening on, so run() has to throw instead of
    // serving.
    Application second;
    second.addListener("127.0.0.1", first.port());
    EXPECT_THROW(second.run(), std::runtime_error);
    Application badTls;
    // The port is free, so the failure here comes from the certificate and key files that do not
    // exist.
    badTls.addListener("127.0.0.1", 0, true, "/nonexistent/cert.pem", "/nonexistent/key.pem");
    EXPECT_THROW(badTls.run(), std::runtime_error);
}

TEST(Application, RunsPostedWorkInOrderAndTimers) {
    test::TestServer server;
    server.start();
    // The tasks run on the loop's thread while the test thread reads the vector, so both take this
    // lock.
    std::mutex m;
    std::vector<int> order;
    for (int i = 0; i < 100; ++i) {
        // The counter is captured by value because it has moved on by the time the task runs. The
        // rest are references to locals, so the tasks must be done before the test returns.
        server.app.mainLoop().queueInLoop([&, i] {
            std::lock_guard lock(m);
            order.push_back(i);
        });
    }
    std::atomic<int> ticks{0};
    std::atomic<bool> fired{false};
    std::atomic<bool> cancelledFired{false};
    const auto every = server.app.mainLoop().runEvery(std::chrono::milliseconds(10), [&] { ++ticks; });
    server.app.mainLoop().runAfter(std::chrono::milliseconds(20), [&] { fired = true; });
    const auto cancelled =
        server.app.mainLoop().runAfter(std::chrono::milliseconds(200), [&] { cancelledFired = true; });
    // Cancelled long before its 200 ms are up, so its flag must stay false.
    server.app.mainLoop().cancelTimer(cancelled);
    EXPECT_TRUE(test::eventually([&] { return fired.load() && ticks.load() >= 3; }));
    // ticks is destroyed before the server, which was declared first, so the repeating timer has
    // to be off before the test ends.
    server.app.mainLoop().cancelTimer(every);
    EXPECT_TRUE(test::eventually([&] {
        std::lock_guard lock(m);
        return order.size() == 100;
    }));
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i) expected[i] = i;
    std::lock_guard lock(m);
    EXPECT_EQ(order, expected);
    // 300 ms is longer than the delay of the cancelled timer, so it would have fired by now had
    // the cancel not worked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(cancelledFired.load());
}

TEST(Application, GivesIpv6PeersWithoutBrackets) {
    test::TestServer server;
    // Port 0 lets the system choose. The bound ports come back in the order the listeners were
    // added, so this one is at index 0.
    server.app.addListener("::1", 0);
    server.app.registerHandler(
        "/peer",
        [](const HttpRequestPtr& req, ResponseCallback&& cb) { cb(HttpResponse::newTextResponse(req->peerAddress())); },
        {HttpMethod::Get}, "T::peer");
    try {
        // On a machine without IPv6 loopback the listener cannot be opened and start() throws. The
        // test is then skipped, not failed.
        server.start();
    } catch (const std::exception& e) {
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    // start() adds its 127.0.0.1 listener after the one above.
    HttpClient v6(server.app.boundPorts().at(0), false, {}, "::1");
    EXPECT_EQ(v6.get("/peer").body, "::1");
    HttpClient v4(server.app.boundPorts().at(1));
    EXPECT_EQ(v4.get("/peer").body, "127.0.0.1");
}

TEST(Application, KnowsLoopbackAddresses) {
    for (const auto* a : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1", "[::1]"})
        EXPECT_TRUE(isLoopbackAddress(a)) << a;
    // The name localhost is refused because only literal addresses count. The unspecified address
    // :: and an empty text are no loopback either.
    for (const auto* a : {"10.0.0.1", "::", "fe80::1", "", "localhost"}) EXPECT_FALSE(isLoopbackAddress(a)) << a;
}

}  // namespace
}  // namespace arvane::web
