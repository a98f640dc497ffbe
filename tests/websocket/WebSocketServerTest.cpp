// The server behind a real listener, talked to by a real WebSocket client,
// over a real tag manager, authentication manager and access policy.
#include "websocket/WebSocketServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <set>

#include "alarms/AlarmManager.h"
#include "core/tags/TagManager.h"
#include "security/auth/AuthManager.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"
#include "support/TagManagerSupport.h"
#include "support/TempDir.h"
#include "web/support/TestClient.h"
#include "web/support/TestServer.h"

namespace arvane::websocket {
namespace {

using nlohmann::json;
using web::test::WsClient;
using namespace std::chrono_literals;

const std::string kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Each test gets its own tag manager, authentication manager, policy and listening server. SetUp
// joins them and TearDown takes them apart again, so no users, tags or sessions leak between
// tests. Alarms stay absent until a test calls attachAlarms.
class WebSocketServerTest : public ::testing::Test {
protected:
    // The order matters. The tag service and the server take raw pointers to the managers, so
    // those are built first. The tag callback dereferences server, so it is subscribed only once
    // the server exists. The handlers are registered before the listener starts, so the first
    // client already finds the route.
    void SetUp() override {
        tags = kordo::tagsupport::makeTagManager(dir);
        // Three access levels in one provider: Motor needs a signed-in user, Public is opened to
        // everyone by document(), and Hidden is closed to all through CanRead. The start values 5
        // and 1.5 are asserted by several tests and also lie below the limits in attachAlarms.
        tags->createTag("DEFAULT", "Motor", kordo::tagsupport::good(std::int32_t{5}));
        tags->createTag("DEFAULT", "Public", kordo::tagsupport::good(1.5));
        tags->createTag("DEFAULT", "Hidden", kordo::tagsupport::good(true));
        tags->setTagProperty("[DEFAULT]Motor", "EngUnit", std::string("rpm"));
        tags->setTagProperty("[DEFAULT]Hidden", "CanRead", false);
        auth = std::make_unique<security::auth::AuthManager>(kSecret, 1800, dir.file("users.json"), 3600, dir.file("refresh.json"));
        ASSERT_TRUE(auth->addUser("ann", "Correct-Horse-42", "Operator"));
        ASSERT_TRUE(auth->addUser("dev", "Correct-Horse-42", "Developer"));
        policy.apply(document());
        tagService = std::make_unique<services::TagService>(
            services::TagServiceDeps{tags.get(), auth.get(), nullptr, nullptr, {}}, policy, idempotency);
        server = std::make_unique<WebSocketServer>(
            WebSocketServerServices{auth.get(), nullptr, nullptr, &policy, tagService.get()});
        // This forwarding is the path from a tag write to the clients. Without it writeTag would
        // change the tag and no subscriber would hear of it.
        subscription = tags->subscribeToAll([this](const core::TagChangeEvent& e) { server->onTagChange(e); });
        web.app.registerWebSocket("/ws/tags", server->handlers());
        web.start();
    }
    // Everything that calls into the server is cut off or stopped before the members are
    // destroyed. The alarm manager goes first, because its callback captures this fixture and uses
    // server.
    void TearDown() override {
        if (alarms) {
            tags->setAlarmManager(nullptr);
            alarms->setEventCallback({});
        }
        // Connections are closed while the listener still runs. The shutdown test has already
        // called this itself, so a second call has to be harmless.
        server->shutdown();
        web.stop();
        tags->unsubscribe(subscription);
    }

    // A real alarm manager wired as the gateway wires it: Motor (not public)
    // alarms high above 10, Public (public-read) low above 2.
    void attachAlarms() {
        // Created here and not in SetUp because SubscribeRefusals depends on a server without an
        // alarm manager: it expects the reply "alarm manager not available".
        alarms = std::make_unique<alarms::AlarmManager>(dir.file("alarms.db"));
        // Builds the config of a single "hi" limit. Only setpoint and priority differ between
        // tags, so hi(10, "high") gives Motor a limit at 10 and hi(2, "low") gives Public one at
        // 2.
        const auto hi = [](int setpoint, const char* priority) {
            return json{{"hi", {{"enabled", true}, {"setpoint", setpoint}, {"priority", priority}, {"message", "too high"}}}};
        };
        // The brace depth decides the JSON shape: a list made only of string-keyed pairs becomes
        // an object, other lists become arrays. The extra pair of braces around each provider and
        // tag is what makes "providers" and "tags" arrays of objects.
        alarms->loadConfig(json{{"providers",
                                 {{{"name", "DEFAULT"},
                                   {"tags",
                                    {{{"path", "Motor"}, {"alarms", hi(10, "high")}},
                                     {{"path", "Public"}, {"alarms", hi(2, "low")}}}}}}}});
        // The config is loaded before the tag manager learns of the alarms. At this point Motor is
        // 5 (limit 10) and Public is 1.5 (limit 2), so a test starts with no active alarm.
        tags->setAlarmManager(alarms.get());
        server->setAlarmManager(*alarms);
        alarms->setEventCallback([this](const alarms::AlarmRecord& r) { server->broadcastAlarmEvent(r); });
    }

    // The policy document that opens only Public. A cap of 0 leaves the "kordo" section out
    // altogether, while other values, negative ones included, are written as given; the cap test
    // uses that to send -5.
    json document(int cap = 0) const {
        json doc{{"providers", {{{"name", "DEFAULT"}, {"tags", {{{"path", "Public"}, {"publicRead", true}}}}}}}};
        if (cap) doc["kordo"] = {{"maxSubscriptionsPerClient", cap}};
        return doc;
    }
    // The role is put into the token as passed in, so callers give the same role the user was
    // created with.
    std::string token(const std::string& user, const std::string& role) {
        return auth->issueToken(user, role, "local").value();
    }
    // Returned by pointer so that a test can close a connection midway with reset(), as the script
    // and subscription tests do. The query is appended as it is, and an empty one tests a
    // handshake without parameters.
    std::unique_ptr<WsClient> connect(const std::string& query) {
        return std::make_unique<WsClient>(web.port(), "/ws/tags?" + query);
    }
    // Waits up to ten seconds for one message. If the connection closes instead, the result is a
    // null json, which equals none of the expected replies and which follow() tests for
    // explicitly.
    static json next(WsClient& c) {
        const auto text = c.read(10s);
        return text ? json::parse(*text) : json();
    }
    // No message within a short wait (the client reports the wait running out
    // by throwing, and is of no further use then).
    static bool quiet(WsClient& c) {
        // A message makes this false. A connection that closes without sending anything also
        // counts as quiet, so this alone does not prove that the client is still connected.
        try {
            return !c.read(300ms).has_value();
        } catch (const std::exception&) {
            return true;
        }
    }

