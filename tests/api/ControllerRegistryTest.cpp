#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "api/ControllerRegistry.h"
#include "api/routes/RouteAccessRules.h"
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
    std::size_t n = 0;
    for (const char c : route.path) n += c == '{';
    return n;
}

// A made controller answers every route of its row and nothing else, each
// handler taking as many arguments as its path has placeholders; a route
// whose handler is missing would answer 503 forever.
TEST(ControllerRegistry, EveryMadeControllerBindsExactlyItsRoutes) {
    kordo::testsupport::TempDir dir;
    core::ConfigStore store;
    core::ConfigService config(store, dir.path() / "arvane_project.json");
    AuthManager auth(std::string(32, 'k'), 1800, (dir.path() / "users.json").string(), 3600,
                     (dir.path() / "refresh.json").string());
    test::EveryControllerParts every;
    every.parts.config = &config;
    every.parts.auth = &auth;
    const auto providers = test::everyController(every);
    for (const auto& row : app::gatewayRouteTable()) {
        SCOPED_TRACE(std::string(row.name));
        const ControllerProvider* provider = providers.find(row.name);
        ASSERT_NE(provider, nullptr);
        const auto controller = (*provider)({});
        ASSERT_NE(controller, nullptr);
        ControllerHandlers handlers;
        controller->bind(handlers);
        std::set<std::string> declared;
        for (const auto& route : row.routes) {
            declared.emplace(route.handler);
            const auto it = handlers.find(route.handler);
            ASSERT_NE(it, handlers.end()) << route.handler;
            EXPECT_TRUE(static_cast<bool>(it->second)) << route.handler;
            EXPECT_EQ(it->second.argCount(), placeholders(route)) << route.handler;
        }
        for (const auto& [name, handler] : handlers) EXPECT_TRUE(declared.count(name)) << "unrouted " << name;
    }
}

// Every route says who may send it a body, so the server can refuse one from
// the headers; a row that says nothing would fall back to "any valid token".
TEST(ControllerRegistry, EveryRouteDeclaresItsCapabilityOrIsPublic) {
    const std::uint32_t known = (1U << allCapabilities().size()) - 1;
    const auto table = app::gatewayRouteTable();
    for (const auto& row : table)
        for (const auto& route : row.routes) {
            const std::string name = std::string(row.name) + "::" + std::string(route.handler);
            SCOPED_TRACE(name);
            EXPECT_NE(route.access.kind, RouteAccess::Kind::Undeclared);
            EXPECT_EQ(route.access.capabilities & ~known, 0U);
            if (route.access.kind == RouteAccess::Kind::Public) {
                EXPECT_EQ(route.access.capabilities, 0U);
            }
            // A route that decides by its target still names what a token must hold.
            if (route.access.kind == RouteAccess::Kind::ByTarget) {
                EXPECT_NE(route.access.capabilities, 0U);
            }
            const RouteAccess* found = findRouteAccess(table, name);
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found, &route.access);
        }
    EXPECT_EQ(findRouteAccess(table, "TagController::noSuchHandler"), nullptr);
    EXPECT_EQ(findRouteAccess(table, "getTags"), nullptr);
    EXPECT_EQ(findRouteAccess({}, "TagController::getTags"), nullptr);
}

// The rows come from every area's own file and reach the table through the
// core's and the features' add calls: a name added twice would send one
// controller's requests to another, and a row nobody adds is never served.
TEST(ControllerRegistry, RowsHaveUniqueNamesAndRoutes) {
    std::set<std::string_view> names;
    for (const auto& row : app::gatewayRouteTable()) {
        SCOPED_TRACE(std::string(row.name));
        EXPECT_TRUE(names.insert(row.name).second);
        EXPECT_FALSE(row.routes.empty());
    }
}

// A wiring finds only the handlers of the controllers it made. Requests find
// theirs by its place in the table: every place gives what the names give,
// made or not, and a place asked under another name (a table other than the
// one served) still answers by the name.
TEST(ControllerRegistry, WiringFindsOnlyTheHandlersOfMadeControllersByNameAndByPlace) {
    kordo::testsupport::TempDir dir;
    AuthManager auth(std::string(32, 'k'), 1800, (dir.path() / "users.json").string(), 3600,
                     (dir.path() / "refresh.json").string());
    test::EveryControllerParts every;
    every.parts.auth = &auth;
    {
        const auto wired = wireAllControllers(app::gatewayRouteTable(), test::everyController(every), {});
        EXPECT_NE(wired->find("TagController", "getTags"), nullptr);
        EXPECT_EQ(wired->find("TagController", "noSuchHandler"), nullptr);
        EXPECT_NE(wired->find("AgentController", "list"), nullptr);
        EXPECT_EQ(wired->find("NoSuchController", "getTags"), nullptr);
    }
    const auto table = app::gatewayRouteTable();
    ControllerProviders some;
    some.add(kTagControllerRow, [&](const ControllerConfig&) { return makeUnwiredController(); });
    for (const auto& wired : {wireAllControllers(table, test::everyController(every), {}),
                              wireAllControllers(table, some, {})}) {
        for (std::size_t r = 0; r < table.size(); ++r) {
            const auto& row = table[r];
            for (std::size_t i = 0; i < row.routes.size(); ++i) {
                SCOPED_TRACE(std::string(row.name) + "::" + std::string(row.routes[i].handler));
                const auto found = wired->bound(r, i, row.name, row.routes[i].handler);
                EXPECT_EQ(found.controller, wired->controller(row.name));
                EXPECT_EQ(found.handler, wired->find(row.name, row.routes[i].handler));
            }
        }
        const auto& tags = *findRow(table, "TagController");
        const auto byName = wired->bound(0, 0, tags.name, tags.routes.back().handler);
        EXPECT_EQ(byName.handler, wired->find(tags.name, tags.routes.back().handler));
        EXPECT_EQ(byName.controller, wired->controller(tags.name));
        EXPECT_EQ(wired->bound(table.size(), 0, "TagController", "getTags").handler,
                  wired->find("TagController", "getTags"));
        EXPECT_EQ(wired->bound(0, 0, "NoSuchController", "getTags").handler, nullptr);
    }
}

