// The MCP endpoint's admission and the MCP administration routes, with the
// real AI service, key store, audit log and authentication manager behind
// them. Requests are built with the peer and TLS flag a listener would set,
// so refusals for plain HTTP from another machine show without a network.

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/AiService.h"
#include "api/ControllerRegistry.h"
#include "api/mcp/McpController.h"
#include "api/mcp/VyraAdminController.h"
#include "api/server/BodyAdmission.h"
#include "api/support/TestControllers.h"
#include "mcp/McpService.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "support/TempDir.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {
namespace {

using nlohmann::json;
using security::auth::Capability;
using namespace std::chrono_literals;

// A default Reply, with status 0 and a null raw, is what call() returns when no answer arrives in
// time, so a status check then fails without hanging the test. raw is kept beside the parsed body
// because several tests read response headers.
struct Reply {
    int status = 0;
    json body;
    web::HttpResponsePtr raw;
};

// Each test talks to bound handlers directly through call(), while the services behind them are
// real and keep their files under dir_. Members are destroyed in reverse order, so the controllers
// go before the services they point to, and dir_ goes last.
class McpControllerTest : public ::testing::Test {
protected:
    kordo::testsupport::TempDir dir_;
    security::auth::AuthManager auth_{std::string(32, 'k'), 1800, (dir_.path() / "users.json").string(), 3600,
                                      (dir_.path() / "refresh.json").string()};
    security::AuditLogger audit_{(dir_.path() / "audit.db").string()};
    // Read through the callback given to AiService, so a test can flip it in the middle of a run
    // and the next check sees the new value without rebuilding anything.
    bool restricted_ = false;
    std::unique_ptr<ai::AiService> ai_;
    // Holds a reference to *ai_, so it is declared after ai_ and destroyed before it.
    std::unique_ptr<mcp::McpService> mcp_;
    ControllerHandlers handlers_;
    std::vector<std::unique_ptr<Controller>> controllers_;
    std::string adminBearer_;