    // Members are destroyed in reverse order of declaration. The directory comes first so that it
    // outlives the managers keeping files in it, and the server comes after the services it points
    // to so that it is gone before they are.
    kordo::testsupport::TempDir dir{"ws"};
    std::unique_ptr<core::TagManager> tags;
    std::unique_ptr<alarms::AlarmManager> alarms;
    std::unique_ptr<security::auth::AuthManager> auth;
    services::TagAccessPolicy policy;
    services::IdempotencyStore idempotency;
    std::unique_ptr<services::TagService> tagService;
    std::unique_ptr<WebSocketServer> server;
    core::SubscriptionId subscription{};
    web::test::TestServer web;
};

// A refused handshake still completes as a WebSocket, so the client can read a reason: one error
// message, then a normal close with code 1000.
TEST_F(WebSocketServerTest, HandshakeRefusalsSendOneErrorThenClose) {
    struct Case {
        std::string query, reason;
    };
    // A missing protocol is treated like a wrong one. The third case has the right protocol and a
    // bad token; leaving the token out is no error, since other tests connect anonymously with
    // protocol=1 alone.
    const Case cases[] = {
        {"", "protocol_mismatch"},
        {"protocol=2", "protocol_mismatch"},
        {"protocol=1&token=not-a-token", "token_invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto client = connect(c.query);
        const json error = next(*client);
        EXPECT_EQ(error["type"], "error");
        EXPECT_EQ(error["reason"], c.reason);
        EXPECT_TRUE(error.contains("detail"));
        // Only this refusal is checked for the "protocol" field, which tells the client that the
        // server speaks version 1.
        if (c.reason == "protocol_mismatch") {
            EXPECT_EQ(error["protocol"], 1);
        }
        // An empty read means the connection ended with no second message. The close code is known
        // only after that.
        EXPECT_FALSE(client->read(5s));
        EXPECT_EQ(client->closeCode(), 1000);
    }
    // Refused clients must leave nothing behind in the session list or in the connection count.
    EXPECT_TRUE(server->listSessions().empty());
    EXPECT_EQ(server->connectionCount(), 0u);
}

// One connection lives through several odd messages, and only text that is not JSON ends it. The
// order of the sends is part of the test, since each reply is matched to the message it must
// belong to.
TEST_F(WebSocketServerTest, PingInvalidJsonAndUnknownTypes) {
    auto client = connect("protocol=1");
    // The "t" value comes back unchanged whatever its JSON shape, and a ping without it gets a
    // pong without it.
    client->send(R"({"type":"ping","t":{"a":[1,2]}})");
    EXPECT_EQ(next(*client), json({{"type", "pong"}, {"t", {{"a", {1, 2}}}}}));
    client->send(R"({"type":"ping"})");
    EXPECT_EQ(next(*client), json({{"type", "pong"}}));
    // The first two messages have no string "type" and get no answer. That shows in the next
    // reply, which already belongs to the third message. "Ping" with a capital is unknown, so type
    // names are case-sensitive.
    client->send(R"({"kind":"ping"})");
    client->send(R"({"type":42})");
    client->send(R"({"type":"Ping"})");
    EXPECT_EQ(next(*client), json({{"type", "error"}, {"reason", "Unknown message type: Ping"}}));
    // Valid JSON that is not an object. Only the start of the reason is compared, because rfind
    // with position 0 returns 0 exactly when the text begins with the prefix. The connection stays
    // open.
    client->send("[1]");
    EXPECT_EQ(next(*client)["reason"].get<std::string>().rfind("Request failed: ", 0), 0u);
    client->send("hello");
    EXPECT_EQ(next(*client), json({{"type", "error"}, {"reason", "Invalid JSON"}}));
    EXPECT_FALSE(client->read(5s));
    EXPECT_EQ(client->closeCode(), 1000);
}

// Follows one tag through its whole life on a connection: metadata, current value, changes, a
// second id for the same tag, a property subscription and unsubscribing.
TEST_F(WebSocketServerTest, SubscribersGetMetaThenValuesAsTheyChange) {
    auto client = connect("protocol=1&token=" + token("ann", "Operator"));
    // The provider is written in lower case on purpose. Replies carry the canonical
    // "[DEFAULT]Motor".
    client->send(R"({"type":"subscribe","id":"m","path":"[default]Motor"})");
    const json meta = next(*client);
    EXPECT_EQ(meta["type"], "tagMeta");
    EXPECT_EQ(meta["path"], "[DEFAULT]Motor");
    EXPECT_EQ(meta["members"]["EngUnit"], "rpm");
    // The current value follows the metadata without any write, so a client need not wait for the
    // next change to show something.
    const json first = next(*client);
    EXPECT_EQ(first, json({{"type", "tagUpdate"}, {"id", "m"}, {"path", "[DEFAULT]Motor"}, {"value", 5},
                           {"quality", "Good"}, {"timestamp", 1000}}));

    // The sample time is divided by a million and cut off, not rounded: 2'000'999'999 becomes
    // 2000, where rounding would give 2001. The quality is passed on as its name.
    tags->writeTag("[DEFAULT]Motor", core::TagSample{std::int32_t{7}, core::TagQuality::Uncertain, 2'000'999'999});
    EXPECT_EQ(next(*client), json({{"type", "tagUpdate"}, {"id", "m"}, {"path", "[DEFAULT]Motor"}, {"value", 7},
                                   {"quality", "Uncertain"}, {"timestamp", 2000}}));
    EXPECT_EQ(server->subscriberCount("[DEFAULT]Motor"), 1u);

    // Subscribers that share a name share a frame; each still gets its own name.
    auto other = connect("protocol=1&token=" + token("ann", "Operator"));
    // Both connections use the id "m". Ids belong to one connection, so neither disturbs the
    // other.
    other->send(R"({"type":"subscribe","id":"m","path":"[DEFAULT]Motor"})");
    EXPECT_EQ(next(*other)["type"], "tagMeta");
    EXPECT_EQ(next(*other)["value"], 7);
    // A second id on the same path is a subscription of its own. It gets its own tagMeta and first
    // value, and later changes arrive once for each id.
    client->send(R"({"type":"subscribe","id":"again","path":"[DEFAULT]Motor"})");
    EXPECT_EQ(next(*client)["type"], "tagMeta");
    EXPECT_EQ(next(*client)["id"], "again");
    tags->writeTag("[DEFAULT]Motor", kordo::tagsupport::good(std::int32_t{9}));
    // The two updates for one write may come in either order, so the ids are gathered in a set. A
    // set also shows a repeated id, because it would then hold one entry instead of two.
    std::set<std::string> ids;
    for (int i = 0; i < 2; ++i) {
        const json update = next(*client);
        EXPECT_EQ(update["value"], 9);
        ids.insert(update["id"].get<std::string>());
    }
    EXPECT_EQ(ids, (std::set<std::string>{"again", "m"}));
    const json theirs = next(*other);
    EXPECT_EQ(theirs["id"], "m");
    EXPECT_EQ(theirs["value"], 9);
    client->send(R"({"type":"unsubscribe","id":"again"})");
    other.reset();

    // A member follows one property of the tag; no tagMeta for it.
    client->send(R"({"type":"subscribe","id":"u","path":"[DEFAULT]Motor.EngUnit"})");
    // The first message after subscribing is already the value, which is how the test sees that no
    // tagMeta was sent.
    const json member = next(*client);
    EXPECT_EQ(member["id"], "u");
    EXPECT_EQ(member["path"], "[DEFAULT]Motor");
    EXPECT_EQ(member["value"], "rpm");

    client->send(R"({"type":"unsubscribe_all"})");
    // The ping acts as a fence. Its pong is the next message, so unsubscribe_all has been handled
    // before the tag is written below.
    client->send(R"({"type":"ping"})");
    EXPECT_EQ(next(*client)["type"], "pong");
    tags->writeTag("[DEFAULT]Motor", kordo::tagsupport::good(std::int32_t{8}));
    // This must be the last use of the client, since the short wait may leave it unusable. The
    // server's count is then checked as well, because silence alone would not show that the
    // subscription is gone.
    EXPECT_TRUE(quiet(*client));
    EXPECT_EQ(server->subscriberCount("[DEFAULT]Motor"), 0u);
}

// Covers replies to subscriptions that are malformed, too long or not allowed. All of the
// anonymous cases share one connection, which also shows that a refusal does not close it.
TEST_F(WebSocketServerTest, SubscribeRefusals) {
    auto anonymous = connect("protocol=1");
    // Whole replies are compared, so an added field would fail too. Malformed or oversized
    // requests get only a reason, while refusals of a well-formed path also return code, id and
    // path for the client to match. The long path has 9 + 2040 = 2049 characters and the long id
    // has 1025.
    const std::pair<std::string, json> anonymousCases[] = {
        {R"({"type":"subscribe","id":"a","path":"Motor"})", {{"type", "error"}, {"reason", "Invalid tag path: Motor"}}},
        {R"({"type":"subscribe","id":"a","path":"[default"})",
         {{"type", "error"}, {"reason", "Invalid tag path (missing closing ']' after the provider name): [default"}}},
        {R"({"type":"subscribe","id":"a","path":"[]Motor"})",
         {{"type", "error"}, {"reason", "Invalid tag path (empty provider name): []Motor"}}},
        {R"({"type":"subscribe","id":"a","path":"[DEFAULT]Motor"})",
         {{"type", "error"},
          {"reason", "authentication required to subscribe to '[DEFAULT]Motor'"},
          {"code", "authentication_required"},
          {"id", "a"},
          {"path", "[DEFAULT]Motor"}}},
        {json{{"type", "subscribe"}, {"id", "a"}, {"path", "[DEFAULT]" + std::string(2040, 'x')}}.dump(),
         {{"type", "error"}, {"reason", "Subscription id or path too long"}}},
        {json{{"type", "subscribe"}, {"id", std::string(1025, 'i')}, {"path", "[DEFAULT]Public"}}.dump(),
         {{"type", "error"}, {"reason", "Subscription id or path too long"}}},
        {R"({"type":"subscribe","id":"a","path":"[@ALARMS]Area1"})",
         {{"type", "error"},
          {"reason", "alarm summary refused for '[@ALARMS]Area1': alarm manager not available"},
          {"code", "alarm_summary_refused"},
          {"id", "a"},
          {"path", "[@ALARMS]Area1"}}},
    };
    for (const auto& [message, reply] : anonymousCases) {
        SCOPED_TRACE(message);
        anonymous->send(message);
        EXPECT_EQ(next(*anonymous), reply);
    }
    // Without an id nothing happens; a public tag is open to anyone.
    anonymous->send(R"({"type":"subscribe","path":"[DEFAULT]Public"})");
    // If the message without an id had been answered, that answer would come first and the id
    // check below would fail.
    anonymous->send(R"({"type":"subscribe","id":"p","path":"[DEFAULT]Public"})");
    json update = next(*anonymous);
    // Either order of events is accepted here: a tagMeta before the value is skipped, and a value
    // that comes at once is used as it is.
    if (update["type"] == "tagMeta") update = next(*anonymous);
    EXPECT_EQ(update["id"], "p");
    EXPECT_EQ(update["value"], 1.5);

    // A tag whose CanRead is false is served to nobody.
    auto signedIn = connect("protocol=1&token=" + token("ann", "Operator"));
    signedIn->send(R"({"type":"subscribe","id":"h","path":"[DEFAULT]Hidden"})");
    // Signing in does not help with this tag. The code is "forbidden" and not
    // "authentication_required", so the client knows that a login would change nothing.
    EXPECT_EQ(next(*signedIn)["code"], "forbidden");
}

// Works with a limit of two ids on one connection and shows what uses up a place and what does
// not.
TEST_F(WebSocketServerTest, TheCapCountsNewIdsOnly) {
    server->applySubscriptionPolicy(document(2));
    EXPECT_EQ(server->maxSubscriptionsPerClient(), 2u);
    auto client = connect("protocol=1&token=" + token("ann", "Operator"));
    // A granted tag subscription answers with two messages, tagMeta and the first tagUpdate, and
    // both carry the id. Both must be read, or the next reply would be mistaken for one of them.
    const auto drain = [&](const std::string& id) {
        for (int i = 0; i < 2; ++i) EXPECT_EQ(next(*client)["id"], id);
    };
    client->send(R"({"type":"subscribe","id":"a","path":"[DEFAULT]Motor"})");
    drain("a");
    client->send(R"({"type":"subscribe","id":"b","path":"[DEFAULT]Public"})");
    drain("b");
    // Refused although "a" already follows Motor: the limit counts ids, not distinct tags.
    client->send(R"({"type":"subscribe","id":"c","path":"[DEFAULT]Motor"})");
    EXPECT_EQ(next(*client), json({{"type", "error"},
                                   {"reason", "Subscription limit reached"},
                                   {"code", "subscription_limit_reached"},
                                   {"id", "c"},
                                   {"path", "[DEFAULT]Motor"}}));
    // Re-using an id moves it to another path.
    client->send(R"({"type":"subscribe","id":"a","path":"[DEFAULT]Public"})");
    drain("a");
    EXPECT_EQ(server->subscriberCount("[DEFAULT]Motor"), 0u);
    EXPECT_EQ(server->subscriberCount("[DEFAULT]Public"), 2u);

    // A negative limit is not taken over. The server goes to 5000 rather than keeping the earlier
    // 2.
    server->applySubscriptionPolicy(document(-5));
    EXPECT_EQ(server->maxSubscriptionsPerClient(), 5000u);
}

// Alarm events go out without any subscription, so the check on who may read the tag is all that
// decides who receives them. Three kinds of client are compared.
TEST_F(WebSocketServerTest, AlarmEventsReachOnlyConnectionsThatMayReadTheTag) {
    attachAlarms();
    // Kiosk lacks RuntimeAccess. Its user is signed in and still may read no more than an
    // anonymous client.
    ASSERT_TRUE(auth->addRole("Kiosk", {security::auth::Capability::ReportView}));
    ASSERT_TRUE(auth->addUser("kim", "Correct-Horse-42", "Kiosk"));
    auto signedIn = connect("protocol=1&token=" + token("ann", "Operator"));
    auto anonymous = connect("protocol=1");
    auto noRuntime = connect("protocol=1&token=" + token("kim", "Kiosk"));
    // Events are not repeated for late arrivals in this test, so each connection first proves with
    // a pong that the server is serving it.
    for (auto* c : {signedIn.get(), anonymous.get(), noRuntime.get()}) {
        c->send(R"({"type":"ping"})");
        ASSERT_EQ(next(*c)["type"], "pong");
    }

    tags->writeTag("[DEFAULT]Motor", kordo::tagsupport::good(std::int32_t{20}));
    const json event = next(*signedIn);
    EXPECT_EQ(event["type"], "alarmEvent");
    EXPECT_EQ(event["tagPath"], "[DEFAULT]Motor");
    EXPECT_EQ(event["limitKey"], "hi");
    EXPECT_EQ(event["message"], "too high");
    EXPECT_EQ(event["priority"], "high");
    EXPECT_EQ(event["state"], "unacknowledged");
    EXPECT_EQ(event["active"], true);
    // The time is in milliseconds and comes from the real clock. It is not the time of the sample:
    // those built by good() show up as 1000 in the tagUpdate test.
    EXPECT_GT(event["activeTime"].get<std::int64_t>(), 1'700'000'000'000);
    EXPECT_EQ(event["ackTime"], 0);
    EXPECT_EQ(event["shelved"], false);
    EXPECT_EQ(event["shelvedUntil"], 0);
    EXPECT_FALSE(event["id"].get<std::string>().empty());

    // The next event every connection hears is the public tag's: the first
    // one went only where the tag may be read.
    tags->writeTag("[DEFAULT]Public", kordo::tagsupport::good(3.0));
    for (auto* c : {signedIn.get(), anonymous.get(), noRuntime.get()}) {
        const json e = next(*c);
        EXPECT_EQ(e["type"], "alarmEvent");
        EXPECT_EQ(e["tagPath"], "[DEFAULT]Public");
        EXPECT_EQ(e["priority"], "low");
    }
}

// Follows the summaries of alarm folders through raising, clearing, a policy change, refusals and
// unsubscribing. Each client's counts include only alarms on tags it may read, so the same write
// can change one client's summary and not another's.
TEST_F(WebSocketServerTest, AlarmFolderSummariesCountWhatTheClientMaySee) {
    attachAlarms();
    ASSERT_TRUE(auth->addRole("Kiosk", {security::auth::Capability::ReportView}));
    ASSERT_TRUE(auth->addUser("kim", "Correct-Horse-42", "Kiosk"));
    // Each list has five places, one for each priority. In this test "low" is counted at index 1
    // and "high" at index 3.
    const auto counts = [](std::vector<int> active, std::vector<int> activeUnacked, std::vector<int> clearedUnacked) {
        return json{{"active", active}, {"activeUnacked", activeUnacked}, {"clearedUnacked", clearedUnacked}};
    };
    const std::vector<int> none{0, 0, 0, 0, 0};
    // Alarm events arrive in between on the same connection and are skipped. Nothing else is, so a
    // test that also follows a tag must read its tagUpdate itself.
    const auto summary = [](WsClient& c) {
        json m = next(c);
        while (m["type"] == "alarmEvent") m = next(c);
        return m;
    };

    auto signedIn = connect("protocol=1&token=" + token("ann", "Operator"));
    // The limits travel with the tag's first tagMeta.
    signedIn->send(R"({"type":"subscribe","id":"m","path":"[DEFAULT]Motor"})");
    const json meta = next(*signedIn);
    ASSERT_TRUE(meta["members"].contains("AlarmLimits")) << meta;
    // AlarmLimits is JSON text inside a string member, so it is parsed a second time. It holds the
    // setpoint and priority only; the configured message and enabled flag are not in it.
    EXPECT_EQ(json::parse(meta["members"]["AlarmLimits"].get<std::string>()),
              json({{"hi", {{"setpoint", 10}, {"priority", "high"}}}}));
    EXPECT_EQ(next(*signedIn)["id"], "m");

    // A folder subscription is answered with a tagUpdate straight away, without tagMeta, even when
    // every count is zero.
    signedIn->send(R"({"type":"subscribe","id":"all","path":"[@ALARMS]"})");
    const json first = next(*signedIn);
    EXPECT_EQ(first["type"], "tagUpdate");
    EXPECT_EQ(first["id"], "all");
    EXPECT_EQ(first["path"], "[@ALARMS]");
    EXPECT_EQ(first["quality"], "Good");
    EXPECT_TRUE(first["timestamp"].is_number_integer());
    EXPECT_EQ(first["value"], counts(none, none, none));
    auto anonymous = connect("protocol=1");
    // Limits the summary to one provider, whose name may again be written in lower case.
    anonymous->send(R"({"type":"subscribe","id":"pub","path":"[@ALARMS][default]"})");
    EXPECT_EQ(next(*anonymous)["value"], counts(none, none, none));

    tags->writeTag("[DEFAULT]Motor", kordo::tagsupport::good(std::int32_t{20}));
    tags->writeTag("[DEFAULT]Public", kordo::tagsupport::good(3.0));
    next(*signedIn);  // Motor's tagUpdate
    // Motor at 20 raises the high alarm, giving a 1 at index 3. Public at 3.0 then adds the low
    // one at index 1. Each change sends the signed-in client a new summary.
    EXPECT_EQ(summary(*signedIn)["value"], counts({0, 0, 0, 1, 0}, {0, 0, 0, 1, 0}, none));
    EXPECT_EQ(summary(*signedIn)["value"], counts({0, 1, 0, 1, 0}, {0, 1, 0, 1, 0}, none));
    // The anonymous client's first new summary already shows Public alone. Motor's alarm neither
    // counts for it nor causes a message that would hint at it.
    EXPECT_EQ(summary(*anonymous)["value"], counts({0, 1, 0, 0, 0}, {0, 1, 0, 0, 0}, none));

    // Re-applying the access policy recounts anonymous summaries but keeps them.
    server->applySubscriptionPolicy(document());
    tags->writeTag("[DEFAULT]Public", kordo::tagsupport::good(1.0));
    // At 1.0 the low alarm is no longer active, but nobody acknowledged it, so it moves from the
    // two active lists to clearedUnacked.
    EXPECT_EQ(summary(*anonymous)["value"], counts(none, none, {0, 1, 0, 0, 0}));
    EXPECT_EQ(summary(*signedIn)["value"], counts({0, 0, 0, 1, 0}, {0, 0, 0, 1, 0}, {0, 1, 0, 0, 0}));

    // Refusals, and a cap that counts both kinds of subscription.
    server->applySubscriptionPolicy(document(3));
    auto noRuntime = connect("protocol=1&token=" + token("kim", "Kiosk"));
    noRuntime->send(R"({"type":"subscribe","id":"k","path":"[@ALARMS]Area1"})");
    EXPECT_EQ(next(*noRuntime), json({{"type", "error"},
                                      {"reason", "alarm summary refused for '[@ALARMS]Area1': forbidden"},
                                      {"code", "alarm_summary_refused"},
                                      {"id", "k"},
                                      {"path", "[@ALARMS]Area1"}}));
    signedIn->send(R"({"type":"subscribe","id":"bad","path":"[@ALARMS][no such"})");
    EXPECT_EQ(summary(*signedIn)["reason"], "alarm summary refused for '[@ALARMS][no such': malformed alarm folder");
    signedIn->send(R"({"type":"subscribe","id":"area","path":"[@ALARMS]Area1"})");
    EXPECT_EQ(summary(*signedIn)["id"], "area");
    signedIn->send(R"({"type":"subscribe","id":"more","path":"[@ALARMS]Area2"})");
    EXPECT_EQ(summary(*signedIn)["code"], "subscription_limit_reached");
    signedIn->send(R"({"type":"subscribe","id":"p","path":"[DEFAULT]Public"})");
    EXPECT_EQ(next(*signedIn)["type"], "tagMeta");  // the tag cap counts tag subscriptions only
    EXPECT_EQ(next(*signedIn)["id"], "p");

    // An alarm folder taking over a tag subscription's id ends that subscription.
    EXPECT_EQ(server->subscriberCount("[DEFAULT]Motor"), 1u);
    // The client is past the limit of three by now, with "m", "all", "area" and "p". This still
    // works because the id is already its own and adds nothing to the count.
    signedIn->send(R"({"type":"subscribe","id":"m","path":"[@ALARMS]Area3"})");
    EXPECT_EQ(summary(*signedIn)["id"], "m");
    EXPECT_EQ(server->subscriberCount("[DEFAULT]Motor"), 0u);

    // Unsubscribing a folder stops its summaries.
    signedIn->send(R"({"type":"unsubscribe","id":"all"})");
    signedIn->send(R"({"type":"ping"})");
    EXPECT_EQ(next(*signedIn)["type"], "pong");
    // Motor falls below its limit. The alarmEvent still arrives because it needs no subscription,
    // and no tagUpdate comes since "m" no longer follows the tag.
    tags->writeTag("[DEFAULT]Motor", kordo::tagsupport::good(std::int32_t{0}));
    EXPECT_EQ(next(*signedIn)["type"], "alarmEvent");
    // A summary for "all" would arrive before this pong. The folders still subscribed get none
    // either, as this alarm is not in them.
    signedIn->send(R"({"type":"ping"})");
    const json after = next(*signedIn);
    EXPECT_EQ(after["type"], "pong") << after;
}

// The client sends only a key and the server looks up the transforms or script saved in the
// project under it. The test covers known and unknown keys for both kinds of binding, with no
// script runner set.
TEST_F(WebSocketServerTest, KeyedSubscriptionsRunTheSavedChain) {
    // One widget with two bindings: "text" maps 5 to "five", and "calc" is a script that reads
    // Motor.
    const json project{{"screens",
                        {{{"name", "Main"},
                          {"root",
                           {{"id", "w1"},
                            {"bindings",
                             {{"text", {{"type", "tag"}, {"transforms", {{{"type", "map"}, {"map", {{"5", "five"}}}}}}}},
                              {"calc", {{"type", "script"}, {"source", "return arvane.read_tag('[DEFAULT]Motor')"}}}}}}}}}}};
    // Must come before the requests, since keys are looked up in what this call collects from the
    // project.
    server->rebuildBindingRegistry(project);
    const std::string key = bindingKey("", "Main", "w1", "text");
    auto client = connect("protocol=1&token=" + token("ann", "Operator"));
    client->send(json{{"type", "subscribe"}, {"id", "k"}, {"path", "[DEFAULT]Motor"}, {"bindingKey", key}}.dump());
    EXPECT_EQ(next(*client)["type"], "tagMeta");
    const json keyed = next(*client);
    // The saved chain ran: its map step is reported by the engine that stands in.
    EXPECT_EQ(keyed["value"], 5);
    EXPECT_EQ(keyed["transformError"], json({{"step", 0}, {"kind", "map"}, {"code", "E_UNAVAILABLE"},
                                             {"message", "Value transforms are not available on this gateway"}}));

    // A numeric reqId comes back as the string "7". An unknown key gives a null value and no error
    // field.
    client->send(json{{"type", "evalTransform"}, {"reqId", 7}, {"key", "nope"}}.dump());
    EXPECT_EQ(next(*client), json({{"type", "transformResult"}, {"reqId", "7"}, {"key", "nope"}, {"value", nullptr}}));
    client->send(json{{"type", "evalTransform"}, {"reqId", "r"}, {"key", key}, {"value", 5}}.dump());
    EXPECT_EQ(next(*client)["error"]["kind"], "map");
    // Unlike evalTransform, this request does report an unknown key as an error.
    client->send(json{{"type", "evalScriptBinding"}, {"reqId", "s"}, {"key", "nope"}}.dump());
    EXPECT_EQ(next(*client), json({{"type", "scriptBindingResult"}, {"reqId", "s"}, {"key", "nope"}, {"value", nullptr},
                                   {"deps", json::array()}, {"error", "unknown binding"}}));
    client->send(json{{"type", "evalScriptBinding"}, {"reqId", "s"}, {"key", bindingKey("", "Main", "w1", "calc")}}.dump());
    const json script = next(*client);
    // The dependency is taken from the read_tag call in the script's source. It is reported even
    // though nothing ran.
    EXPECT_EQ(script["deps"], json::array({"[DEFAULT]Motor"}));
    EXPECT_EQ(script["error"], "Script engine unavailable");
    EXPECT_FALSE(script.contains("code"));
}

// Stands in for the script engine, which this gateway does not have yet:
// each run waits until the test finishes it.
class HeldScriptRunner final : public transforms::IScriptRunner {
public:
    using Done = transforms::ScriptCompletion;
    // Keeps the completion and returns at once, so the server is not held up while a run is
    // pending. The script text is ignored, as the test supplies the result later.
    void evaluateFunctionBody(std::string, std::string, transforms::ScriptCaller caller, std::string, Done done) override {
        std::lock_guard lock(mutex_);
        runs_.push_back({std::move(caller), std::move(done)});
        arrived_.notify_all();
    }
    // The caller of the n-th run, once it has arrived.
    transforms::ScriptCaller awaitCaller(std::size_t n) {
        std::unique_lock lock(mutex_);
        // Runs are counted from zero, so awaiting run 7 waits for the eighth. If it does not come
        // within ten seconds, the test is marked as failed and an empty caller is returned instead
        // of reading past the end of the list.
        EXPECT_TRUE(arrived_.wait_for(lock, 10s, [&] { return runs_.size() > n; })) << "run " << n << " never came";
        return runs_.size() > n ? runs_[n].caller : transforms::ScriptCaller{};
    }
    std::string awaitRun(std::size_t n) { return awaitCaller(n).username; }
    // Completes one run, at most once for each index, because its callback is moved out. The entry
    // itself stays in the list, so the numbers of later runs do not shift.
    void finish(std::size_t n, std::string result, bool ok, std::string error) {
        Done done;
        {
            std::lock_guard lock(mutex_);
            done = std::move(runs_.at(n).done);
        }
        // Called with the mutex released. The completion goes back into the server, and a run
        // started from there would lock the same mutex again.
        done(std::move(result), ok, std::move(error));
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return runs_.size();
    }

private:
    struct Run {
        transforms::ScriptCaller caller;
        Done done;
    };
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Run> runs_;
};

// Covers the permission check, the limit on runs in flight, the mapping of results to replies, and
// what happens to runs whose client has left. The run numbers go on across all of these steps.
TEST_F(WebSocketServerTest, ScriptBindingsRunUnderTheCallerWithinBounds) {
    HeldScriptRunner runner;
    server->setScriptRunner(&runner);
    const json project{{"screens",
                        {{{"name", "Main"},
                          {"root",
                           {{"id", "w1"},
                            {"bindings",
                             {{"calc", {{"type", "script"}, {"source", "return arvane.read_tag('[DEFAULT]Motor')"}}}}}}}}}}};
    server->rebuildBindingRegistry(project);
    const std::string key = bindingKey("", "Main", "w1", "calc");
    const auto request = [&](const std::string& reqId) {
        return json{{"type", "evalScriptBinding"}, {"reqId", reqId}, {"key", key}}.dump();
    };

    // A dep an anonymous client may not read is refused before anything runs.
    auto anonymous = connect("protocol=1");
    anonymous->send(request("a"));
    EXPECT_EQ(next(*anonymous), json({{"type", "scriptBindingResult"}, {"reqId", "a"}, {"key", key}, {"value", nullptr},
                                      {"deps", {"[DEFAULT]Motor"}}, {"error", "Not permitted: sign in to read [DEFAULT]Motor"}}));

    // Eight runs may be in flight for one connection; the ninth is answered busy at once.
    auto client = connect("protocol=1&token=" + token("ann", "Operator"));
    // Sends r0 to r8 without reading. No run has been finished, so eight stay open and the only
    // reply that can come is the busy one for r8.
    for (int i = 0; i < 9; ++i) client->send(request("r" + std::to_string(i)));
    // Each runs as the signed-in caller, from the client's address, which
    // the audit rows of the script's writes carry.
    const transforms::ScriptCaller caller = runner.awaitCaller(7);
    EXPECT_EQ(caller.kind, transforms::ScriptCaller::Kind::SignedIn);
    EXPECT_EQ(caller.username, "ann");
    EXPECT_EQ(caller.role, "Operator");
    EXPECT_EQ(caller.address, "127.0.0.1");
    const json busy = next(*client);
    EXPECT_EQ(busy["reqId"], "r8");
    EXPECT_EQ(busy["code"], "E_BUSY");
    // Exactly eight also confirms that the anonymous request above never reached the runner.
    EXPECT_EQ(runner.count(), 8u);

    struct Case {
        std::string result;
        bool ok;
        std::string error;
        json value, expectedError, expectedCode;
    };
    // A successful result must itself be JSON text, so the bare word abc becomes an error. A
    // failed run passes on its own message, or "Script error" when it has none.
    const Case cases[] = {
        {R"({"rpm":5})", true, "", json{{"rpm", 5}}, nullptr, nullptr},
        {"abc", true, "", nullptr, "Script result is not valid JSON: ", "E_SCRIPT"},
        {"", false, "", nullptr, "Script error", "E_SCRIPT"},
        {"", false, "NameError: x", nullptr, "NameError: x", "E_SCRIPT"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        runner.finish(i, c.result, c.ok, c.error);
        const json answer = next(*client);
        EXPECT_EQ(answer["reqId"], "r" + std::to_string(i));
        EXPECT_EQ(answer["value"], c.value);
        EXPECT_EQ(answer["deps"], json::array({"[DEFAULT]Motor"}));
        // A null expectedError marks the case that must succeed. Otherwise only the start of the
        // error text is compared, since the parser's own wording follows it.
        if (c.expectedError.is_null()) {
            EXPECT_FALSE(answer.contains("error"));
        } else {
            EXPECT_EQ(answer["error"].get<std::string>().rfind(c.expectedError.get<std::string>(), 0), 0u) << answer;
            EXPECT_EQ(answer["code"], c.expectedCode);
        }
    }
    // A slot is free again.
    client->send(request("again"));
    runner.awaitRun(8);

    // Runs that end after their connection closed are dropped, and its slots go with it.
    client.reset();
    // Closing is noticed with some delay. The anonymous connection is still open, so the count to
    // wait for is 1, not 0.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (server->connectionCount() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // These five runs, 4 to 8, belonged to the closed connection. They end with "1" so that a
    // result going to the wrong client would differ from the "2" expected below.
    for (std::size_t i = 4; i <= 8; ++i) runner.finish(i, "1", true, "");
    auto next_client = connect("protocol=1&token=" + token("ann", "Operator"));
    for (int i = 0; i < 8; ++i) next_client->send(request("n" + std::to_string(i)));
    // The new connection's eight requests are runs 9 to 16. Seeing the last one shows that it has
    // all eight slots.
    runner.awaitRun(16);
    for (std::size_t i = 9; i <= 16; ++i) runner.finish(i, "2", true, "");
    for (int i = 0; i < 8; ++i) EXPECT_EQ(next(*next_client)["value"], 2);
}

// An Operator's inline script chain is left out and the plain value is sent with no error, so the
// subscription itself still works. A Developer's chain is kept.
TEST_F(WebSocketServerTest, ScriptChainsFromNonDesignersAreDropped) {
    kordo::testsupport::LogCapture log;
    auto client = connect("protocol=1&token=" + token("ann", "Operator"));
    const json chain = json::array({{{"type", "script"}, {"code", "return value"}}});
    // Two subscriptions with the same kind of chain on one connection; the log check below expects
    // a single line for both, so that a client cannot fill the log.
    for (const char* id : {"s1", "s2"}) {
        client->send(json{{"type", "subscribe"}, {"id", id}, {"path", "[DEFAULT]Motor"}, {"transforms", chain}}.dump());
        EXPECT_EQ(next(*client)["type"], "tagMeta");
        const json update = next(*client);
        EXPECT_EQ(update["value"], 5);
        EXPECT_FALSE(update.contains("transformError"));
    }
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("Ignored a script/node transform chain") != std::string::npos; }),
              1);

    auto designer = connect("protocol=1&token=" + token("dev", "Developer"));
    designer->send(json{{"type", "subscribe"}, {"id", "d"}, {"path", "[DEFAULT]Motor"}, {"transforms", chain}}.dump());
    EXPECT_EQ(next(*designer)["type"], "tagMeta");
    // The chain was accepted this time, and the error comes from trying to run it without a script
    // engine.
    EXPECT_EQ(next(*designer)["transformError"]["code"], "E_SCRIPT");
}

// Stands in for the value-transform engine with scripts: each chain run
// waits until the test finishes it, as a busy script engine keeps them.
class HeldTransformEvaluator final : public ITransformEvaluator {
public:
    using Done = std::function<void(json, std::optional<TransformError>)>;
    // The synchronous path changes nothing and sets no error. Held runs come only through
    // evaluateFinal.
    json applyChain(const json& value, const TransformChain&, std::optional<TransformError>&) const override {
        return value;
    }
    // Only records the input and the completion; the chain is ignored. The method is const in the
    // interface, hence the mutable members.
    void evaluateFinal(json value, TransformChain, const services::Caller&, Done done) const override {
        std::lock_guard lock(mutex_);
        runs_.push_back({std::move(value), std::move(done)});
    }
    bool runsScripts() const override { return true; }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return runs_.size();
    }
    json input(std::size_t n) const {
        std::lock_guard lock(mutex_);
        return runs_.at(n).value;
    }
    // Completes a run without an error. As in HeldScriptRunner, the callback runs outside the
    // lock: here the server does start the next run when one ends, and evaluateFinal needs the
    // mutex.
    void finish(std::size_t n, json result) const {
        Done done;
        {
            std::lock_guard lock(mutex_);
            done = std::move(runs_.at(n).done);
        }
        done(std::move(result), std::nullopt);
    }

private:
    struct Run {
        json value;
        Done done;
    };
    mutable std::mutex mutex_;
    mutable std::vector<Run> runs_;
};

// A subscription's script chain runs once at a time: changes that come while
// it runs do not queue up in the script engine, and the one run after it is
// for the newest value.
TEST_F(WebSocketServerTest, AScriptChainRunsOnceAtATimeForTheNewestValue) {
    // The test keeps its own shared pointer, so it can inspect and finish the runs while the
    // server uses the same engine.
    auto engine = std::make_shared<HeldTransformEvaluator>();
    server->setTransformEvaluator(engine);
    auto designer = connect("protocol=1&token=" + token("dev", "Developer"));
    const json chain = json::array({{{"type", "script"}, {"source", "return value"}}});
    designer->send(json{{"type", "subscribe"}, {"id", "d"}, {"path", "[DEFAULT]Motor"}, {"transforms", chain}}.dump());
    EXPECT_EQ(next(*designer)["type"], "tagMeta");
    // The tagMeta does not wait for the chain, so the first run may start slightly after it has
    // been read.
    ASSERT_TRUE(kordo::testsupport::waitFor([&] { return engine->count() == 1; }, 10s));
    EXPECT_EQ(engine->input(0), 5);
    // Fifty changes, 100 to 149, arrive while run 0 is open. None of them may start a run.
    for (int v = 100; v < 150; ++v) tags->writeTag("[DEFAULT]Motor", kordo::tagsupport::good(std::int32_t{v}));
    EXPECT_EQ(engine->count(), 1u) << "changes queued behind a running chain";

    engine->finish(0, "five");
    EXPECT_EQ(next(*designer)["value"], "five");
    ASSERT_EQ(engine->count(), 2u);
    // Run 1 gets 149, the last value written. The values from 100 to 148 are never evaluated.
    EXPECT_EQ(engine->input(1), 149);
    engine->finish(1, "latest");
    EXPECT_EQ(next(*designer)["value"], "latest");
    // No run is open now, so a single change starts one at once. This shows that the subscription
    // returns to its idle state after catching up.
    tags->writeTag("[DEFAULT]Motor", kordo::tagsupport::good(std::int32_t{7}));
    ASSERT_EQ(engine->count(), 3u);
    EXPECT_EQ(engine->input(2), 7);
    engine->finish(2, "again");
    EXPECT_EQ(next(*designer)["value"], "again");
    server->setTransformEvaluator(std::make_shared<UnavailableTransformEvaluator>());
}

// Browsing both lists the tags and subscribes the connection to them, which is why it needs a
// signed-in user.
TEST_F(WebSocketServerTest, BrowseFollowsEveryReadableTag) {
    auto anonymous = connect("protocol=1");
    anonymous->send(R"({"type":"browse"})");
    EXPECT_EQ(next(*anonymous), json({{"type", "error"}, {"reason", "browse requires authentication"}}));

    auto client = connect("protocol=1&token=" + token("ann", "Operator"));
    // The path does not narrow what is followed: Public's update arrives below although the
    // request names Motor.
    client->send(R"({"type":"browse","path":"[DEFAULT]Motor"})");
    const json reply = next(*client);
    ASSERT_EQ(reply["type"], "browseResponse");
    std::vector<std::string> paths;
    for (const auto& t : reply["tags"]) paths.push_back(t["path"]);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "[DEFAULT]Hidden"), 0);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "[DEFAULT]Motor"), 1);

