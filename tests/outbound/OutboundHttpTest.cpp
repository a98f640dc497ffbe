/*
 * Drives a real OutboundHttp client against servers on loopback and compares two views of the same
 * call: the result handed to the caller and the requests the server recorded. The fixture gives a
 * test its own temporary directory, secret store, audit log and client. A typical test installs a
 * policy parsed from JSON, stores secret values, sends requests and then reads server.requests(),
 * whose count also shows whether a refused call put anything on the wire. A policy set with
 * setPolicy stays in force for the rest of the test, and request counts add up, so the steps
 * inside a test depend on their order.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "outbound/OutboundHttp.h"
#include "outbound/SecretPlaceholder.h"
#include "security/AuditLogger.h"
#include "security/SecretsManager.h"
#include "support/LoopbackHttpServer.h"
#include "support/PeerProcess.h"
#include "support/PortReservation.h"
#include "support/TempDir.h"

namespace arvane::outbound {
namespace {

using json = nlohmann::json;
using kordo::testsupport::LoopbackHttpServer;
using kordo::testsupport::ReceivedRequest;
using outbound::makeSecretPlaceholder;

// A refused section records a test failure with the parser's error. The fallback to a default
// policy lets the caller continue instead of reading an empty optional.
outbound::OutboundPolicy policyOf(const json& section) {
    std::string error;
    auto policy = outbound::parsePolicy(section, &error);
    EXPECT_TRUE(policy) << error;
    return policy.value_or(outbound::OutboundPolicy{});
}

// Loopback is refused by default; these tests allow it explicitly.
json loopbackPolicy(json extra = json::object()) {
    json section = {{"allow", {"127.0.0.0/8", "::1"}}};
    section.update(extra);
    return section;
}

// Member order matters here. The directory must exist before the two stores that take paths inside
// it, and the client comes last so that it is destroyed before the stores whose addresses it was
// given.
class OutboundHttpTest : public ::testing::Test {
protected:
    OutboundHttpTest()
        : secrets_(dir_.file("secrets.json")), audit_(dir_.file("audit.db")), client_(policyOf(loopbackPolicy())) {
        client_.setSecretsManager(&secrets_);
        client_.setAuditLogger(&audit_);
    }

    OutboundRequest get(const std::string& url) {
        OutboundRequest request;
        request.url = url;
        request.caller = "test";
        return request;
    }

    kordo::testsupport::TempDir dir_{"outbound"};
    security::SecretsManager secrets_;
    security::AuditLogger audit_;
    OutboundHttp client_;
};

// Each case starts from a request that would succeed and spoils one thing, so the code and message
// can be traced to that change. The accepted requests at the end sit exactly on the length and
// count limits, which pins the limits as inclusive.
TEST_F(OutboundHttpTest, RefusesMalformedRequestsBeforeAnyByteIsSent) {
    LoopbackHttpServer server([](const ReceivedRequest&) { return LoopbackHttpServer::reply(200); });
    const std::string base = server.base();
    const std::string secret = makeSecretPlaceholder("nowhere");
    // The change is applied to a fresh request. An empty message means that only the code is
    // compared.
    struct Case {
        std::function<void(OutboundRequest&)> change;
        const char* code;
        std::string message;
    };
    // The lambdas capture base and secret by reference, which works because both outlive the loop
    // below. The placeholder names a secret no policy defines: in the host part or a header name
    // it is refused for its position (INVALID), and in the body it gets as far as the lookup and
    // fails there (SECRET). The eXpEcT case shows that header names are matched without regard to
    // case, while the message repeats the caller's spelling.
    const std::vector<Case> cases = {
        {[](auto& r) { r.method = "OPTIONS"; }, "INVALID", "method must be one of GET, POST, PUT, PATCH, DELETE, HEAD"},
        {[](auto& r) { r.url = ""; }, "INVALID", "the URL must start with http:// or https://"},
        {[](auto& r) { r.url = "ftp://127.0.0.1/x"; }, "INVALID", "only http:// and https:// URLs may be called"},
        {[&](auto& r) { r.url = base + "/" + std::string(16384, 'a'); }, "INVALID", "the URL is longer than 16 KB"},
        {[&](auto& r) { r.url = "http://" + secret + "/x"; }, "INVALID",
         "a secret may not be used in the host part of a URL"},
        {[](auto& r) { r.url = "http://u:p@127.0.0.1/"; }, "INVALID",
         "credentials in the URL are not allowed; send an Authorization header instead"},
        {[](auto& r) { r.url = "http://127.0.0.1/a b"; }, "INVALID",
         "the URL could not be parsed (spaces and other unsafe characters must be percent-encoded)"},
        {[](auto& r) { r.headers.assign(101, {"X-A", "1"}); }, "INVALID", "more than 100 headers"},
        {[](auto& r) { r.headers = {{"eXpEcT", "x"}}; }, "INVALID",
         "the eXpEcT header is set by the gateway and may not be sent by a caller"},
        {[](auto& r) { r.headers = {{"Bad Name", "x"}}; }, "INVALID", "'Bad Name' is not a valid header name"},
        {[](auto& r) { r.headers = {{"", "x"}}; }, "INVALID", "'' is not a valid header name"},
        {[](auto& r) { r.headers = {{"X-A", "a\r\nInjected: 1"}}; }, "INVALID",
         "the value of header X-A contains a line break"},
        {[&](auto& r) { r.headers = {{"X" + secret, "1"}}; }, "INVALID", "a secret may not be used as a header name"},
        {[](auto& r) {
             // Lower case on purpose: the clash with auth must be found whatever the spelling of
             // the header name.
             r.headers = {{"authorization", "x"}};
             r.auth = std::make_pair("u", "p");
         },
         "INVALID", "pass auth= or an Authorization header, not both"},
        {[](auto& r) { r.auth = std::make_pair("a:b", "p"); }, "INVALID", "a Basic auth user name may not contain ':'"},
        {[&](auto& r) { r.body = secret; }, "SECRET", "secret 'nowhere' is not defined in the Outbound HTTP settings"},
        {[](auto& r) { r.url = "http://169.254.169.254/latest"; }, "BLOCKED",
         "169.254.169.254 is a cloud metadata address; only an allow-list address or CIDR entry can permit it"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Adds the case index to a failure message, since the assertions below are shared by the
        // whole table.
        SCOPED_TRACE(i);
        auto request = get(base + "/x");
        cases[i].change(request);
        const auto result = client_.send(request);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.code, cases[i].code);
        if (!cases[i].message.empty()) {
            EXPECT_EQ(result.message, cases[i].message);
        }
    }
    // Must stay ahead of the two successful sends below, which do reach the server.
    EXPECT_TRUE(server.requests().empty());

    auto exact = get(base + "/");
    // Pads the URL to exactly 16384 characters. With a base of 22 characters plus the slash, 16384
    // - 23 = 16361 letters are added.
    exact.url += std::string(16384 - exact.url.size(), 'a');
    EXPECT_TRUE(client_.send(exact).ok);
    // One fewer than the 101 refused above. Repeating the same header name is accepted.
    auto hundred = get(base + "/");
    hundred.headers.assign(100, {"X-A", "1"});
    EXPECT_TRUE(client_.send(hundred).ok);
}

TEST_F(OutboundHttpTest, SendsTheRequestAsWrittenAndCollectsTheAnswer) {
    LoopbackHttpServer server([](const ReceivedRequest&) {
        // An interim 100 response precedes the real one. The client has to skip it and its
        // headers, and report the 201.
        return "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n" +
               LoopbackHttpServer::reply(201, "made", {{"X-Reply", "  padded  "}});
    });
    auto request = get(server.base() + "/things?q=1");
    // Lower case here, yet the server must see POST: the method is normalised before it is sent.
    request.method = "post";
    // X-Empty checks that a header without a value is still transmitted and not silently dropped.
    request.headers = {{"X-Empty", ""}, {"Content-Type", "text/plain"}};
    request.body = "hello";
    const auto result = client_.send(request);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.status, 201);
    EXPECT_EQ(result.body, "made");
    EXPECT_EQ(result.host, "127.0.0.1");
    bool interim = false;
    std::string reply;
    // Header names are expected in lower case and values without surrounding blanks, so "  padded
    // " comes back as "padded".
    for (const auto& [name, value] : result.headers) {
        interim = interim || name == "x-interim";
        if (name == "x-reply") reply = value;
    }
    EXPECT_FALSE(interim);
    EXPECT_EQ(reply, "padded");

    ASSERT_EQ(server.requests().size(), 1u);
    const auto seen = server.requests()[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/things?q=1");
    EXPECT_EQ(seen.body, "hello");
    EXPECT_TRUE(seen.hasHeader("x-empty"));
    EXPECT_EQ(seen.header("content-type"), "text/plain");
    EXPECT_EQ(seen.header("user-agent"), "Arvane-Kordo");
    // The body goes out without an Expect header, so the client does not ask the server for a
    // go-ahead first.
    EXPECT_FALSE(seen.hasHeader("expect"));

    // A POST without a body must still declare a length of 0, and no content type may be made up
    // for it.
    auto empty = get(server.base() + "/e");
    empty.method = "POST";
    ASSERT_TRUE(client_.send(empty).ok);
    const auto bare = server.requests()[1];
    EXPECT_EQ(bare.method, "POST");
    EXPECT_EQ(bare.header("content-length"), "0");
    EXPECT_FALSE(bare.hasHeader("content-type"));
}

// The handler echoes what it received, so a single exchange proves both directions: the server's
// record shows the placeholders filled in, and the caller's result shows the values masked again.
TEST_F(OutboundHttpTest, FillsSecretsOnlyForTheirHostsAndMasksThemInTheAnswer) {
    LoopbackHttpServer server([](const ReceivedRequest& r) {
        return LoopbackHttpServer::reply(200, "echo " + r.header("x-token") + " " + r.body,
                                         {{"X-Echo", r.header("authorization")}});
    });
    // Each entry differs from a usable one in a single respect: "elsewhere" lists another host,
    // "strict" lacks allowInsecure, and "unset" gets no stored value below. The server speaks
    // plain http, so a secret needs allowInsecure to be sent at all.
    client_.setPolicy(policyOf(loopbackPolicy(
        {{"secrets",
          {{{"name", "erp"}, {"hosts", {"127.0.0.1"}}, {"allowInsecure", true}},
           {{"name", "pw"}, {"hosts", {"127.0.0.1"}}, {"allowInsecure", true}},
           {{"name", "short"}, {"hosts", {"127.0.0.1"}}, {"allowInsecure", true}},
           {{"name", "elsewhere"}, {"hosts", {"erp.plant.local"}}, {"allowInsecure", true}},
           {{"name", "strict"}, {"hosts", {"127.0.0.1"}}},
           {{"name", "unset"}, {"hosts", {"*"}}, {"allowInsecure", true}}}}})));
    // The store key is "outbound-" plus the name in the policy. The quote inside this value makes
    // the escaping visible, because a URL, a header and a JSON string each treat it differently.
    secrets_.put("outbound-erp", "tok\"en-1");
    secrets_.put("outbound-pw", "hunter22");
    secrets_.put("outbound-short", "abc");
    secrets_.put("outbound-elsewhere", "value-x");
    secrets_.put("outbound-strict", "value-y");
    secrets_.put("outbound-broken", "a\nb");

    // The same placeholder goes into the query, a header and the JSON body. It must arrive as
    // tok%22en-1, as tok"en-1 and as tok\"en-1 respectively.
    auto request = get(server.base() + "/s?k=" + makeSecretPlaceholder("erp"));
    request.method = "POST";
    request.headers = {{"X-Token", makeSecretPlaceholder("erp")}};
    request.body = R"({"p":")" + makeSecretPlaceholder("erp") + R"(","s":")" + makeSecretPlaceholder("short") + "\"}";
    // Declaring the body as JSON is what makes the filled value get JSON escaping.
    request.bodyType = OutboundBodyType::Json;
    // The placeholder is filled before the credentials are encoded: the expected header is the
    // base64 form of svc:hunter22.
    request.auth = std::make_pair("svc", makeSecretPlaceholder("pw"));
    const auto result = client_.send(request);
    ASSERT_TRUE(result.ok) << result.message;
    const auto seen = server.requests().at(0);
    EXPECT_EQ(seen.target, "/s?k=tok%22en-1");
    EXPECT_EQ(seen.header("x-token"), "tok\"en-1");
    EXPECT_EQ(seen.body, R"({"p":"tok\"en-1","s":"abc"})");
    EXPECT_EQ(seen.header("authorization"), "Basic c3ZjOmh1bnRlcjIy");
    // Values of four bytes or more, and credentials built from them, are masked.
    EXPECT_EQ(result.body, "echo *** {\"p\":\"tok\\\"en-1\",\"s\":\"abc\"}");
    for (const auto& [name, value] : result.headers)
        if (name == "x-echo") {
            // The whole encoded credential is replaced, while the scheme name stays readable.
            EXPECT_EQ(value, "Basic ***");
        }

    // Three separate reasons for a refusal, in order: the host is not on the secret's list,
    // nothing is stored under its key, and the connection is not verified https. "unset" allows
    // any host and insecure use, so the missing value is the one thing left to refuse.
    const std::pair<std::string, std::string> refused[] = {
        {"elsewhere", "secret 'elsewhere' may not be sent to 127.0.0.1 (its allowed hosts are set in the Outbound HTTP "
                      "settings)"},
        {"unset", "secret 'unset' has no value stored on this gateway"},
        {"strict", "secret 'strict' is sent only over https with certificate checks; allow insecure use for it in the "
                   "Outbound HTTP settings to send it otherwise"},
    };
    for (const auto& [name, message] : refused) {
        auto r = get(server.base() + "/");
        r.headers = {{"X-Token", makeSecretPlaceholder(name)}};
        const auto refusal = client_.send(r);
        EXPECT_EQ(refusal.code, "SECRET");
        EXPECT_EQ(refusal.message, message);
    }
    // Still the single request from the successful call, so none of the three refusals reached the
    // server.
    EXPECT_EQ(server.requests().size(), 1u);
}

// A host name can pass the name rules and still resolve to a refused address, so the address is
// judged separately.
TEST_F(OutboundHttpTest, RefusesRefusedAddressesWhenTheSocketWouldOpen) {
    LoopbackHttpServer server([](const ReceivedRequest&) { return LoopbackHttpServer::reply(200); });
    // The wildcard permits names, which is not enough for loopback; that takes an address or CIDR
    // entry.
    client_.setPolicy(policyOf({{"allow", {"*"}}}));
    const auto result = client_.send(get("http://localhost:" + std::to_string(server.port()) + "/"));
    EXPECT_EQ(result.code, "BLOCKED");
    EXPECT_NE(result.message.find("is a loopback address; only an allow-list address or CIDR entry can permit it"),
              std::string::npos)
        << result.message;
    // For a resolved name the message starts with the host the caller asked for. The literal
    // address below has no such prefix.
    EXPECT_EQ(result.message.rfind("localhost: ", 0), 0u);
    EXPECT_TRUE(server.requests().empty());

    // Allowing the IPv4 loopback address does not extend to ::1. The message shows the address
    // without the URL's brackets.
    client_.setPolicy(policyOf({{"allow", {"127.0.0.1"}}}));
    const auto literal = client_.send(get("http://[::1]:" + std::to_string(server.port()) + "/"));
    EXPECT_EQ(literal.code, "BLOCKED");
    EXPECT_EQ(literal.message, "::1 is a loopback address; only an allow-list address or CIDR entry can permit it");

    client_.setPolicy(policyOf({{"deny", {"*.localdomain", "localhost"}}, {"allow", {"127.0.0.0/8"}}}));
    EXPECT_EQ(client_.send(get("http://LOCALHOST.:" + std::to_string(server.port()) + "/")).message,
              "host 'localhost' is on the deny list (localhost)");
}

// Covers what survives a redirect: method, body, credentials and secrets are each decided per hop,
// and a target URL must pass checks again.
TEST_F(OutboundHttpTest, FollowsRedirectsHopByHop) {
    // The second server shares the IP address and differs in port, which is enough to make it
    // another origin.
    LoopbackHttpServer other([](const ReceivedRequest&) { return LoopbackHttpServer::reply(200, "other"); });
    const std::string otherBase = other.base();
    LoopbackHttpServer server([&](const ReceivedRequest& r) {
        if (r.target == "/see-other") return LoopbackHttpServer::reply(303, "", {{"Location", "/landing"}});
        if (r.target == "/temporary") return LoopbackHttpServer::reply(307, "", {{"Location", "/landing"}});
        if (r.target == "/away") return LoopbackHttpServer::reply(302, "", {{"Location", otherBase + "/x"}});
        if (r.target == "/cred") return LoopbackHttpServer::reply(302, "", {{"Location", "http://u:p@127.0.0.1/"}});
        // Redirects without end: "/loop" has 5 characters and leads to "/loop5", whose 6
        // characters lead to "/loop6", which then points at itself.
        if (r.target.rfind("/loop", 0) == 0)
            return LoopbackHttpServer::reply(302, "", {{"Location", "/loop" + std::to_string(r.target.size())}});
        return LoopbackHttpServer::reply(200, "landed");
    });
    client_.setPolicy(policyOf(loopbackPolicy(
        {{"secrets", {{{"name", "erp"}, {"hosts", {"127.0.0.1"}}, {"allowInsecure", true}}}}})));
    secrets_.put("outbound-erp", "secret-value");

    // A 303 turns the POST into a GET, so the body and the header describing it have to go as
    // well.
    auto post = get(server.base() + "/see-other");
    post.method = "POST";
    post.body = "data";
    post.headers = {{"Content-Type", "text/plain"}, {"Authorization", "Bearer x"}};
    auto result = client_.send(post);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.body, "landed");
    EXPECT_EQ(result.redirects, 1);
    // Two requests are expected, the original at index 0 and the redirected one at index 1.
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_TRUE(seen[1].body.empty());
    EXPECT_FALSE(seen[1].hasHeader("content-type"));
    EXPECT_EQ(seen[1].header("authorization"), "Bearer x");  // same origin keeps it

    // HEAD is the exception to that change: it stays HEAD after a 303.
    auto head = get(server.base() + "/see-other");
    head.method = "HEAD";
    ASSERT_TRUE(client_.send(head).ok);
    EXPECT_EQ(server.requests().back().method, "HEAD");

    // A 307 must repeat the request unchanged, body included.
    auto put = get(server.base() + "/temporary");
    put.method = "PUT";
    put.body = "keep";
    ASSERT_TRUE(client_.send(put).ok);
    EXPECT_EQ(server.requests().back().method, "PUT");
    EXPECT_EQ(server.requests().back().body, "keep");

    // Crossing to another origin strips Authorization and Cookie, while an ordinary header such as
    // X-Keep travels on.
    auto away = get(server.base() + "/away");
    away.headers = {{"Authorization", "Bearer x"}, {"Cookie", "c=1"}, {"X-Keep", "1"}};
    result = client_.send(away);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.body, "other");
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_FALSE(other.requests()[0].hasHeader("authorization"));
    EXPECT_FALSE(other.requests()[0].hasHeader("cookie"));
    EXPECT_TRUE(other.requests()[0].hasHeader("x-keep"));

    // A request with a secret filled in is not followed to another origin, even though the
    // secret's host list contains 127.0.0.1. The caller gets the 302 itself as a successful
    // result, with no redirect counted, and the other server still has just the one request from
    // before.
    auto carrying = get(server.base() + "/away");
    carrying.headers = {{"X-Token", makeSecretPlaceholder("erp")}};
    result = client_.send(carrying);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.status, 302);
    EXPECT_EQ(result.redirects, 0);
    EXPECT_EQ(other.requests().size(), 1u);

    // The Location is held to the same URL rules as a caller's own URL. The code is BLOCKED here,
    // not INVALID, and the message names the host that sent the redirect.
    result = client_.send(get(server.base() + "/cred"));
    EXPECT_EQ(result.code, "BLOCKED");
    EXPECT_EQ(result.message,
              "a redirect from 127.0.0.1 was refused: credentials in the URL are not allowed; send an Authorization "
              "header instead");

    // The policy sets no maxRedirects, so the default of 3 applies and the fourth redirect ends
    // the call.
    result = client_.send(get(server.base() + "/loop"));
    EXPECT_EQ(result.code, "TOO_MANY_REDIRECTS");
    EXPECT_EQ(result.message, "more than 3 redirects");

    // A limit of 0 turns following off, which is not the same as exceeding it: the 302 is returned
    // as a normal answer.
    client_.setPolicy(policyOf(loopbackPolicy({{"maxRedirects", 0}})));
    result = client_.send(get(server.base() + "/loop"));
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.status, 302);
}

TEST_F(OutboundHttpTest, EnforcesSizeAndTimeLimits) {
    // The number in the path chooses the body size: "/1001" answers with 1001 bytes.
    LoopbackHttpServer server([](const ReceivedRequest& r) {
        if (r.target == "/slow") {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            return LoopbackHttpServer::reply(200);
        }
        // 70000 bytes exceed the 64 KB header limit, which is reported separately from
        // maxResponseBytes.
        if (r.target == "/headers") return LoopbackHttpServer::reply(200, "", {{"X-Big", std::string(70000, 'h')}});
        return LoopbackHttpServer::reply(200, std::string(std::stoul(r.target.substr(1)), 'b'));
    });
    // Small limits, so that one byte more or less decides. Exactly 1000 bytes pass and 1001 fail.
    client_.setPolicy(policyOf(loopbackPolicy({{"maxResponseBytes", 1000}, {"maxRequestBytes", 200}})));
    EXPECT_TRUE(client_.send(get(server.base() + "/1000")).ok);
    auto result = client_.send(get(server.base() + "/1001"));
    EXPECT_EQ(result.code, "TOO_LARGE");
    EXPECT_EQ(result.message, "the response from 127.0.0.1 is larger than 1000 bytes");
    EXPECT_EQ(client_.send(get(server.base() + "/headers")).message,
              "the response headers from 127.0.0.1 are larger than 64 KB");

    // The body alone equals the limit of 200, and the URL length is counted on top. A URL of 24
    // characters therefore gives 224 bytes.
    auto large = get(server.base() + "/1");
    large.method = "PUT";
    large.body = std::string(200, 'x');
    result = client_.send(large);
    EXPECT_EQ(result.code, "TOO_LARGE");
    EXPECT_EQ(result.message, "the request is " + std::to_string(large.url.size() + 200) + " bytes; the limit is 200");

    // The request's own timeout applies here. The server sleeps for 1500 ms, far enough past 200
    // ms to keep a slow machine from changing the outcome.
    auto slow = get(server.base() + "/slow");
    slow.timeoutMs = 200;
    result = client_.send(slow);
    EXPECT_EQ(result.code, "TIMEOUT");
    EXPECT_EQ(result.message, "no complete answer from 127.0.0.1 within 200 ms");
}

// Holds one call open inside the server to fill the single slot, then checks the refusals and the
// audit rows that all three calls leave behind.
TEST_F(OutboundHttpTest, RefusesCallsBeyondTheConcurrencyLimitAndAfterStop) {
    std::promise<void> release;
    // A shared future can be copied into the handler and waited on by more than one call.
    std::shared_future<void> released = release.get_future().share();
    LoopbackHttpServer server([released](const ReceivedRequest&) {
        released.wait();
        return LoopbackHttpServer::reply(200);
    });
    client_.setPolicy(policyOf(loopbackPolicy({{"maxConcurrent", 1}})));
    // Needs its own thread, because the call blocks until the handler is released. The wait for
    // the server to record the request proves that the slot is taken; without it the next call
    // could win the slot and then hang in the handler.
    auto first = std::async(std::launch::async, [&] { return client_.send(get(server.base() + "/")); });
    while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto busy = client_.send(get(server.base() + "/"));
    EXPECT_EQ(busy.code, "BUSY");
    EXPECT_EQ(busy.message, "1 outbound calls are already in flight (the Outbound HTTP limit); try again later");
    // Must come before first.get(), which would otherwise wait forever for an answer the handler
    // is holding back.
    release.set_value();
    EXPECT_TRUE(first.get().ok);

    // Once stopped, the client refuses new calls with a code of their own, even though the slot is
    // free again.
    client_.stop();
    const auto stopped = client_.send(get(server.base() + "/"));
    EXPECT_EQ(stopped.code, "STOPPING");
    EXPECT_EQ(stopped.message, "the gateway is stopping");

    // Rows come back newest first: the stopped call, the first call, then the busy one. The
    // refused calls are logged without a host.
    const auto rows = audit_.query("", "", "", 10);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].action, "OUTBOUND_HTTP");
    EXPECT_EQ(rows[0].target, "test GET (no host) -> STOPPING");
    EXPECT_EQ(rows[0].result, "failure");
    EXPECT_EQ(rows[0].username, "system");
    EXPECT_EQ(rows[0].role, "Gateway");
    // The refused call was audited while the first one was still running.
    EXPECT_EQ(rows[1].target, "test GET 127.0.0.1 -> 200");
    EXPECT_EQ(rows[1].result, "success");
    EXPECT_EQ(rows[2].target, "test GET (no host) -> BUSY");
}

// A bad section must not leave the client running on defaults or on its earlier policy: calls are
// refused until a valid section arrives.
TEST_F(OutboundHttpTest, RefusesEveryCallWhileTheSettingsAreInvalid) {
    EXPECT_FALSE(client_.reloadFromConfig(json{{"timeoutMs", 5}}));
    // No server is started for this call; the refusal has to come before any connection attempt.
    const auto result = client_.send(get("http://127.0.0.1:1/"));
    EXPECT_EQ(result.code, "DISABLED");
    EXPECT_EQ(result.message,
              "outbound HTTP is refused until its settings are fixed: timeoutMs must be between 100 and 60000");
    // Offering the bad section again applies nothing. The valid one is applied and brings its two
    // loopback entries into force.
    EXPECT_FALSE(client_.onConfigChangedOnDisk(json{{"timeoutMs", 5}}));
    EXPECT_TRUE(client_.onConfigChangedOnDisk(loopbackPolicy()));
    EXPECT_EQ(client_.currentPolicy().allow.size(), 2u);
}

// The check for an unchanged section is kept per client. If it were shared, the second client
// would skip settings it had never applied.
TEST_F(OutboundHttpTest, EachClientRemembersOnlyTheSettingsAppliedToItself) {
    OutboundHttp other;
    ASSERT_TRUE(client_.reloadFromConfig(loopbackPolicy()));
    // The section this client already runs is news to another one.
    EXPECT_FALSE(client_.onConfigChangedOnDisk(loopbackPolicy()));
    EXPECT_TRUE(other.onConfigChangedOnDisk(loopbackPolicy()));
    EXPECT_EQ(other.currentPolicy().allow.size(), 2u);
    // Now that this client has applied the section itself, the same content is no longer a change.
    EXPECT_FALSE(other.onConfigChangedOnDisk(loopbackPolicy()));
}

}  // namespace
}  // namespace arvane::outbound

namespace arvane::outbound {
namespace {

// Uses the openssl command-line tool as the server, so the tool must be on the path of the machine
// running the tests.
TEST_F(OutboundHttpTest, VerifiesCertificatesUnlessTheCallerOptsOut) {
    const std::string cert = dir_.file("cert.pem");
    const std::string key = dir_.file("key.pem");
    // Makes a self-signed certificate that no trusted authority vouches for. The key is left
    // unencrypted so that the server can start without a passphrase. Checking the exit status
    // stops the test here if the tool fails.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " + key +
                           " -out " + cert + " >/dev/null 2>&1")
                              .c_str()),
              0);
    const std::uint16_t port = kordo::testsupport::reserveTcpPort();
    kordo::testsupport::PeerProcess server({"openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port),
                               "-cert", cert, "-key", key});
    // The process needs time to start listening, and a connection made too early would fail for a
    // reason unrelated to certificates.
    ASSERT_TRUE(kordo::testsupport::waitForListener(port));
    // allowInsecure is left out on purpose; the last check depends on it.
    client_.setPolicy(policyOf(loopbackPolicy({{"secrets", {{{"name", "erp"}, {"hosts", {"127.0.0.1"}}}}}})));
    secrets_.put("outbound-erp", "value-1");
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";

    const auto verified = client_.send(get(url));
    EXPECT_EQ(verified.code, "TLS");
    // Just the host prefix is compared, leaving the wording of the certificate error open.
    EXPECT_EQ(verified.message.rfind("127.0.0.1: ", 0), 0u) << verified.message;

    // The same URL now succeeds, which shows that the certificate check alone caused the failure
    // above.
    auto unchecked = get(url);
    unchecked.verifyTls = false;
    const auto answered = client_.send(unchecked);
    ASSERT_TRUE(answered.ok) << answered.message;
    EXPECT_EQ(answered.status, 200);

    // With checks switched off, https counts as insecure for secrets, so this one is withheld even
    // from a host on its list.
    unchecked.headers = {{"X-Token", outbound::makeSecretPlaceholder("erp")}};
    EXPECT_EQ(client_.send(unchecked).code, "SECRET");
}

}  // namespace
}  // namespace arvane::outbound
