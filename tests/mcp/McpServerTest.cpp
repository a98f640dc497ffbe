// The JSON-RPC core: framing, protocol versions, sessions with their caps
// and expiry, and the tool, prompt and resource methods over a real tool
// registry whose tools stand in for the gateway's read tools.

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "ai/AiWorkPool.h"
#include "ai/ToolRegistry.h"
#include "ai/tools/ReadTools.h"
#include "mcp/McpMethods.h"
#include "mcp/McpServer.h"

namespace arvane::mcp {
namespace {

using nlohmann::json;
using security::auth::Capability;
using namespace std::chrono_literals;

// Builds a tool that returns its arguments under "echo", so a test can see exactly what reached
// it. The schema has five optional properties and refuses any other, and the one capability it
// asks for is the one the fixture's gate grants.
ai::ToolEntry toolEntry(std::string name, ai::ToolClass toolClass = ai::ToolClass::read) {
    ai::ToolEntry s;
    s.name = std::move(name);
    s.toolClass = toolClass;
    s.capabilities = {Capability::RuntimeAccess};
    s.inputSchema = json::parse(R"({"type":"object","properties":{"path":{"type":"string"},"project":{"type":"string"},
        "name":{"type":"string"},"kind":{"type":"string"},"n":{"type":"integer"}},"additionalProperties":false})");
    s.handler = [](const json& args, ai::ToolContext&) { return ai::ToolResult{true, json{{"echo", args}}, {}, {}}; };
    return s;
}

// A caller identified by an API key. Sessions are tied to the keyId, so two principals with the
// same id share them.
ai::Principal key(std::string keyId) {
    ai::Principal p;
    p.kind = ai::PrincipalKind::Key;
    p.name = "key " + keyId;
    p.role = "Operator";
    p.keyId = std::move(keyId);
    return p;
}

// A server over a registry of echo tools, with a clock that moves only when a test changes it. The
// member order matters: the server holds a pointer to the registry and reads now, so both are
// built before it and destroyed after it.
struct Fixture {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    ai::ToolRegistry registry{ai::ToolGates{[](const ai::Principal&, Capability c) { return c == Capability::RuntimeAccess; },
                                            [] { return true; }},
                              {}, std::make_shared<ai::AiWorkPool>(ai::AiWorkPool::Options{})};
    // The limits are 3 sessions per key, 5 in all and 1800 seconds without use. The session tests
    // count on these numbers.
    McpServer server{&registry, "2026.25", McpServerLimits{3, 5, 1800}, [this] { return now; }};

    Fixture() {
        // These names are what the resources and prompts look for. Taking one away also removes
        // the entries that depend on it from their lists.
        for (const char* name : {"list_tags", "read_tags", "list_projects", "get_screen", "list_project_resources",
                                 "list_active_alarms", "query_history", "list_devices"})
            registry.add(toolEntry(name));
    }

    // Turns the callback-based handle() into a blocking call. An empty session or version stands
    // for a request sent without that header.
    McpReply send(const ai::Principal& caller, const std::string& body, const std::string& session = {},
                  const std::string& version = {}) {
        // Shared with the callback, so a reply that comes after the timeout still has a promise to
        // fill.
        auto promise = std::make_shared<std::promise<McpReply>>();
        auto future = promise->get_future();
        server.handle(caller, body, session, version, [promise](McpReply r) { promise->set_value(std::move(r)); });
        // Status -1 is no HTTP status, so a reply that never comes fails the test's check instead
        // of hanging the run.
        if (future.wait_for(10s) != std::future_status::ready) return McpReply{-1, std::nullopt, {}};
        McpReply reply = future.get();
        // A reply sent as kept text must be one whole JSON message.
        if (!reply.text.empty()) reply.body = json::parse(reply.text);
        return reply;
    }
    // Opens a session and returns its id, which a test passes to send() for later requests.
    std::string initialize(const ai::Principal& caller, const std::string& version = "2025-11-25") {
        return send(caller, json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                                 {"params", {{"protocolVersion", version}}}}.dump())
            .sessionId;
    }
    static std::string request(const std::string& method, const json& params = json::object(), const json& id = 7) {
        return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
    }
};

