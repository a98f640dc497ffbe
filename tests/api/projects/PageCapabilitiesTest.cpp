// Which pages show a screen, and so which capabilities its scripts need.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/projects/PageCapabilities.h"

namespace arvane::test {
namespace {

using nlohmann::json;
using Required = std::optional<std::vector<std::string>>;

// A null security leaves the "security" key out altogether, so page("Main", nullptr) builds the
// same page as page("Main"). A case that needs the key present with a null value writes the page
// out by hand, as "null security" does.
json page(const std::string& primary, const json& security = nullptr) {
    json p = {{"primaryView", primary}};
    if (!security.is_null()) p["security"] = security;
    return p;
}

json capability(const std::string& name) { return {{"capability", name}}; }

TEST(PageCapabilities, PagesThatShowTheScreenDecide) {
    // Frame holds Inner through a "viewName" in its children and Inner points back through "view",
    // so a search along these references must remember where it has been in order to end. The bare
    // string stands among the screens to be passed over.
    const json screens = json::array({{{"name", "Main"}, {"route", "/main"}},
                                      {{"name", "Frame"}, {"root", {{"children", json::array({{{"viewName", "Inner"}}})}}}},
                                      {{"name", "Inner"}, {"root", {{"view", "Frame"}}}},
                                      {{"name", "Side"}},
                                      "not a screen"});
    struct Case {
        const char* what;
        json pages;
        std::string screen;
        // std::nullopt and a list holding one empty string are different answers. The first is
        // expected when no page shows the screen, or when a page that shows it has no security,
        // whatever the other pages ask for. The second is expected when security is present but
        // names no capability.
        Required expected;
        json shared = nullptr;
    };
    const std::vector<Case> cases = {
        {"no pages", json::array(), "Main", std::nullopt},
        {"no page shows it", json::array({page("Side", capability("ReportView"))}), "Main", std::nullopt},
        {"one page without security", json::array({page("Main", capability("ReportView")), page("Main")}), "Main",
         std::nullopt},
        {"null security", json::array({page("Main", nullptr), {{"primaryView", "Main"}, {"security", nullptr}}}), "Main",
         std::nullopt},
        {"two capabilities in page order, each once",
         json::array({page("Main", capability("ReportView")), page("Main", capability("HistoryRead")),
                      page("Main", capability("ReportView"))}),
         "Main", std::vector<std::string>{"ReportView", "HistoryRead"}},
        {"security without capability", json::array({page("Main", json::object())}), "Main",
         std::vector<std::string>{""}},
        {"a route resolves to the name", json::array({page("Main", capability("ReportView"))}), "/main",
         std::vector<std::string>{"ReportView"}},
        {"embedded through a view reference, across a cycle", json::array({page("Frame", capability("AiUse"))}), "Inner",
         std::vector<std::string>{"AiUse"}},
        {"a shared dock", json::array({{{"dockLeft", {{"useShared", true}, {"view", "Main"}}}, {"security", capability("TagWrite")}}}),
         "Side", std::vector<std::string>{"TagWrite"}, {{"dockLeft", {{"view", "Side"}}}}},
        {"a shared dock without shared settings",
         json::array({{{"dockLeft", {{"useShared", true}, {"view", "Side"}}}, {"security", capability("TagWrite")}}}), "Side",
         std::nullopt},
        {"useShared not a boolean uses the dock's own view",
         json::array({{{"dockTop", {{"useShared", "yes"}, {"view", "Side"}}}, {"security", capability("TagWrite")}}}),
         "Side", std::vector<std::string>{"TagWrite"}, {{"dockTop", {{"view", "Main"}}}}},
        {"pages that are not objects are skipped", json::array({5, page("Main", capability("ReportView"))}), "Main",
         std::vector<std::string>{"ReportView"}},
    };
    for (const auto& c : cases) {
        json project = {{"screens", screens}, {"pages", c.pages}};
        // The key stays absent when a case sets no shared settings, so a dock with useShared true
        // then has nothing to take its view from.
        if (!c.shared.is_null()) project["sharedPageSettings"] = c.shared;
        EXPECT_EQ(api::pageCapabilitiesForScreen(project, c.screen), c.expected) << c.what;
    }
    EXPECT_EQ(api::pageCapabilitiesForScreen(json::array(), "Main"), std::nullopt);
    // The page does name a capability here, but an empty screen name matches no page.
    EXPECT_EQ(api::pageCapabilitiesForScreen({{"pages", json::array({page("Main", capability("X"))})}}, ""), std::nullopt);
}

TEST(PageCapabilities, ViewReferencesAreCollectedDepthFirstAtAnyDepth) {
    // The default json object keeps its keys sorted, so the walk follows key order and not the
    // order written here: "a" gives One first, then inside "b" the key "children" comes before
    // "view", giving Three before Two. The number under "primaryView" is not a reference and is
    // left out.
    const json screen = {{"b", {{"view", "Two"}, {"children", json::array({{{"viewName", "Three"}}, {{"primaryView", 5}}})}}},
                         {"a", {{"primaryView", "One"}}}};
    std::vector<std::string> references;
    api::collectViewReferences(screen, references);
    EXPECT_EQ(references, (std::vector<std::string>{"One", "Three", "Two"}));
}

}  // namespace
}  // namespace arvane::test
