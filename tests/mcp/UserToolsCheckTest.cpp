// The check that every save of the project document passes: a save may not
// bring in user tools that the parser refuses, a second tool of one name,
// more than 64 tools, or a new or changed propose tool from outside the user
// tool service; what the document already held passes unchanged.

#include <gtest/gtest.h>

#include "ai/AiWorkPool.h"
#include "ai/ToolRegistry.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "mcp/UserToolsCheck.h"
#include "support/TempDir.h"

namespace arvane::mcp {
namespace {

using nlohmann::json;

// The defaults give a tool that passes the check, so a refusal comes from the one thing a case
// alters: the name, the class, the count or where the save comes from.
json checkedTool(const std::string& name, const std::string& toolClass = "read") {
    return json{{"name", name},
                {"description", "A test tool."},
                {"class", toolClass},
                {"source", "def handle(args, arvane):\n    return {}\n"}};
}

// A null second argument leaves the project "other" out. The values go in unchecked, so a case can
// put a string such as "nope" where the array of tools belongs. A braced call such as
// doc({checkedTool("a")}) makes an array of one tool.
json doc(json plant, json other = nullptr) {
    json projects = json::array({{{"name", "plant"}, {"mcpTools", std::move(plant)}}});
    if (!other.is_null()) projects.push_back({{"name", "other"}, {"mcpTools", std::move(other)}});
    return json{{"schemaVersion", 5}, {"projects", std::move(projects)}};
}

// The names run from t0 to t(count-1) and never repeat, so a list of 65 can break the limit on the
// count but not the rule against double names.
json tools(int count) {
    json list = json::array();
    for (int i = 0; i < count; ++i) list.push_back(checkedTool("t" + std::to_string(i)));
    return list;
}

TEST(UserToolsCheck, RefusesWhatASaveBringsInAndKeepsWhatTheDocumentHeld) {
    // The registry needs one built-in name for the "read_tags" case to collide with. The handler
    // is there to complete the entry; the check is expected to refuse the name without running a
    // tool.
    ai::ToolRegistry registry{ai::ToolGates{}, {}, std::make_shared<ai::AiWorkPool>(ai::AiWorkPool::Options{})};
    ai::ToolEntry builtin;
    builtin.name = "read_tags";
    builtin.capabilities = {security::auth::Capability::RuntimeAccess};
    builtin.handler = [](const json&, ai::ToolContext&) { return ai::ToolResult{}; };
    registry.add(builtin);

    json act = checkedTool("act_now", "act");
    // Same name and class, other description. A check that matched stored tools by name alone
    // would let this through; the case expects a refusal because the definition differs from the
    // stored one.
    json changedAct = act;
    changedAct["description"] = "Still acts.";
    struct Case {
        const char* what;
        json before;
        json after;
        bool proposeAllowed;
        std::string refusal;  // empty: the save passes
    };
    // Most pairs of cases differ in one point. The same propose tool is refused with
    // proposeAllowed false and passes with true; 64 tools growing to 65 are refused, while 66 that
    // were already there pass, since the save adds none.
    const std::vector<Case> cases = {
        {"a valid new tool", doc(json::array()), doc({checkedTool("a")}), false, ""},
        {"a new invalid tool", doc(json::array()), doc({act}), false,
         "the user tool 'act_now' in project 'plant' is not valid: mcpTool: class: \"act\" is not allowed; a user "
         "tool may read or propose, never act (D7)"},
        {"an invalid tool kept as it was, beside a change", doc({act}), doc({act, checkedTool("b")}), false, ""},
        {"an invalid tool changed", doc({act}), doc({changedAct}), false,
         "the user tool 'act_now' in project 'plant' is not valid"},
        {"one name in two projects", doc({checkedTool("a")}), doc({checkedTool("a")}, {checkedTool("a")}), false,
         "mcpTool: another user tool already has the name 'a'"},
        {"a built-in name", doc(json::array()), doc({checkedTool("read_tags")}), false,
         "the user tool 'read_tags' in project 'plant' is not valid: mcpTool: name: 'read_tags' is a built-in tool"},
        {"a new propose tool from elsewhere", doc(json::array()), doc({checkedTool("p", "propose")}), false,
         "the user tool 'p' in project 'plant' proposes changes; propose tools are added and changed only through "
         "the user tool endpoints, by a caller holding AiAdmin"},
        {"a new propose tool from the user tool service", doc(json::array()), doc({checkedTool("p", "propose")}), true,
         ""},
        {"a stored propose tool kept", doc({checkedTool("p", "propose")}),
         doc({checkedTool("p", "propose"), checkedTool("b")}), false, ""},
        {"a stored propose tool removed", doc({checkedTool("p", "propose")}), doc(json::array()), false, ""},
        {"the 65th tool", doc(tools(64)), doc(tools(65)), false,
         "mcpTools: a gateway keeps at most 64 user tools; this save would hold 65"},
        {"too many already, none added", doc(tools(66)), doc(tools(66)), false, ""},
        {"not an array", doc(json::array()), doc("nope"), false,
         "mcpTools: project 'plant' must hold its user tools in an array"},
        {"the same odd value kept", doc("nope"), doc("nope"), false, ""},
        {"a first save", nullptr, doc({checkedTool("a")}), false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A null "before" becomes a null pointer, which stands for a first save with no earlier
        // document to compare with.
        const auto refusal =
            checkUserToolsInDocument(c.before.is_null() ? nullptr : &c.before, c.after, &registry, c.proposeAllowed);
        if (c.refusal.empty()) {
            EXPECT_FALSE(refusal.has_value()) << *refusal;
        } else {
            // The assertion has to come before the dereference below. It also leaves the whole
            // test on failure, so the later cases do not run then.
            ASSERT_TRUE(refusal.has_value());
            // Matching the start is enough, so a case may give just the part of the message that
            // matters to it and leave off the parser's detail.
            EXPECT_TRUE(refusal->starts_with(c.refusal)) << *refusal;
        }
    }
}

// The bootstrap registers the check on the store, under every road that saves.
TEST(UserToolsCheck, HoldsForEverySaveOfTheStore) {
    kordo::testsupport::TempDir dir{"usertools-check"};
    const auto path = dir / "arvane_project.json";
    core::ConfigStore store;
    // This save comes before the service is built, so that the service has a file to load, and
    // before the check is registered, so it is not checked.
    store.save(path, doc(json::array()));
    core::ConfigService config(store, path);
    // The check compares the document about to be saved with the one the service still holds, so
    // it has to run before the service takes over the new one. Files other than the project
    // document pass unexamined. The lambda keeps a reference to config, so the store must not save
    // once config is gone.
    store.addSaveCheck([&config](const std::filesystem::path& saved, const json& document) -> std::optional<std::string> {
        if (saved != config.path()) return std::nullopt;
        const auto before = config.document();
        return checkUserToolsInDocument(before.get(), document, nullptr, UserToolEditScope::active());
    });

    const auto addTool = [](json t) {
        return [t](json& d) {
            d["projects"][0]["mcpTools"].push_back(t);
            return true;
        };
    };
    // A try block instead of EXPECT_THROW, because the text of the error is examined too: another
    // runtime_error must not count as the refusal meant here.
    try {
        config.update(addTool(checkedTool("p", "propose")));
        ADD_FAILURE() << "a propose tool was saved from outside the user tool service";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("proposes changes"), std::string::npos) << e.what();
    }
    // A refused update must leave the document in memory as it was, not just the file.
    EXPECT_TRUE((*config.document())["projects"][0]["mcpTools"].empty());
    // Saving straight through the store, past the service, meets the same check because the path
    // is the service's own.
    EXPECT_THROW(store.save(path, doc({checkedTool("bad", "act")})), std::runtime_error);
    {
        // The scope object marks the edit as coming from the user tool service while it lives. It
        // needs a name: an unnamed temporary would end before the update runs.
        const UserToolEditScope reviewed;
        EXPECT_TRUE(config.update(addTool(checkedTool("p", "propose"))));
    }
    // Once stored, it no longer blocks saves that leave it as it is.
    EXPECT_TRUE(config.update(addTool(checkedTool("r"))));
    // Two tools: "p" from inside the scope and "r" from after it. The refused "p" and "bad" left
    // nothing behind.
    EXPECT_EQ((*config.document())["projects"][0]["mcpTools"].size(), 2u);
}

}  // namespace
}  // namespace arvane::mcp
