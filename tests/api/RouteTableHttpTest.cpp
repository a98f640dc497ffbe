/*
 * Starts a gateway server and sends it HTTP requests, to check that each route of the table
 * reaches its own handler with the right arguments. A route observer handed over at start-up
 * records every handler call in Answered, and a test takes that record straight after its request,
 * so requests must go one at a time. The published list supplies the expected number of routes and
 * the controller names, and app::gatewayRouteTable() the actual ones. Further tests cover body
 * size limits, the 503 reply for a controller that is not available, and the order in which
 * controllers are wired.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ServedRoutes.h"
#include "api/ControllerRegistry.h"
#include "api/routes/RouteRegistration.h"
#include "api/support/TestControllers.h"
#include "app/bootstrap/GatewayRoutes.h"
#include "security/auth/AuthManager.h"
#include "support/HttpClient.h"
#include "support/ServerFixture.h"

namespace arvane::api {
namespace {

using arvane::test::request;
using arvane::test::RunningServer;

// Records which handler the router called, whether it is bound or answers
// the unavailable reply.
struct Answered {
    // Guards calls: the observer appends to it while the server handles a request, and the test
    // reads it through takeLast.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::vector<std::string>>> calls;
    // Returns the newest call and drops all of them, so a call from one request can't be taken for
    // the answer to the next. With nothing recorded it returns an empty name and no arguments,
    // which the tests read as "no handler ran".
    std::pair<std::string, std::vector<std::string>> takeLast() {
        std::lock_guard lock(mutex);
        if (calls.empty()) return {};
        auto last = calls.back();
        calls.clear();
        return last;
    }
};

// The lines of the published list (ServedRoutes.h), one a route.
std::vector<std::string> publishedRoutes() {
    // A last line without a newline still counts: find then gives npos, substr takes the rest, and
    // the loop stops before remove_prefix could run past the end.
    std::vector<std::string> lines;
    std::string_view text = api::test::kServedRoutes;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (const auto line = text.substr(0, end); !line.empty()) lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The target goes on the wire as it stands, percent-encoded where needed; args holds the decoded
// values the handler should receive, in path order.
struct Concrete {
    std::string target;
    std::vector<std::string> args;
};

// A request path for a route: placeholders become p1, p2, ...; the tag-path
// expression gets a tag path with a blank and brackets.
Concrete concretePath(const RouteSpec& route) {
    Concrete c;
    std::string path(route.path);
    if (route.regex) {
        // The text before the first parenthesis is the fixed part, so "/api/tags/(\\[.+)" gives
        // the prefix "/api/tags/". In the target %5B, %5D and %20 stand for "[", "]" and a blank,
        // so a match with args also proves that the path was decoded.
        const auto prefix = path.substr(0, path.find('('));
        c.target = prefix + "%5BDEFAULT%5DArea/Motor%201";
        c.args = {"[DEFAULT]Area/Motor 1"};
        return c;
    }
    // Each pass replaces the leftmost placeholder: "/api/alarms/{1}/ack" has "{" at 12 and "}" at
    // 14, so arg becomes "p1" and the path "/api/alarms/p1/ack". The search may restart from the
    // beginning because the inserted text holds no brace, so every pass leaves one placeholder
    // fewer.
    for (std::size_t pos; (pos = path.find('{')) != std::string::npos;) {
        const auto close = path.find('}', pos);
        const auto arg = "p" + path.substr(pos + 1, close - pos - 1);
        c.args.push_back(arg);
        path.replace(pos, close - pos + 1, arg);
    }
    c.target = path;
    return c;
}

// Gives each test a fresh server with an empty configuration and opens its gate before the first
// request is sent.
class RouteTableHttp : public ::testing::Test {
protected:
    void SetUp() override { gw.gate().open(); }
    // Must stay declared before gw: members are destroyed in reverse order, so the record outlives
    // the server whose observer writes to it.
    Answered answered;
    RunningServer gw{nlohmann::json::object(), [this](RestServerOptions& o) {
                         o.routeObserver = [this](std::string_view name, const std::vector<std::string>& args) {
                             std::lock_guard lock(answered.mutex);
                             answered.calls.emplace_back(std::string(name), args);
                         };
                     }};
};

TEST_F(RouteTableHttp, EveryRouteReachesItsOwnHandler) {
    // Counts routes, not requests: a route with three methods is requested three times but adds
    // one.
    std::size_t routeCount = 0;
    for (const auto& row : app::gatewayRouteTable())
        for (const auto& route : row.routes) {
            ++routeCount;
            const std::string name = std::string(row.name) + "::" + std::string(route.handler);
            const auto concrete = concretePath(route);
            // Walks the blank-separated methods: "GET OPTIONS" first yields "GET" and drops four
            // characters, then yields "OPTIONS". At the last method find gives npos, and removing
            // the whole remainder ends the loop.
            std::string_view methods = route.methods;
            while (!methods.empty()) {
                const auto blank = methods.find(' ');
                const std::string method(methods.substr(0, blank));
                methods.remove_prefix(blank == std::string_view::npos ? methods.size() : blank + 1);
                SCOPED_TRACE(method + " " + concrete.target + " -> " + name);
                const auto reply = request(gw.port(), method, concrete.target);
                // Taken before the OPTIONS branch, so the record is emptied after every request,
                // including those expected to reach no handler.
                const auto [handler, args] = answered.takeLast();
                if (method == "OPTIONS") {
                    // The framework's preflight: no handler runs.
                    EXPECT_EQ(reply.status, 200);
                    EXPECT_EQ(handler, "");
                    continue;
                }
                // The observer's name has the form "Row::handler", so a route that is shadowed by
                // another one shows up here as the other route's name.
                EXPECT_EQ(handler, name);
                EXPECT_EQ(args, concrete.args);
            }
        }
    // The loop can't notice a route that is missing from the table, so the total is compared with
    // the published list.
    EXPECT_EQ(routeCount, publishedRoutes().size());
}

// One request and its expected outcome. With a handler named, the name and args are compared and
// status is not; with an empty handler, status is compared and args is not.
struct EdgeRow {
    const char* method;
    const char* target;
    int status;           // checked where no handler answers
    const char* handler;  // empty: no handler answered
    std::vector<std::string> args;
};

TEST_F(RouteTableHttp, EdgeRows) {
    // The rows sit where routes come close to each other. Fixed paths compete with placeholders:
    // GET /api/ai/agents/runs/run reaches getRun with "run", while POST on the same path reaches
    // runNow with "runs". Tag paths need a bracket and something after it, so "Motor1" and "["
    // both give 404. A wrong number of segments also gives 404, as with /api/maps/tiles/5/17,
    // whereas a known path asked with a method it lacks mostly gives 405.
    const EdgeRow rows[] = {
        {"GET", "/api/tags/[DEFAULT]Area/Motor", 503, "TagController::getTag", {"[DEFAULT]Area/Motor"}},
        {"DELETE",
         "/api/tags/%5BDEFAULT%5DLine%201/Speed%20(rpm)",
         503,
         "TagController::deleteTag",
         {"[DEFAULT]Line 1/Speed (rpm)"}},
        {"POST", "/api/tags/validate", 503, "TagController::validateTags", {}},
        {"POST", "/api/tags/[DEFAULT]validate", 503, "TagController::writeTag", {"[DEFAULT]validate"}},
        {"GET", "/api/tags/Motor1", 404, "", {}},
        {"GET", "/api/tags/[", 404, "", {}},
        {"GET", "/api/tags/rename", 405, "", {}},
        {"DELETE", "/api/tags", 405, "", {}},
        {"PUT", "/api/config/security-profile", 405, "", {}},
        {"GET", "/api/system/shutdown", 405, "", {}},
        {"GET", "/api/config/tags/export", 503, "ConfigController::getConfigTagsExport", {}},
        {"DELETE", "/api/config/tags/export", 405, "", {}},
        {"GET",
         "/api/config/tags/[DEFAULT]Line1/Motor/Speed",
         503,
         "ConfigController::getConfigTag",
         {"[DEFAULT]Line1/Motor/Speed"}},
        {"POST", "/api/config/users/alice/revoke", 503, "ConfigController::postRevokeUserTokens", {"alice"}},
        {"DELETE", "/api/config/users/alice/mfa", 503, "ConfigController::deleteUserMfa", {"alice"}},
        {"PUT", "/api/config/kordo", 405, "", {}},
        {"GET", "/api/maps/tiles/5/17/11.png", 503, "MapController::getTile", {"5", "17", "11.png"}},
        {"GET", "/api/maps/tiles/5/17", 404, "", {}},
        {"PUT", "/api/maps/packs/a/b", 404, "", {}},
        {"GET", "/api/projects/plant/assets/img/logo.png", 404, "", {}},
        {"POST",
         "/api/projects/plant/assets/logo.png",
         503,
         "ProjectAssetsController::putAsset",
         {"plant", "logo.png"}},
        {"GET", "/api/ai/agents/runs", 503, "AgentController::runs", {}},
        {"PUT", "/api/ai/agents/runs", 405, "", {}},
        {"GET", "/api/ai/agents/runs/run", 503, "AgentController::getRun", {"run"}},
        {"POST", "/api/ai/agents/runs/run", 503, "AgentController::runNow", {"runs"}},
        {"POST", "/api/ai/tools/user/test", 503, "UserToolController::test", {"user"}},
        {"GET", "/api/ai/tools/user/test", 503, "UserToolController::getOne", {"test"}},
        {"PUT", "/api/udts/instances", 405, "", {}},
        {"GET", "/api/udts/instances/instances", 503, "UdtController::getInstancesByType", {"instances"}},
        {"DELETE", "/api/config/historian/connections/status", 405, "", {}},
        {"GET", "/api/cameras/c1/webrtc/offer", 503, "CameraController::webrtcState", {"c1", "offer"}},
        {"OPTIONS", "/api/mcp", 403, "", {}},
        {"OPTIONS", "/api/settings/favicon", 403, "", {}},
        {"PUT", "/api/mcp", 405, "", {}},
        {"POST", "/api/auth/mfa", 405, "", {}},
        {"GET", "/api/auth/login", 405, "", {}},
        {"DELETE", "/api/git/branches", 405, "", {}},
        {"PATCH", "/api/ai/providers/p1", 404, "", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.target);
        const auto reply = request(gw.port(), row.method, row.target);
        const auto [handler, args] = answered.takeLast();
        EXPECT_EQ(handler, row.handler);
        // Tests the first character, so an empty string means that no handler was expected.
        if (*row.handler) {
            EXPECT_EQ(args, row.args);
        } else {
            EXPECT_EQ(reply.status, row.status) << reply.body;
        }
    }
}

TEST_F(RouteTableHttp, PreflightListsTheDeclaredMethods) {
    const auto smtp = request(gw.port(), "OPTIONS", "/api/config/smtp");
    EXPECT_EQ(smtp.status, 200);
    // The list may arrive in either header, so both are joined and searched as one text.
    const std::string allow = smtp.header("access-control-allow-methods") + smtp.header("allow");
    for (const char* m : {"OPTIONS", "GET", "HEAD", "PUT"}) EXPECT_NE(allow.find(m), std::string::npos) << allow;
    EXPECT_EQ(allow.find("POST"), std::string::npos) << allow;
    // Only POST /api/git/branches omits OPTIONS, so it is not listed.
    const auto branches = request(gw.port(), "OPTIONS", "/api/git/branches");
    const std::string gitAllow = branches.header("access-control-allow-methods") + branches.header("allow");
    EXPECT_EQ(gitAllow.find("POST"), std::string::npos) << gitAllow;
}

TEST_F(RouteTableHttp, OnlyUploadRoutesTakeLargeBodies) {
    // 25 MiB announced: refused from the header alone on an ordinary route.
    const std::string head =
        "POST /api/tags HTTP/1.1\r\nHost: x\r\nContent-Length: 26214400\r\n"
        "Content-Type: application/json\r\nConnection: close\r\n\r\n";
    // Only the header block is sent: 26214400 is 25 * 1024 * 1024, and no body byte follows. The
    // 413 therefore has to come from the announced length.
    EXPECT_EQ(arvane::test::sendRaw(gw.port(), head).status, 413);
}

TEST(UploadLimit, MapPackLimitAppliesToUploadRoutesOnly) {
    RunningServer gw(nlohmann::json{{"maps", {{"maxPackMb", 100}}}});
    gw.gate().open();
    // 21 MiB lies just above the 20 MiB that bodyLimitFromConfig gives by default and well below
    // the configured 100 MiB, so the same body tells the two limits apart.
    const std::string body(21 * 1024 * 1024, 'x');
    auto upload = request(gw.port(), "PUT", "/api/maps/packs/region.mbtiles", {}, body);
    // The upload's exact status is left open; what matters is that neither its size nor an
    // internal error stopped it.
    EXPECT_NE(upload.status, 413);
    EXPECT_NE(upload.status, 500);
    // An ordinary route keeps its own cap (a route of a subsystem that is not
    // built refuses every body with 503 before its size matters).
    EXPECT_EQ(request(gw.port(), "POST", "/api/auth/login", {}, body).status, 413);
}

TEST(UploadLimit, ConfiguredLimitsAreReadAs64Bit) {
    using nlohmann::json;
    // Needs 64 bits: 8192 * mib is 2^33, which doesn't fit in 32 bits.
    const std::uint64_t mib = 1024 * 1024;
    // Zero, negative, fractional and text values fall back to 20 MiB just like a missing setting,
    // while whole numbers that are too large are held at 8192 MiB instead of being rejected.
    EXPECT_EQ(RestServer::bodyLimitFromConfig(json::object()), 20 * mib);
    EXPECT_EQ(RestServer::bodyLimitFromConfig(json{{"maps", {{"maxPackMb", 0}}}}), 20 * mib);
    EXPECT_EQ(RestServer::bodyLimitFromConfig(json{{"maps", {{"maxPackMb", -5}}}}), 20 * mib);
    EXPECT_EQ(RestServer::bodyLimitFromConfig(json{{"maps", {{"maxPackMb", 100}}}}), 100 * mib);
    EXPECT_EQ(RestServer::bodyLimitFromConfig(json{{"maps", {{"maxPackMb", 20000}}}}), 8192 * mib);
    // 2^32 + 100 must not wrap to 100 MiB.
    EXPECT_EQ(RestServer::bodyLimitFromConfig(json{{"maps", {{"maxPackMb", 4294967396LL}}}}), 8192 * mib);
    EXPECT_EQ(RestServer::bodyLimitFromConfig(json{{"maps", {{"maxPackMb", 100.5}}}}), 20 * mib);
    EXPECT_EQ(RestServer::bodyLimitFromConfig(json{{"maps", {{"maxPackMb", "100"}}}}), 20 * mib);
}

TEST(RouteRegistry, UnavailableReplyNamesTheHandler) {
    const auto reply = routes::unavailableReply("MapController", "getTile", {"5", "17", "11.png"});
    EXPECT_EQ(reply->status(), 503);
    // Both sides are parsed, so key order and white space don't matter, but the order of the
    // arguments does.
    EXPECT_EQ(nlohmann::json::parse(reply->body()),
              nlohmann::json::parse(R"({"error":"MapController is not available on this gateway",
                "handler":"MapController::getTile","arguments":["5","17","11.png"]})"));
}

// The core's rows come first, then every feature's in list order.
TEST(RouteRegistry, WiresEveryControllerInTableOrder) {
    const auto table = app::gatewayRouteTable();
    const auto names = rowNames(table);
    std::set<std::string> published;
    // Cuts each line at "::", so "TagController::getTag" leaves "TagController"; the set merges
    // the many routes of one controller.
    for (const auto& line : publishedRoutes()) published.insert(line.substr(0, line.find("::")));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), published);
    // The set comparison above hides a controller that appears twice in the table; comparing the
    // sizes reveals it.
    ASSERT_EQ(names.size(), published.size());
    EXPECT_EQ(names.front(), "TagController");
    EXPECT_EQ(names.back(), "NotificationController");
    kordo::testsupport::TempDir dir;
    // Declared after dir and before every, so it is destroyed while its directory still exists,
    // and the pointer to it in every.parts stays valid throughout.
    security::auth::AuthManager auth(std::string(32, 'k'), 1800, (dir.path() / "users.json").string(), 3600,
                                     (dir.path() / "refresh.json").string());
    arvane::test::EveryControllerParts every;
    every.parts.auth = &auth;
    EXPECT_EQ(wireAllControllers(table, arvane::test::everyController(every), {})->names(), names);
}

}  // namespace
}  // namespace arvane::api
