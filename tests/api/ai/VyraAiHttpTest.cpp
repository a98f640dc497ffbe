// The AI endpoints over real HTTP against the scriptable model server: the
// chat's event stream (order, flushing, a client that hangs up), the body
// checks of the chat, the status page, settings edits (merges, refusals,
// concurrent writers), provider edits with their keys, and the streamed
// transcript export.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <thread>
#include <tuple>

#include "ai/AiService.h"
#include "ai/ToolRegistry.h"
#include "ai/support/ModelStub.h"
#include "api/ai/VyraAiController.h"
#include "api/support/HttpClient.h"
#include "api/support/ServerFixture.h"
#include "api/support/TestControllers.h"
#include "security/AuditLogger.h"
#include "security/SecretsManager.h"
#include "security/auth/AuthManager.h"

namespace arvane::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A recognisable text, so that a search through a reply can show whether the stored key leaked
// into it.
const std::string kApiKey = "sk-http-test-key-0123456789";

// One event of the chat stream. If the data line did not parse, data holds nlohmann's discarded
// value and no exception is thrown.
struct SseEvent {
    std::string name;
    json data;
};

// Splits a finished stream into events. For the frame "event: done\ndata: {}" the data marker is
// found at 11, so the name is the 4 characters from position 7 and the JSON starts at 18. Frames
// of another shape are skipped, so a test that expects an event sees it missing.
std::vector<SseEvent> parseEvents(const std::string& text) {
    std::vector<SseEvent> events;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find("\n\n", at);
        // Text after the last blank line is an unfinished frame and is dropped.
        if (end == std::string::npos) break;
        const std::string frame = text.substr(at, end - at);
        // Moved on before the frame is looked at; otherwise the continue below would read the same
        // frame forever.
        at = end + 2;
        SseEvent e;
        const std::size_t dataAt = frame.find("\ndata: ");
        if (frame.rfind("event: ", 0) != 0 || dataAt == std::string::npos) continue;
        e.name = frame.substr(7, dataAt - 7);
        e.data = json::parse(frame.substr(dataAt + 7), nullptr, false);
        events.push_back(std::move(e));
    }
    return events;
}

// One HTTP exchange read as it arrives, so a test can see what reached the
// client and when, and hang up half-way.
class StreamingClient {
public:
    // Connects to the loopback address and sends the whole request at once; reading is left to
    // readUntil. The caller passes the complete HTTP text, as nothing is added here.
    StreamingClient(std::uint16_t port, const std::string& request) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // After a failed connect nothing is sent and received_ stays empty. MSG_NOSIGNAL below
        // makes a send to a closed peer return an error instead of ending the test program with
        // SIGPIPE.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
        // A receive waits at most 100 ms, so that readUntil gets back to its deadline check even
        // when the server sends nothing.
        timeval tv{0, 100000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~StreamingClient() { hangUp(); }
    // Reads until `text` has arrived or the deadline passes.
    bool readUntil(const std::string& text, std::chrono::milliseconds deadline = 10s) {
        // The steady clock does not jump when the system time is changed, so the wait has a fixed
        // length.
        const auto until = std::chrono::steady_clock::now() + deadline;
        // Searches everything received so far, not just the last piece, so a text split over two
        // reads is still found, and one that arrived during an earlier call is found at once.
        while (received_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until || fd_ < 0) return false;
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0) return received_.find(text) != std::string::npos;
            // A negative result is usually the 100 ms timeout. It adds nothing, and the loop tries
            // again until the deadline.
            if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    // Closes the connection once. Setting fd_ to -1 lets the destructor run after an explicit call
    // without closing a descriptor number that may belong to something else by then.
    void hangUp() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    const std::string& received() const { return received_; }

private:
    int fd_ = -1;
    std::string received_;
};

// Runs the Vyra AI controller in a real server, with the model stub as its only provider and real
// files for settings, accounts, audit rows and secrets. Tests act through HTTP and then look at
// the service, the audit log or the requests the stub recorded to see what really happened.
class VyraAiHttp : public ::testing::Test {
protected:
    void SetUp() override {
        ai::AiService::Options options;
        options.settingsPath = state_.path() / "arvane_ai.json";
        options.databasePath = state_.path() / "arvane_ai.db";
        options.modelThreads = 2;
        service_ = std::make_unique<ai::AiService>(
            &auth_, &audit_, [] { return false; }, options);
        api::ControllerProviders providers;
        // The controller keeps a pointer to the service and a reference to the secrets, so both
        // must outlive the server. This is also the only place in the fixture where secrets_ is
        // handed on.
        providers.add(api::kVyraAiControllerRow, [&](const api::ControllerConfig&) {
            return std::make_unique<api::VyraAiController>(
                api::VyraAiController::Deps{.ai = service_.get(), .secrets = secrets_});
        });
        gw_.server().activate(std::move(providers), {.authManager = &auth_});
        gw_.gate().open();
        ai::AiSettings settings;
        ai::ProviderSettings p;
        p.id = "stub";
        p.name = "Stub";
        p.baseUrl = stub_.baseUrl() + "/v1";
        p.model = "stub-model";
        p.timeoutMs = 20000;
        // Without retries a scripted answer is used exactly once per model turn, which keeps the
        // scripts and the counts in the tests predictable.
        p.maxRetries = 0;
        p.locality = ai::ProviderLocality::Local;
        settings.providers = {p};
        settings.defaultProviderId = "stub";
        // Just these two features are switched on. Summaries stay off, which the summary test uses
        // before it turns them on itself.
        settings.features.operatorChat = true;
        settings.features.designerAssist = true;
        std::string error;
        ASSERT_TRUE(service_->settings().save(settings, &error)) << error;
        // Comes after activate and after the settings are saved: the provider "stub" is then
        // known, and the controller that was given secrets_ exists.
        ASSERT_TRUE(service_->providers().storeProviderKey("stub", kApiKey));
    }
    // Stops model work while the audit log, the accounts and the secrets are still there.
    void TearDown() override { service_->stop(); }

    // Sends JSON headers with every call and leaves Authorization out for an empty bearer, which
    // makes the call anonymous.
    HttpReply call(const std::string& bearer, const std::string& method, const std::string& target,
                   const std::string& body = {}) {
        std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
        if (!bearer.empty()) headers["Authorization"] = bearer;
        return request(gw_.port(), method, target, headers, body);
    }
    // Builds the request by hand for StreamingClient, which needs the raw text. Content-Length is
    // the byte size of the dumped body, and "Connection: close" asks the server to end the
    // connection after its answer.
    std::string rawChat(const json& body) const {
        const std::string text = body.dump();
        return "POST /api/ai/chat HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + developer_ +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
               "\r\nConnection: close\r\n\r\n" + text;
    }
    // The smallest valid chat: one user message for a feature that the fixture has switched on.
    static json chatBody(const std::string& text, bool stream) {
        return json{{"feature", "operatorChat"},
                    {"messages", json::array({{{"role", "user"}, {"content", text}}})},
                    {"stream", stream}};
    }
    // Keeps the logger's order. The tests rely on the newest row coming first, so front() is the
    // last thing that happened and back() the oldest.
    std::vector<security::AuditEntry> auditRows(const std::string& action) {
        std::vector<security::AuditEntry> rows;
        for (auto& e : audit_.query("", "", "", 500))
            if (e.action == action) rows.push_back(e);
        return rows;
    }