    void SetUp() override {
        ai::AiService::Options options;
        options.settingsPath = dir_.path() / "ai.json";
        options.databasePath = dir_.path() / "ai.db";
        ai_ = std::make_unique<ai::AiService>(
            &auth_, &audit_, [this] { return restricted_; }, options);
        mcp_ = std::make_unique<mcp::McpService>(*ai_, dir_.path() / "arvane_mcp_keys.json", "2026.25");
        ASSERT_TRUE(auth_.addUser("admin", "Correct-Horse-42", "Admin"));
        // The token is issued directly rather than through a login route, so these tests depend on
        // no other controller.
        adminBearer_ = "Bearer " + auth_.issueTokenFor("admin", "Admin").value();
        wire(false);
    }
    // GoogleTest runs TearDown even when SetUp stopped early, so ai_ may still be null here.
    void TearDown() override {
        if (ai_) ai_->stop();
    }
    // Replaces both controllers but leaves the services alone, so keys and settings made earlier
    // still hold after a second call. With withService false the controllers get a null service
    // pointer, which the administration test uses to reach the 503 answer.
    void wire(bool tlsDisable, bool withService = true) {
        mcp::McpService* mcp = withService ? mcp_.get() : nullptr;
        // Handlers are dropped before the controllers that bound them, so the map holds no
        // callback into a destroyed controller. The push order below must stay administration
        // first, MCP second, because routeController() finds them by index.
        handlers_.clear();
        controllers_.clear();
        controllers_.push_back(std::make_unique<VyraAdminController>(
            VyraAdminController::Deps{.mcp = mcp, .auth = auth_, .tlsDisable = tlsDisable}));
        controllers_.push_back(
            std::make_unique<McpController>(McpController::Deps{.mcp = mcp, .tlsDisable = tlsDisable}));
        for (const auto& controller : controllers_) {
            controller->bind(handlers_);
        }
    }
    // Runs one request through the access stage and, if that gives no refusal, through the bound
    // handler. The defaults describe a caller on this machine over TLS, so a test that leaves peer
    // and secure alone is not refused for its transport.
    Reply call(const std::string& handler, web::HttpMethod method, const std::map<std::string, std::string>& headers,
               const std::string& body = {}, const std::string& peer = "127.0.0.1", bool secure = true,
               std::vector<std::string> args = {}) {
        auto req = web::HttpRequest::newRequest();
        req->setMethod(method);
        req->setPeer(peer, 40000);
        req->setSecure(secure);
        for (const auto& [name, value] : headers) req->addHeader(name, value);
        req->setBody(body);
        // The promise is shared with the callback because a handler may answer from another
        // thread, even after the wait below has given up and call() has returned.
        auto promise = std::make_shared<std::promise<web::HttpResponsePtr>>();
        auto future = promise->get_future();
        // The route's access stage first, as on the server (which answers a
        // preflight itself; the handler's own answer to one stands here).
        if (auto refusal = method == web::HttpMethod::Options
                               ? nullptr
                               : routeAccessAnswer(req, routeController(handler), handler, args, routeAccess(handler),
                                                   auth_, !body.empty()))
            promise->set_value(refusal);
        else
            handlers_.at(handler)(
                req, [promise](const web::HttpResponsePtr& r) { promise->set_value(r); }, std::move(args));
        if (future.wait_for(10s) != std::future_status::ready) return {};
        Reply reply;
        reply.raw = future.get();
        reply.status = reply.raw->status();
        // Parsing with exceptions off turns an empty or non-JSON answer, such as a 204, into a
        // discarded value instead of a throw.
        reply.body = json::parse(reply.raw->body(), nullptr, false);
        return reply;
    }
    // The wired controller of the row that names the handler (the order of wire()).
    Controller* routeController(const std::string& handler) const {
        // Index 0 pairs the administration row with controllers_[0], and index 1 pairs the MCP row
        // with controllers_[1].
        for (std::size_t i = 0; i < 2; ++i)
            for (const RouteSpec& route : (i == 0 ? kVyraAdminControllerRow : kMcpControllerRow).routes)
                if (route.handler == handler) return controllers_.at(i).get();
        return nullptr;
    }
    // Looks the handler up by name in both route tables and returns the first match, so a handler
    // name must not appear in both. An unknown name marks the test as failed.
    static const RouteAccess* routeAccess(const std::string& handler) {
        for (const ControllerRow* row : {&kVyraAdminControllerRow, &kMcpControllerRow})
            for (const RouteSpec& route : row->routes)
                if (route.handler == handler) return &route.access;
        ADD_FAILURE() << "no route row for " << handler;
        return nullptr;
    }
    // A null body is sent as an empty string, which call() reports to the access stage as no body;
    // an empty JSON array is not null and goes out as "[]". An empty bearer stands for the admin
    // account made in SetUp.
    Reply admin(const std::string& handler, web::HttpMethod method, const json& body = nullptr,
                std::vector<std::string> args = {}, const std::string& bearer = {}) {
        return call(handler, method, {{"Authorization", bearer.empty() ? adminBearer_ : bearer}},
                    body.is_null() ? std::string() : body.dump(), "127.0.0.1", true, std::move(args));
    }
    // Polls up to 100 times with 20 ms pauses, about two seconds, so a row that is written after
    // its response still counts. It returns what it has when time runs out, so the caller must
    // check the size itself.
    std::vector<security::AuditEntry> auditOf(const std::string& action, std::size_t atLeast) {
        std::vector<security::AuditEntry> rows;
        for (int i = 0; i < 100; ++i) {
            // Each round queries from the start again, so rows kept from the previous round would
            // be counted twice.
            rows.clear();
            for (auto& e : audit_.query("", "", "", 5000))
                if (e.action == action) rows.push_back(e);
            if (rows.size() >= atLeast) break;
            std::this_thread::sleep_for(20ms);
        }
        return rows;
    }
    // Returns the key text that callers put behind "Bearer ", or an empty string if the answer
    // carries no secret.
    std::string createKey(const json& body) {
        const Reply r = admin("createKey", web::HttpMethod::Post, body);
        EXPECT_EQ(r.status, 201) << r.raw->body();
        return r.body.value("secret", "");
    }
};

TEST_F(McpControllerTest, AdmissionRunsInItsFixedOrder) {
    const std::string initialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
    // This request has no key and comes over plain HTTP from another machine, yet the answer is
    // 503, so the switched-off endpoint is reported ahead of both other faults.
    Reply off = call("post", web::HttpMethod::Post, {}, initialize, "10.0.0.5", false);
    EXPECT_EQ(off.status, 503);
    EXPECT_EQ(off.body["error"], "MCP_DISABLED");
    ASSERT_EQ(
        admin("putSettings", web::HttpMethod::Put, {{"enabled", true}, {"allowedOrigins", {"https://ok.example/"}}})
            .status,
        200);
    const std::string key = createKey({{"name", "ide"}, {"role", "Operator"}});
    const std::map<std::string, std::string> bearer{{"Authorization", "Bearer " + key}};

    // Plain HTTP from another machine: refused before the key is even read.
    const Reply cleartext = call("post", web::HttpMethod::Post, bearer, initialize, "10.0.0.5", false);
    EXPECT_EQ(cleartext.status, 403);
    EXPECT_EQ(cleartext.body["error"], "TLS_REQUIRED");
    EXPECT_EQ(cleartext.raw->getHeader("Cache-Control"), "no-store");
    const auto cleartextRows = auditOf("MCP_CLEARTEXT_REFUSED", 1);
    ASSERT_EQ(cleartextRows.size(), 1u);
    // The row names the path and not the key's id, in line with the key not having been read.
    EXPECT_EQ(cleartextRows[0].target, "/api/mcp");
    EXPECT_EQ(cleartextRows[0].ip, "10.0.0.5");
    // From this machine, over TLS, or with TLS switched off explicitly, a key is accepted.
    EXPECT_EQ(call("post", web::HttpMethod::Post, bearer, initialize, "127.0.0.1", false).status, 200);
    EXPECT_EQ(call("post", web::HttpMethod::Post, bearer, initialize, "10.0.0.5", true).status, 200);
    // The same peer without TLS got 403 a moment ago. The key still works after rewiring because
    // it lives in mcp_, not in the controllers.
    wire(true);
    EXPECT_EQ(call("post", web::HttpMethod::Post, bearer, initialize, "10.0.0.5", false).status, 200);
    wire(false);

    const struct {
        std::string origin;
        int status;
    } origins[] = {{"https://OK.example//", 200}, {"https://evil.example", 403}, {"null", 403}, {"NULL/", 403}};
    for (const auto& o : origins) {
        // A fresh copy per case keeps the valid key, so the origin alone decides the status.
        auto headers = bearer;
        headers["Origin"] = o.origin;
        EXPECT_EQ(call("post", web::HttpMethod::Post, headers, initialize).status, o.status) << o.origin;
    }
    std::set<std::string> refusedOrigins;
    for (const auto& row : auditOf("MCP_ORIGIN_REFUSED", 3)) refusedOrigins.insert(row.target);
    EXPECT_EQ(refusedOrigins, (std::set<std::string>{"https://evil.example", "null", "NULL/"}));  // as sent

    // Skips the four characters of "qmx_" and takes the eight-character id, the same layout the
    // third bad key below is built from.
    const std::string id = key.substr(4, 8);
    // A lower-case scheme and a scheme without a key give no id to report, so those rows name the
    // path. The third has a real id with a secret that does not match, so its row names that key.
    const struct {
        std::string authorization;
        std::string target;
    } badKeys[] = {{"bearer " + key, "/api/mcp"},
                   {"Bearer", "/api/mcp"},
                   {"Bearer qmx_" + id + "_" + std::string(64, '0'), "key:" + id}};
    for (const auto& b : badKeys) {
        const Reply r = call("post", web::HttpMethod::Post, {{"Authorization", b.authorization}}, initialize);
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.raw->getHeader("WWW-Authenticate"), "Bearer realm=\"arvane-mcp\"");
    }
    const auto failures = auditOf("MCP_AUTH_FAILURE", 3);
    // Exactly three: the earlier cleartext and origin refusals were recorded under their own
    // actions, not as authentication failures.
    ASSERT_EQ(failures.size(), 3u);
    EXPECT_EQ(failures[0].username, "anonymous");
    // A set, because two of the three rows share the target "/api/mcp" and the order of the rows
    // is not under test.
    std::set<std::string> targets;
    for (const auto& f : failures) targets.insert(f.target);
    EXPECT_EQ(targets, (std::set<std::string>{"/api/mcp", "key:" + id}));

