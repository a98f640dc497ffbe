// The route's access is decided in one stage, before a body is read or, for a
// request without one, before its handler runs: a refused caller meets the
// words on record for the route; the token is verified once, for the handler
// to read.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "api/ControllerRegistry.h"
#include "api/RequestAuth.h"
#include "api/server/BodyAdmission.h"
#include "api/support/TestControllers.h"
#include "app/bootstrap/GatewayRoutes.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "drivers/discovery/DiscoverySearches.h"
#include "security/auth/AuthManager.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"
#include "support/TempDir.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

namespace arvane::api {
namespace {

using security::auth::AuthManager;
using security::auth::Capability;
using security::auth::CapabilitySet;
using security::auth::allCapabilities;

std::size_t placeholders(const RouteSpec& route) {
    if (route.regex) return 1;
    return static_cast<std::size_t>(std::count(route.path.begin(), route.path.end(), '{'));
}

// Status, headers and body: what the client reads.
struct StageAnswer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool operator==(const StageAnswer&) const = default;
};

StageAnswer answerOf(const web::HttpResponsePtr& reply) {
    if (!reply) return {};
    StageAnswer a{reply->status(), {}, reply->body()};
    for (const auto& [name, value] : reply->headers()) a.headers.emplace_back(name, value);
    std::sort(a.headers.begin(), a.headers.end());
    return a;
}

struct Gateway {
    kordo::testsupport::TempDir dir;
    core::ConfigStore store;
    core::ConfigService config{store, dir.path() / "arvane_project.json"};
    AuthManager auth{std::string(32, 'k'), 1800, (dir.path() / "users.json").string(), 3600,
                     (dir.path() / "refresh.json").string()};
    services::TagAccessPolicy policy;
    services::IdempotencyStore idempotency;
    std::unique_ptr<services::TagService> tags;
    drivers::discovery::DiscoverySearches searches;
    test::EveryControllerParts every;
    std::shared_ptr<const WiredControllers> wired;
    int users = 0;

    Gateway() {
        services::TagServiceDeps deps;
        deps.auth = &auth;
        tags = std::make_unique<services::TagService>(deps, policy, idempotency);
        every.parts.config = &config;
        every.parts.auth = &auth;
        every.parts.tags = tags.get();
        every.parts.searches = &searches;
        wired = wireAllControllers(app::gatewayRouteTable(), test::everyController(every), {});
    }

    // A token of a role holding every capability but `without`'s.
    std::string tokenWithout(const RouteAccess& without) {
        CapabilitySet others;
        for (const Capability c : allCapabilities())
            if (!without.lists(c)) others.insert(c);
        const std::string role = "Without" + std::to_string(++users);
        EXPECT_TRUE(auth.addRole(role, others));
        EXPECT_TRUE(auth.addUser("user" + std::to_string(users), "Correct-Horse-42", role));
        const auto token = auth.issueTokenFor("user" + std::to_string(users), role);
        EXPECT_TRUE(token);
        return token.value_or("");
    }
};

web::HttpRequestPtr bodyRequest(const RouteSpec& route, const std::string& authorization) {
    auto req = web::HttpRequest::newRequest();
    req->setMethod(web::methodFromString(route.methods.substr(0, route.methods.find(' '))));
    req->setPeer("203.0.113.7", 50000);
    req->addHeader("Content-Type", "application/json");
    if (!authorization.empty()) req->addHeader("Authorization", authorization);
    req->setBody(R"({"path":"Line/Speed","name":"x","type":"memory","dataType":"int","value":1})");
    return req;
}

nlohmann::json recordOf(const StageAnswer& a) {
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [name, value] : a.headers) headers.push_back({name, value});
    return {{"status", a.status}, {"headers", headers}, {"body", a.body}};
}

web::HttpRequestPtr bareRequest(const RouteSpec& route, const std::string& authorization) {
    auto req = web::HttpRequest::newRequest();
    req->setMethod(web::methodFromString(route.methods.substr(0, route.methods.find(' '))));
    req->setPeer("203.0.113.7", 50000);
    if (!authorization.empty()) req->addHeader("Authorization", authorization);
    return req;
}

