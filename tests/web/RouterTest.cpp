/*
 * Checks how Router turns a method and a path into a RouteMatch, which declarations it refuses,
 * and how a member function gets the captured arguments. The first test runs a table of requests
 * against the routes of sampleRouter and looks only at the match, so those handlers never run. A
 * known fixed path with the wrong method is answered as 405, whereas a pattern with the wrong
 * method counts as not found. OPTIONS leads to a preflight where the path's routes list it and is
 * forbidden otherwise.
 */
#include "web/Router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace arvane::web {
namespace {

using M = HttpMethod;
using Kind = RouteMatch::Kind;

// The handler never calls its callback, so it suits only tests that stop at the match. The args
// value is the argument count the router holds the path's placeholders against.
RouteHandler noop(std::size_t args) {
    return RouteHandler([](const HttpRequestPtr&, ResponseCallback&&, std::vector<std::string>&&) {}, args);
}

// The order of the calls is part of the fixture. "/api/a/{1}" and "/api/{1}/b" both fit "/api/a/b"
// and the earlier one wins; the allowed-method lists follow this order too.
Router sampleRouter() {
    Router r;
    r.add("/api/workspaces", noop(0), {M::Get, M::Options}, "W::list");
    r.add("/api/workspaces", noop(0), {M::Put, M::Options}, "W::set");
    r.add("/api/settings/favicon", noop(0), {M::Post}, "S::upload");
    r.add("/api/settings/favicon", noop(0), {M::Get}, "S::get");
    r.add("/api/tags/rename", noop(0), {M::Post, M::Options}, "T::rename");
    // The group needs a "[" and at least one more character, and it may run across slashes. That
    // is why "/api/tags/[" is not found while "[A] b c/[x]" is captured whole.
    r.addRegex(R"(/api/tags/(\[.+))", noop(1), {M::Get, M::Options}, "T::getTag");
    r.addRegex(R"(/api/tags/(\[.+))", noop(1), {M::Put, M::Options}, "T::putTag");
    r.add("/api/sessions/{1}", noop(1), {M::Delete, M::Options}, "S::terminate");
    r.add("/api/projects/{1}/notes/{2}", noop(2), {M::Delete, M::Options}, "P::deleteNote");
    r.add("/api/maps/packs/{1}", noop(1), {M::Get, M::Options}, "M::pack");
    // The number in braces is the argument's position, not its place in the path: "/api/x/one/two"
    // yields {"two", "one"}.
    r.add("/api/x/{2}/{1}", noop(2), {M::Get}, "X::swapped");
    r.add("/api/a/{1}", noop(1), {M::Get}, "A::first");
    r.add("/api/{1}/b", noop(1), {M::Get}, "A::second");
    return r;
}

struct MatchCase {
    M method;
    std::string path;
    Kind kind;
    std::string handler;             // for Handler
    std::vector<std::string> args;   // for Handler
    std::string allowed;             // for Preflight / MethodNotAllowed
};

// A placeholder takes one segment, which may be empty: "/api/sessions/" gives {""}, but
// "/api/maps/packs/a/b" doesn't fit "{1}". The 200000-character tag would exhaust the stack of a
// matcher that recursed once per character.
TEST(Router, MatchesFixedPathsFirstThenPatternsInOrder) {
    const Router r = sampleRouter();
    // HEAD is served by the GET route and listed right after GET. A 405 lists methods as declared,
    // without repeats: {Get, Options} then {Put, Options} gives "GET, HEAD, OPTIONS, PUT". A
    // preflight puts OPTIONS first, giving "OPTIONS, GET, HEAD, PUT".
    const std::vector<MatchCase> cases = {
        {M::Get, "/api/workspaces", Kind::Handler, "W::list", {}, ""},
        {M::Put, "/api/workspaces", Kind::Handler, "W::set", {}, ""},
        {M::Head, "/api/workspaces", Kind::Handler, "W::list", {}, ""},
        {M::Post, "/api/workspaces", Kind::MethodNotAllowed, "", {}, "GET, HEAD, OPTIONS, PUT"},
        {M::Options, "/api/workspaces", Kind::Preflight, "", {}, "OPTIONS, GET, HEAD, PUT"},
        {M::Options, "/api/settings/favicon", Kind::OptionsForbidden, "", {}, ""},
        {M::Put, "/api/settings/favicon", Kind::MethodNotAllowed, "", {}, "POST, GET, HEAD"},
        // A fixed path wins even where the tag expression would not; its wrong method is 405.
        {M::Get, "/api/tags/rename", Kind::MethodNotAllowed, "", {}, "POST, OPTIONS"},
        {M::Get, "/api/tags/[DEFAULT]Area/Motor", Kind::Handler, "T::getTag", {"[DEFAULT]Area/Motor"}, ""},
        {M::Put, "/api/tags/[A] b c/[x]", Kind::Handler, "T::putTag", {"[A] b c/[x]"}, ""},
        {M::Options, "/api/tags/[A]x", Kind::Preflight, "", {}, "OPTIONS, GET, HEAD, PUT"},
        {M::Get, "/api/tags/Motor1", Kind::NotFound, "", {}, ""},
        {M::Get, "/api/tags/[", Kind::NotFound, "", {}, ""},
        {M::Get, "/api/tags/[A]x\ny", Kind::NotFound, "", {}, ""},  // '.' stops at a line break
        {M::Get, "/api/tags/[" + std::string(200000, 'a'), Kind::Handler, "T::getTag",
         {"[" + std::string(200000, 'a')}, ""},
        {M::Delete, "/api/tags/[A]x", Kind::NotFound, "", {}, ""},
        {M::Delete, "/api/sessions/abc", Kind::Handler, "S::terminate", {"abc"}, ""},
        {M::Delete, "/api/sessions/", Kind::Handler, "S::terminate", {""}, ""},
        {M::Get, "/api/sessions/abc", Kind::NotFound, "", {}, ""},
        {M::Delete, "/api/projects/p1/notes/n2", Kind::Handler, "P::deleteNote", {"p1", "n2"}, ""},
        {M::Get, "/api/maps/packs/a", Kind::Handler, "M::pack", {"a"}, ""},
        {M::Get, "/api/maps/packs/a/b", Kind::NotFound, "", {}, ""},
        {M::Get, "/api/x/one/two", Kind::Handler, "X::swapped", {"two", "one"}, ""},
        {M::Get, "/api/a/b", Kind::Handler, "A::first", {"b"}, ""},
        {M::Options, "/nowhere", Kind::OptionsForbidden, "", {}, ""},
        {M::Get, "/nowhere", Kind::NotFound, "", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(methodName(c.method)) + " " + c.path);
        const auto m = r.match(c.method, c.path);
        EXPECT_EQ(m.kind, c.kind);
        if (c.kind == Kind::Handler) {
            // Asserted, not expected, because the next line dereferences the route.
            ASSERT_NE(m.route, nullptr);
            EXPECT_EQ(m.route->handlerName, c.handler);
            EXPECT_EQ(m.args, c.args);
        }
        if (c.kind == Kind::Preflight || c.kind == Kind::MethodNotAllowed) {
            EXPECT_EQ(m.allowedMethods, c.allowed);
        }
    }
}

TEST(Router, RefusesBadDeclarations) {
    struct Bad {
        std::string path;
        std::vector<M> methods;
        // How many arguments the handler takes. "/api/{1}/{2}" fails with 1 here, though the path
        // is well formed in itself.
        std::size_t args;
        bool regex;
    };
    const std::vector<Bad> cases = {
        {"api/x", {M::Get}, 0, false},                       // relative
        {"/api/x", {}, 0, false},                            // no method
        {"/api/x", {M::Invalid}, 0, false},                  // not a method
        {"/api/{0}", {M::Get}, 1, false},                    // placeholder 0
        {"/api/{1}/{1}", {M::Get}, 2, false},                // repeated
        {"/api/{2}", {M::Get}, 2, false},                    // gap
        {"/api/{1}/{2}", {M::Get}, 1, false},                // more than the handler takes
        {"/api/a{1}", {M::Get}, 1, false},                   // shares its segment
        {"/{1}/{2}/{3}/{4}/{5}/{6}", {M::Get}, 6, false},    // more than five
        {"/api/(a", {M::Get}, 1, true},                      // bad expression
        {"/api/(a)/(b)", {M::Get}, 1, true},                 // two groups
        {"/api/(\\d+)", {M::Get}, 1, true},                   // character classes are not matched
        {"/api/(a|b)", {M::Get}, 1, true},                   // alternatives neither
        {"/api/(.+x)", {M::Get}, 1, true},                   // nor text after the wildcard
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // A fresh router for each case, so that a refusal can't come from a path declared by an
        // earlier one; "/api/x" appears twice in the table.
        Router r;
        if (c.regex) {
            EXPECT_THROW(r.addRegex(c.path, noop(c.args), c.methods, "X::y"), std::invalid_argument);
        } else {
            EXPECT_THROW(r.add(c.path, noop(c.args), c.methods, "X::y"), std::invalid_argument);
        }
    }
    Router r;
    r.add("/api/once", noop(0), {M::Get, M::Options}, "A::a");
    // GET is already taken on this path, and a different handler name doesn't help. The next call
    // passes because POST is new; OPTIONS may be repeated among the routes of one path.
    EXPECT_THROW(r.add("/api/once", noop(0), {M::Get}, "A::b"), std::invalid_argument);
    EXPECT_NO_THROW(r.add("/api/once", noop(0), {M::Post, M::Options}, "A::c"));
    // Five placeholders are the most a path may have; the table above shows six refused.
    EXPECT_NO_THROW(r.add("/{1}/{2}/{3}/{4}/{5}", noop(5), {M::Get}, "Five::ok"));
}

TEST(Router, MemberHandlersReceiveTheirArguments) {
    // One parameter is taken by value and one by const reference, so both forms have to be filled
    // from the vector of captured strings.
    struct Controller {
        std::vector<std::string> seen;
        void handle(const HttpRequestPtr&, ResponseCallback&&, std::string a, const std::string& b) {
            seen = {a, b};
        }
    } controller;
    Router r;
    // The controller is passed by address and declared before the router, so it is still alive
    // when the handler runs.
    r.add("/c/{1}/{2}", RouteHandler::member(&controller, &Controller::handle), {M::Get}, "Controller::handle");
    auto m = r.match(M::Get, "/c/x/y");
    ASSERT_EQ(m.kind, Kind::Handler);
    // The request may be null only because handle ignores it. The arguments are moved out, so
    // m.args must not be read afterwards.
    m.route->handler(nullptr, [](const HttpResponsePtr&) {}, std::move(m.args));
    EXPECT_EQ(controller.seen, (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace arvane::web