TEST(McpServer, FramingErrorsComeBeforeAnySessionWork) {
    Fixture f;
    const auto caller = key("aaaaaaaa");
    // The cases follow the order of the checks: JSON syntax, then batches, then the shape of the
    // message, and the session last. None is sent with a session, yet only the well-formed ping at
    // the end is told that one is missing.
    const struct {
        std::string body;
        std::int32_t status;
        int code;
        std::string message;
    } cases[] = {
        {"", 400, -32700, "Parse error: the body is not JSON"},
        {R"({"jsonrpc":"2.0"} x)", 400, -32700, "Parse error: the body is not JSON"},
        {"[]", 400, -32600, "Batches are not supported; send one message per request"},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 400, -32600,
         "Batches are not supported; send one message per request"},
        {"5", 400, -32600, "Not a JSON-RPC 2.0 message"},
        {"null", 400, -32600, "Not a JSON-RPC 2.0 message"},
        {R"({"id":1,"method":"ping"})", 400, -32600, "Not a JSON-RPC 2.0 message"},
        {R"({"jsonrpc":2,"id":1,"method":"ping"})", 400, -32600, "Not a JSON-RPC 2.0 message"},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 400, -32600, "Missing Mcp-Session-Id: send initialize first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const McpReply reply = f.send(caller, c.body);
        EXPECT_EQ(reply.status, c.status);
        ASSERT_TRUE(reply.body);
        EXPECT_EQ((*reply.body)["error"]["code"], c.code);
        EXPECT_EQ((*reply.body)["error"]["message"], c.message);
        EXPECT_FALSE((*reply.body)["error"].contains("data"));
    }
    // There is no session here either, so the answer shows that the protocol version is checked
    // first. The id was readable and is returned in the error.
    EXPECT_EQ((*f.send(caller, R"({"jsonrpc":"2.0","id":"x","method":"ping"})", "", "1999-01-01").body),
              jsonRpcError("x", -32600, "Unsupported MCP-Protocol-Version: 1999-01-01"));
}

