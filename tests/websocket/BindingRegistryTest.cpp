// The screen bindings a saved project registers, by binding key.
#include "websocket/BindingRegistry.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace arvane::websocket {
namespace {

using nlohmann::json;

json tagBinding(json transforms) { return json{{"type", "tag"}, {"transforms", std::move(transforms)}}; }
// An empty chain is not registered, so bindings that are expected to appear need at least one
// step.
const json kOneStep = json::array({{{"type", "map"}}});

// Puts the same screen in two projects and expects three chain keys from each: w1, c1 and w2's
// prop, six in all. Left out are the binding of the widget without an id, an empty or missing
// transform list, the blank script and the unknown type "sparkle".
TEST(BindingRegistry, WalksProjectsScreensWidgetsAndChildren) {
    const json widgets = json::array({
        // No id: its own bindings are skipped, its children are still walked.
        {{"bindings", {{"text", tagBinding(kOneStep)}}},
         {"children", json::array({{{"id", "c1"}, {"bindings", {{"text", tagBinding(kOneStep)}}}}})}},
        {{"id", "w2"},
         {"bindings",
          {{"empty", tagBinding(json::array())},
           {"none", {{"type", "tag"}}},
           {"blank", {{"type", "script"}, {"source", ""}}},
           {"odd", {{"type", "sparkle"}, {"transforms", kOneStep}}},
           {"prop", {{"type", "property"}, {"transforms", kOneStep}}},
           {"calc", {{"type", "script"}, {"source", "return arvane.read_tag('[DEFAULT]A') + arvane.read_tag('[DEFAULT]A')"}}}}}},
    });
    const json screen = {{"name", "Main"}, {"root", {{"id", "w1"}, {"bindings", {{"text", tagBinding(kOneStep)}}}}},
                         {"widgets", widgets}};
    const json document = {{"projects",
                            json::array({{{"name", "north"}, {"screens", json::array({screen})}},
                                         {{"name", "south"}, {"screens", json::array({screen})}}})}};
    const BindingMaps maps = collectBindings(document);

    std::set<std::string> chains;
    for (const auto& [key, chain] : maps.chains) chains.insert(key);
    std::set<std::string> expected;
    for (const char* project : {"north", "south"}) {
        for (const auto& [widget, binding] : {std::pair{"w1", "text"}, {"c1", "text"}, {"w2", "prop"}})
            expected.insert(bindingKey(project, "Main", widget, binding));
    }
    EXPECT_EQ(chains, expected);
    // calc goes into the scripts map and not the chains, once per project.
    ASSERT_EQ(maps.scripts.size(), 2u);
    // The script reads the tag twice, yet the dependency is listed once.
    EXPECT_EQ(maps.scripts.at(bindingKey("north", "Main", "w2", "calc")).deps, std::vector<std::string>{"[DEFAULT]A"});
    // A key is project, screen, then widget.binding, with the byte 0x1F between them; an empty
    // project still leaves its separator in front.
    EXPECT_EQ(bindingKey("", "Main", "w1", "text"), std::string("\x1F" "Main\x1F" "w1.text"));

    // A document without projects registers its own screens under an empty project name.
    const BindingMaps own = collectBindings(json{{"screens", json::array({screen})}});
    EXPECT_TRUE(own.chains.count(bindingKey("", "Main", "w1", "text")));
}

// Inside the list a wrong type throws: a number as a screen, a numeric name, a boolean id. A
// `screens` value that is itself no list is passed over and yields nothing.
TEST(BindingRegistry, AWronglyTypedScreenStopsTheWalk) {
    for (const json& screens : {json::array({42}), json::array({{{"name", 7}}}),
                                json::array({{{"name", "Main"}, {"root", {{"id", true}}}}})}) {
        SCOPED_TRACE(screens.dump());
        EXPECT_THROW(collectBindings(json{{"screens", screens}}), json::type_error);
    }
    EXPECT_TRUE(collectBindings(json{{"screens", "not a list"}}).chains.empty());
}

// A script binding's dependencies are the tags it reads by literal path,
// wherever the literal starts: on the call's line or on the next.
TEST(BindingRegistry, ScriptBindingsListTheTagsTheyRead) {
    // The lists are compared in order, so paths have to come out in the order they are read. The
    // empty ones cover what must not count: a call in a comment or in a string, a path built at
    // run time, and a longer name that merely ends in arvane.read_tag.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"x = arvane.read_tag('[DEFAULT]A')\ny = arvane.read_tag( \"[DEFAULT]B\" , 1)", {"[DEFAULT]A", "[DEFAULT]B"}},
        {"x = arvane.read_tag(\n    '[DEFAULT]NextLine')\nreturn x", {"[DEFAULT]NextLine"}},
        {"x = arvane.read_tag(\r\n\t\"[DEFAULT]Crlf\",\n  1)", {"[DEFAULT]Crlf"}},
        {"# arvane.read_tag('[DEFAULT]Commented')\nreturn 1", {}},
        {"s = \"arvane.read_tag('[DEFAULT]Quoted')\"", {}},
        {"p = '[DEFAULT]' + name\nreturn arvane.read_tag(p)", {}},
        {"my_arvane.read_tag('[DEFAULT]Other')", {}},
        {"arvane.read_tag('[DEFAULT]A'); arvane.read_tag('[DEFAULT]A')", {"[DEFAULT]A"}},
    };
    for (const auto& [source, paths] : cases) {
        SCOPED_TRACE(source);
        const json screen = {{"name", "Main"},
                             {"root", {{"id", "w1"}, {"bindings", {{"calc", {{"type", "script"}, {"source", source}}}}}}}};
        const BindingMaps maps = collectBindings(json{{"screens", json::array({screen})}});
        const auto it = maps.scripts.find(bindingKey("", "Main", "w1", "calc"));
        // A script without dependencies still has to be registered, and `it` must be valid before
        // it is dereferenced below.
        ASSERT_NE(it, maps.scripts.end());
        EXPECT_EQ(it->second.deps, paths);
    }
}

}  // namespace
}  // namespace arvane::websocket
