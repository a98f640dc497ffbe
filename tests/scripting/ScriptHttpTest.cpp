// Scripts' HTTP calls through the real guarded client against a loopback server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ScriptEngineFixture.h"
#include "outbound/OutboundHttp.h"
#include "support/LoopbackHttpServer.h"
#include "scripting/ScriptHttp.h"

namespace arvane::scripting::test {
namespace {

using namespace std::chrono_literals;
using kordo::testsupport::waitFor;
using kordo::testsupport::LoopbackHttpServer;
using kordo::testsupport::ReceivedRequest;
using core::ScriptTrigger;
using nlohmann::json;

// A section the parser rejects fails the test with the parser's own message and yields a
// default-constructed policy, so callers always get a usable value and need no check of their own.
outbound::OutboundPolicy policyOf(const json& section) {
    std::string error;
    auto policy = outbound::parsePolicy(section, &error);
    EXPECT_TRUE(policy) << error;
    return policy.value_or(outbound::OutboundPolicy{});
}

// Lends the engine a raw pointer to its client member. SetUp registers the pointer after the base
// SetUp, and TearDown withdraws it before the base TearDown, so the registration lasts exactly as
// long as a test body.
class ScriptHttpTest : public ScriptEngineFixture {
protected:
    void SetUp() override {
        ScriptEngineFixture::SetUp();
        // The test server answers on loopback, so the policy has to name that range. Defining the
        // secret 'token' lets the verify=False case be refused for carrying a secret; an unknown
        // name would be refused earlier, with another message.
        client.setPolicy(policyOf({{"allow", {"127.0.0.0/8"}},
                                   {"secrets", {{{"name", "token"}, {"hosts", {"127.0.0.1"}},
                                                 {"allowInsecure", true}}}}}));
        engine->services().setOutboundHttp(&client);
    }
    void TearDown() override {
        // One test withdraws the same client itself, so this may be the second call for it.
        engine->services().clearOutboundHttp(&client);
        ScriptEngineFixture::TearDown();
    }

    // Runs `call` (an expression using `url`) and answers what it returned or
    // the HttpError's code and message.
    json call(const std::string& url, const std::string& expression) {
        // json(url).dump() gives a quoted, escaped string that Python reads as a literal too. Only
        // HttpError is caught: any other exception leaves e.ok false, fails the test with the
        // expression and its error, and returns a null json.
        const Evaluation e = evaluate("url = " + json(url).dump() +
                                      "\ntry:\n    return " + expression +
                                      "\nexcept arvane.net.HttpError as e:\n    return [e.code, e.message]\n");
        EXPECT_TRUE(e.ok) << expression << ": " << e.error;
        return e.ok ? json::parse(e.result) : json();
    }