TEST(McpServer, InitializeNegotiatesAndOpensASession) {
    Fixture f;
    const auto caller = key("aaaaaaaa");
    // A version the server does not speak, or one that is not a string, is not refused. The server
    // answers with 2025-11-25, and it is up to the client to go on or stop.
    const struct {
        json params;
        std::string expected;
    } cases[] = {{json::object(), "2025-11-25"},
                 {{{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
                 {{{"protocolVersion", "2024-11-05"}}, "2025-11-25"},
                 {{{"protocolVersion", 5}}, "2025-11-25"}};
    for (const auto& c : cases) {
        const McpReply reply = f.send(caller, Fixture::request("initialize", c.params, 1));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ((*reply.body)["result"]["protocolVersion"], c.expected);
        // 32 lower-case hex digits. The id goes back to the client in the reply's sessionId and
        // not in the JSON body.
        EXPECT_EQ(reply.sessionId.size(), 32u);
        EXPECT_EQ(reply.sessionId.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    const json result = (*f.send(caller, Fixture::request("initialize", json::object(), 1)).body)["result"];
    EXPECT_EQ(result["serverInfo"]["name"], "arvane-vyra");
    EXPECT_EQ(result["serverInfo"]["version"], "2026.25");
    EXPECT_EQ(result["capabilities"]["resources"], json({{"subscribe", false}, {"listChanged", false}}));
}

TEST(McpServer, MessagesAreClassifiedOnALiveSession) {
    Fixture f;
    const auto caller = key("aaaaaaaa");
    const std::string session = f.initialize(caller);
    // Notifications and responses get 202 without a body, and a message that is no valid request
    // gets 400. Errors about the method or its parameters arrive with status 200 as JSON-RPC
    // errors. An id of 1.5 is not accepted, so that error carries a null id. Method names are
    // case-sensitive, and params of the wrong type count as missing.
    const struct {
        std::string body;
        std::int32_t status;
        json expected;  // null: no body
    } cases[] = {
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, nullptr},
        {R"({"jsonrpc":"2.0","id":7,"result":{}})", 202, nullptr},
        {R"({"jsonrpc":"2.0","id":7})", 400, jsonRpcError(7, -32600, "Not a JSON-RPC request")},
        {R"({"jsonrpc":"2.0","method":"ping","id":1.5})", 400, jsonRpcError(nullptr, -32600, "Not a JSON-RPC request")},
        {R"({"jsonrpc":"2.0","method":"ping","id":"a"})", 200, jsonRpcResult("a", json::object())},
        {R"({"jsonrpc":"2.0","method":"Ping","id":2})", 200, jsonRpcError(2, -32601, "Method not found: Ping")},
        {R"({"jsonrpc":"2.0","method":"tools/call","id":3,"params":{"name":5}})", 200,
         jsonRpcError(3, -32602, "tools/call needs a 'name'")},
        {R"({"jsonrpc":"2.0","method":"tools/call","id":3,"params":[]})", 200,
         jsonRpcError(3, -32602, "tools/call needs a 'name'")},
        {R"({"jsonrpc":"2.0","method":"resources/read","id":4,"params":{"uri":1}})", 200,
         jsonRpcError(4, -32602, "resources/read needs a 'uri'")},
        {R"({"jsonrpc":"2.0","method":"prompts/get","id":5})", 200, jsonRpcError(5, -32602, "prompts/get needs a 'name'")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const McpReply reply = f.send(caller, c.body, session);
        EXPECT_EQ(reply.status, c.status);
        // Checked first because an absent body must not be dereferenced.
        if (c.expected.is_null()) EXPECT_FALSE(reply.body);
        else EXPECT_EQ(*reply.body, c.expected);
    }
    // The session belongs to its key; another key cannot even tell it exists.
    const McpReply foreign = f.send(key("bbbbbbbb"), Fixture::request("ping"), session);
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ((*foreign.body)["error"]["code"], -32001);
    // An id that was never issued gets the same 404 as a session of another key.
    EXPECT_EQ(f.send(caller, Fixture::request("ping"), "00000000000000000000000000000000").status, 404);
}

TEST(McpServer, SessionsExpireLazilyAndCapsEvictTheLeastRecentlySeen) {
    Fixture f;
    const auto a = key("aaaaaaaa");
    const std::string first = f.initialize(a);
    // The ping at exactly 1800 seconds also renews the session, so the next step counts from
    // there. One nanosecond past the limit ends it.
    f.now += 1800s;
    EXPECT_EQ(f.send(a, Fixture::request("ping"), first).status, 200);  // exactly the timeout: still alive
    f.now += 1800s + 1ns;
    EXPECT_EQ(f.send(a, Fixture::request("ping"), first).status, 404);

    // Per key at most 3: the fourth initialize closes the key's oldest.
    std::vector<std::string> sessions;
    for (int i = 0; i < 3; ++i) {
        sessions.push_back(f.initialize(a));
        // Each session gets its own last-seen time; with equal times it would not be clear which
        // one is the oldest.
        f.now += 1s;
    }
    // Using a session renews it, so the second one becomes the key's oldest and is the one closed
    // by the fourth initialize below. Closing by creation time would take the first instead.
    EXPECT_EQ(f.send(a, Fixture::request("ping"), sessions[0]).status, 200);  // now the most recently seen
    const std::string b1 = f.initialize(key("bbbbbbbb"));
    f.now += 1s;
    f.initialize(a);
    EXPECT_EQ(f.send(a, Fixture::request("ping"), sessions[1]).status, 404);
    EXPECT_EQ(f.send(a, Fixture::request("ping"), sessions[0]).status, 200);
    // The per-key limit closes only that key's own sessions, so the other key's session is still
    // there.
    EXPECT_EQ(f.send(key("bbbbbbbb"), Fixture::request("ping"), b1).status, 200);
    // At most 5 in all: a sixth closes the oldest of any key.
    f.now += 1s;
    // Key a has three sessions and b has one, so this is the fifth and nothing is closed. The next
    // one goes over the limit and closes the third session of a, which has not been used since it
    // was opened.
    f.initialize(key("cccccccc"));
    EXPECT_EQ(f.server.sessionCount(), 5u);
    f.now += 1s;
    f.initialize(key("cccccccc"));
    EXPECT_EQ(f.server.sessionCount(), 5u);
    EXPECT_EQ(f.send(a, Fixture::request("ping"), sessions[2]).status, 404);

    // Only the owning key can close a session. The same false is returned for a foreign session
    // and for one that is already closed.
    EXPECT_FALSE(f.server.closeSession(b1, "aaaaaaaa"));
    EXPECT_TRUE(f.server.closeSession(b1, "bbbbbbbb"));
    EXPECT_FALSE(f.server.closeSession(b1, "bbbbbbbb"));
}

TEST(McpServer, ToolsAreListedAndCalledAsTheRegistryAllows) {
    Fixture f;
    auto scoped = key("aaaaaaaa");
    // An allow list limits what the key sees and what it can call. A principal without one, like
    // the second caller below, is not limited this way.
    scoped.allowedTools = std::set<std::string>{"read_tags"};
    ai::ToolEntry propose = toolEntry("propose_thing", ai::ToolClass::propose);
    propose.title = "Propose";
    f.registry.add(std::move(propose));
    ai::ToolEntry array = toolEntry("array_tool");
    array.handler = [](const json&, ai::ToolContext&) { return ai::ToolResult{true, json::array({1, 2}), {}, {}}; };
    f.registry.add(std::move(array));
    ai::ToolEntry failing = toolEntry("failing_tool");
    failing.handler = [](const json&, ai::ToolContext&) { return ai::toolErrorResult("NOT_FOUND", "no such thing"); };
    f.registry.add(std::move(failing));

    const std::string session = f.initialize(scoped);
    const json listed = (*f.send(scoped, Fixture::request("tools/list"), session).body)["result"]["tools"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], "read_tags");
    // The tool has no title of its own, so its name is used, both here and in the annotations.
    EXPECT_EQ(listed[0]["title"], "read_tags");
    EXPECT_EQ(listed[0]["annotations"],
              json({{"title", "read_tags"}, {"readOnlyHint", true}, {"destructiveHint", false},
                    {"idempotentHint", true}, {"openWorldHint", false}}));
    // A tool outside the key's list is answered exactly like one that does not exist.
    const json hidden = *f.send(scoped, Fixture::request("tools/call", {{"name", "list_tags"}}), session).body;
    const json missing = *f.send(scoped, Fixture::request("tools/call", {{"name", "nope"}}), session).body;
    EXPECT_EQ(hidden["error"], json({{"code", -32602}, {"message", "Unknown tool: list_tags"}}));
    EXPECT_EQ(missing["error"]["code"], -32602);

    // The same key holds two sessions with different protocol versions, because the answer to bad
    // arguments depends on the version of the session.
    const auto open = key("bbbbbbbb");
    const std::string newest = f.initialize(open, "2025-11-25");
    const std::string older = f.initialize(open, "2025-06-18");
    // The call has no "arguments", and the tool receives an empty object rather than null. The
    // text part is the compact form of the same JSON.
    const json ok = (*f.send(open, Fixture::request("tools/call", {{"name", "read_tags"}}), newest).body)["result"];
    EXPECT_EQ(ok["structuredContent"], json({{"echo", json::object()}}));
    EXPECT_EQ(ok["content"][0]["text"], R"({"echo":{}})");
    EXPECT_EQ(ok["isError"], false);
    // structuredContent is always an object: an array result is wrapped.
    const json wrapped = (*f.send(open, Fixture::request("tools/call", {{"name", "array_tool"}}), newest).body)["result"];
    EXPECT_EQ(wrapped["structuredContent"], json({{"result", {1, 2}}}));
    EXPECT_EQ(wrapped["content"][0]["text"], "[1,2]");
    const json failed = (*f.send(open, Fixture::request("tools/call", {{"name", "failing_tool"}}), newest).body)["result"];
    // Compared as a whole, so it also shows that a failed tool gives no structuredContent. The
    // text is the error code, a colon and the message.
    EXPECT_EQ(failed, json({{"content", {{{"type", "text"}, {"text", "NOT_FOUND: no such thing"}}}}, {"isError", true}}));
    // Bad arguments: a tool result from 2025-11-25 on, a protocol error before.
    const json badArgs = {{"name", "read_tags"}, {"arguments", {{"n", "x"}}}};
    const json asResult = (*f.send(open, Fixture::request("tools/call", badArgs), newest).body);
    EXPECT_EQ(asResult["result"]["isError"], true);
    EXPECT_TRUE(asResult["result"]["content"][0]["text"].get<std::string>().starts_with("BAD_ARGUMENTS: "));
    EXPECT_EQ((*f.send(open, Fixture::request("tools/call", badArgs), older).body)["error"]["code"], -32602);
    // Propose tools carry no read hints; they need a write key on a restricted gateway.
    auto writer = key("cccccccc");
    writer.allowWrites = true;
    const std::string w = f.initialize(writer);
    const json all = (*f.send(writer, Fixture::request("tools/list"), w).body)["result"]["tools"];
    const auto it = std::find_if(all.begin(), all.end(), [](const json& t) { return t["name"] == "propose_thing"; });
    // Has to stop the test here, since the iterator is dereferenced next.
    ASSERT_NE(it, all.end());
    EXPECT_EQ((*it)["title"], "Propose");
    EXPECT_EQ((*it)["annotations"]["readOnlyHint"], false);
    EXPECT_EQ((*it)["annotations"]["idempotentHint"], false);
    // A propose tool is not read-only, yet it is not marked destructive either.
    EXPECT_EQ((*it)["annotations"]["destructiveHint"], false);
}

// tools/list is written from each entry's kept text: it must be the very
// message the JSON form gives, for any id, and follow a reload of user tools
// at once (a reloaded entry is a new entry, even at a reused address).
TEST(McpServer, ToolsListTextIsTheMessageItsJsonGives) {
    Fixture f;
    const auto caller = key("aaaaaaaa");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ai::ToolEntry user = toolEntry("user_tool");
        user.description = "round " + std::to_string(round) + " \xC3\xBC \"quoted\"";
        std::vector<ai::ToolEntry> users;
        users.push_back(std::move(user));
        // Each round replaces the user tool with one of the same name and a new description, so
        // text kept from the round before would show.
        f.registry.addUserTool(std::move(users));
        // Quotes, a backslash and a non-ASCII character in the id would show any difference in
        // escaping between the two ways of writing the message.
        for (const json& id : {json(7), json("abc"), json("q\"\\\xC3\xBC"), json(-1)}) {
            const std::string text = listToolsReplyText(f.registry, caller, id);
            EXPECT_EQ(text, compactJson(jsonRpcResult(id, listTools(f.registry, caller))));
            // The comparison above would also pass if both forms were out of date, so the current
            // round's text is looked for as well.
            EXPECT_NE(text.find("round " + std::to_string(round)), std::string::npos);
        }
    }
}

// A tool result is written into its reply once; the text must be the very
// message the JSON form gives, for objects, wrapped values and any id.
TEST(McpServer, ToolCallTextIsTheMessageItsJsonGives) {
    Fixture f;
    // Covers an object with characters that need escaping, two values that are not objects and get
    // wrapped, and an empty object, which must not be wrapped.
    const json results[] = {json{{"a", "\xC3\xBC \"q\" \\ \n"}, {"b", {1, 2.5, nullptr}}}, json::array({1, 2}), json("text"),
                            json::object()};
    for (std::size_t i = 0; i < std::size(results); ++i) {
        ai::ToolEntry t = toolEntry("result_" + std::to_string(i));
        // The result is copied into the handler, so the handler does not depend on the loop
        // variable.
        t.handler = [r = results[i]](const json&, ai::ToolContext&) { return ai::ToolResult{true, r, {}, {}}; };
        f.registry.add(std::move(t));
    }
    const auto caller = key("aaaaaaaa");
    const std::string session = f.initialize(caller);
    for (std::size_t i = 0; i < std::size(results); ++i) {
        for (const json& id : {json(7), json("x\"y")}) {
            SCOPED_TRACE(results[i].dump() + " " + id.dump());
            const McpReply reply =
                f.send(caller, Fixture::request("tools/call", {{"name", "result_" + std::to_string(i)}}, id), session);
            const json& r = results[i];
            const json expected{{"content", json::array({{{"type", "text"}, {"text", compactJson(r)}}})},
                                {"isError", false},
                                {"structuredContent", r.is_object() ? r : json{{"result", r}}}};
            // Compares reply.text and not the body: the fixture fills the body by parsing the
            // text, which would hide differences in spacing or escaping.
            EXPECT_EQ(reply.text, compactJson(jsonRpcResult(id, expected)));
        }
    }
}

TEST(McpServer, ResourcesRunTheToolBehindTheirUri) {
    Fixture f;
    const auto caller = key("aaaaaaaa");
    const std::string session = f.initialize(caller);
    // %5B and %5D are the brackets and %2F the slash inside the tag path. The URI is split before
    // it is decoded, so the path stays one segment and reaches the tool as [DEFAULT]Tank1/Level.
    // The reply repeats the URI as it was sent.
    const json read = (*f.send(caller, Fixture::request("resources/read", {{"uri", "arvane://tags/%5BDEFAULT%5DTank1%2FLevel"}}),
                               session)
                            .body)["result"]["contents"][0];
    EXPECT_EQ(read["uri"], "arvane://tags/%5BDEFAULT%5DTank1%2FLevel");
    EXPECT_EQ(read["mimeType"], "application/json");
    EXPECT_EQ(read["text"], R"({"echo":{"path":"[DEFAULT]Tank1/Level"}})");
    // A plain slash makes two segments, which no route takes.
    const json missing = *f.send(caller, Fixture::request("resources/read", {{"uri", "arvane://tags/a/b"}}), session).body;
    EXPECT_EQ(missing["error"], json({{"code", -32002}, {"message", "Resource not found: arvane://tags/a/b"}}));

    const json templates = (*f.send(caller, Fixture::request("resources/templates/list"), session).body)["result"];
    // One template each for tag folders and project screens would need different tools, so a key
    // limited to list_tags sees only the first of the two below.
    EXPECT_EQ(templates["resourceTemplates"].size(), 2u);
    auto tagsOnly = key("bbbbbbbb");
    tagsOnly.allowedTools = std::set<std::string>{"list_tags"};
    const std::string s2 = f.initialize(tagsOnly);
    const json onlyTags = (*f.send(tagsOnly, Fixture::request("resources/templates/list"), s2).body)["result"];
    ASSERT_EQ(onlyTags["resourceTemplates"].size(), 1u);
    EXPECT_EQ(onlyTags["resourceTemplates"][0]["name"], "tag-folder");
    // list_projects is outside this key's tools, so only the root is listed.
    const json list = (*f.send(tagsOnly, Fixture::request("resources/list"), s2).body)["result"]["resources"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["uri"], "arvane://tags");
}

TEST(McpResources, UrisRouteOnlyInTheirExactForms) {
    // Scheme and host must be in lower case, and each percent sign needs two hex digits that do
    // not decode to a control character. A plus sign stays a plus sign and does not become a
    // blank. "tags/" means the root, but an empty project or screen name has no route.
    const struct {
        std::string uri;
        std::string tool;  // empty: no route
        json arguments;
    } cases[] = {
        {"arvane://tags", "list_tags", json::object()},
        {"arvane://tags/", "list_tags", json::object()},
        {"arvane://tags/%5BDEFAULT%5DLine1", "list_tags", {{"path", "[DEFAULT]Line1"}}},
        {"arvane://tags/a/b", "", nullptr},
        {"arvane://tags/ab%4", "", nullptr},
        {"arvane://tags/%zz", "", nullptr},
        {"arvane://tags/%0A", "", nullptr},
        {"ARVANE://tags", "", nullptr},
        {"arvane://TAGS", "", nullptr},
        {"arvane://project/Plant%20A", "list_project_resources", {{"project", "Plant A"}, {"kind", "screens"}}},
        {"arvane://project/", "", nullptr},
        {"arvane://project/P/screen/Main", "get_screen", {{"project", "P"}, {"name", "Main"}}},
        {"arvane://project/P/screen/", "", nullptr},
        {"arvane://project/P/screens/Main", "", nullptr},
        {"arvane://project/a+b", "list_project_resources", {{"project", "a+b"}, {"kind", "screens"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const auto route = routeResourceUri(c.uri);
        if (c.tool.empty()) {
            EXPECT_FALSE(route);
            continue;
        }
        ASSERT_TRUE(route);
        EXPECT_EQ(route->tool, c.tool);
        EXPECT_EQ(route->arguments, c.arguments);
    }
    const std::string prefix = "arvane://tags/";
    // The limit is 2048 characters for the whole URI: the prefix has 14, so 2034 more are accepted
    // and 2035 are not.
    EXPECT_TRUE(routeResourceUri(prefix + std::string(2048 - prefix.size(), 'x')));
    EXPECT_FALSE(routeResourceUri(prefix + std::string(2049 - prefix.size(), 'x')));
    // Encoding works byte by byte, so the two UTF-8 bytes of one letter become two escapes.
    // Letters, digits and - . _ ~ stay as they are.
    EXPECT_EQ(encodeUriSegment("Plant A/\xC3\xA9-._~"), "Plant%20A%2F%C3%A9-._~");
}

// Every resource is read through a gateway read tool: its arguments must be
// what the real tool's schema takes, or the resource can never be read.
TEST(McpResources, EveryRouteFitsTheRealToolsSchema) {
    // Gates and services can be left empty because the tools are only looked up and never called.
    ai::ToolRegistry registry{ai::ToolGates{}, {}, std::make_shared<ai::AiWorkPool>(ai::AiWorkPool::Options{})};
    ai::tools::registerReadTools(registry, ai::tools::ReadToolServices{});
    for (const char* uri : {"arvane://tags", "arvane://tags/%5BDEFAULT%5DLine1", "arvane://project/Plant%20A",
                            "arvane://project/P/screen/Main"}) {
        SCOPED_TRACE(uri);
        const auto route = routeResourceUri(uri);
        ASSERT_TRUE(route);
        const auto entry = registry.find(route->tool);
        ASSERT_TRUE(entry) << route->tool;
        // No value means that the schema has no objection. A renamed property in a real tool would
        // show up here, while the echo tools of the other tests would not notice it.
        EXPECT_EQ(ai::ToolRegistry::checkArguments(entry->inputSchema, route->arguments), std::nullopt)
            << route->arguments.dump();
    }
}

TEST(McpPrompts, PromptsFollowTheirToolsAndCheckTheirArguments) {
    Fixture f;
    auto narrow = key("aaaaaaaa");
    // These two tools are enough for explain_screen only; the other prompts need tools this key
    // may not use and are left out of the list.
    narrow.allowedTools = std::set<std::string>{"read_tags", "get_screen"};
    const json listed = listPrompts(f.registry, narrow);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], "explain_screen");
    // A prompt the key may not use is answered like one that does not exist.
    EXPECT_EQ(std::get<std::string>(getPrompt(f.registry, narrow, "commissioning_sweep", nullptr)),
              "Unknown prompt: commissioning_sweep");

    const auto caller = key("bbbbbbbb");
    EXPECT_EQ(listPrompts(f.registry, caller).size(), 3u);
    // Gives the text of the prompt's first message, or the refusal with "ERROR " in front, so
    // accepted and refused calls can be compared as strings.
    const auto text = [&](const std::string& name, const json& args) {
        auto reply = getPrompt(f.registry, caller, name, args);
        if (auto* error = std::get_if<std::string>(&reply)) return "ERROR " + *error;
        return std::get<json>(reply)["messages"][0]["content"]["text"].get<std::string>();
    };
    EXPECT_TRUE(text("diagnose_alarm", nullptr).starts_with("Diagnose the highest-priority active alarm on"));
    // An empty argument counts as one that was not given.
    EXPECT_TRUE(text("diagnose_alarm", {{"alarmId", ""}}).starts_with("Diagnose the highest-priority active alarm"));
    // When both are given the alarm id decides, and the tag path does not appear in the text at
    // all.
    const std::string both = text("diagnose_alarm", {{"alarmId", "A1"}, {"tagPath", "[DEFAULT]T"}});
    EXPECT_TRUE(both.starts_with("Diagnose the alarm with id \"A1\" on"));
    EXPECT_EQ(both.find("[DEFAULT]T"), std::string::npos);
    const std::string sweep = text("commissioning_sweep", {{"folder", "[DEFAULT]Line1"}, {"device", "PLC1"}});
    EXPECT_NE(sweep.find("1. list_devices (only \"PLC1\"): which"), std::string::npos);
    EXPECT_NE(sweep.find("2. Walk the folder \"[DEFAULT]Line1\" with"), std::string::npos);
    EXPECT_TRUE(sweep.ends_with("behind each conclusion."));

    // Some rows fix which problem is reported when there are two: tagPath is complained about
    // before alarmId, and the unknown argument "alpha" before "zeta". Prompt names are
    // case-sensitive, and null arguments are accepted elsewhere in this test while an array is
    // refused.
    const struct {
        std::string name;
        json args;
        std::string error;
    } refusals[] = {
        {"Diagnose_alarm", nullptr, "Unknown prompt: Diagnose_alarm"},
        {"explain_screen", {{"project", "P"}}, "'project' and 'screen' are required"},
        {"diagnose_alarm", {{"alarmId", std::string(257, 'a')}}, "'alarmId' is longer than 256 characters"},
        {"diagnose_alarm", {{"alarmId", "a\tb"}}, "'alarmId' contains control characters"},
        {"diagnose_alarm", {{"alarmId", 5}, {"tagPath", 6}}, "'tagPath' must be a string"},
        {"diagnose_alarm", {{"zeta", 1}, {"alpha", 2}}, "Unknown argument 'alpha'"},
        {"diagnose_alarm", json::array(), "'arguments' must be an object"},
    };
    for (const auto& r : refusals) EXPECT_EQ(text(r.name, r.args), "ERROR " + r.error) << r.name;
    // 256 characters is the longest value accepted; the table above has the refusal at 257.
    EXPECT_FALSE(text("diagnose_alarm", {{"alarmId", std::string(256, 'a')}}).starts_with("ERROR"));
    // Bytes above 0x7F belong to UTF-8 letters and must not be taken for control characters.
    EXPECT_NE(text("diagnose_alarm", {{"alarmId", "Pump \xC3\xA9"}}).find("\"Pump \xC3\xA9\""), std::string::npos);
}

}  // namespace
}  // namespace arvane::mcp
