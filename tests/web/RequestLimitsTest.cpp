// The bounds a client meets before any handler runs: request-target length,
// body caps by route, JSON nesting while the body arrives, malformed chunk
// sizes, header-stage refusals, routes without a body, the spool quota,
// connection caps and the whole-body deadline.
#include "web/Application.h"
#include "web/HttpRequest.h"
#include "web/detail/JsonDepthScanner.h"
#include "web/support/RawConnection.h"
#include "web/support/TestClient.h"
#include "web/support/TestServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace arvane::web {
namespace {

using kordo::testsupport::RawConnection;
using kordo::testsupport::statusOf;

// Runs a server with limits low enough for short requests to reach them. Three body caps apply
// side by side: 256 KiB by default, 1 KiB below /small/ and 4 MiB for /upload.
class RequestLimitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& app = server.app;
        app.setUploadPath(spool.path);
        app.setClientMaxBodySize(256 * 1024);
        app.setBodyLimitForPrefix("/small/", 1024);
        ServerLimits limits;
        limits.maxTargetLength = 4096;
        limits.maxJsonDepth = 64;
        // Lower than the 4 MiB cap of /upload, so a body can be allowed by its route and still be
        // too much for the spool: 400 KiB gives 507, not 413.
        limits.spoolQuota = 300 * 1024;
        limits.spoolMinFree = 0;
        limits.maxConnectionsPerAddress = 6;
        // Short, so that the deadline test ends within seconds. It applies to all tests here,
        // whose bodies therefore have to arrive within one second.
        limits.bodyTimeout = std::chrono::seconds(1);
        app.setLimits(limits);

        // Answers with the number of bytes received, which shows that the whole body came through
        // without sending it back.
        const auto echo = [](const HttpRequestPtr& req, ResponseCallback&& cb) {
            cb(HttpResponse::newTextResponse("got " + std::to_string(req->bodyLength())));
        };
        app.registerHandler("/echo", echo, {HttpMethod::Post}, "T::echo");
        app.registerHandler("/small/echo", echo, {HttpMethod::Post}, "T::smallEcho");
        RouteOptions upload;
        upload.maxBodySize = 4 * 1024 * 1024;
        app.registerHandler("/upload", echo, {HttpMethod::Post}, "T::upload", upload);
        app.registerHandler("/unbuilt", [](const HttpRequestPtr&, ResponseCallback&& cb) {
            cb(HttpResponse::newTextResponse("not here", 503));
        }, {HttpMethod::Post}, "T::unbuilt");
        // Finds the route by the name given as the last argument of its registration, so the two
        // strings must stay the same.
        app.setTakesNoBody("T::unbuilt");
        // Matches only when the part after /api/tags/ starts with a bracket and has at least one
        // more character. The bracket belongs to the capture and is counted in the reply.
        app.registerRegexHandler(R"(/api/tags/(\[.+))", RouteHandler::withArgs<1>([](const HttpRequestPtr&,
                                                                                     ResponseCallback&& cb,
                                                                                     std::string path) {
            cb(HttpResponse::newTextResponse("tag " + std::to_string(path.size())));
        }), {HttpMethod::Get}, "T::tag");
        // Sees the request once its header is complete. A returned response ends the request
        // there, and null lets it go on.
        app.registerHeaderHook([](const HttpRequestPtr& req, const RouteMatch&) -> HttpResponsePtr {
            if (req->hasHeader("X-Deny")) return HttpResponse::newTextResponse("denied", 401);
            return nullptr;
        });
        server.start();
    }

    // Opens a connection of its own for each request and reads until the server closes it or the
    // wait is over. A request that leaves the connection open can therefore use up the whole wait.
    std::string exchange(const std::string& request, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
        RawConnection c(server.port());
        EXPECT_TRUE(c.connected());
        c.send(request);
        return c.readUntilClosed(wait);
    }

    // Asks the server to close after the reply, so that exchange() returns promptly. The extra
    // headers are pasted in as they are, and each must end with its own line break.
    static std::string post(const std::string& target, const std::string& body,
                            const std::string& extraHeaders = "") {
        return "POST " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extraHeaders +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // Declared before the server, so the directory is still there while the server is destroyed.
    test::TempDir spool;
    test::TestServer server;
};