    // Destroyed before the base fixture's members, the engine among them, which is why TearDown
    // withdraws it first.
    outbound::OutboundHttp client;
};

TEST_F(ScriptHttpTest, ScriptsWaitingOnHttpLetEachOtherRun) {
    // The server holds each request until both are open (at most 5 s), then
    // a second more: scripts that waited one after the other could not meet.
    std::mutex mutex;
    std::condition_variable arrived;
    int open = 0;
    int mostOpen = 0;
    // Declared after the mutex, the condition variable and the counters its handler refers to, so
    // it is destroyed before them.
    LoopbackHttpServer server([&](const ReceivedRequest&) {
        {
            std::unique_lock lock(mutex);
            mostOpen = std::max(mostOpen, ++open);
            arrived.notify_all();
            arrived.wait_for(lock, 5s, [&] { return open >= 2; });
        }
        // The lock's block has ended by now. Sleeping with the mutex held would make the two
        // requests sleep in turn.
        std::this_thread::sleep_for(1s);
        return LoopbackHttpServer::reply(200, "7");
    });
    const std::string get = "arvane.net.get('" + server.base() + "/slow').json()";
    engine->loadScripts({script("a", ScriptTrigger::Startup, "arvane.write_tag('[DEFAULT]Input', " + get + ")\n"),
                         script("b", ScriptTrigger::Startup, "arvane.write_tag('[DEFAULT]Output', " + get + ")\n")});
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(engine->start());
    // Each tag is written only once its script has its reply, so both reading 7 means both
    // requests were answered.
    ASSERT_TRUE(waitFor([&] {
        return value("[DEFAULT]Input") == core::TagValue(std::int32_t{7}) &&
               value("[DEFAULT]Output") == core::TagValue(std::int32_t{7});
    }));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 1s);
    // Requests that meet cost little more than the last second. Run in turn, the first would wait
    // out its 5 s before the second arrived, at least 6 s in all, so 4 s tells the two apart.
    EXPECT_LT(took, 4s);
    std::lock_guard lock(mutex);
    EXPECT_EQ(mostOpen, 2);
}

TEST_F(ScriptHttpTest, RequestsAreBuiltFromTheScriptsArguments) {
    LoopbackHttpServer server([](const ReceivedRequest& r) {
        if (r.target == "/down") return LoopbackHttpServer::reply(503, "busy");
        // The same header twice in different case: the script finds one lower-case key with the
        // values joined in order, "1, 2".
        return LoopbackHttpServer::reply(200, "{\"n\": 1}", {{"X-Request-Id", "1"}, {"x-request-id", "2"}});
    });
    ASSERT_TRUE(engine->start());
    const std::string base = server.base();

    // The fragment '#top' must not reach the server. In params a list repeats its key, True is
    // written as true and the space in 'x y' becomes %20. The JSON body arrives with its keys
    // sorted, so 'b' before 'a' in the script is "a" before "b" on the wire.
    const json answer = call(base + "/api#top",
                             "(lambda r: [r.status, r.ok, r.json(), r.headers['x-request-id'], r.text])("
                             "arvane.net.post(url, params={'tag': ['a', 'b'], 'on': True, 'x y': 1.5}, "
                             "json={'b': 1, 'a': [1, 2]}, headers={'X-Trace': 'abc'}, timeout=0.5))");
    EXPECT_EQ(answer, json::parse(R"([200, true, {"n": 1}, "1, 2", "{\"n\": 1}"])"));
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/api?tag=a&tag=b&on=true&x%20y=1.5");
    EXPECT_EQ(sent[0].body, R"({"a":[1,2],"b":1})");
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    EXPECT_EQ(sent[0].header("x-trace"), "abc");

    // The URL already has a query, so params are appended with '&' rather than a second '?'. auth
    // takes a list as well as a tuple, and "u:p" in Base64 is dTpw.
    EXPECT_EQ(call(base + "/x?x=1", "arvane.net.request('PUT', url, params={'t': 'a'}, body='', "
                                    "auth=['u', 'p']).status"),
              200);
    EXPECT_EQ(server.requests().back().target, "/x?x=1&t=a");
    EXPECT_EQ(server.requests().back().header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(server.requests().back().header("authorization"), "Basic dTpw");
    // A content type the script names itself, in any case, replaces the default for text bodies.
    call(base + "/csv", "arvane.net.put(url, body='a,b', headers={'content-type': 'text/csv'}).status");
    EXPECT_EQ(server.requests().back().header("content-type"), "text/csv");

    // An error status is an answer; only raise_for_status turns it into an error.
    EXPECT_EQ(call(base + "/down", "[arvane.net.get(url).status, arvane.net.get(url).is_server_error]"),
              json::parse("[503, true]"));
    // The code is made from the status, 503 giving HTTP_503, and the server's body "busy" stays
    // out of the message.
    EXPECT_EQ(call(base + "/down", "arvane.net.get(url).raise_for_status()"),
              json::parse(R"(["HTTP_503", "the server answered HTTP 503"])"));
}

TEST_F(ScriptHttpTest, RefusalsNameTheirCodeAndNothingIsSent) {
    LoopbackHttpServer server([](const ReceivedRequest&) { return LoopbackHttpServer::reply(200); });
    ASSERT_TRUE(engine->start());
    // Several rows sit just past a limit: 2**63 is one more than the largest signed 64-bit
    // integer, the lambda called with 65 wraps the number 1 in 65 lists, and 60.001 is just over
    // 60 seconds. timeout=True is refused although Python counts a bool as an int.
    const struct {
        std::string expression;
        const char* code;
        std::string message;
    } cases[] = {
        {"arvane.net.get(url, params=[1])", "INVALID", "params= must be a dict"},
        {"arvane.net.get(url, params={1: 'a'})", "INVALID", "params= keys must be text"},
        {"arvane.net.get(url, params={'a': None})", "INVALID",
         "params= values must be text, numbers or booleans, not NoneType"},
        {"arvane.net.get(url, headers={'a': 1})", "INVALID", "headers= must be a dict of text to text"},
        {"arvane.net.post(url, body='a', json=1)", "INVALID", "pass body= or json=, not both"},
        {"arvane.net.post(url, body=1)", "INVALID", "body= must be str or bytes (use json= for a dict or list)"},
        {"arvane.net.post(url, json=float('nan'))", "INVALID", "json= cannot hold NaN or infinity"},
        {"arvane.net.post(url, json=2**63)", "INVALID", "an integer in json= does not fit in 64 bits"},
        {"arvane.net.post(url, json={1: 2})", "INVALID", "json= dictionary keys must be text"},
        {"arvane.net.post(url, json={1, 2})", "INVALID", "json= cannot hold a value of type set"},
        {"arvane.net.post(url, json=(lambda f: f(f, 65))(lambda f, n: [f(f, n - 1)] if n else 1))", "INVALID",
         "json= is nested more than 64 levels deep"},
        {"arvane.net.get(url, auth=('u',))", "INVALID", "auth= must be a (user, password) pair of text"},
        {"arvane.net.get(url, auth=('u', 5))", "INVALID", "auth= must be a (user, password) pair of text"},
        {"arvane.net.get(url, timeout=True)", "INVALID", "timeout= must be a number of seconds"},
        {"arvane.net.get(url, timeout=0)", "INVALID", "timeout= must be more than 0 and at most 60 seconds"},
        {"arvane.net.get(url, timeout=60.001)", "INVALID", "timeout= must be more than 0 and at most 60 seconds"},
        {"arvane.net.get(url, verify=False, headers={'Authorization': arvane.net.secret('token')})", "SECRET",
         "a call with verify=False may not carry secrets"},
        {"arvane.net.secret('no such')", "INVALID", "a secret name is 1 to 64 letters, digits, '_', '-' or '.'"},
        {"arvane.net.secret('missing')", "SECRET", "secret 'missing' is not defined in the Outbound HTTP settings"},
        {"arvane.net.request('OPTIONS', url)", "INVALID", "method must be one of GET, POST, PUT, PATCH, DELETE, HEAD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(server.base() + "/x", c.expression), json::array({c.code, c.message})) << c.expression;
    }
    // The server records what it receives, so an empty list shows that every refusal above came
    // before the request left.
    EXPECT_TRUE(server.requests().empty());

    // The policy decides where scripts may go; its refusal reaches the script as it is.
    const json refused = call("http://169.254.169.254/latest", "arvane.net.get(url)");
    // Indexing below needs the [code, message] pair; an answer of another shape stops the test
    // here and is printed.
    ASSERT_TRUE(refused.is_array()) << refused;
    EXPECT_EQ(refused[0], "BLOCKED");
    EXPECT_NE(refused[1].get<std::string>().find("cloud metadata address"), std::string::npos) << refused;

    // Done last, because the cases above need the client. The engine keeps running, and the script
    // gets an HttpError it can catch.
    engine->services().clearOutboundHttp(&client);
    EXPECT_EQ(call(server.base(), "arvane.net.get(url)"),
              json::array({"DISABLED", "outbound HTTP is not running on this gateway"}));
}

}  // namespace
}  // namespace arvane::scripting::test