// A row is added once, with a provider that can make something: a second
// owner of one row, or a provider that is empty, is a wiring fault to meet at
// start-up, not a route that silently answers from the wrong objects.
TEST(ControllerProviders, RefuseASecondProviderAnEmptyOneAndARowWithoutRoutes) {
    static constexpr RouteSpec kOtherTagRoutes[] = {{"getTags", "GET", "/api/tags", routes::access::kPublic}};
    const ControllerRow otherTagRow{"TagController", kOtherTagRoutes};
    const ControllerRow noRoutes{"EmptyController", {}};
    const auto unwired = [](const ControllerConfig&) { return makeUnwiredController(); };
    ControllerProviders providers;
    providers.add(kTagControllerRow, unwired);
    providers.add(kUdtControllerRow, unwired);
    struct Case {
        const char* why;
        const ControllerRow& row;
        ControllerProvider provider;
    };
    const Case refused[] = {
        {"a second provider", kTagControllerRow, unwired},
        {"another row of a name already added", otherTagRow, unwired},
        {"a provider that makes nothing", kGitControllerRow, nullptr},
        {"a row without routes", noRoutes, unwired},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(std::string(c.why) + ": '" + std::string(c.row.name) + "'");
        EXPECT_THROW(providers.add(c.row, c.provider), std::invalid_argument);
    }
    EXPECT_EQ(providers.size(), 2u);
    EXPECT_EQ(rowNames(providers.rows()), (std::vector<std::string>{"TagController", "UdtController"}));
    EXPECT_TRUE(providers.provides("TagController"));
    EXPECT_FALSE(providers.provides("GitController"));
}

// The server wires against the table it declared: a provider of a row that
// table lacks (or of another row under one of its names) would never be
// reached, so the wiring refuses it before making anything.
TEST(ControllerProviders, WiringRefusesARowTheServedTableLacks) {
    static constexpr RouteSpec kOtherTagRoutes[] = {{"getTags", "GET", "/api/tags", routes::access::kPublic}};
    const ControllerRow otherTagRow{"TagController", kOtherTagRoutes};
    int made = 0;
    const auto counted = [&made](const ControllerConfig&) {
        ++made;
        return makeUnwiredController();
    };
    const RouteTable served{kUdtControllerRow, kTagControllerRow};
    const std::pair<const char*, const ControllerRow*> refused[] = {
        {"a row the table lacks", &kGitControllerRow},
        {"another row under a served name", &otherTagRow},
    };
    for (const auto& [why, row] : refused) {
        SCOPED_TRACE(why);
        ControllerProviders providers;
        providers.add(kUdtControllerRow, counted);
        providers.add(*row, counted);
        EXPECT_THROW(wireAllControllers(served, providers, {}), std::invalid_argument);
    }
    EXPECT_EQ(made, 0);
}

// Only the provided rows are made; every other row stays declared, without
// handlers, so its routes answer that the controller is not available; so do
// those of a row whose provider makes nothing, as a feature's does when its
// objects are missing.
TEST(ControllerProviders, WiringMakesOnlyTheProvidedRowsWithTheServersSettings) {
    test::EveryControllerParts every;
    ControllerProviders providers;
    std::string seenPath;
    providers.add(kTagControllerRow, [&](const ControllerConfig& config) {
        seenPath = config.configPath;
        return std::make_unique<TagController>(TagController::Deps{.tagManager = *every.tagManager,
                                                                   .auth = every.auth,
                                                                   .audit = every.audit,
                                                                   .deviceTags = every.deviceTags,
                                                                   .tagGroups = every.groups,
                                                                   .tags = every.tags,
                                                                   .policy = every.policy,
                                                                   .config = every.config,
                                                                   .configPath = {}});
    });
    bool askedForAlarms = false;
    providers.add(kAlarmControllerRow, [&](const ControllerConfig&) -> std::unique_ptr<Controller> {
        askedForAlarms = true;
        return nullptr;
    });
    ControllerConfig config;
    config.configPath = "/srv/kordo/arvane_project.json";
    const auto table = app::gatewayRouteTable();
    const auto wired = wireAllControllers(table, providers, config);
    EXPECT_EQ(seenPath, config.configPath);
    EXPECT_TRUE(askedForAlarms);
    EXPECT_EQ(wired->names(), rowNames(table));
    EXPECT_NE(wired->find("TagController", "getTags"), nullptr);
    EXPECT_NE(wired->controller("TagController"), nullptr);
    for (const char* row : {"AgentController", "AlarmController"}) {
        SCOPED_TRACE(row);
        EXPECT_EQ(wired->find(row, "list"), nullptr);
        EXPECT_EQ(wired->find(row, "getActive"), nullptr);
        EXPECT_EQ(wired->controller(row), nullptr);
    }
}

}  // namespace
}  // namespace arvane::api