TEST_F(RequestLimitsTest, AnswersEachBoundWithItsStatus) {
    // One level beyond the limit of 64, and 130 bytes long, which is the count /upload reports.
    // The text below has exactly 64 levels and 128 bytes.
    const std::string deep = std::string(65, '[') + std::string(65, ']');
    const std::string fine = std::string(64, '[') + std::string(64, ']');
    // Brackets inside strings are text, not nesting.
    const std::string quoted = "{\"a\":\"" + std::string(500, '[') + "\\\"[[\"}";
    struct Case {
        std::string name;
        std::string request;
        int status;
        std::string body;  // "" when any
    };
    // Most bounds come in pairs, one request that just passes and one that does not, such as 1024
    // and 1025 bytes below /small/. The reply tag 4085 is the bracket plus 4084 letters. The chunk
    // and transfer-coding rows have an unclear body length, which must end in 400 rather than in a
    // guess.
    const std::vector<Case> cases = {
        {"long target", "GET /api/tags/[" + std::string(40000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414, ""},
        {"target at the limit", "GET /api/tags/[" + std::string(4096 - 12, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
         200, "tag 4085"},
        {"nested past the limit", post("/echo", deep), 400, ""},
        {"nested at the limit", post("/echo", fine), 200, "got 128"},
        {"brackets in strings", post("/echo", quoted), 200, ""},
        {"deep nesting as text/plain too", post("/echo", deep, "Content-Type: text/plain\r\n"), 400, ""},
        {"deep nesting behind a byte-order mark", post("/echo", "\xEF\xBB\xBF" + deep), 400, ""},
        {"uploads are not scanned", post("/upload", deep), 200, "got 130"},
        {"prefix cap", post("/small/echo", std::string(1025, 'x')), 413, ""},
        {"prefix cap at its size", post("/small/echo", std::string(1024, 'x')), 200, "got 1024"},
        {"server cap", post("/echo", std::string(256 * 1024 + 1, 'x')), 413, ""},
        {"upload route keeps its own cap", post("/upload", std::string(256 * 1024 + 1, 'x')), 200, "got 262145"},
        {"more than the spool quota", post("/upload", std::string(400 * 1024, 'x')), 507, ""},
        {"spooled within the quota", post("/upload", std::string(200 * 1024, 'x')), 200, "got 204800"},
        {"route without a body", post("/unbuilt", "{\"a\":1}"), 503, "not here"},
        {"header-stage refusal", post("/echo", "{}", "X-Deny: 1\r\n"), 401, "denied"},
        {"negative chunk size",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n", 400, ""},
        {"chunk size past 64 bits",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFF\r\nhello\r\n0\r\n\r\n",
         400, ""},
        {"transfer coding beside a length",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\nhello", 400, ""},
        {"transfer coding list", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
         400, ""},
        {"folded transfer coding",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: x\r\n chunked\r\nContent-Length: 5\r\n\r\nhello", 400,
         ""},
        {"identity transfer coding on a GET", "GET /api/tags/[x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n",
         400, ""},
        {"good chunks", "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "5\r\nhello\r\n0\r\n\r\n", 200, "got 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = exchange(c.request);
        EXPECT_EQ(statusOf(reply), c.status) << reply.substr(0, 200);
        if (!c.body.empty()) {
            // The blank line in front ties the text to the start of the body, so a match inside a
            // header does not count.
            EXPECT_NE(reply.find("\r\n\r\n" + c.body), std::string::npos) << reply.substr(0, 300);
        }
    }
}

TEST_F(RequestLimitsTest, RefusesAtTheHeaderBeforeAnyBodyArrives) {
    // Only the header goes out; each refusal must come without the body.
    for (const auto& [extra, target, status] : std::vector<std::tuple<std::string, std::string, int>>{
             {"X-Deny: 1\r\n", "/echo", 401},
             {"", "/upload", 507},      // more than the spool quota
             {"", "/unbuilt", 503},     // answered without the body
         }) {
        SCOPED_TRACE(target);
        RawConnection c(server.port());
        // One million bytes are announced and none sent. That is above the 256 KiB cap of /echo
        // and /unbuilt, yet 401 and 503 are expected, so the hook and the bodiless route win over
        // a 413. On /upload it is below the route's 4 MiB but above the 300 KiB quota, hence 507.
        c.send("POST " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: 1000000\r\n\r\n");
        const std::string reply = c.readUntilClosed(std::chrono::seconds(8));
        EXPECT_EQ(statusOf(reply), status) << reply;
    }
}

TEST_F(RequestLimitsTest, CapsConnectionsPerAddressAndClosesTheExcessAtOnce) {
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 6; ++i) {
        held.push_back(std::make_unique<RawConnection>(server.port()));
        ASSERT_TRUE(held.back()->connected());
    }
    // A client can count as connected before the server has taken the connection in, so the test
    // waits until all six are counted. Otherwise the next one might not be the seventh.
    ASSERT_TRUE(test::eventually([&] { return server.app.openConnections() == 6; }));
    RawConnection excess(server.port());
    excess.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    // The excess connection gets no HTTP reply at all, not even an error status; it is simply
    // closed.
    EXPECT_EQ(excess.readUntilClosed(std::chrono::seconds(5)), "");
    EXPECT_TRUE(excess.closedByServer());

    // Destroying the object closes its socket. Once the server has noticed, the freed place must
    // be usable again.
    held.pop_back();
    ASSERT_TRUE(test::eventually([&] { return server.app.openConnections() == 5; }));
    EXPECT_EQ(statusOf(exchange(post("/echo", "{}"))), 200);
}

TEST_F(RequestLimitsTest, ABodyHasOneDeadlineThatTricklingDoesNotRenew) {
    RawConnection c(server.port());
    // Announces 100 bytes, of which the loop sends 20 at most, so the body can never become
    // complete.
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
    const auto start = std::chrono::steady_clock::now();
    bool cut = false;
    for (int i = 0; i < 20 && !cut; ++i) {
        // The gaps of 250 ms are well below the timeout of one second. A timer restarted by every
        // byte would never run out, while a single deadline ends after about four bytes.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        cut = !c.send("x");
        // A send can still succeed after the other side has closed, so a very short read checks
        // for the close as well.
        if (!cut) {
            c.readUntilClosed(std::chrono::milliseconds(1));
            cut = c.closedByServer();
        }
    }
    EXPECT_TRUE(cut);
    // All twenty rounds would take five seconds, so staying below four shows that the server cut
    // the connection and the loop did not just run out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(JsonDepthScanner, FollowsNestingOutsideStringsOnly) {
    struct Case {
        std::vector<std::string> pieces;
        bool refused;
    };
    // The limit is 3, so three open brackets pass and four are refused. Pieces stand for parts of
    // a body as they arrive: depth, string state and even a byte-order mark split into single
    // bytes must carry over from one to the next. The row of four empty arrays shows that closing
    // a bracket lowers the depth again.
    const std::vector<Case> cases = {
        {{"[[[", "]]]"}, false},
        {{"[[[[", "]]]]"}, true},
        {{"  {\"a\":[", "[1]]}"}, false},
        {{"{\"a\":\"[[[[[[\"}"}, false},
        {{"{\"a\":\"\\\"[[[[\"}"}, false},
        {{"{\"a\":\"\\\\\"", ",\"b\":[[[{}]]]}"}, true},  // the escaped backslash ends the string
        {{"a=[[[[[[[["}, false},                         // not JSON at all
        {{"[]", "[]", "[]", "[]"}, false},
        {{"\xEF\xBB\xBF[[[[", "]]]]"}, true},  // a byte-order mark hides nothing
        {{"\xEF", "\xBB", "\xBF", "[[[", "[]]]]"}, true},
        {{"\xEF\xBB\xBF[[[]]]"}, false},
    };
    for (const auto& c : cases) {
        detail::JsonDepthScanner scanner(3);
        bool ok = true;
        // feed() stands on the left of the operator so that it runs for every piece, even after a
        // refusal, and the refusal still sticks.
        for (const auto& p : c.pieces) ok = scanner.feed(p) && ok;
        EXPECT_EQ(!ok, c.refused) << c.pieces.front();
    }
}

TEST(HttpRequestJson, ParsesOnceWithinDepthAndMemoryBounds) {
    struct Case {
        std::string name;
        std::string body;
        bool parses;
        bool limit;
    };
    // Both texts hold 300000 elements but nest two levels at most, so a refusal of the empty
    // arrays can only come from the size bound. The zeros, just as many, must still parse.
    std::string wideEmpty = "[";
    std::string wideZeros = "[";
    for (int i = 0; i < 300000; ++i) {
        wideEmpty += i ? ",[]" : "[]";
        wideZeros += i ? ",0" : "0";
    }
    wideEmpty += "]";
    wideZeros += "]";
    // The row with 150000 open brackets is also malformed, as nothing closes them, but must be
    // reported as too deep: the limit has to strike before the parser reaches the end. These
    // requests are built by hand, and the depth bound is 512 here, not the 64 of the fixture.
    const std::vector<Case> cases = {
        {"plain", R"({"a":[1,2,{"b":null}]})", true, false},
        {"at the depth limit", std::string(512, '[') + std::string(512, ']'), true, false},
        {"past the depth limit", std::string(513, '[') + std::string(513, ']'), false, true},
        {"far past it", std::string(150000, '['), false, true},
        {"wide zeros", wideZeros, true, false},
        {"wide empty containers", wideEmpty, false, true},
        {"malformed", "{\"a\":", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto req = HttpRequest::newRequest();
        req->addHeader("Content-Type", "application/json");
        req->setBody(c.body);
        const auto first = req->jsonObject();
        EXPECT_EQ(first != nullptr, c.parses) << req->jsonError();
        // Limit errors are told from plain syntax errors by their wording alone, so these texts
        // must follow any change to the messages.
        const bool limitHit = req->jsonError().find("JSON nested deeper") != std::string::npos ||
                              req->jsonError().find("JSON document too large") != std::string::npos;
        EXPECT_EQ(limitHit, c.limit) << req->jsonError();
        // The error text is empty exactly when the parse worked, so callers can tell a broken body
        // from a good one.
        EXPECT_EQ(req->jsonError().empty(), c.parses);
        if (first) {
            EXPECT_EQ(req->jsonObject().get(), first.get());  // shared, not parsed again
        }
    }
    auto text = HttpRequest::newRequest();
    text->addHeader("Content-Type", "text/plain");
    text->setBody("{\"a\":1}");
    // Null with an empty error means that the body was not tried as JSON, as opposed to a parse
    // that failed.
    EXPECT_EQ(text->jsonObject(), nullptr);
    EXPECT_EQ(text->jsonError(), "");
}

// Unlike jsonObject(), jsonBody() parses whatever the content type says or when there is none. The
// depth bound must hold on this way in too.
TEST(HttpRequestJson, TheBodyParseWhateverTheContentTypeKeepsTheSameBounds) {
    struct Case {
        std::string name;
        std::string contentType;
        std::string body;
        bool parses;
    };
    // The UTF-8 byte-order mark. It has to be skipped before parsing, and it must not hide deep
    // nesting behind it.
    const std::string mark = "\xEF\xBB\xBF";
    const std::vector<Case> cases = {
        {"text/plain", "text/plain", R"({"a":1})", true},
        {"no content type", "", R"({"a":1})", true},
        {"byte-order mark", "application/json", mark + R"({"a":1})", true},
        {"byte-order mark, text/plain", "text/plain", mark + R"({"a":1})", true},
        {"deep behind a mark", "text/plain", mark + std::string(20000, '[') + std::string(20000, ']'), false},
        {"deep without a mark", "", std::string(600, '[') + std::string(600, ']'), false},
        {"not JSON", "text/plain", "a=1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto req = HttpRequest::newRequest();
        if (!c.contentType.empty()) req->addHeader("Content-Type", c.contentType);
        req->setBody(c.body);
        const auto parsed = req->jsonBody();
        EXPECT_EQ(parsed != nullptr, c.parses) << req->jsonError();
        if (parsed) {
            // Every row that parses carries the same small object, so one fixed check fits them
            // all.
            EXPECT_EQ((*parsed)["a"], 1);
            // A second call returns the same object, so the parsed document is kept with the
            // request.
            EXPECT_EQ(req->jsonBody().get(), parsed.get());
        }
    }
}

}  // namespace
}  // namespace arvane::web