// The refusals of every route on record (RouteRefusals.json beside this file):
// for each caller a route refuses, what the client reads when the request
// carries a body (refused at the header stage, before the body is read) and
// when it carries none (refused before the handler runs), status, headers and
// body byte for byte. The stage alone decides; no handler asks again. The
// record lists each distinct answer once and, for every route and caller, the
// answers with and without a body. A route added later gets its entries by
// running this test with KORDO_RECORD_ROUTE_REFUSALS naming the file to write.
TEST(HeaderStage, EveryRouteRefusesInTheWordsOnRecord) {
    const std::string recordPath = KORDO_SOURCE_DIR "/tests/api/auth/RouteRefusals.json";
    const char* recordTo = std::getenv("KORDO_RECORD_ROUTE_REFUSALS");
    nlohmann::json record = nlohmann::json::object();
    if (recordTo == nullptr) {
        std::ifstream in(recordPath);
        record = nlohmann::json::parse(in, nullptr, false);
        ASSERT_TRUE(record.is_object() && record["answers"].is_array() && record["routes"].is_object())
            << recordPath;
    }
    const auto onRecord = [&](const nlohmann::json& index) {
        return index.is_number_unsigned() && index.get<std::size_t>() < record["answers"].size()
                   ? record["answers"][index.get<std::size_t>()]
                   : nlohmann::json();
    };
    Gateway gateway;
    nlohmann::json answers = nlohmann::json::array();
    std::vector<std::pair<std::string, nlohmann::json>> routes;
    const auto indexOf = [&](const nlohmann::json& answer) {
        const auto found = std::find(answers.begin(), answers.end(), answer);
        if (found != answers.end()) return static_cast<std::size_t>(found - answers.begin());
        answers.push_back(answer);
        return answers.size() - 1;
    };
    for (const auto& row : app::gatewayRouteTable()) {
        Controller* controller = gateway.wired->controller(row.name);
        ASSERT_NE(controller, nullptr) << row.name;
        for (const auto& route : row.routes) {
            if (route.access.kind == RouteAccess::Kind::Public) continue;
            const std::string name = std::string(row.name) + "::" + std::string(route.handler);
            const std::vector<std::string> args(placeholders(route), "[DEFAULT]Line/Speed");
            std::vector<std::pair<std::string, std::string>> callers{{"basic", "Basic dXNlcjpwYXNz"},
                                                                     {"bearer-alone", "Bearer"},
                                                                     {"bad-token", "Bearer not-a-token"}};
            // A ByTarget route without a token is the target's decision, not a refusal of the caller.
            if (route.access.kind == RouteAccess::Kind::SignedIn) callers.emplace_back("no-token", "");
            if (route.access.capabilities != 0)
                callers.emplace_back("without-capability", "Bearer " + gateway.tokenWithout(route.access));
            nlohmann::json written = nlohmann::json::object();
            for (const auto& [kind, authorization] : callers) {
                SCOPED_TRACE(name + " for " + kind);
                const auto withBody = headerStageAnswer(bodyRequest(route, authorization), name, args, &route.access,
                                                        gateway.auth, gateway.wired.get());
                const auto bare = bareRequest(route, authorization);
                const auto without =
                    routeAccessAnswer(bare, controller, route.handler, args, &route.access, gateway.auth, false);
                ASSERT_NE(withBody, nullptr);
                ASSERT_NE(without, nullptr);
                EXPECT_FALSE(bare->isRouteAdmitted());
                const nlohmann::json given{recordOf(answerOf(withBody)), recordOf(answerOf(without))};
                if (recordTo != nullptr) {
                    written[kind] = {indexOf(given[0]), indexOf(given[1])};
                    continue;
                }
                const auto& entry = record["routes"].value(name, nlohmann::json::object());
                ASSERT_TRUE(entry.contains(kind) && entry[kind].size() == 2)
                    << "no refusal on record; run with KORDO_RECORD_ROUTE_REFUSALS=" << recordPath;
                EXPECT_EQ(given[0], onRecord(entry[kind][0])) << "with a body";
                EXPECT_EQ(given[1], onRecord(entry[kind][1])) << "without a body";
            }
            if (recordTo != nullptr) routes.emplace_back(name, std::move(written));
        }
    }
    if (recordTo == nullptr) return;
    // One answer and one route a line, so that a change reads as the lines it moves.
    std::ofstream out(recordTo);
    out << "{\"answers\": [\n";
    for (std::size_t i = 0; i < answers.size(); ++i) out << " " << answers[i].dump() << (i + 1 < answers.size() ? ",\n" : "\n");
    out << "],\n\"routes\": {\n";
    for (std::size_t i = 0; i < routes.size(); ++i)
        out << " " << nlohmann::json(routes[i].first).dump() << ": " << routes[i].second.dump()
            << (i + 1 < routes.size() ? ",\n" : "\n");
    out << "}}\n";
}