    // The server goes first at the end: its controllers still hold the AI
    // service while they are destroyed.
    kordo::aitest::ModelStub stub_;
    TempDir state_;
    security::auth::AuthManager auth_{std::string(48, 'k'), 3600, (state_.path() / "users.json").string(), 86400,
                                      (state_.path() / "refresh.json").string()};
    security::AuditLogger audit_{(state_.path() / "audit.db").string()};
    security::SecretsManager secrets_{(state_.path() / "arvane_secrets.json").string()};
    std::unique_ptr<ai::AiService> service_;
    RunningServer gw_;
    // Tokens for the two roles the tests compare. They are made by auth_, so they are declared
    // after it.
    const std::string admin_ = "Bearer " + auth_.issueTokenFor("ada", "Admin").value_or("");
    const std::string developer_ = "Bearer " + auth_.issueTokenFor("dev", "Developer").value_or("");
};

// A gateway without an AI service still has these routes, and they must say so clearly instead of
// failing. Nothing but the accounts and an empty secrets file is set up here.
TEST(VyraAiUnwired, EveryRouteAnswersUnavailableButOptionsStillPasses) {
    TempDir state;
    security::auth::AuthManager auth{std::string(48, 'k'), 3600, (state.path() / "users.json").string(), 86400,
                                     (state.path() / "refresh.json").string()};
    RunningServer gw;
    api::ControllerProviders providers;
    security::SecretsManager secrets{(state.path() / "secrets.json").string()};
    // The null service pointer is the case under test: the controller has to notice it on each
    // route before using it.
    providers.add(api::kVyraAiControllerRow, [&](const api::ControllerConfig&) {
        return std::make_unique<api::VyraAiController>(api::VyraAiController::Deps{.ai = nullptr, .secrets = secrets});
    });
    gw.server().activate(std::move(providers), {.authManager = &auth});
    gw.gate().open();
    const std::string admin = "Bearer " + auth.issueTokenFor("ada", "Admin").value_or("");
    // Covers reading, changing, testing and chatting, since a route that missed the check would
    // use the null pointer.
    const std::vector<std::pair<std::string, std::string>> routes{{"GET", "/api/ai/status"},
                                                                  {"GET", "/api/ai/settings"},
                                                                  {"PUT", "/api/ai/settings"},
                                                                  {"GET", "/api/ai/providers"},
                                                                  {"POST", "/api/ai/providers"},
                                                                  {"PUT", "/api/ai/providers/p1"},
                                                                  {"DELETE", "/api/ai/providers/p1"},
                                                                  {"POST", "/api/ai/providers/p1/test"},
                                                                  {"GET", "/api/ai/usage"},
                                                                  {"GET", "/api/ai/transcripts"},
                                                                  {"GET", "/api/ai/transcripts/export"},
                                                                  {"DELETE", "/api/ai/transcripts"},
                                                                  {"POST", "/api/ai/chat"},
                                                                  {"POST", "/api/ai/assist"},
                                                                  {"POST", "/api/ai/summary"}};
    for (const auto& [method, target] : routes) {
        // The same admin token and "{}" go to every route. On a wired gateway the chat route
        // answers "{}" with 400 for its unknown feature, so the 503 here shows that availability
        // is checked before the body.
        const auto reply =
            request(gw.port(), method, target, {{"Authorization", admin}, {"Content-Type", "application/json"}}, "{}");
        EXPECT_EQ(reply.status, 503) << method << " " << target;
        EXPECT_EQ(json::parse(reply.body), (json{{"error", "UNAVAILABLE"}, {"message", "Vyra is not available."}}))
            << method << " " << target;
        EXPECT_EQ(reply.header("cache-control"), "no-store");
        // The preflight request is sent without a token and must pass even though the service is
        // absent.
        const auto options = request(gw.port(), "OPTIONS", target, {}, "");
        EXPECT_EQ(options.status, 200) << target;
        EXPECT_TRUE(options.body.empty()) << target;
    }
}

// A settings file that does not parse must stay as the operator left it. The status tells what is
// wrong, each change is refused with the same reason, and a key sent along with a refused provider
// must not stay behind in the secrets.
TEST(VyraAiBrokenSettings, TheStatusShowsTheLoadErrorAndEveryChangeIsRefusedWithoutLeavingAKey) {
    TempDir state;
    // Written before the service is constructed, because the service is to meet the broken file
    // when it loads its settings.
    std::ofstream(state.path() / "arvane_ai.json") << "{not json";
    security::auth::AuthManager auth{std::string(48, 'k'), 3600, (state.path() / "users.json").string(), 86400,
                                     (state.path() / "refresh.json").string()};
    security::AuditLogger audit{(state.path() / "audit.db").string()};
    security::SecretsManager secrets{(state.path() / "arvane_secrets.json").string()};
    ai::AiService::Options options;
    options.settingsPath = state.path() / "arvane_ai.json";
    options.databasePath = state.path() / "arvane_ai.db";
    ai::AiService service(
        &auth, &audit, [] { return false; }, options);
    RunningServer gw;
    api::ControllerProviders providers;
    providers.add(api::kVyraAiControllerRow, [&](const api::ControllerConfig&) {
        return std::make_unique<api::VyraAiController>(api::VyraAiController::Deps{.ai = &service, .secrets = secrets});
    });
    gw.server().activate(std::move(providers), {.authManager = &auth});
    gw.gate().open();
    const std::string admin = "Bearer " + auth.issueTokenFor("ada", "Admin").value_or("");
    const auto call = [&](const std::string& method, const std::string& target, const std::string& body) {
        return request(gw.port(), method, target, {{"Authorization", admin}, {"Content-Type", "application/json"}},
                       body);
    };
    auto reply = call("GET", "/api/ai/status", "");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The parser's own text is read from the status and used to build the expected refusal, so the
    // test does not depend on the wording of the JSON library.
    const std::string loadError = json::parse(reply.body)["settingsFileError"].get<std::string>();
    EXPECT_FALSE(loadError.empty());
    const std::string refusal = "The Vyra settings file failed to load (" + loadError +
                                ") and will not be written over. Fix or remove it first.";
    // A complete and valid provider with a key. Only the broken settings file can be the reason
    // for its refusal.
    const json provider{{"id", "p1"},
                        {"name", "One"},
                        {"baseUrl", "http://127.0.0.1:9/v1"},
                        {"model", "m"},
                        {"apiKey", "sk-never-kept"}};
    // An empty change is refused as well: the file would be written over even if no value changed.
    for (const auto& [method, target, body] :
         {std::tuple<std::string, std::string, std::string>{"PUT", "/api/ai/settings", "{}"},
          {"POST", "/api/ai/providers", provider.dump()}}) {
        reply = call(method, target, body);
        EXPECT_EQ(reply.status, 409) << target;
        EXPECT_EQ(json::parse(reply.body), (json{{"error", "SAVE_FAILED"}, {"message", refusal}})) << target;
    }
    // The key stored ahead of the refused save was taken back out.
    EXPECT_FALSE(secrets.get(ai::providerKeyName("p1")));
    EXPECT_EQ(json::parse(call("GET", "/api/ai/providers", "").body)["providers"], json::array());
    // Stopped explicitly, as there is no fixture here to do it, and while the audit log and the
    // accounts still exist.
    service.stop();
}

// Follows one chat in which the model writes a little, asks for a tool, gets its result and then
// answers. The client has to see these steps in the order in which they happened.
TEST_F(VyraAiHttp, StreamedChatCarriesTextToolsAndDoneInOrder) {
    // The gateway registers the real read tools; here one stand-in that
    // fails is enough to see the call and its result in the stream.
    ai::ToolEntry readTags;
    readTags.name = "read_tags";
    readTags.description = "Reads tags.";
    // The chat runs as a Developer, so the tool asks for a capability that this role has;
    // otherwise the call could not reach the handler.
    readTags.capabilities = {ai::Capability::RuntimeAccess};
    readTags.handler = [](const json&, ai::ToolContext&) { return ai::toolErrorResult("NOT_FOUND", "no such tag"); };
    service_->tools().add(std::move(readTags));
    // Two model turns: the first ends in a tool call, and the second is written in three chunks
    // after the tool's result has been sent back.
    stub_.script(json::array(
        {{{"text", "Checking."}, {"toolCalls", {{{"id", "c1"}, {"name", "read_tags"}, {"arguments", "{}"}}}}},
         {{"text", "Pump 3 runs."}, {"chunks", {"Pump ", "3 ", "runs."}}}}));
    const auto reply = call(developer_, "POST", "/api/ai/chat", chatBody("Is pump 3 running?", true).dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type").rfind("text/event-stream", 0), 0u);
    EXPECT_EQ(reply.header("cache-control"), "no-cache");
    const auto events = parseEvents(reply.body);
    std::vector<std::string> names;
    std::string text;
    for (const auto& e : events) {
        // Folds neighbouring deltas into one name, because how many of them arrive depends on how
        // the text was cut. Other events are kept one by one, so a second "done" would fail. For
        // example delta, tool_call, tool_result, delta, delta, delta, done becomes five names.
        if (names.empty() || names.back() != e.name || e.name != "delta") names.push_back(e.name);
        if (e.name == "delta") text += e.data["text"].get<std::string>();
    }
    EXPECT_EQ(names, (std::vector<std::string>{"delta", "tool_call", "tool_result", "delta", "done"})) << reply.body;
    // The deltas of both turns are joined without a separator, since the stream carries the text
    // just as the model wrote it.
    EXPECT_EQ(text, "Checking.Pump 3 runs.");
    ASSERT_FALSE(events.empty());
    const json& done = events.back().data;
    // The final event repeats only the answer of the last turn, not the "Checking." that came
    // before the tool call.
    EXPECT_EQ(done["content"], "Pump 3 runs.");
    EXPECT_EQ(done["aiGenerated"], true);
    EXPECT_GT(done["transcriptId"].get<int>(), 0);
    for (const auto& e : events) {
        if (e.name == "tool_call") {
            EXPECT_EQ(e.data, (json{{"name", "read_tags"}}));
        }
        // The client learns that the tool failed but not why: the error code and the text of the
        // handler stay out of the event.
        if (e.name == "tool_result") {
            EXPECT_EQ(e.data, (json{{"name", "read_tags"}, {"ok", false}}));
        }
    }
}

// A server that collected the whole answer before sending it would pass the test above, so this
// one looks at the timing.
TEST_F(VyraAiHttp, EachEventReachesTheClientWhileTheModelIsStillWriting) {
    // Ten pieces a quarter second apart: the first must arrive long before the last is written.
    json chunks = json::array();
    for (int i = 0; i < 10; ++i) chunks.push_back("piece" + std::to_string(i) + " ");
    // Ten pieces at 250 ms take about two and a half seconds in all.
    stub_.script(json::array({{{"chunks", chunks}, {"text", "x"}, {"dripMs", 250}}}));
    StreamingClient client(gw_.port(), rawChat(chatBody("stream", true)));
    ASSERT_TRUE(client.readUntil("piece0")) << client.received();
    // When the first piece is seen, the sixth is still about 1.25 seconds away. That margin keeps
    // the check stable on a slow machine and still catches a server that buffers.
    EXPECT_EQ(client.received().find("piece5"), std::string::npos);
    EXPECT_EQ(client.received().find("event: done"), std::string::npos);
    // Reading on to the end shows that the stream finishes normally after the early look.
    ASSERT_TRUE(client.readUntil("event: done", 20s)) << client.received();
}

// Nobody reads the answer once the client is gone, so the gateway has to end its own call to the
// model, which would otherwise go on costing tokens and hold a thread.
TEST_F(VyraAiHttp, AClientThatHangsUpCancelsTheModelCall) {
    json chunks = json::array();
    for (int i = 0; i < 100; ++i) chunks.push_back("word" + std::to_string(i) + " ");
    stub_.script(json::array({{{"chunks", chunks}, {"text", "x"}, {"dripMs", 200}}}));
    {
        // Waits for the second word, so the model call is surely under way. The end of this block
        // destroys the client, and its destructor closes the connection.
        StreamingClient client(gw_.port(), rawChat(chatBody("talk for long", true)));
        ASSERT_TRUE(client.readUntil("word1 ")) << client.received();
    }
    // The gateway closes its call to the model long before the model is done (20 s).
    bool aborted = false;
    // Polls for up to about five seconds, since the gateway notices the closed connection a little
    // later. The model would need twenty seconds, so an abort seen here cannot be its normal end.
    for (int i = 0; i < 100 && !aborted; ++i) {
        const json requests = stub_.requests();
        // The stub marks a request as aborted when its caller went away. The default covers a
        // request that has no such mark yet.
        aborted = !requests.empty() && requests.back().value("aborted", false);
        if (!aborted) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(aborted) << stub_.requests().dump();
    bool audited = false;
    // The audit row is written after the call has ended, so it gets a waiting loop of its own. It
    // must record the chat as cancelled and not as a success.
    for (int i = 0; i < 100 && !audited; ++i) {
        for (const auto& row : auditRows("AI_CHAT"))
            audited = audited || row.target.find("error=CANCELLED") != std::string::npos;
        if (!audited) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(audited);
}

// Each body has one or more faults, and the expected text shows which one is reported. A fixed
// order gives a client the same message for the same body each time.
TEST_F(VyraAiHttp, ChatBodiesAreCheckedMemberByMemberInNameOrder) {
    const json message = json::array({{{"role", "user"}, {"content", "hi"}}});
    struct Case {
        json body;
        std::string message;
    };
    // "aaa" is reported ahead of the wrong "stream", and the refused feature "scriptAsk" ahead of
    // messages that are no array, because "feature" sorts before "messages". Message entries need
    // both strings, so a missing content and a bare string get the same text.
    const std::vector<Case> cases{
        {{{"feature", "operatorChat"}, {"messages", message}, {"stream", "yes"}}, "'stream' must be a boolean."},
        {{{"aaa", 1}, {"stream", "yes"}}, "Unknown field 'aaa'."},
        {{{"feature", "operatorChat"}, {"messages", message}, {"providerId", "stub"}}, "Unknown field 'providerId'."},
        {{{"feature", "scriptAsk"}, {"messages", 5}},
         "The 'scriptAsk' feature is for gateway scripts (arvane.ai.ask), not chat."},
        {{{"feature", 7}}, "'feature' must be a string."},
        {{{"messages", json::array({{{"role", "user"}}})}}, "Each message needs a string 'role' and 'content'."},
        {{{"messages", json::array({"hi"})}}, "Each message needs a string 'role' and 'content'."},
        {{{"messages", "hi"}}, "'messages' must be an array."},
        {{{"sessionId", 3}}, "'sessionId' must be a string."},
    };
    for (const auto& c : cases) {
        const auto reply = call(developer_, "POST", "/api/ai/chat", c.body.dump());
        EXPECT_EQ(reply.status, 400) << c.body.dump();
        EXPECT_EQ(json::parse(reply.body)["message"], c.message) << c.body.dump();
        EXPECT_EQ(reply.header("cache-control"), "no-store");
    }
    // An array is JSON but no object, and "{} x" has text after the end of the object. Both must
    // be refused.
    EXPECT_EQ(call(developer_, "POST", "/api/ai/chat", "[1]").status, 400);
    EXPECT_EQ(call(developer_, "POST", "/api/ai/chat", "{} x").status, 400);
    // None of the refused bodies may have reached the model, where it would have cost tokens.
    EXPECT_TRUE(stub_.requests().empty());
    // A refusal before the chat starts is a plain JSON error even when a stream was asked for.
    service_->stop();
    // The status can still be 503 because no event has been sent yet; once a stream has begun its
    // status line is out and could not change. TearDown stops the service a second time after
    // this.
    const auto refused = call(developer_, "POST", "/api/ai/chat", chatBody("hi", true).dump());
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(json::parse(refused.body)["error"], "STOPPING");
}

// Tests both sides of each route's size limit. A body at the limit has to get as far as the
// route's own checks, and one byte more has to be turned away for its size alone.
TEST_F(VyraAiHttp, ABodyOfExactlyTheLimitIsReadAndOneByteMoreIsNot) {
    struct Case {
        std::string target;
        std::size_t limit;
        std::string messageAtLimit;  // what the route says of an empty object
    };
    // Each limit belongs to one route, so every route is tried with its own number. The messages
    // are those an empty object earns, which shows that the padded body was really parsed.
    const std::vector<Case> cases{
        {"/api/ai/chat", 1654784, "Unknown feature ''."},
        {"/api/ai/assist", 376832, "'editor' must be \"script\", \"namedQuery\" or \"expression\"."},
        {"/api/ai/summary", 8192, "'scope' must be an object {kind, id}."},
    };
    // White space after an empty object: valid JSON of exactly the size asked.
    const auto padded = [](std::size_t size) { return "{}" + std::string(size - 2, ' '); };
    for (const auto& c : cases) {
        // For the summary route this is 8193 bytes: the two braces and 8191 spaces.
        auto reply = call(developer_, "POST", c.target, padded(c.limit + 1));
        EXPECT_EQ(reply.status, 413) << c.target;
        EXPECT_EQ(json::parse(reply.body),
                  (json{{"error", "PAYLOAD_TOO_LARGE"}, {"message", "The request is too large."}}))
            << c.target;
        // At 8192 bytes the same content is read, and the answer changes from 413 to 400.
        reply = call(developer_, "POST", c.target, padded(c.limit));
        EXPECT_EQ(reply.status, 400) << c.target;
        EXPECT_EQ(json::parse(reply.body)["message"], c.messageAtLimit) << c.target;
    }
    EXPECT_TRUE(stub_.requests().empty());
}

// The status page tells an administrator which provider is in use and where data is sent, and it
// must not give away the key while doing so.
TEST_F(VyraAiHttp, StatusShowsTheActiveProviderAndWhereDataGoes) {
    auto reply = call(admin_, "GET", "/api/ai/status");
    ASSERT_EQ(reply.status, 200) << reply.body;
    json status = json::parse(reply.body);
    EXPECT_EQ(status["configured"], true);
    // The whole object is compared, so a member added to this view by accident would be noticed.
    EXPECT_EQ(
        status["activeProvider"],
        (json{{"id", "stub"}, {"name", "Stub"}, {"model", "stub-model"}, {"locality", "local"}, {"chatOnly", false}}));
    EXPECT_EQ(status["secretsAvailable"], true);
    EXPECT_EQ(status["restartRequired"], false);
    ASSERT_EQ(status["egress"]["features"].size(), 5u);
    EXPECT_EQ(status["egress"]["features"][4]["dataClasses"][1], "Whatever data the script passes in (up to 32 KB)");
    // The destination is host and port only: the scheme and the "/v1" path of the base URL are
    // left out.
    EXPECT_EQ(status["egress"]["providers"][0]["destination"], "127.0.0.1:" + std::to_string(stub_.port()));
    // Searches the raw body and not one member, so the key is found wherever it might turn up.
    EXPECT_EQ(reply.body.find(kApiKey), std::string::npos);
    // A Developer may chat but may not see the status, so role and sign-in are told apart by 403
    // and 401.
    EXPECT_EQ(call(developer_, "GET", "/api/ai/status").status, 403);
    EXPECT_EQ(call("", "GET", "/api/ai/status").status, 401);

    // A disabled default provider is listed as active yet nothing is configured.
    ai::AiSettings s = service_->settings().snapshot();
    s.providers[0].enabled = false;
    ASSERT_TRUE(service_->settings().save(s));
    status = json::parse(call(admin_, "GET", "/api/ai/status").body);
    EXPECT_EQ(status["configured"], false);
    // There are two meanings of active here. The egress list marks the default provider even when
    // it is disabled, while activeProvider is null because no provider can answer.
    EXPECT_TRUE(status["activeProvider"].is_null());
    EXPECT_EQ(status["egress"]["providers"][0]["isActive"], true);
    EXPECT_EQ(status["egress"]["providers"][0]["enabled"], false);

    // Edge cases of the host shown to administrators. Without "://" there is no host to show. User
    // and password must not appear, and the host starts after the last "@", so "a@b@" is dropped
    // as a whole. An empty scheme is accepted.
    const std::vector<std::pair<std::string, std::string>> hosts{
        {"127.0.0.1:8080", ""},
        {"https://api.example.com", "api.example.com"},
        {"https://user:pw@host.example:8443/v1?x=1", "host.example:8443"},
        {"http://a@b@c.example/p", "c.example"},
        {"://bare/x", "bare"},
    };
    for (const auto& [url, host] : hosts) EXPECT_EQ(api::hostOfUrl(url), host) << url;
}

// A settings change names only what should differ. Everything else must survive the merge, and a
// refused change must leave neither a new value nor an audit row.
TEST_F(VyraAiHttp, SettingsEditsMergeAreCheckedAndAudited) {
    auto reply = call(admin_, "PUT", "/api/ai/settings",
                      json{{"chatDeadlineSec", 60}, {"features", {{"summaries", false}, {"agents", true}}}}.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    json view = json::parse(reply.body);
    EXPECT_EQ(view["features"]["operatorChat"], true);  // untouched by the merge
    EXPECT_EQ(view["features"]["agents"], true);
    // Providers have their own routes and are left out of this view, so that a client cannot send
    // them back here by mistake.
    EXPECT_FALSE(view.contains("providers"));
    EXPECT_EQ(view["restartRequired"], false);
    auto rows = auditRows("AI_SETTINGS_UPDATE");
    ASSERT_EQ(rows.size(), 1u);
    // The row lists the members that were sent, nested ones with a dot and in name order.
    // Summaries were already off in this fixture and are listed all the same.
    EXPECT_EQ(rows[0].target, "chatDeadlineSec=60 features.agents=true features.summaries=false");

    struct Case {
        json body;
        int status;
        std::string message;
    };
    // The first four are refused with 400 for unknown names or wrong types, before anything is
    // saved. The last is well formed but its value is out of range, which the settings refuse on
    // saving, hence 409.
    const std::vector<Case> cases{
        {{{"providers", json::array()}},
         400,
         "Unknown or read-only setting 'providers'. Providers have their own routes."},
        {{{"features", true}}, 400, "'features' must be an object."},
        {{{"features", {{"chat", true}}}}, 400, "Unknown field 'features.chat'."},
        {{{"zeta", 1}, {"alpha", 1}}, 400, "Unknown or read-only setting 'alpha'. Providers have their own routes."},
        {{{"maxToolSteps", 50}}, 409, "The tool step limit must be 1-20."},
    };
    for (const auto& c : cases) {
        reply = call(admin_, "PUT", "/api/ai/settings", c.body.dump());
        EXPECT_EQ(reply.status, c.status) << c.body.dump() << reply.body;
        EXPECT_EQ(json::parse(reply.body)["message"], c.message) << c.body.dump();
    }
    // Still the one row of the successful change.
    EXPECT_EQ(auditRows("AI_SETTINGS_UPDATE").size(), 1u);
    reply = call(admin_, "PUT", "/api/ai/settings", "{}");
    ASSERT_EQ(reply.status, 200);
    // An empty object is a valid save that changes nothing. It gets a row of its own, and front()
    // is that newest row.
    EXPECT_EQ(auditRows("AI_SETTINGS_UPDATE").front().target, "no change");
}

// Walks through the ways a provider edit can fail and pins the status, code and text of each, then
// repeats two edits without a secrets store.
TEST_F(VyraAiHttp, ProviderRoutesAnswerEachRefusalWithItsStatusAndText) {
    // Valid as it stands. The creation cases that start from it are refused for the one member
    // they add or replace.
    const json good{{"id", "p2"}, {"name", "Two"}, {"baseUrl", "https://api.example.com/v1"}, {"model", "m"}};
    // Takes the object by value, so each case changes its own copy and "good" stays as it is for
    // the next.
    const auto with = [&](json body, const char* name, json value) {
        body[name] = std::move(value);
        return body.dump();
    };
    struct Case {
        std::string method, target, body;
        int status;
        std::string error, message;
    };
    // A key with a tab or of 4097 bytes gets the same refusal, while 4096 bytes are accepted in
    // the next test. A timeout of 5 is in milliseconds and so below the lower bound of one second.
    // An id may not be changed, whether the new value has the wrong type or is just another name.
    const std::vector<Case> cases{
        {"POST", "/api/ai/providers", "[1]", 400, "BAD_REQUEST", "Body must be a JSON object."},
        {"POST", "/api/ai/providers", with(good, "bogus", 1), 400, "BAD_REQUEST", "Unknown provider field 'bogus'."},
        {"POST", "/api/ai/providers", with(good, "apiKey", 5), 400, "BAD_REQUEST", "'apiKey' must be a string."},
        {"POST", "/api/ai/providers", with(good, "apiKey", "sk-\tx"), 400, "BAD_REQUEST",
         "The API key contains characters a key cannot have."},
        {"POST", "/api/ai/providers", with(good, "apiKey", std::string(4097, 'k')), 400, "BAD_REQUEST",
         "The API key contains characters a key cannot have."},
        {"POST", "/api/ai/providers", with(good, "id", "stub"), 409, "ALREADY_EXISTS",
         "A provider with the id 'stub' already exists."},
        {"POST", "/api/ai/providers", json{{"name", "No id"}, {"baseUrl", "http://h/v1"}, {"model", "m"}}.dump(), 400,
         "BAD_REQUEST",
         "Provider '': The provider id must be 1-32 characters: lowercase letters, digits, '-' or '_', starting with a "
         "letter or digit."},
        {"PUT", "/api/ai/providers/ghost", "{}", 404, "NOT_FOUND", "No provider with that id."},
        {"PUT", "/api/ai/providers/stub", "", 400, "BAD_REQUEST", "Body must be a JSON object."},
        {"PUT", "/api/ai/providers/stub", R"({"id":5})", 400, "BAD_REQUEST", "A provider's id cannot be changed."},
        {"PUT", "/api/ai/providers/stub", R"({"id":"other"})", 400, "BAD_REQUEST",
         "A provider's id cannot be changed."},
        {"PUT", "/api/ai/providers/stub", R"({"timeoutMs":5})", 400, "BAD_REQUEST",
         "Provider 'stub': The timeout must be between 1 and 600 seconds."},
        {"PUT", "/api/ai/providers/stub", R"({"apiKey":[]})", 400, "BAD_REQUEST", "'apiKey' must be a string."},
        {"DELETE", "/api/ai/providers/ghost", "", 404, "NOT_FOUND", "No provider with that id."},
        {"POST", "/api/ai/providers/ghost/test", "", 404, "NOT_FOUND", "No provider with that id."},
    };
    for (const auto& c : cases) {
        const auto reply = call(admin_, c.method, c.target, c.body);
        // Cuts the body short, as one case carries a key of several thousand characters.
        const std::string what = c.method + " " + c.target + " " + c.body.substr(0, 60);
        EXPECT_EQ(reply.status, c.status) << what << " " << reply.body;
        EXPECT_EQ(json::parse(reply.body), (json{{"error", c.error}, {"message", c.message}})) << what;
        EXPECT_EQ(reply.header("cache-control"), "no-store") << what;
    }
    // After all refusals the fixture's provider is still the only one, no audit row claims a
    // creation or update, and the model was not called.
    EXPECT_EQ(service_->settings().snapshot().providers.size(), 1u);
    EXPECT_TRUE(auditRows("AI_PROVIDER_CREATE").empty());
    EXPECT_TRUE(auditRows("AI_PROVIDER_UPDATE").empty());
    EXPECT_TRUE(stub_.requests().empty());

    // Without a secret store a key can be neither kept nor dropped.
    service_->providers().setSecretStore(nullptr);
    auto reply = call(admin_, "POST", "/api/ai/providers", with(good, "apiKey", "sk-new"));
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(json::parse(reply.body)["message"],
              "The gateway's secrets store is not available, so a key cannot be saved.");
    // An empty key means "remove the stored key". That needs the store too, so it is refused
    // instead of pretending that the key is gone.
    reply = call(admin_, "PUT", "/api/ai/providers/stub", R"({"apiKey":""})");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(json::parse(reply.body)["error"], "SECRETS_UNAVAILABLE");
    EXPECT_EQ(json::parse(reply.body)["message"],
              "The gateway's secrets store is not available, so a key cannot be changed.");
    // The store is put back before the last check, which reads through it: the refused removal
    // must have left the old key in place.
    service_->providers().setSecretStore(&secrets_);
    EXPECT_TRUE(service_->providers().hasProviderKey("stub"));
}

// A key belongs to the address it was entered for. The test creates two providers, edits them in
// several ways, deletes one and finally compares the audit rows with everything that was done.
TEST_F(VyraAiHttp, ProviderKeysStayWithTheirDestinationAndChangesAreAudited) {
    // 4096 bytes is the longest key that is accepted; one more is refused in the test above.
    const std::string key(4096, 'k');
    // The three bullets are the mask shown in place of a stored key. Sent for a new provider they
    // must count as no key and not be stored as one. The provider is disabled, which matters for
    // the choice of a new default below.
    json p2{{"id", "p2"},
            {"name", "Two"},
            {"baseUrl", "https://api.example.com:8443/v1"},
            {"model", "m"},
            {"apiKey", "\u2022\u2022\u2022"},
            {"enabled", false},
            {"budget", {{"monthlyTokens", 9}}}};
    auto reply = call(admin_, "POST", "/api/ai/providers", p2.dump());
    ASSERT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["hasKey"], false);
    EXPECT_EQ(json::parse(reply.body)["restartRequired"], false);
    // "isDefault" is accepted in the body but has no effect, as the checks after the creation
    // show.
    const json p3{{"id", "p3"},       {"name", "Three"},       {"baseUrl", "http://10.0.0.5/v1"},
                  {"model", "m"},     {"locality", "private"}, {"apiKey", key},
                  {"isDefault", true}};
    reply = call(admin_, "POST", "/api/ai/providers", p3.dump());
    ASSERT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["hasKey"], true);
    EXPECT_EQ(json::parse(reply.body)["isDefault"], false);  // only the settings choose the default
    EXPECT_EQ(service_->settings().snapshot().defaultProviderId, "stub");

    // A list entry sent back as it came changes nothing it should not; a budget merges.
    json listed = json::parse(call(admin_, "GET", "/api/ai/providers").body)["providers"][1];
    // These two members belong to the view of a provider and not to its stored settings. They are
    // ignored instead of refused, so that a client can edit a list entry and send it back whole.
    listed["chatOnly"] = true;
    listed["isDefault"] = true;
    // Replaces the budget in the request with one member. The stored monthly value of 9 must
    // survive next to the new daily value.
    listed["budget"] = {{"dailyTokens", 5}};
    reply = call(admin_, "PUT", "/api/ai/providers/p2", listed.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    json out = json::parse(reply.body);
    EXPECT_EQ(out["budget"]["dailyTokens"], 5);
    EXPECT_EQ(out["budget"]["monthlyTokens"], 9);
    EXPECT_EQ(out["chatOnly"], false);
    EXPECT_EQ(service_->settings().snapshot().defaultProviderId, "stub");

    // The mask leaves the key; an empty key drops it; a new address drops it too.
    ASSERT_EQ(call(admin_, "PUT", "/api/ai/providers/p3", R"({"apiKey":"\u2022\u2022\u2022"})").status, 200);
    // Read from the secrets themselves: the mask has left the real key untouched.
    EXPECT_EQ(secrets_.get(ai::providerKeyName("p3")), key);
    ASSERT_EQ(call(admin_, "PUT", "/api/ai/providers/p3", R"({"apiKey":""})").status, 200);
    EXPECT_FALSE(service_->providers().hasProviderKey("p3"));
    // Sets a second key, so that the change of address in the next request has something to drop.
    ASSERT_EQ(call(admin_, "PUT", "/api/ai/providers/p3", R"({"apiKey":"sk-second"})").status, 200);
    reply = call(admin_, "PUT", "/api/ai/providers/p3", R"({"baseUrl":"http://10.0.0.6/v1"})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The new address came without a key. Keeping the old one would send it to a host it was not
    // entered for.
    EXPECT_EQ(json::parse(reply.body)["hasKey"], false);

    // A delete the settings cannot stand is refused and the key stays.
    ASSERT_EQ(call(admin_, "PUT", "/api/ai/settings", R"({"scriptAskProviderId":"stub"})").status, 200);
    // The settings still name "stub" as the script provider, so removing it would leave them
    // pointing at nothing. The save is refused, and the key must not have been deleted ahead of
    // it.
    reply = call(admin_, "DELETE", "/api/ai/providers/stub");
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(json::parse(reply.body),
              (json{{"error", "SAVE_FAILED"}, {"message", "The script provider 'stub' does not exist."}}));
    EXPECT_TRUE(service_->providers().hasProviderKey("stub"));
    ASSERT_EQ(call(admin_, "PUT", "/api/ai/settings", R"({"scriptAskProviderId":""})").status, 200);
    // Deleting the default hands it to the first enabled provider left.
    reply = call(admin_, "DELETE", "/api/ai/providers/stub");
    // p2 comes first in the list but was created disabled, so the default passes on to p3.
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json::parse(reply.body),
              (json{{"deleted", "stub"}, {"defaultProviderId", "p3"}, {"restartRequired", false}}));
    EXPECT_FALSE(service_->providers().hasProviderKey("stub"));

    // The rows come newest first, and inserting each at the front turns them round into the order
    // of the calls.
    const auto targets = [&](const std::string& action) {
        std::vector<std::string> out;
        for (const auto& row : auditRows(action)) out.insert(out.begin(), row.target);  // oldest first
        return out;
    };
    // p2 gave no locality and is recorded as cloud. Its mask was not stored, hence
    // keyStored=false.
    EXPECT_EQ(targets("AI_PROVIDER_CREATE"),
              (std::vector<std::string>{"id=p2 locality=cloud host=api.example.com:8443 keyStored=false",
                                        "id=p3 locality=private host=10.0.0.5 keyStored=true"}));
    // In order: the edited list entry, the mask, the empty key, the second key and the new
    // address. The last one shows "cleared" although the request did not mention a key.
    EXPECT_EQ(targets("AI_PROVIDER_UPDATE"),
              (std::vector<std::string>{"id=p2 locality=cloud key=unchanged", "id=p3 locality=private key=unchanged",
                                        "id=p3 locality=private key=cleared", "id=p3 locality=private key=set",
                                        "id=p3 locality=private key=cleared"}));
    EXPECT_EQ(targets("AI_PROVIDER_DELETE"), std::vector<std::string>{"id=stub"});
    // Goes through the rows of every action, as a key must not show up in any of them.
    for (const auto& row : audit_.query("", "", "", 500)) {
        EXPECT_EQ(row.target.find("sk-second"), std::string::npos);
        EXPECT_EQ(row.target.find(key), std::string::npos);
    }
}

// A settings save writes the whole document. If two requests read the same state, the later save
// would remove the provider that the earlier one had added.
TEST_F(VyraAiHttp, ConcurrentSettingsWritersNeverLoseAChange) {
    // Each writer adds its own provider while others switch features: every
    // provider must survive, which needs the read-change-save to be serialised.
    std::vector<std::thread> writers;
    // Successes are counted from several threads, so the counter is atomic, and it is compared
    // only after all threads have ended.
    std::atomic<int> created{0};
    for (int i = 0; i < 8; ++i) {
        // Takes i by value. By reference all writers would share the loop variable while it
        // changes.
        writers.emplace_back([&, i] {
            const json provider{{"id", "p" + std::to_string(i)},
                                {"name", "P"},
                                {"baseUrl", "http://127.0.0.1:9/v1"},
                                {"model", "m"},
                                {"expectsKey", false}};
            if (call(admin_, "POST", "/api/ai/providers", provider.dump()).status == 201) ++created;
            // Its result is not checked: it is here to compete with the provider saves for the
            // same document.
            call(admin_, "PUT", "/api/ai/settings", json{{"features", {{"agents", i % 2 == 0}}}}.dump());
        });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(created.load(), 8);
    // The eight new providers and the fixture's own one.
    EXPECT_EQ(service_->settings().snapshot().providers.size(), 9u);
}

// Fills the store with rows on both sides of a day boundary and then checks the export, its time
// filters, the list and the deletion by counting rows.
TEST_F(VyraAiHttp, TranscriptExportIsStreamedWithParsedTimes) {
    for (int i = 0; i < 230; ++i) {
        ai::TranscriptRow row;
        // Thirty rows lie one second before midnight UTC and the other 200 at eight the next
        // morning. Principals alternate, so each group is split in half.
        row.ts = i < 30 ? "2024-05-31T23:59:59Z" : "2024-06-01T08:00:00Z";
        row.principal = i % 2 == 0 ? "user:ann" : "user:bob";
        row.role = "Admin";
        row.feature = "operatorChat";
        row.body = json{{"messages", json::array()}, {"reply", "r" + std::to_string(i)}};
        // A positive result is the id of the new row.
        ASSERT_GT(service_->store().insertTranscript(row), 0);
    }
    auto reply = call(admin_, "GET", "/api/ai/transcripts/export");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // Only the start of the file name is compared, as the rest changes.
    EXPECT_NE(reply.header("content-disposition").find("attachment; filename=\"vyra-transcripts-"), std::string::npos);
    EXPECT_EQ(reply.header("cache-control"), "no-store");
    // Written in name order as every AI reply, the count before the rows.
    EXPECT_EQ(reply.body.rfind("{\"count\":230,\"exportedAt\":\"", 0), 0u) << reply.body.substr(0, 80);
    json file = json::parse(reply.body);
    EXPECT_EQ(file["count"], 230);
    ASSERT_EQ(file["transcripts"].size(), 230u);
    // The export is oldest first, so the last element is the last row inserted.
    EXPECT_EQ(file["transcripts"][229]["body"]["reply"], "r229");
    EXPECT_EQ(file["transcripts"][0]["usage"], (json{{"promptTokens", 0}, {"completionTokens", 0}}));

    // Times in any ISO form are read; "+02:00" puts 09:30 local at 07:30 UTC.
    reply = call(admin_, "GET", "/api/ai/transcripts/export?from=2024-06-01T09:30:00%2B02:00&principal=user:ann");
    ASSERT_EQ(reply.status, 200) << reply.body;
    file = json::parse(reply.body);
    // From 07:30 UTC on there are the 200 morning rows, and half of them belong to ann. If the
    // offset were ignored, 09:30 would lie after all rows and the count would be 0. The plus sign
    // is sent as "%2B" because a bare one is read as a space in a query.
    EXPECT_EQ(file["count"], 100);
    reply = call(admin_, "GET", "/api/ai/transcripts/export?to=2024-06-01");
    // A date without a time stands for its first moment, so only the 30 rows of the day before are
    // left.
    EXPECT_EQ(json::parse(reply.body)["count"], 30);
    reply = call(admin_, "GET", "/api/ai/transcripts/export?from=2030-01-01T00:00:00Z");
    ASSERT_EQ(reply.status, 200) << reply.body;
    file = json::parse(reply.body);
    // An empty result is still a complete file with an empty array, not an error, and it is
    // audited with its count.
    EXPECT_EQ(file["count"], 0);
    EXPECT_EQ(file["transcripts"], json::array());
    EXPECT_EQ(auditRows("AI_TRANSCRIPT_EXPORT").front().target, "count=0");
    // A word, a month 13, an hour 25 and text after the zone: none may be quietly taken as some
    // other time.
    for (const std::string bad : {"yesterday", "2024-13-01", "2024-06-01T25:00", "2024-06-01Z1"}) {
        reply = call(admin_, "GET", "/api/ai/transcripts/export?from=" + bad);
        EXPECT_EQ(reply.status, 400) << bad;
    }
    EXPECT_EQ(call(developer_, "GET", "/api/ai/transcripts/export").status, 403);
    const auto rows = auditRows("AI_TRANSCRIPT_EXPORT");
    // The four successful exports. Neither the four bad times nor the Developer's refused call
    // adds a row under this action.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].target.rfind("count=", 0), 0u);

    // Paging and bounds of the list.
    reply = call(admin_, "GET", "/api/ai/transcripts?limit=1000");
    // A limit above the maximum is cut to 200, and below, a limit of 0 is raised to 1. Neither is
    // refused.
    EXPECT_EQ(json::parse(reply.body)["transcripts"].size(), 200u);
    reply = call(admin_, "GET", "/api/ai/transcripts?limit=0");
    EXPECT_EQ(json::parse(reply.body)["transcripts"].size(), 1u);
    // The list leaves the conversation text out; the export is where bodies are delivered.
    EXPECT_FALSE(json::parse(reply.body)["transcripts"][0].contains("body"));
    reply = call(admin_, "DELETE", "/api/ai/transcripts?olderThanDays=-1");
    EXPECT_EQ(json::parse(reply.body)["message"], "olderThanDays must be a whole number of days, 0-3650.");
    reply = call(admin_, "DELETE", "/api/ai/transcripts");
    // The refused call before this one removed nothing, and without olderThanDays all 230 rows go.
    EXPECT_EQ(json::parse(reply.body)["removed"], 230);
}

// A suggestion is checked before it is offered. One that fails is sent back to the model once with
// the reason, and a second failure ends the request. Explanations are not code and skip the check.
TEST_F(VyraAiHttp, AssistRetriesOnceWhenTheSuggestionFailsItsChecks) {
    const json fix{{"editor", "namedQuery"}, {"action", "fix"}, {"text", "SELECT * FROM t;"}, {"error", "near ';'"}};
    // The first answer holds two statements, one of them a DROP, and must fail. The second is a
    // single SELECT and passes.
    stub_.script(
        json::array({{{"text", "```sql\nSELECT * FROM t; DROP TABLE t\n```"}},
                     {{"text", "```sql\nSELECT * FROM t\n```"}, {"usage", {{"prompt", 5}, {"completion", 3}}}}}));
    auto reply = call(developer_, "POST", "/api/ai/assist", fix.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    json out = json::parse(reply.body);
    // The code fence around the model's answer has been taken off.
    EXPECT_EQ(out["suggestion"], "SELECT * FROM t");
    EXPECT_EQ(out["scope"], "text");
    EXPECT_EQ(out["attempts"], 2);
    EXPECT_EQ(out["validation"]["ok"], true);
    // Usage covers both turns. The second one is scripted with 5 prompt tokens, so the other 11
    // belong to the first answer, which must be paid for although it was rejected.
    EXPECT_EQ(out["usage"]["promptTokens"], 16);
    EXPECT_FALSE(out.contains("explanation"));
    // The retry told the model what was wrong with its first answer.
    const std::string retry = stub_.requests().back()["body"].get<std::string>();
    // The retry has to hold both the complaint and the rejected code, or the model could not know
    // what to change.
    EXPECT_NE(retry.find("Your code did not pass the gateway's checks"), std::string::npos);
    EXPECT_NE(retry.find("DROP"), std::string::npos);

    // Failing twice: nothing is offered.
    stub_.script(json::array({{{"text", "```\nDELETE FROM t\n```"}}, {{"text", "```\nUPDATE t SET a = 1\n```"}}}));
    reply = call(developer_, "POST", "/api/ai/assist", fix.dump());
    // The user gets the verdict but no suggestion. 422 marks an answer that failed its checks, as
    // opposed to a fault in the request.
    EXPECT_EQ(reply.status, 422) << reply.body;
    out = json::parse(reply.body);
    EXPECT_EQ(out["error"], "VALIDATION_FAILED");
    EXPECT_EQ(out["validation"]["ok"], false);
    EXPECT_EQ(out["message"].get<std::string>().rfind("The suggestion failed validation twice", 0), 0u);
    auto rows = auditRows("AI_ASSIST");
    ASSERT_EQ(rows.size(), 2u);
    // rows[0] is the newest, the request that failed twice; rows[1] is the earlier one that
    // succeeded on its retry.
    EXPECT_NE(rows[0].target.find("attempts=2"), std::string::npos);
    EXPECT_NE(rows[0].target.find("valid=no"), std::string::npos);
    EXPECT_NE(rows[1].target.find("valid=yes"), std::string::npos);

    // Explain: the answer as written, never checked; complete: inserted at the end.
    stub_.script(json::array({{{"text", "It reads every row."}}, {{"text", "```\n WHERE a = 1\n```"}}}));
    reply = call(developer_, "POST", "/api/ai/assist",
                 json{{"editor", "namedQuery"}, {"action", "explain"}, {"text", "SELECT * FROM t"}}.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    out = json::parse(reply.body);
    // The answer goes into "explanation" and "suggestion" is missing, so a client cannot insert
    // prose into an editor by mistake.
    EXPECT_EQ(out["explanation"], "It reads every row.");
    EXPECT_FALSE(out.contains("suggestion"));
    EXPECT_EQ(out["aiGenerated"], true);
    reply = call(developer_, "POST", "/api/ai/assist",
                 json{{"editor", "namedQuery"}, {"action", "complete"}, {"text", "SELECT * FROM t"}}.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    // A completion is inserted at the cursor, whereas the fix above replaced the text. No cursor
    // was sent, so it is taken to be at the end: "SELECT * FROM t" has 15 bytes.
    EXPECT_EQ(json::parse(reply.body)["scope"], "cursor");
    EXPECT_NE(stub_.requests().back()["body"].get<std::string>().find("Cursor: byte 15 of 15."), std::string::npos);
}

// Requests the assist route has to refuse by itself. The expected texts also fix the order of the
// checks, and at the end the stub must not have been called.
TEST_F(VyraAiHttp, AssistRequestsAreCheckedBeforeAnyModelTurn) {
    struct Case {
        json body;
        int status;
        std::string message;
    };
    // Unknown names come first, then types, then allowed values, then sizes and content. 16385 and
    // 65537 are one byte over 16 KB and 64 KB. In the last case the text is one character of two
    // bytes, so byte 1 lies in its middle and nothing could be inserted there.
    const std::vector<Case> cases{
        {{{"editor", 5}, {"zzz", 1}}, 400, "Unknown field 'zzz'."},
        {{{"editor", 5}}, 400, "'editor' must be a string."},
        {{{"cursor", nullptr}}, 400, "'cursor' must be a non-negative integer (a UTF-8 byte offset)."},
        {{{"cursor", 3.5}}, 400, "'cursor' must be a non-negative integer (a UTF-8 byte offset)."},
        {{{"cursor", -1}}, 400, "'cursor' must be a non-negative integer (a UTF-8 byte offset)."},
        {json::object(), 400, "'editor' must be \"script\", \"namedQuery\" or \"expression\"."},
        {{{"editor", "script"}, {"action", "rewrite"}},
         400,
         "'action' must be \"explain\", \"fix\", \"generate\" or \"complete\"."},
        {{{"editor", "script"}, {"action", "fix"}, {"selection", std::string(16385, 'x')}},
         413,
         "'selection' is over 16 KB."},
        {{{"editor", "script"}, {"action", "fix"}, {"text", std::string(65537, 'x')}}, 413, "'text' is over 64 KB."},
        {{{"editor", "script"}, {"action", "fix"}}, 400, "'text' must not be empty."},
        {{{"editor", "script"}, {"action", "generate"}},
         400,
         "Generate needs 'text' (the comment or description) or a 'selection'."},
        {{{"editor", "script"}, {"action", "fix"}, {"text", "abc"}, {"selection", "x"}},
         400,
         "'selection' must be part of 'text'."},
        {{{"editor", "script"}, {"action", "complete"}, {"text", "\xC3\xA9"}, {"cursor", 1}},
         400,
         "'cursor' must be a byte offset inside 'text', on a character boundary."},
    };
    for (const auto& c : cases) {
        const auto reply = call(developer_, "POST", "/api/ai/assist", c.body.dump());
        EXPECT_EQ(reply.status, c.status) << c.body.dump().substr(0, 80);
        EXPECT_EQ(json::parse(reply.body)["message"], c.message) << c.body.dump().substr(0, 80);
    }
    // One byte over the route's limit for the whole body, which is larger than the limits of its
    // single members.
    EXPECT_EQ(call(developer_, "POST", "/api/ai/assist", std::string(376833, ' ')).status, 413);
    EXPECT_EQ(call("", "POST", "/api/ai/assist", "{}").status, 401);
    EXPECT_TRUE(stub_.requests().empty());
    const auto rows = auditRows("AI_ASSIST");
    ASSERT_FALSE(rows.empty());
    // No request of this test succeeds, so the rows can only come from refusals; back() is the
    // oldest of them.
    EXPECT_EQ(rows.back().result, "denied");
}

// Covers the request checks, the switch for the feature, the shortening of large data, the
// filtering of citations and the cache, in that order, as each part builds on the one before.
TEST_F(VyraAiHttp, SummaryRequestsAreCheckedThenCachedPerReach) {
    struct Case {
        json body;
        std::string message;
    };
    // The kind is matched with its exact spelling, so "TagFolder" is refused. "*" stands for every
    // alarm and makes no sense for a device. A missing id counts as empty, while an id of the
    // wrong type or an extra member breaks the shape of the scope.
    const std::vector<Case> cases{
        {{{"zeta", 1}, {"alpha", 2}, {"scope", {{"kind", "device"}, {"id", "P1"}}}}, "Unknown field 'alpha'."},
        {{{"refresh", true}}, "'scope' must be an object {kind, id}."},
        {{{"scope", {{"kind", "device"}, {"id", 7}}}}, "'scope' takes the strings 'kind' and 'id' only."},
        {{{"scope", {{"kind", "device"}, {"id", "P1"}, {"name", "x"}}}},
         "'scope' takes the strings 'kind' and 'id' only."},
        {{{"scope", {{"kind", "device"}, {"id", "P1"}}}, {"refresh", "yes"}}, "'refresh' must be a boolean."},
        {{{"scope", {{"kind", "device"}}}}, "'scope.id' must be 1 to 512 bytes."},
        {{{"scope", {{"kind", "TagFolder"}, {"id", "x"}}}},
         "'scope.kind' must be \"tagFolder\", \"udtInstance\", \"device\", \"screen\" or \"alarmGroup\"."},
        {{{"scope", {{"kind", "device"}, {"id", "a\tb"}}}}, "'scope.id' must not contain control characters."},
        {{{"scope", {{"kind", "device"}, {"id", "*"}}}},
         "\"*\" (every alarm) is only a scope for kind \"alarmGroup\"."},
    };
    for (const auto& c : cases) {
        const auto reply = call(developer_, "POST", "/api/ai/summary", c.body.dump());
        EXPECT_EQ(reply.status, 400) << c.body.dump();
        EXPECT_EQ(json::parse(reply.body)["message"], c.message) << c.body.dump();
    }
    const json request{{"scope", {{"kind", "tagFolder"}, {"id", "[DEFAULT]Line1"}}}};
    auto reply = call(developer_, "POST", "/api/ai/summary", request.dump());
    // The malformed bodies above were answered with 400 although the feature was off, so the body
    // is checked before the switch.
    EXPECT_EQ(reply.status, 403) << reply.body;  // the feature is off
    EXPECT_EQ(call(developer_, "POST", "/api/ai/summary", std::string(8193, ' ')).status, 413);

    ai::AiSettings s = service_->settings().snapshot();
    s.features.summaries = true;
    ASSERT_TRUE(service_->settings().save(s));
    // Counts how often data was really collected, which tells a cached answer from a new one. It
    // is atomic because the gatherer runs for requests that the server handles.
    std::atomic<int> gathered{0};
    service_->setSummaryGatherer([&](const ai::Principal&, const ai::SummaryScope& scope, auto, const auto&) {
        ++gathered;
        ai::Gathered g;
        g.scopeId = scope.id;
        // The one tag that the summary may cite; anything else the model names counts as unknown.
        g.tagPaths = {"[DEFAULT]Line1/Pump/Speed"};
        // Far more than one model message holds: the gateway cuts it, the caller is not blamed.
        json rows = json::array();
        // Three thousand rows of about 45 bytes come to more than 130,000 bytes, well over the
        // size checked below.
        for (int i = 0; i < 3000; ++i)
            rows.push_back(json{{"path", "[DEFAULT]Line1/T" + std::to_string(i)}, {"value", i}});
        g.data = json{{"tags", rows}};
        g.dataClasses = {"Tag values and quality"};
        return g;
    });
    // Three references: a gathered tag in short form, a path that was not gathered, and an alarm
    // that was not gathered either.
    stub_.setDefault({{"text", "Speed [[tag:Pump/Speed]] is fine; [DEFAULT]Line1/Ghost and [[alarm:A-9]] are not."}});
    reply = call(developer_, "POST", "/api/ai/summary", request.dump());
    ASSERT_EQ(reply.status, 200) << reply.body;
    json out = json::parse(reply.body);
    // The short form has become the full path, and the two unknown references were cut out of the
    // text, which is why the sentence ends oddly.
    EXPECT_EQ(out["summary"], "Speed [DEFAULT]Line1/Pump/Speed is fine; and are not.");
    EXPECT_EQ(out["citations"], json::parse(R"([{"kind":"tag","ref":"[DEFAULT]Line1/Pump/Speed"}])"));
    EXPECT_EQ(out["cached"], false);
    EXPECT_EQ(out["dataClasses"], json::array({"Tag values and quality"}));
    const std::string sent = stub_.requests().back()["body"].get<std::string>();
    // The list was shortened before it was sent, and the message says so, so that the model does
    // not take the part for the whole.
    EXPECT_LT(sent.size(), 80000u);
    EXPECT_NE(sent.find("truncatedLists"), std::string::npos);

    // The same reach is answered from the cache; another reach, or a refresh, runs again.
    reply = call(developer_, "POST", "/api/ai/summary", request.dump());
    EXPECT_EQ(json::parse(reply.body)["cached"], true);
    // The second request was answered without gathering again.
    EXPECT_EQ(gathered.load(), 1);
    // The Admin asks for the same scope but can reach different data, so a Developer's cached
    // summary must not be given out here.
    reply = call(admin_, "POST", "/api/ai/summary", request.dump());
    EXPECT_EQ(json::parse(reply.body)["cached"], false);
    json refresh = request;
    refresh["refresh"] = true;
    reply = call(developer_, "POST", "/api/ai/summary", refresh.dump());
    EXPECT_EQ(json::parse(reply.body)["cached"], false);
    // One for the first request, one for the other reach and one for the refresh.
    EXPECT_EQ(gathered.load(), 3);

    // An answer that cites nothing gathered and says nothing else is no summary.
    stub_.setDefault({{"text", "[[tag:[DEFAULT]Other/X]] [[alarm:nope]]"}});
    // Uses the refresh body, as the plain request would be answered from the cache and would not
    // reach the new default answer.
    reply = call(developer_, "POST", "/api/ai/summary", refresh.dump());
    // With both unknown citations removed nothing is left, which is reported as a bad answer of
    // the provider and not as an empty summary.
    EXPECT_EQ(reply.status, 502) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["error"], "PROVIDER_BAD_RESPONSE");
}

}  // namespace
}  // namespace arvane::test