    tags->writeTag("[DEFAULT]Public", kordo::tagsupport::good(2.5));
    // The id of such a subscription is the tag's path. This is the first message after the reply,
    // so browsing sends no starting values.
    const json update = next(*client);
    EXPECT_EQ(update["id"], "[DEFAULT]Public");
    EXPECT_EQ(update["value"], 2.5);

    // Browsing again must not add a second subscription, or each change would be delivered twice;
    // the count stays at 1.
    client->send(R"({"type":"browse"})");
    EXPECT_EQ(next(*client)["type"], "browseResponse");
    EXPECT_EQ(server->subscriberCount("[DEFAULT]Public"), 1u);
}

// Connections of one user with the same session id form one session, which is listed once and
// ended as a whole.
TEST_F(WebSocketServerTest, SessionsAreListedAndEndedTogether) {
    const std::string annToken = token("ann", "Operator");
    auto tab1 = connect("protocol=1&client=Vantrell&sessionId=tab-1&project=plant&token=" + annToken);
    // The first connection's details name the session.
    ASSERT_TRUE(web::test::eventually([&] { return server->connectionCount() == 1; }));
    // Differs from the first tab in the case of the client name and has no project. Neither splits
    // the session nor overwrites its details.
    auto tab2 = connect("protocol=1&client=vantrell&sessionId=tab-1&token=" + annToken);
    // Has the same session id but no user. It must stay apart, which gives two sessions for three
    // connections and keeps it alive when the other session is ended.
    auto other = connect("protocol=1&sessionId=tab-1");
    ASSERT_TRUE(web::test::eventually([&] { return server->connectionCount() == 3; }));
    auto sessions = server->listSessions();
    ASSERT_EQ(sessions.size(), 2u);
    const auto annSession = std::find_if(sessions.begin(), sessions.end(), [](auto& s) { return s.username == "ann"; });
    ASSERT_NE(annSession, sessions.end());
    EXPECT_EQ(annSession->connections, 2);
    EXPECT_EQ(annSession->kind, ClientKind::Vantrell);
    EXPECT_EQ(annSession->project, "plant");

    EXPECT_FALSE(server->terminateSession("unknown", "admin", "Admin", "127.0.0.1"));
    EXPECT_TRUE(server->terminateSession(annSession->id, "admin", "Admin", "127.0.0.1"));
    for (auto* c : {tab1.get(), tab2.get()}) {
        EXPECT_EQ(next(*c), json({{"type", "error"}, {"reason", "session_terminated"}}));
        EXPECT_FALSE(c->read(5s));
        EXPECT_EQ(c->closeCode(), 1000);
    }
    // Connections leave the count only once the close has gone through, so the test polls for it.
    ASSERT_TRUE(web::test::eventually([&] { return server->connectionCount() == 1; }));
    EXPECT_EQ(server->listSessions().size(), 1u);
    other->send(R"({"type":"ping"})");
    EXPECT_EQ(next(*other)["type"], "pong");
}