// The token is verified once, where the request comes in: a token revoked
// after that, while the request is on its way, does not reach the handler as
// a second, different decision. A new request meets the revocation, and a
// handler reached without the stage serves nobody.
TEST(HeaderStage, TheHandlerServesTheCallerTheStageAdmitted) {
    Gateway gateway;
    ASSERT_TRUE(gateway.auth.addRole("Configurator", CapabilitySet{Capability::KordoConfig}));
    ASSERT_TRUE(gateway.auth.addUser("ada", "Correct-Horse-42", "Configurator"));
    const auto token = gateway.auth.issueTokenFor("ada", "Configurator");
    ASSERT_TRUE(token);
    const auto request = [&] {
        auto req = web::HttpRequest::newRequest();
        req->setPeer("203.0.113.7", 50000);
        req->addHeader("Authorization", "Bearer " + *token);
        return req;
    };

    auto admitted = request();
    const VerifiedRequestCaller& verified = verifyRequestCaller(gateway.auth, admitted);
    ASSERT_TRUE(verified.verified());
    EXPECT_EQ(verified.caller.identity.username, "ada");
    EXPECT_TRUE(verified.caller.signedIn);
    EXPECT_EQ(verified.caller.address, "203.0.113.7");
    EXPECT_EQ(verifiedRequestCaller(*admitted), &verified);

    const RouteAccess configOnly = needsAnyOf({Capability::KordoConfig});
    EXPECT_EQ(routeAccessAnswer(admitted, nullptr, "getConfig", {}, &configOnly, gateway.auth, false), nullptr);
    ASSERT_TRUE(gateway.auth.revokeAccessToken(*token));
    // The handler serves the caller the stage admitted, as it was when admitted.
    EXPECT_EQ(admittedIdentity(*admitted).username, "ada");
    EXPECT_EQ(admittedCaller(*admitted).address, "203.0.113.7");

    auto later = request();
    const auto refused = routeAccessAnswer(later, nullptr, "getConfig", {}, &configOnly, gateway.auth, false);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->status(), 401);
    EXPECT_EQ(refused->body(), R"({"error":"Invalid or expired token"})");
    // Nothing is served to a request the stage did not admit, whatever its token.
    EXPECT_THROW(admittedIdentity(*later), std::logic_error);
    const auto fresh = gateway.auth.issueTokenFor("ada", "Configurator");
    ASSERT_TRUE(fresh);
    auto unasked = web::HttpRequest::newRequest();
    unasked->addHeader("Authorization", "Bearer " + *fresh);
    ASSERT_TRUE(verifyRequestCaller(gateway.auth, unasked).verified());
    EXPECT_THROW(admittedCaller(*unasked), std::logic_error);
    // A request the header stage saw without a token stays anonymous for every check.
    auto anonymous = web::HttpRequest::newRequest();
    const VerifiedRequestCaller& none = verifyRequestCaller(gateway.auth, anonymous);
    EXPECT_TRUE(none.caller.anonymousCaller());
    bool signedIn = true;
    EXPECT_FALSE(requireCaller(&gateway.auth, anonymous, signedIn));
    EXPECT_FALSE(signedIn);
}

}  // namespace
}  // namespace arvane::api
