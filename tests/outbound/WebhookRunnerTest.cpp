/*
 * Tests how a webhook node of an alarm pipeline becomes an HTTP request, and how a runner then
 * queues and sends it. The WebhookNodeTest cases call the parser directly and compare the request
 * or the refusal text it gives; nothing is sent. The WebhookRunnerTest cases put nodes through a
 * real runner and client to a receiver on the loopback address, then read the requests that
 * arrived and the captured log. Sending happens on worker threads, so these tests wait for a
 * request or a log line before they check what follows from it.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "notifications/AlarmContext.h"
#include "outbound/OutboundHttp.h"
#include "outbound/SecretPlaceholder.h"
#include "outbound/WebhookRunner.h"
#include "support/LoopbackHttpServer.h"
#include "security/SecretsManager.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace arvane::outbound {
namespace {

using json = nlohmann::json;
using notifications::AlarmContext;
using kordo::testsupport::LogCapture;
using kordo::testsupport::waitFor;
using outbound::makeSecretPlaceholder;
using kordo::testsupport::LoopbackHttpServer;
using kordo::testsupport::ReceivedRequest;

// A fixed alarm whose values reappear literally in the expected texts below, so changing a field
// here means changing those too. Only the message varies, because the encoding and secret tests
// need to control it.
AlarmContext alarm(std::string message = "Tank level high") {
    AlarmContext a;
    a.alarmId = "A-7";
    a.tagPath = "[DEFAULT]Tank/Level";
    a.limitKey = "hi";
    a.message = std::move(message);
    a.priority = 3;
    a.timestamp = "2026-03-01 08:15:00";
    a.value = "95";
    a.siteName = "North";
    return a;
}

const WebhookOrigin kOrigin{"main", "hook"};

// The parser must return nothing and fill `error`. The node's JSON is printed on failure, since a
// whole table of cases runs through this one check.
std::string refusalOf(const json& props) {
    std::string error;
    EXPECT_FALSE(WebhookRunner::parseNode(props, alarm(), kOrigin, &error)) << props.dump();
    return error;
}

// For nodes that must parse. When one does not, the failure shows the parser's reason, and an
// empty request goes back so that the caller's checks fail instead of reading an empty optional.
OutboundRequest requestOf(const json& props, const AlarmContext& a = alarm()) {
    std::string error;
    auto request = WebhookRunner::parseNode(props, a, kOrigin, &error);
    EXPECT_TRUE(request) << error;
    return request.value_or(OutboundRequest{});
}

// Keeps the order of the list, which the test checks along with the names.
std::vector<std::string> headerNames(const OutboundRequest& r) {
    std::vector<std::string> names;
    for (const auto& header : r.headers) names.push_back(header.first);
    return names;
}

// The texts show what is normalised before a check. The method is put in capitals before it is
// judged, so 'fetch' is reported as 'FETCH', while bodyType is case-sensitive and 'JSON' is
// refused. A URL that is missing, blank or not text gives one and the same message. A header line
// is quoted after trimming, so '  : value' appears as ': value', and is cut to 40 characters, as
// the line of 60 shows.
TEST(WebhookNodeTest, RefusesUnusableNodesWithTheFirstProblem) {
    const std::string url = "http://127.0.0.1/x";
    const std::vector<std::pair<json, std::string>> cases = {
        {json::array(), "the node has no properties"},
        {{{"method", 5}, {"url", url}}, "method must be text"},
        {{{"method", "fetch"}, {"url", url}}, "method 'FETCH' is not GET, POST, PUT, PATCH or DELETE"},
        // The method is checked before the URL.
        {{{"method", "fetch"}}, "method 'FETCH' is not GET, POST, PUT, PATCH or DELETE"},
        {json::object(), "the node has no URL"},
        {{{"url", "   "}}, "the node has no URL"},
        {{{"url", 42}}, "the node has no URL"},
        {{{"url", url}, {"bodyType", "JSON"}}, "bodyType must be json or text"},
        {{{"url", url}, {"bodyType", 1}}, "bodyType must be text"},
        {{{"url", url}, {"body", {{"a", 1}}}}, "body must be text"},
        {{{"url", url}, {"headers", {{"X-A", 1}}}}, "header 'X-A' must have a text value"},
        {{{"url", url}, {"headers", json::array()}}, "headers must be an object of name to value"},
        {{{"url", url}, {"headers", "no colon here"}}, "header line 'no colon here' is not 'Name: value'"},
        {{{"url", url}, {"headers", "  : value"}}, "header line ': value' is not 'Name: value'"},
        {{{"url", url}, {"headers", std::string(60, 'x')}},
         "header line '" + std::string(40, 'x') + "' is not 'Name: value'"},
    };
    for (const auto& [props, expected] : cases) EXPECT_EQ(refusalOf(props), expected) << props.dump();
}

// What a node leaves out is filled in: a null method counts as absent and gives POST, and a
// missing body becomes the alarm as a JSON object. Blanks around the URL, the method and the
// bodyType are dropped.
TEST(WebhookNodeTest, BuildsTheRequestFromTheNodeAndTheAlarm) {
    // The keys stand in alphabetical order because nlohmann::json keeps objects sorted, so the
    // text can be compared character by character. The tag path appears under both "name" and
    // "tag", and priority 3 is also given as "high".
    const std::string alarmJson =
        R"({"id":"A-7","limit":"hi","message":"Tank level high","name":"[DEFAULT]Tank/Level","priority":3,)"
        R"("priorityName":"high","site":"North","tag":"[DEFAULT]Tank/Level","time":"2026-03-01 08:15:00","value":"95"})";

    const OutboundRequest posted = requestOf({{"url", " http://127.0.0.1/a "}, {"method", nullptr}});
    EXPECT_EQ(posted.method, "POST");
    EXPECT_EQ(posted.url, "http://127.0.0.1/a");
    EXPECT_EQ(posted.body, alarmJson);
    EXPECT_EQ(posted.bodyType, OutboundBodyType::Json);
    EXPECT_EQ(posted.headers, (outbound::HeaderList{{"Content-Type", "application/json"}}));
    EXPECT_EQ(posted.caller, "pipeline 'main' node 'hook' (alarm 'A-7')");
    EXPECT_EQ(posted.auditUser, "alarm-pipeline");
    EXPECT_EQ(posted.auditRole, "Gateway");
    EXPECT_EQ(posted.timeoutMs, 0);
    EXPECT_TRUE(posted.verifyTls);

    // The text type changes the Content-Type and the kind of body, but the default body is still
    // the alarm's JSON.
    const OutboundRequest text = requestOf({{"url", "http://h/"}, {"bodyType", " text "}, {"method", "patch"}});
    EXPECT_EQ(text.method, "PATCH");
    EXPECT_EQ(text.body, alarmJson);
    EXPECT_EQ(text.bodyType, OutboundBodyType::Raw);
    EXPECT_EQ(text.headers, (outbound::HeaderList{{"Content-Type", "text/plain; charset=utf-8"}}));

    // A GET gets neither the default body nor a Content-Type to describe one.
    const OutboundRequest fetched = requestOf({{"url", "http://h/"}, {"method", " get "}});
    EXPECT_EQ(fetched.method, "GET");
    EXPECT_TRUE(fetched.body.empty());
    EXPECT_TRUE(fetched.headers.empty());

    // The node's own Content-Type wins in any letter case, even with no body.
    EXPECT_EQ(requestOf({{"url", "http://h/"}, {"headers", {{"content-TYPE", "application/x-ndjson"}}}}).headers,
              (outbound::HeaderList{{"content-TYPE", "application/x-ndjson"}}));
    EXPECT_EQ(requestOf({{"url", "http://h/"}, {"method", "DELETE"}, {"headers", {{"Content-Type", "a/b"}}}}).headers,
              (outbound::HeaderList{{"Content-Type", "a/b"}}));
}

// The same message goes into several places and is encoded for each: percent-encoded in a URL, on
// a single line in a header, escaped in a JSON body. It holds blanks, an ampersand, a line break,
// quotes and a secret reference so that each rule has something to act on.
TEST(WebhookNodeTest, FillsTemplatesWithTheEncodingOfEachPlace) {
    const AlarmContext a = alarm("a b&c\nline \"two\" {secret.x}");
    const OutboundRequest r = requestOf(
        {{"url", "http://h/p?m={alarm.message}&n={alarm.nope}&p={alarm.priority}"},
         {"headers", "X-A: 1\r\nX-B: {alarm.message}\n\n"},
         {"body", R"( {"text":"{alarm.message}","tag":"{alarm.tag}"} )"}},
        a);
    // The unknown field {alarm.nope} stays as written, braces included, while the braces that came
    // from the message turn into %7B and %7D.
    EXPECT_EQ(r.url, "http://h/p?m=a%20b%26c%0Aline%20%22two%22%20%7Bsecret.x%7D&n={alarm.nope}&p=3");
    // Header text is split at line breaks, the carriage return after "1" is dropped and the empty
    // line at the end is skipped. The added Content-Type follows the node's own headers.
    EXPECT_EQ(headerNames(r), (std::vector<std::string>{"X-A", "X-B", "Content-Type"}));
    EXPECT_EQ(r.headers[0].second, "1");
    // The line break in the message becomes a blank; a raw one would end this header and begin
    // another.
    EXPECT_EQ(r.headers[1].second, "a b&c line \"two\" {secret.x}");
    // The body keeps its blanks; alarm texts are escaped for a JSON string.
    EXPECT_EQ(r.body, R"( {"text":"a b&c\nline \"two\" {secret.x}","tag":"[DEFAULT]Tank/Level"} )");

    // A text body needs no escaping, so the message arrives with its line break and quotes
    // unchanged.
    const OutboundRequest plain = requestOf({{"url", "http://h/"}, {"bodyType", "text"}, {"body", "{alarm.message}"}}, a);
    EXPECT_EQ(plain.body, a.message);

    // Header objects go in name order; a blank name is skipped without a word.
    const OutboundRequest named =
        requestOf({{"url", "http://h/"}, {"method", "GET"}, {"headers", {{"b", "2"}, {" ", "x"}, {"A", "1"}}}});
    EXPECT_EQ(named.headers, (outbound::HeaderList{{"A", "1"}, {"b", "2"}}));
}

// References are recognised in the URL, the headers and the body, and the request then holds
// placeholders instead of secret values. The alarm's message is itself a reference here, and
// X-Alarm must carry it literally: text from an alarm must not select a secret. X-Bad is left
// alone because its name contains a blank, X-Open because the closing brace is missing.
TEST(WebhookNodeTest, TurnsOnlyTheNodesOwnSecretReferencesIntoPlaceholders) {
    const OutboundRequest r = requestOf(
        {{"url", "http://h/?k={secret.api-key}"},
         {"headers", {{"Authorization", "Bearer {secret.api-key}"}, {"X-Bad", "{secret.bad name}"},
                      {"X-Open", "{secret.api-key"}, {"X-Alarm", "{alarm.message}"}}},
         {"body", "{\"k\":\"{secret.tok_1}\"}"}},
        alarm("{secret.api-key}"));
    const std::string key = makeSecretPlaceholder("api-key");
    EXPECT_EQ(r.url, "http://h/?k=" + key);
    // Header objects are taken in name order.
    EXPECT_EQ(r.headers, (outbound::HeaderList{{"Authorization", "Bearer " + key},
                                               {"X-Alarm", "{secret.api-key}"},
                                               {"X-Bad", "{secret.bad name}"},
                                               {"X-Open", "{secret.api-key"},
                                               {"Content-Type", "application/json"}}));
    EXPECT_EQ(r.body, "{\"k\":\"" + makeSecretPlaceholder("tok_1") + "\"}");
}

// A value that is not text, such as the number 7, reads as an empty string, and properties that
// are not an object give an empty pipeline name instead of an error.
TEST(WebhookNodeTest, ReadsTheOriginThePipelineAttached) {
    const auto origin = WebhookRunner::originOf({{"$origin", {{"pipeline", "p1"}, {"node", 7}}}});
    EXPECT_EQ(origin.pipeline, "p1");
    EXPECT_EQ(origin.node, "");
    EXPECT_EQ(WebhookRunner::originOf(json::array()).pipeline, "");
}

// A receiver that holds every request until the test lets it go.
class GatedReceiver {
public:
    // The handler tests the flag inside its wait, so a request that comes after open() passes
    // straight through and a wake-up without a notification changes nothing.
    explicit GatedReceiver(int status = 200)
        : server_([this, status](const ReceivedRequest&) {
              std::unique_lock lock(mutex_);
              opened_.wait(lock, [this] { return open_; });
              return LoopbackHttpServer::reply(status);
          }) {}
    // Lets go of handlers that are still waiting. Without this, a test that fails before it calls
    // open() would leave them blocked for good.
    ~GatedReceiver() { open(); }
    // Opening is final: the flag is not reset, so later requests are answered at once. It is set
    // under the mutex so that a handler between its test of the flag and its sleep cannot miss the
    // notification.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    LoopbackHttpServer& server() { return server_; }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
    // Declared last, so it is built after the mutex, condition and flag that its handler uses, and
    // destroyed before them.
    LoopbackHttpServer server_;
};

// Gives each test its own client, secret store and temporary directory. The policy allows loopback
// addresses and ties the secret hook-token to the host 127.0.0.1.
class WebhookRunnerTest : public ::testing::Test {
protected:
    WebhookRunnerTest() : secrets_(dir_.file("secrets.json")) {
        std::string error;
        auto policy = outbound::parsePolicy(
            {{"allow", {"127.0.0.0/8"}},
             {"secrets", {{{"name", "hook-token"}, {"hosts", {"127.0.0.1"}}, {"allowInsecure", true}}}}},
            &error);
        EXPECT_TRUE(policy) << error;
        client_.setPolicy(*policy);
        client_.setSecretsManager(&secrets_);
    }

    // The "$origin" names match kOrigin, which the tests also pass to enqueue().
    json node(const std::string& url, const std::string& path) const {
        return {{"url", url + path}, {"$origin", {{"pipeline", "main"}, {"node", "hook"}}}};
    }

    // The order matters: secrets_ is given a path inside dir_, and client_ a pointer to secrets_.
    // Each is declared after what it uses and so is destroyed before it.
    kordo::testsupport::TempDir dir_{"webhook"};
    security::SecretsManager secrets_;
    OutboundHttp client_;
};

TEST_F(WebhookRunnerTest, PostsTheAlarmWithTheSecretFilledInOnlyAtSendTime) {
    // The store's key carries the prefix "outbound-", which the node's reference
    // {secret.hook-token} leaves out.
    secrets_.put("outbound-hook-token", "s3cr3t-value");
    LoopbackHttpServer receiver([](const ReceivedRequest&) { return LoopbackHttpServer::reply(204); });
    LogCapture log;
    WebhookRunner runner(client_, 2, 256);
    json props = node(receiver.base(), "/hook?site={alarm.site}");
    props["headers"] = {{"Authorization", "Bearer {secret.hook-token}"}};
    ASSERT_TRUE(runner.enqueue(props, alarm(), kOrigin));
    ASSERT_TRUE(waitFor([&] { return receiver.requests().size() == 1; }));
    const ReceivedRequest seen = receiver.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/hook?site=North");
    EXPECT_EQ(seen.header("authorization"), "Bearer s3cr3t-value");
    EXPECT_EQ(seen.header("content-type"), "application/json");
    // The node is parsed a second time, without sending, to get the expected body.
    EXPECT_EQ(json::parse(seen.body), json::parse(requestOf(props).body));
    // stop() waits for a send in flight, so an error line about this webhook would be in the log
    // before it is counted.
    runner.stop();
    EXPECT_EQ(log.count(spdlog::level::err, "[AlarmNotification]"), 0u);
}

// 399 and 400 are the two sides of the limit from which an answer counts as an error.
TEST_F(WebhookRunnerTest, LogsRefusalsFailuresAndErrorAnswersButNotSuccesses) {
    struct Case {
        int status;
        std::string expected;  // empty: nothing logged by the runner
    };
    for (const Case& c : std::vector<Case>{{399, ""}, {400, "was answered HTTP 400."}}) {
        LoopbackHttpServer receiver([&](const ReceivedRequest&) { return LoopbackHttpServer::reply(c.status); });
        LogCapture log;
        {
            // The receiver records a request before its answer has been dealt with, so the runner
            // is destroyed at the end of this inner block, before the log is read.
            WebhookRunner runner(client_, 1, 4);
            ASSERT_TRUE(runner.enqueue(node(receiver.base(), "/"), alarm(), kOrigin));
            ASSERT_TRUE(waitFor([&] { return receiver.requests().size() == 1; }));
        }
        if (c.expected.empty())
            EXPECT_EQ(log.count(spdlog::level::err, "[AlarmNotification]"), 0u) << c.status;
        else
            EXPECT_TRUE(log.has("[AlarmNotification] Alarm 'A-7' webhook to 127.0.0.1 was answered HTTP 400."))
                << c.status;
    }

    LogCapture log;
    {
        WebhookRunner runner(client_, 1, 4);
        // An unusable node is refused inside enqueue(), on the calling thread, so the result is
        // false at once.
        EXPECT_FALSE(runner.enqueue({{"method", "fetch"}}, alarm(), kOrigin));
        // The metadata address is refused before any connection is made.
        ASSERT_TRUE(runner.enqueue({{"url", "http://169.254.169.254/"}}, alarm(), kOrigin));
        // enqueue() took this node because it parses. The policy's refusal comes later, on the
        // worker thread, and shows only in the log.
        ASSERT_TRUE(waitFor([&] { return log.count("webhook FAILED (BLOCKED)") == 1; }));
    }
    EXPECT_TRUE(log.has("[AlarmNotification] Alarm 'A-7' webhook node 'hook' in pipeline 'main' cannot run: method "
                        "'FETCH' is not GET, POST, PUT, PATCH or DELETE."));
}

// There is one worker and room for 3 waiting webhooks. "/0" is held at the gate, "/1" to "/3" fill
// the queue and "/4" is turned away. With a single worker, the order of arrival is the order of
// queueing.
TEST_F(WebhookRunnerTest, AFullQueueRefusesTheNewestAndKeepsTheOrderOfTheRest) {
    GatedReceiver receiver;
    LogCapture log;
    WebhookRunner runner(client_, 1, 3);
    const std::string base = receiver.server().base();
    ASSERT_TRUE(runner.enqueue(node(base, "/0"), alarm(), kOrigin));
    // Until the worker has taken "/0", that webhook still fills a place in the queue, and "/3"
    // could be refused.
    ASSERT_TRUE(waitFor([&] { return receiver.server().requests().size() == 1; }));
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(runner.enqueue(node(base, "/" + std::to_string(i)), alarm(), kOrigin));
    EXPECT_FALSE(runner.enqueue(node(base, "/4"), alarm(), kOrigin));
    EXPECT_TRUE(log.has("[AlarmNotification] Alarm 'A-7' webhook DROPPED: 3 webhooks are already waiting."));
    receiver.open();
    ASSERT_TRUE(waitFor([&] { return receiver.server().requests().size() == 4; }));
    std::vector<std::string> targets;
    for (const auto& r : receiver.server().requests()) targets.push_back(r.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/0", "/1", "/2", "/3"}));
}

// Two runners share one gate. When `runner` is stopped, `small` is sending "/a" with "/b" waiting,
// and `runner` is sending "/d" with "/e", "/f" and "/g" waiting.
TEST_F(WebhookRunnerTest, StopDiscardsTheQueueFinishesTheSendInFlightAndRefusesLaterWork) {
    GatedReceiver receiver(200);
    LogCapture log;
    // A limit of 0 still keeps one waiting webhook; 0 workers still start one.
    WebhookRunner small(client_, 0, 0);
    const std::string base = receiver.server().base();
    ASSERT_TRUE(small.enqueue(node(base, "/a"), alarm(), kOrigin));
    // "/a" must have left the queue first, so that "/b" finds the one place free and "/c" does
    // not.
    ASSERT_TRUE(waitFor([&] { return receiver.server().requests().size() == 1; }));
    EXPECT_TRUE(small.enqueue(node(base, "/b"), alarm(), kOrigin));
    EXPECT_FALSE(small.enqueue(node(base, "/c"), alarm(), kOrigin));

    WebhookRunner runner(client_, 1, 8);
    for (const char* path : {"/d", "/e", "/f", "/g"}) ASSERT_TRUE(runner.enqueue(node(base, path), alarm(), kOrigin));
    ASSERT_TRUE(waitFor([&] { return receiver.server().requests().size() == 2; }));
    // stop() does not return until "/d" is answered, and this thread is blocked in it, so another
    // thread has to open the gate. The 100 ms give stop() time to discard the queue while "/d" is
    // still held; with an earlier opening the worker could go on to "/e".
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        receiver.open();
    });
    runner.stop();
    opener.join();
    EXPECT_TRUE(log.has("[AlarmNotification] 3 queued webhook(s) not sent: the gateway is stopping."));
    EXPECT_FALSE(runner.enqueue(node(base, "/h"), alarm(), kOrigin));
    EXPECT_TRUE(log.has("[AlarmNotification] Alarm 'A-7' webhook skipped: the gateway is stopping."));
    // Stopping a second time is allowed and must return.
    runner.stop();
    // Opening the gate also freed `small`, whose worker goes on to "/b". That is the third
    // request; "/e", "/f" and "/g" must not arrive.
    ASSERT_TRUE(waitFor([&] { return receiver.server().requests().size() == 3; }));
    small.stop();
    std::vector<std::string> targets;
    for (const auto& r : receiver.server().requests()) targets.push_back(r.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"/a", "/d", "/b"}));
}

}  // namespace
}  // namespace arvane::outbound