TEST_F(WebSocketServerTest, RevokedTokensAreClosedWithinAboutASecond) {
    server->startTokenExpiryWatchdog();
    auto ann = connect("protocol=1&token=" + token("ann", "Operator"));
    auto dev = connect("protocol=1&token=" + token("dev", "Developer"));
    ASSERT_TRUE(web::test::eventually([&] { return server->connectionCount() == 2; }));
    const auto revokedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(auth->revokeAllTokens("ann"));
    EXPECT_EQ(next(*ann), json({{"type", "error"}, {"reason", "token_revoked"}}));
    // The bound is looser than a second to allow for a slow machine, yet still fails if the
    // revocation is noticed only much later.
    EXPECT_LT(std::chrono::steady_clock::now() - revokedAt, 2500ms);
    EXPECT_FALSE(ann->read(5s));
    // Revoking one user's tokens must not touch another user's connection.
    dev->send(R"({"type":"ping"})");
    EXPECT_EQ(next(*dev)["type"], "pong");
}

// The sweep takes the current time as an argument, so the test can jump a day ahead without
// waiting.
TEST_F(WebSocketServerTest, SweepEndsExpiredTokensAndDayOldAnonymousConnections) {
    auto signedIn = connect("protocol=1&token=" + token("ann", "Operator"));
    auto anonymous = connect("protocol=1");
    ASSERT_TRUE(web::test::eventually([&] { return server->connectionCount() == 2; }));
    // Read after both connections are open. A sweep at this time plus 24h and 1s is therefore
    // surely more than a day after the anonymous one began.
    const auto now = std::chrono::system_clock::now();
    server->sweepConnections(now + 23h + 59min);
    EXPECT_EQ(next(*signedIn)["reason"], "token_expired");
    anonymous->send(R"({"type":"ping"})");
    EXPECT_EQ(next(*anonymous)["type"], "pong");
    server->sweepConnections(now + 24h + 1s);
    EXPECT_EQ(next(*anonymous)["reason"], "session_idle");
}