    // No key is sent, and the answer is still 405 with the permitted methods rather than 401.
    const Reply get = call("get", web::HttpMethod::Get, {});
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(get.raw->getHeader("Allow"), "POST, DELETE");
    // 1048576 bytes is 1 MiB. One byte more is refused for its size with 413, while exactly 1 MiB
    // gets past that check and fails with 400 because blanks are not JSON.
    EXPECT_EQ(call("post", web::HttpMethod::Post, bearer, std::string(1048577, ' ')).status, 413);
    EXPECT_EQ(call("post", web::HttpMethod::Post, bearer, std::string(1048576, ' ')).status, 400);
}

// Limiting the audit rows must not limit the refusals: all 40 requests still get their 401, but
// ten rows are kept for that address.
TEST_F(McpControllerTest, RefusalsFromOneClientAreAuditedOnlyAFewTimesAMinute) {
    ASSERT_EQ(admin("putSettings", web::HttpMethod::Put, {{"enabled", true}}).status, 200);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(call("post", web::HttpMethod::Post, {{"Authorization", "Bearer x"}}, "{}", "10.1.1.1", true).status,
                  401);
    // A second address gets its own row although the first has used up its ten, so the count is
    // kept per client.
    call("post", web::HttpMethod::Post, {{"Authorization", "Bearer x"}}, "{}", "10.1.1.2", true);
    // Eleven is ten rows for the first address plus one for the second.
    const auto rows = auditOf("MCP_AUTH_FAILURE", 11);
    std::size_t first = 0, second = 0;
    for (const auto& r : rows) (r.ip == "10.1.1.1" ? first : second) += 1;
    EXPECT_EQ(first, 10u);
    EXPECT_EQ(second, 1u);
}

