/*
 * Covers the registry as a catalogue: what an entry must hold to be added, how the set of user
 * tools is swapped, and which gate refuses a caller. Entries come from one helper that builds a
 * valid tool, and a test then changes the part it is about. The fixture's gates read plain
 * members, so a test can change access between two checks. Entries are handed out as shared
 * pointers, and the middle test follows how long they live once the registry has replaced them.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "ai/AiWorkPool.h"
#include "ai/ToolRegistry.h"

namespace arvane::ai {
namespace {

using nlohmann::json;
using security::auth::Capability;

// Sets what add() insists on, a name, a capability and a handler, and leaves the schema, cap and
// timeout to their defaults. A test that spoils one member therefore gets the error for that
// member.
ToolEntry entry(std::string name, ToolClass toolClass = ToolClass::read) {
    ToolEntry s;
    s.name = std::move(name);
    s.toolClass = toolClass;
    s.capabilities = {Capability::RuntimeAccess};
    s.handler = [](const json&, ToolContext&) { return ToolResult{}; };
    return s;
}

// `restricted` and `held` are read through `this` at each check, so a change takes effect at once.
// They stand before the registry so that they exist for as long as its gates do.
struct RegistryFixture {
    bool restricted = true;
    std::set<Capability> held{Capability::RuntimeAccess};
    ToolRegistry registry{ToolGates{[this](const Principal&, Capability c) { return held.contains(c); },
                                    [this] { return restricted; }},
                          {}, std::make_shared<AiWorkPool>(AiWorkPool::Options{})};
};

// Turns a refusal into its text and success into an empty string. Only std::invalid_argument is
// caught, so another type of exception fails the test.
std::string addError(ToolRegistry& registry, ToolEntry s) {
    try {
        registry.add(std::move(s));
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

TEST(ToolRegistry, AddChecksEverySpecMember) {
    RegistryFixture f;
    EXPECT_EQ(addError(f.registry, entry("plain")), "");
    const auto plain = f.registry.find("plain");
    ASSERT_NE(plain, nullptr);
    // An entry without a schema is stored with an empty object schema.
    EXPECT_EQ(plain->inputSchema, json::parse(R"({"type":"object","properties":{}})"));
    EXPECT_EQ(plain->maxResponseBytes, 262144u);
    EXPECT_EQ(plain->timeoutMs, 10000);

    // The rows share one registry, so accepted names stay taken: "plain" collides with the entry
    // added above, while "Plain" passes because names are case sensitive. Both ends of each range
    // are tried, 1 and 1048576 for the cap, 1 and 30000 for the timeout, along with the values
    // just outside.
    const struct {
        const char* name;
        std::function<void(ToolEntry&)> change;
        const char* error;
    } cases[] = {
        {"", [](ToolEntry&) {}, "tool name is empty"},
        {"nocap", [](ToolEntry& s) { s.capabilities.clear(); },
         "tool 'nocap' declares no capability: every tool is checked at its boundary"},
        {"nohandler", [](ToolEntry& s) { s.handler = nullptr; }, "tool 'nohandler' has no handler"},
        {"cap0", [](ToolEntry& s) { s.maxResponseBytes = 0; }, "tool 'cap0' response cap must be 1..1048576"},
        {"capbig", [](ToolEntry& s) { s.maxResponseBytes = 1048577; }, "tool 'capbig' response cap must be 1..1048576"},
        {"cap1", [](ToolEntry& s) { s.maxResponseBytes = 1; }, ""},
        {"capmax", [](ToolEntry& s) { s.maxResponseBytes = 1048576; }, ""},
        {"t0", [](ToolEntry& s) { s.timeoutMs = 0; }, "tool 't0' timeout out of range"},
        {"tbig", [](ToolEntry& s) { s.timeoutMs = 30001; }, "tool 'tbig' timeout out of range"},
        {"t1", [](ToolEntry& s) { s.timeoutMs = 1; }, ""},
        {"tmax", [](ToolEntry& s) { s.timeoutMs = 30000; }, ""},
        {"arr", [](ToolEntry& s) { s.inputSchema = {{"type", "array"}}; },
         "tool 'arr' input schema must be an object schema"},
        {"str", [](ToolEntry& s) { s.inputSchema = "object"; }, "tool 'str' input schema must be an object schema"},
        {"plain", [](ToolEntry&) {}, "duplicate tool 'plain'"},
        {"Plain", [](ToolEntry&) {}, ""},
    };
    for (const auto& c : cases) {
        auto s = entry(c.name);
        c.change(s);
        EXPECT_EQ(addError(f.registry, std::move(s)), c.error) << c.name;
    }
    EXPECT_EQ(f.registry.find("nocap"), nullptr);  // a refused entry registers nothing
    // The missing pool is what is refused here: AccessGatesApplyInOrder builds a registry with the
    // same empty gates and sink but with a pool.
    EXPECT_THROW(ToolRegistry({}, {}, nullptr), std::invalid_argument);
}

TEST(ToolRegistry, UserToolsAreReplacedAsAWholeSet) {
    RegistryFixture f;
    f.registry.add(entry("builtin"));
    std::vector<ToolProblem> problems;
    std::vector<ToolEntry> set;
    // Four entries, of which one survives: "builtin" collides with the tool added above, the
    // second "mine" with the first, and "broken" has no handler. A bad entry costs itself and not
    // the whole set, and the problems come in the order of the set.
    set.push_back(entry("builtin"));
    set.push_back(entry("mine"));
    // Marks the first of the two, so the check below can tell which duplicate was kept.
    set.back().description = "first";
    set.push_back(entry("mine"));
    set.push_back(entry("broken"));
    set.back().handler = nullptr;
    f.registry.addUserTool(std::move(set), &problems);
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_EQ(problems[0].name, "builtin");
    EXPECT_EQ(problems[0].message, "the name is already used by another tool");
    EXPECT_EQ(problems[1].message, "the name is already used by another tool");
    EXPECT_EQ(problems[2].name, "broken");
    EXPECT_EQ(problems[2].message, "the tool spec is malformed");
    // The built-in entry was not replaced by the user entry of the same name.
    EXPECT_FALSE(f.registry.find("builtin")->isUserTool);
    const auto mine = f.registry.find("mine");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->description, "first");
    EXPECT_TRUE(mine->isUserTool);

    // An empty set removes them; an earlier pointer still reads the old entry.
    f.registry.addUserTool({});
    EXPECT_EQ(f.registry.find("mine"), nullptr);
    EXPECT_EQ(mine->description, "first");
    EXPECT_EQ(f.registry.list().size(), 1u);

    // Retired entries are kept for the newest 512 retirements only.
    std::vector<ToolEntry> one;
    one.push_back(entry("watched"));
    f.registry.addUserTool(std::move(one));
    // A weak pointer does not keep the entry alive, so it shows how long the registry itself holds
    // on to it.
    std::weak_ptr<const ToolEntry> watched = f.registry.find("watched");
    // Each pass replaces the set and retires one entry, "watched" in pass 0. After i = 510 it is
    // the oldest of 511 retirements and still kept; after the last pass, i = 512, it is the oldest
    // of 513 and falls out of the newest 512.
    for (int i = 0; i < 513; ++i) {
        std::vector<ToolEntry> next;
        next.push_back(entry("u" + std::to_string(i)));
        f.registry.addUserTool(std::move(next));
        if (i == 510) {
            EXPECT_FALSE(watched.expired());
        }
    }
    EXPECT_TRUE(watched.expired());

    // A handle taken from a look-up or a listing outlives any number of
    // reloads: a long tools/list or call still reads a whole entry.
    std::vector<ToolEntry> held;
    held.push_back(entry("held"));
    held.back().description = "still here";
    f.registry.addUserTool(std::move(held));
    const auto found = f.registry.find("held");
    std::shared_ptr<const ToolEntry> listed, listedFor;
    for (const auto& e : f.registry.list())
        if (e->name == "held") listed = e;
    for (const auto& e : f.registry.listFor(Principal{}))
        if (e->name == "held") listedFor = e;
    ASSERT_TRUE(found && listed && listedFor);
    // 600 reloads go well past the 512 retired entries the registry keeps, so from then on the
    // handles alone keep this entry alive.
    for (int i = 0; i < 600; ++i) {
        std::vector<ToolEntry> next;
        next.push_back(entry("v" + std::to_string(i)));
        f.registry.addUserTool(std::move(next));
    }
    EXPECT_EQ(f.registry.find("held"), nullptr);
    for (const auto& handle : {found, listed, listedFor}) {
        EXPECT_EQ(handle->description, "still here");
        // Calling the handler shows that it is still usable, and not just the text, after the
        // registry has dropped the entry.
        ToolContext context{Principal{}};
        EXPECT_TRUE(handle->handler(json::object(), context).ok);
    }
}

TEST(ToolRegistry, AccessGatesApplyInOrder) {
    RegistryFixture f;
    // Breaks two rules at once, switched off and needing a capability nobody holds, so the reason
    // returned shows which gate is asked first.
    auto off = entry("off");
    off.isEnabled = [] { return false; };
    off.capabilities = {Capability::KordoConfig};
    f.registry.add(std::move(off));
    f.registry.add(entry("look"));
    f.registry.add(entry("propose", ToolClass::propose));
    auto admin = entry("admin");
    // The caller holds the first of the two capabilities, so the refusal shows that an entry needs
    // all it lists.
    admin.capabilities = {Capability::RuntimeAccess, Capability::KordoConfig};
    f.registry.add(std::move(admin));

    Principal user;
    user.name = "ann";
    // An empty set is not the same as no set: for an agent it means no tool at all. The agent is
    // copied from this user, so the two differ just in kind.
    user.allowedTools = std::set<std::string>{};
    Principal agent = user;
    agent.kind = PrincipalKind::Agent;
    Principal key;
    key.kind = PrincipalKind::Key;

    // Dereferences the look-up, so the name must be registered.
    const auto deny = [&](const char* tool, const Principal& who) {
        return ToolRegistry::denyReasonCode(f.registry.checkAccess(*f.registry.find(tool), who));
    };
    EXPECT_EQ(deny("look", agent), "OUT_OF_SCOPE");  // empty scope shuts an agent out
    EXPECT_EQ(deny("look", user), "NONE");           // users have no scope gate
    EXPECT_EQ(deny("off", user), "SWITCHED_OFF");    // before the missing capability
    EXPECT_EQ(deny("admin", user), "CAPABILITY");
    EXPECT_EQ(deny("propose", user), "NONE");
    EXPECT_EQ(deny("propose", key), "WRITES_NOT_ALLOWED");
    f.restricted = false;
    // The key still lacks allowWrites here, so two gates would refuse it and the reason gives
    // their order.
    EXPECT_EQ(deny("propose", key), "TAG_ACCESS_OPEN");  // tag-access gate comes first
    EXPECT_EQ(deny("propose", user), "TAG_ACCESS_OPEN");
    // With writes allowed and tag access restricted again, the last obstacle for the key is gone.
    key.allowWrites = true;
    f.restricted = true;
    EXPECT_EQ(deny("propose", key), "NONE");

    std::vector<std::string> shown;
    // "off" and "admin" are left out without an error, so a caller sees just the tools it may use.
    for (const auto& s : f.registry.listFor(user)) shown.push_back(s->name);
    EXPECT_EQ(shown, (std::vector<std::string>{"look", "propose"}));

    ToolRegistry noGates({}, {}, std::make_shared<AiWorkPool>(AiWorkPool::Options{}));
    // With no capability gate set, the answer is a refusal rather than free access.
    EXPECT_EQ(noGates.checkAccess(*f.registry.find("look"), user), ToolDeny::CAPABILITY);
    // Values outside the enum still get a name: an unknown reason reads "UNKNOWN", and an unknown
    // class falls back to "read".
    EXPECT_EQ(ToolRegistry::denyReasonCode(static_cast<ToolDeny>(42)), "UNKNOWN");
    EXPECT_EQ(toolClassName(static_cast<ToolClass>(9)), "read");
    EXPECT_EQ(toolClassName(ToolClass::act), "act");

    const auto failed = toolErrorResult("NOT_FOUND", "No such tag.");
    EXPECT_FALSE(failed.ok);
    // A failed result carries an empty object as its value, not null.
    EXPECT_EQ(failed.value, json::object());
    EXPECT_EQ(failed.errorCode, "NOT_FOUND");
}

}  // namespace
}  // namespace arvane::ai