// The identity of an open connection can be replaced by a message. A message without a usable
// token changes nothing, but a token that is rejected ends the connection.
TEST_F(WebSocketServerTest, ReauthenticationReplacesOrEndsTheIdentity) {
    auto client = connect("protocol=1");
    client->send(R"({"type":"auth","token":5})");
    EXPECT_EQ(next(*client), json({{"type", "error"}, {"reason", "Auth missing token"}}));
    client->send(json{{"type", "auth"}, {"token", token("ann", "Operator")}}.dump());
    EXPECT_EQ(next(*client), json({{"type", "authOk"}}));
    // Motor was closed to this connection as long as it was anonymous, so being served here shows
    // that the new identity is in force.
    client->send(R"({"type":"subscribe","id":"m","path":"[DEFAULT]Motor"})");
    EXPECT_EQ(next(*client)["type"], "tagMeta");
    EXPECT_EQ(next(*client)["type"], "tagUpdate");
    client->send(R"({"type":"auth","token":"bad"})");
    // Two messages come before the close: authFailed as the answer to the request, then the error
    // with the reason. The earlier valid login does not keep the connection open.
    EXPECT_EQ(next(*client), json({{"type", "authFailed"}}));
    EXPECT_EQ(next(*client)["reason"], "token_invalid");
    EXPECT_FALSE(client->read(5s));
    EXPECT_EQ(client->closeCode(), 1000);
    // The subscription goes with the connection, with a short delay, so it is polled.
    ASSERT_TRUE(web::test::eventually([&] { return server->subscriberCount("[DEFAULT]Motor") == 0; }));
}