TEST_F(McpControllerTest, SessionsEndOnlyForTheirOwnKey) {
    ASSERT_EQ(admin("putSettings", web::HttpMethod::Put, {{"enabled", true}}).status, 200);
    const std::string a = createKey({{"name", "a"}, {"role", "Operator"}});
    const std::string b = createKey({{"name", "b"}, {"role", "Operator"}});
    const Reply init = call("post", web::HttpMethod::Post, {{"Authorization", "Bearer " + a}},
                            R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    const std::string session = init.raw->getHeader("Mcp-Session-Id");
    // Stops here if no session was opened, since the deletes below would then prove nothing about
    // ownership.
    ASSERT_EQ(session.size(), 32u);
    // Another key's session is answered like one that does not exist. The 204 that follows shows
    // this attempt left the session open.
    EXPECT_EQ(
        call("remove", web::HttpMethod::Delete, {{"Authorization", "Bearer " + b}, {"Mcp-Session-Id", session}}).status,
        404);
    EXPECT_EQ(
        call("remove", web::HttpMethod::Delete, {{"Authorization", "Bearer " + a}, {"Mcp-Session-Id", session}}).status,
        204);
    // The session ended with the previous call, so its own key now gets the same 404 that the
    // other key got.
    const Reply again =
        call("remove", web::HttpMethod::Delete, {{"Authorization", "Bearer " + a}, {"Mcp-Session-Id", session}});
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body["error"], "SESSION_NOT_FOUND");
}

