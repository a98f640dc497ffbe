#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServedRoutes.h"
#include "api/ControllerRegistry.h"
#include "api/routes/RouteAccessRules.h"
#include "api/routes/RouteRegistration.h"
#include "app/bootstrap/GatewayRoutes.h"
#include "security/auth/Capability.h"
#include "web/Application.h"

namespace {

std::atomic<int> threadsStarted{0};

}  // namespace

// Every thread of this test program is started through here, so a test can
// tell whether a call started one, even one it joined before it returned.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    threadsStarted.fetch_add(1, std::memory_order_relaxed);
    return real(thread, attr, start, arg);
}

namespace arvane::api {
namespace {

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// "public", "signed-in", the capabilities a token must hold ("A|B", in enum
// order), or "by-target:A|B" where the target decides without a token.
std::string accessText(const RouteAccess* access) {
    if (access == nullptr) return "undeclared";
    std::string caps;
    for (const auto c : security::auth::allCapabilities())
        if (access->lists(c)) caps += (caps.empty() ? "" : "|") + security::auth::capabilityName(c);
    switch (access->kind) {
        case RouteAccess::Kind::Public: return caps.empty() ? "public" : "public:" + caps;
        case RouteAccess::Kind::SignedIn: return caps.empty() ? "signed-in" : caps;
        case RouteAccess::Kind::ByTarget: return "by-target:" + caps;
        case RouteAccess::Kind::Undeclared: break;
    }
    return "undeclared";
}

std::string describe(const RouteTable& table, const web::Route& route) {
    std::string methods;
    for (const auto m : route.methods) {
        if (!methods.empty()) methods += ' ';
        methods += web::methodName(m);
    }
    std::string flags;
    if (route.isRegex) flags = "regex";
    if (route.options.maxBodySize != 0) flags += flags.empty() ? "upload" : ",upload";
    return route.handlerName + '\t' + methods + '\t' + route.path + '\t' + (flags.empty() ? "-" : flags) + '\t' +
           accessText(findRouteAccess(table, route.handlerName));
}

std::vector<std::string> expectedRoutes() {
    std::vector<std::string> lines;
    std::istringstream in{std::string(test::kServedRoutes)};
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// The lines of `lines` whose handler is of `row` ("Row::handler\t..."), in order.
std::vector<std::string> ofRow(const std::vector<std::string>& lines, const std::string& row) {
    std::vector<std::string> kept;
    for (const auto& line : lines)
        if (line.compare(0, row.size() + 2, row + "::") == 0) kept.push_back(line);
    return kept;
}

// The routes the gateway serves, as the router holds them, in its order.
std::vector<std::string> servedRoutes(const RouteTable& table) {
    web::Application app;
    routes::registerAllRoutes(app, table, 64u * 1024 * 1024, std::make_shared<routes::RouteDispatch>());
    std::vector<std::string> served;
    for (const auto* route : app.router().routes()) served.push_back(describe(table, *route));
    return served;
}

// The served routes are exactly the published list: nothing added, dropped,
// renamed or given other access, wherever their rows are declared and
// whoever adds them; each row's routes keep their order, in which the router
// tries them. Rows follow the order the core and the features add them,
// which cannot change what answers: no two rows' routes reach one path
// (RoutesOfDifferentRowsNeverMatchOnePath).
TEST(ServedRoutes, RouterHoldsExactlyThePublishedRoutesInOrder) {
    const auto table = app::gatewayRouteTable();
    const auto served = servedRoutes(table);
    const auto expected = expectedRoutes();
    auto servedSorted = served;
    auto expectedSorted = expected;
    std::sort(servedSorted.begin(), servedSorted.end());
    std::sort(expectedSorted.begin(), expectedSorted.end());
    EXPECT_EQ(servedSorted, expectedSorted);
    for (const auto& row : table) {
        SCOPED_TRACE(std::string(row.name));
        EXPECT_EQ(ofRow(served, std::string(row.name)), ofRow(expected, std::string(row.name)));
    }
}

// A router holding one route each, so a path can be tried on one route alone.
class LoneRoutes {
public:
    // Whether `route` alone answers a request on `path` (with its first method).
    bool reaches(const RouteSpec& route, const std::string& path) {
        const auto method = web::methodFromString(route.methods.substr(0, route.methods.find(' ')));
        auto& router = routers_[&route];
        if (!router) {
            router = std::make_unique<web::Router>();
            const std::size_t args =
                route.regex ? 1 : static_cast<std::size_t>(std::count(route.path.begin(), route.path.end(), '{'));
            const web::RouteHandler handler(
                [](const web::HttpRequestPtr&, web::ResponseCallback&&, std::vector<std::string>&&) {}, args);
            if (route.regex)
                router->addRegex(std::string(route.path), handler, {method}, "R::r");
            else
                router->add(std::string(route.path), handler, {method}, "R::r");
        }
        return router->match(method, path).kind == web::RouteMatch::Kind::Handler;
    }

private:
    std::map<const RouteSpec*, std::unique_ptr<web::Router>> routers_;
};

std::vector<std::string> segments(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 1;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// Paths `from` answers that are most likely to reach `other` too: each
// placeholder filled with `other`'s literal segment at the same place, or a
// filler a tag path or a plain name would bring; a pattern's fixed start with
// the same fillers.
std::vector<std::string> witnesses(const RouteSpec& from, const RouteSpec& other) {
    static const char* const kFillers[] = {"x", "[x", "[x/y"};
    std::vector<std::string> paths;
    if (from.regex) {
        const std::string prefix(from.path.substr(0, from.path.find('(')));
        for (const char* filler : kFillers) paths.push_back(prefix + filler);
        return paths;
    }
    const auto mine = segments(from.path);
    const auto theirs = other.regex ? std::vector<std::string>{} : segments(other.path);
    for (const char* filler : kFillers) {
        std::string path;
        for (std::size_t i = 0; i < mine.size(); ++i) {
            std::string segment = mine[i];
            if (segment.starts_with('{'))
                segment = i < theirs.size() && !theirs[i].starts_with('{') ? theirs[i] : std::string(filler);
            path += "/" + segment;
        }
        paths.push_back(path);
    }
    return paths;
}

// Every pair of routes of different rows of `table` that one request path
// reaches, as "A::a ~ B::b".
std::vector<std::string> crossRowOverlaps(const RouteTable& table) {
    std::vector<std::string> found;
    LoneRoutes lone;
    for (std::size_t i = 0; i < table.size(); ++i)
        for (std::size_t j = i + 1; j < table.size(); ++j)
            for (const auto& a : table[i].routes)
                for (const auto& b : table[j].routes) {
                    auto paths = witnesses(a, b);
                    const auto back = witnesses(b, a);
                    paths.insert(paths.end(), back.begin(), back.end());
                    if (std::any_of(paths.begin(), paths.end(),
                                    [&](const std::string& p) { return lone.reaches(a, p) && lone.reaches(b, p); }))
                        found.push_back(std::string(table[i].name) + "::" + std::string(a.handler) + " ~ " +
                                        std::string(table[j].name) + "::" + std::string(b.handler));
                }
    return found;
}

// The table is gathered with a bootstrap that makes and starts nothing: no
// thread (not even one it joins before returning), no file or socket left open.
TEST(ServedRoutes, GatheringTheTableStartsNothing) {
    const int threads = threadsStarted.load();
    std::thread([] {}).join();
    ASSERT_EQ(threadsStarted.load(), threads + 1) << "thread starts are not seen";

    const int before = threadsStarted.load();
    const std::size_t descriptors = openDescriptors();
    const auto table = app::gatewayRouteTable();
    EXPECT_FALSE(table.empty());
    EXPECT_EQ(threadsStarted.load(), before) << "gathering the route table started a thread";
    EXPECT_EQ(openDescriptors(), descriptors);
}

// The order across rows is whatever the core and the features add; it is
// free only because no path reaches routes of two rows. A new row whose
// route shadows another row's, or is shadowed by it, fails here.
TEST(ServedRoutes, RoutesOfDifferentRowsNeverMatchOnePath) {
    EXPECT_EQ(crossRowOverlaps(app::gatewayRouteTable()), std::vector<std::string>{});

    using routes::access::kPublic;
    using routes::access::kRegex;
    static constexpr RouteSpec kPlanted[] = {
        {"fixed", "GET", "/api/alarms/active", kPublic},
        {"named", "GET", "/api/alarms/{1}", kPublic},
        {"ack", "POST", "/api/alarms/{1}/ack", kPublic},
        {"tagPath", "GET", "/api/tags/(\\[.+)", kPublic, kRegex},
        {"tagHistory", "GET", "/api/tags/{1}/history", kPublic},
        {"tags", "POST", "/api/tags", kPublic},
        {"listTags", "GET", "/api/tags", kPublic},
        {"log", "GET", "/api/alarm-log/{1}", kPublic},
    };
    const auto row = [](const char* name, std::size_t at) {
        return ControllerRow{name, std::span<const RouteSpec>(kPlanted + at, 1)};
    };
    struct Case {
        const char* why;
        RouteTable table;
        std::vector<std::string> overlaps;
    };
    const Case cases[] = {
        {"a fixed path under another row's placeholder", {row("A", 0), row("B", 1)}, {"A::fixed ~ B::named"}},
        {"a tag-path pattern over another row's placeholder",
         {row("A", 3), row("B", 4)},
         {"A::tagPath ~ B::tagHistory"}},
        {"one fixed path, another method", {row("A", 5), row("B", 6)}, {"A::tags ~ B::listTags"}},
        {"other segment counts", {row("A", 2), row("B", 0), row("C", 7)}, {}},
        {"routes of one row", {ControllerRow{"A", std::span<const RouteSpec>(kPlanted, 2)}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(crossRowOverlaps(c.table), c.overlaps);
    }
}

// The route list operators read (docs/ROUTES.md, written by
// scripts/route-list) names every served route and nothing else.
TEST(ServedRoutes, RouteListDocumentNamesEveryServedRoute) {
    web::Application app;
    routes::registerAllRoutes(app, app::gatewayRouteTable(), 64u * 1024 * 1024,
                              std::make_shared<routes::RouteDispatch>());
    std::vector<std::string> served;
    for (const auto* route : app.router().routes()) {
        std::string methods;
        for (const auto m : route->methods) {
            if (!methods.empty()) methods += ' ';
            methods += web::methodName(m);
        }
        served.push_back(methods + " " + route->path);
    }
    std::ifstream in(KORDO_SOURCE_DIR "/docs/ROUTES.md");
    ASSERT_TRUE(in) << "docs/ROUTES.md is missing";
    std::vector<std::string> documented;
    for (std::string line; std::getline(in, line);) {
        // "| GET OPTIONS | `/api/tags` | RuntimeAccess |"
        const auto tick = line.find("| `");
        if (line.rfind("| ", 0) != 0 || tick == std::string::npos) continue;
        const auto end = line.find("` |", tick + 3);
        if (end == std::string::npos) continue;
        documented.push_back(line.substr(2, tick - 3) + " " + line.substr(tick + 3, end - tick - 3));
    }
    EXPECT_EQ(documented, served) << "run scripts/route-list";
}

}  // namespace
}  // namespace arvane::api