// Rights can shrink while clients are subscribed, through the policy or through a role. Both ways
// must end exactly the subscriptions that are no longer allowed.
TEST_F(WebSocketServerTest, ATighterPolicyTakesBackWhatItNoLongerOpens) {
    kordo::testsupport::LogCapture log;
    ASSERT_TRUE(auth->addRole("Floor", {security::auth::Capability::RuntimeAccess}));
    ASSERT_TRUE(auth->addUser("fay", "Correct-Horse-42", "Floor"));
    auto anonymous = connect("protocol=1");
    auto signedIn = connect("protocol=1&token=" + token("fay", "Floor"));
    const auto follow = [](WsClient& c, const std::string& id, const std::string& path) {
        c.send(json{{"type", "subscribe"}, {"id", id}, {"path", path}}.dump());
        // Reads past the tagMeta up to the first value of this id, so no old messages are left
        // over. A null json means that the connection closed; the assertion then leaves only this
        // lambda, not the test.
        for (json m = next(c); !(m["type"] == "tagUpdate" && m["id"] == id); m = next(c)) ASSERT_FALSE(m.is_null());
    };
    follow(*anonymous, "p", "[DEFAULT]Public");
    follow(*signedIn, "p", "[DEFAULT]Public");
    follow(*signedIn, "m", "[DEFAULT]Motor");

    json closed = document();
    closed["providers"][0]["tags"][0]["publicRead"] = false;
    server->applySubscriptionPolicy(closed);
    // The second call finds nothing left to drop and must not log again, which is why exactly one
    // line is expected below.
    server->applySubscriptionPolicy(closed);
    EXPECT_EQ(server->anonymousSubscriptionCount(), 0u);
    // The signed-in user keeps Public, because access for that user does not depend on publicRead.
    EXPECT_EQ(server->subscriberCount("[DEFAULT]Public"), 1u);
    const auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("Dropped 1 anonymous subscription(s) the tightened policy no longer allows.") !=
                                       std::string::npos;
                            }),
              1);

    // A role that loses RuntimeAccess keeps only what anyone may read.
    server->applySubscriptionPolicy(document());
    ASSERT_TRUE(auth->updateRole("Floor", {security::auth::Capability::ReportView}));
    // Returns the number of subscriptions dropped: Motor goes, and Public stays as it is open to
    // anyone. Calling it again gives 0.
    EXPECT_EQ(server->dropSubscriptionsWithoutRuntimeAccess(), 1u);
    EXPECT_EQ(server->subscriberCount("[DEFAULT]Motor"), 0u);
    EXPECT_EQ(server->subscriberCount("[DEFAULT]Public"), 1u);
    EXPECT_EQ(server->dropSubscriptionsWithoutRuntimeAccess(), 0u);
}

// Clients are told by close code 1001 and a reason text, with no error message before it, unlike
// the other closes in these tests, which use 1000.
TEST_F(WebSocketServerTest, ShutdownClosesEveryConnectionWithGoingAway) {
    auto a = connect("protocol=1");
    auto b = connect("protocol=1&sessionId=s");
    ASSERT_TRUE(web::test::eventually([&] { return server->connectionCount() == 2; }));
    server->shutdown();
    for (auto* c : {a.get(), b.get()}) {
        EXPECT_FALSE(c->read(5s));
        EXPECT_EQ(c->closeCode(), 1001);
        EXPECT_EQ(c->closeReason(), "Kordo is shutting down");
    }
    EXPECT_TRUE(server->listSessions().empty());
    // A handshake after shutdown is turned away the same way.
    auto late = connect("protocol=1");
    EXPECT_FALSE(late->read(5s));
    EXPECT_EQ(late->closeCode(), 1001);
}

}  // namespace
}  // namespace arvane::websocket