TEST_F(McpControllerTest, AdministrationChecksItsCallerAndItsInputs) {
    // The caller comes first; then the service.
    wire(false, false);
    // There is no service and no caller here, and 401 wins over 503. The next line sends the admin
    // token and gets as far as the 503.
    EXPECT_EQ(call("getSettings", web::HttpMethod::Get, {}).status, 401);
    EXPECT_EQ(admin("getSettings", web::HttpMethod::Get).status, 503);
    // call() skips the access stage for OPTIONS, so this is the handler's own answer, given
    // without a caller or a service.
    EXPECT_EQ(call("getSettings", web::HttpMethod::Options, {}).status, 200);
    wire(false);

    const json settings = admin("getSettings", web::HttpMethod::Get).body;
    // restricted_ is still false and the controllers are wired with tlsDisable false, which is the
    // state these values describe.
    EXPECT_EQ(settings["tagAccess"], "open");
    EXPECT_EQ(settings["cleartextKeysAccepted"], false);
    EXPECT_TRUE(settings.contains("writeKeysReason"));

    // 32 entries is the most that is accepted, and 33 is refused below. The entries are identical,
    // so repeats are not a reason for refusal.
    const std::vector<std::string> full(32, "https://a.example");
    const struct {
        json body;
        int status;
        std::string message;
    } puts[] = {
        {json::array(), 400, "Body must be a JSON object."},
        {{{"enabled", "yes"}, {"allowedOrigins", json::array()}}, 400, "'enabled' must be a boolean."},
        {{{"allowedOrigins", std::vector<std::string>(33, "https://a")}},
         400,
         "'allowedOrigins' must be an array of up to 32 origins."},
        {{{"allowedOrigins", {1}}}, 400, "Each origin must be a string."},
        {{{"allowedOrigins", {"HTTPS://a"}}}, 400, "Origins look like https://host[:port], with no wildcards."},
        {{{"allowedOrigins", {"https://" + std::string(249, 'h')}}},
         400,
         "Origins look like https://host[:port], with no wildcards."},
        {{{"allowedOrigins", {"https://" + std::string(248, 'h')}}}, 200, ""},
        {{{"allowedOrigins", full}}, 200, ""},
    };
    for (const auto& p : puts) {
        const Reply r = admin("putSettings", web::HttpMethod::Put, p.body);
        EXPECT_EQ(r.status, p.status) << p.body;
        // An empty message marks the accepted bodies, which have no error text to compare.
        if (!p.message.empty()) {
            EXPECT_EQ(r.body["message"], p.message);
        }
    }

    // This role holds AiAdmin and nothing else, enough to reach the key routes but not to hand out
    // Operator, which gives ROLE_EXCEEDS_CREATOR below.
    ASSERT_TRUE(auth_.addRole("AiAdmins", {Capability::AiAdmin}));
    ASSERT_TRUE(auth_.addUser("ai", "Correct-Horse-42", "AiAdmins"));
    const std::string aiAdmin = "Bearer " + auth_.issueTokenFor("ai", "AiAdmins").value();
    // The first case has both an unknown role and an unknown tool and expects UNKNOWN_ROLE, which
    // fixes the order of those checks. The 409 case depends on restricted_ being false.
    const struct {
        json body;
        std::string bearer;
        int status;
        std::string code;
    } creates[] = {
        {{{"name", "k"}, {"role", "Nobody"}, {"tools", {"nope"}}}, "", 400, "UNKNOWN_ROLE"},
        {{{"name", "k"}, {"role", "Operator"}}, aiAdmin, 403, "ROLE_EXCEEDS_CREATOR"},
        {{{"name", "k"}, {"role", "Operator"}, {"tools", {"nope"}}}, "", 400, "UNKNOWN_TOOL"},
        {{{"name", "k"}, {"role", "Operator"}, {"allowWrites", true}}, "", 409, "TAG_ACCESS_NOT_RESTRICTED"},
        {{{"name", 5}, {"role", "Operator"}}, "", 400, "BAD_REQUEST"},
        {{{"name", "k"}, {"role", "Operator"}, {"tools", "all"}}, "", 400, "BAD_REQUEST"},
        {{{"name", "k"}, {"role", "Operator"}, {"allowWrites", "yes"}}, "", 400, "BAD_REQUEST"},
    };
    for (const auto& c : creates) {
        const Reply r = admin("createKey", web::HttpMethod::Post, c.body, {}, c.bearer);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body["error"], c.code) << c.body;
    }
    // Seven requests were refused but five rows are expected, so two of the refusals leave no row.
    EXPECT_EQ(auditOf("MCP_KEY_CREATE", 5).size(), 5u);  // the checks after the body was read are audited

    // With tag access restricted, a write key like the one refused with 409 above can be created.
    restricted_ = true;
    const Reply writer =
        admin("createKey", web::HttpMethod::Post, {{"name", "w"}, {"role", "Operator"}, {"allowWrites", true}});
    ASSERT_EQ(writer.status, 201);
    EXPECT_EQ(writer.body["key"]["writeStatus"]["state"], "active");
    // The write status follows the current tag access rather than the state at creation: the same
    // key is listed as suspended once restricted_ is off again.
    restricted_ = false;
    const json keys = admin("listKeys", web::HttpMethod::Get).body["keys"];
    // A single key also shows that none of the refused requests above stored one.
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0]["writeStatus"]["state"], "suspended");
    EXPECT_EQ(keys[0]["roleExists"], true);
    const std::string id = keys[0]["id"];

    // The id exists here, so the 400 comes from the wrong type. The next line has a valid body and
    // an id that matches no key.
    EXPECT_EQ(admin("patchKey", web::HttpMethod::Patch, {{"enabled", "no"}}, {id}).status, 400);
    EXPECT_EQ(admin("patchKey", web::HttpMethod::Patch, {{"enabled", false}}, {"00000000"}).status, 404);
    const Reply disabled = admin("patchKey", web::HttpMethod::Patch, {{"enabled", false}}, {id});
    EXPECT_EQ(disabled.status, 200);
    EXPECT_EQ(disabled.body["key"]["enabled"], false);
    // A disabled key can still be revoked. Revoking removes it, so the second attempt finds
    // nothing and gets 404.
    EXPECT_EQ(admin("revokeKey", web::HttpMethod::Delete, nullptr, {id}).status, 200);
    EXPECT_EQ(admin("revokeKey", web::HttpMethod::Delete, nullptr, {id}).status, 404);
    EXPECT_EQ(admin("listTools", web::HttpMethod::Get).status, 200);
}

}  // namespace
}  // namespace arvane::api
