// Create, rename and delete over HTTP, written back into the project file so a
// restart rebuilds the same tree; tag groups replaced and assigned.

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "TagApiFixture.h"
#include "core/tags/DeviceTagRegistry.h"

namespace arvane::test {
namespace {

using nlohmann::json;

// Area/Old must stay first in DEFAULT: the tag group tests reach it as tags[0]. OTHER is empty but
// exists, so a rename into it is refused for crossing providers and not for naming an unknown one.
json editProject() {
    return json{{"deviceConnections", json::array()},
                {"providers", json::array({json{{"name", "DEFAULT"},
                                                {"tags", json::array({json{{"path", "Area/Old"}, {"dataType", "int"}},
                                                                      json{{"path", "Area/Keep"}, {"dataType", "int"}}})}},
                                           json{{"name", "OTHER"}, {"tags", json::array()}}})}};
}

// Lists the tags as "path:type", for example "[DEFAULT]Area/New:Long". Folders are left out and
// the result is sorted, so the lists of two servers compare equal whatever order each replies in.
std::vector<std::string> treeOf(TagApiServer& gw) {
    std::vector<std::string> out;
    const auto reply = gw.call("GET", "/api/tags", "Viewer");
    EXPECT_EQ(reply.status, 200) << reply.body;
    const auto body = bodyOf(reply);
    for (const auto& t : body["tags"])
        if (t["type"] != "Folder") out.push_back(t["path"].get<std::string>() + ":" + t["type"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(TagEditHttp, CreateRenameDeleteSurviveARestart) {
    std::string savedText;
    std::vector<std::string> before;
    {
        // This server lives only inside the block; the listing and the saved text are copied out
        // so the second server can be built from them afterwards.
        TagApiServer gw(editProject());
        const auto created = gw.call("POST", "/api/tags", "Developer",
                                     json{{"provider", "DEFAULT"}, {"path", "Area/New"}, {"dataType", "Long"}, {"initialValue", 5}});
        EXPECT_EQ(bodyOf(created), (json{{"created", true}, {"fullPath", "[DEFAULT]Area/New"}, {"type", "Long"}, {"persisted", true}}));
        // Three separate refusals: the system provider is closed even to a Developer, a dot can't
        // be part of a new tag's path because it separates a tag from its member in read paths,
        // and a Viewer may not create at all.
        EXPECT_EQ(gw.call("POST", "/api/tags", "Developer", json{{"provider", "system"}, {"path", "x"}}).status, 403);
        EXPECT_EQ(gw.call("POST", "/api/tags", "Developer", json{{"provider", "DEFAULT"}, {"path", "a.b"}}).status, 400);
        EXPECT_EQ(gw.call("POST", "/api/tags", "Viewer", json{{"provider", "DEFAULT"}, {"path", "v"}}).status, 403);

        // Renames refuse an occupied target and a move to another provider.
        EXPECT_EQ(gw.call("POST", "/api/tags/rename", "Developer",
                          json{{"oldPath", "[DEFAULT]Area/Old"}, {"newPath", "[DEFAULT]Area/Keep"}}).status, 409);
        EXPECT_EQ(gw.call("POST", "/api/tags/rename", "Developer",
                          json{{"oldPath", "[DEFAULT]Area/Old"}, {"newPath", "[OTHER]Area/Old"}}).status, 400);
        // The new path must name its provider too; a bare "Area/T2" isn't taken to mean the old
        // tag's provider.
        EXPECT_EQ(gw.call("POST", "/api/tags/rename", "Developer",
                          json{{"oldPath", "[DEFAULT]Area/Old"}, {"newPath", "Area/T2"}}).status, 400);
        const auto renamed = bodyOf(gw.call("POST", "/api/tags/rename", "Developer",
                                            json{{"oldPath", "[DEFAULT]Area/Old"}, {"newPath", "[DEFAULT]Area/Renamed"}}));
        EXPECT_EQ(renamed["kind"], "tag");
        EXPECT_TRUE(renamed["persisted"].get<bool>());

        // A bound tag loses its binding when deleted, whatever the save does.
        gw.deviceTags().addBinding(core::DeviceTagBinding{"[DEFAULT]Area/Keep", "plc", "40001"});
        const auto deleted = bodyOf(gw.call("DELETE", "/api/tags/[DEFAULT]Area/Keep", "Developer"));
        EXPECT_EQ(deleted, (json{{"deleted", true}, {"path", "[DEFAULT]Area/Keep"}, {"persisted", true}}));
        EXPECT_EQ(gw.deviceTags().deviceForTag("[DEFAULT]Area/Keep"), "");
        // Deleting a path that has neither a tag nor an entry in the project file leaves nothing
        // to write, so persisted is false.
        EXPECT_EQ(bodyOf(gw.call("DELETE", "/api/tags/[DEFAULT]Nothing", "Developer"))["persisted"], false);

        // A rename is one audit row whose target holds both paths, joined by " -> ".
        const auto audit = gw.auditRows("action IN ('TAG_CREATE','TAG_RENAME','TAG_DELETE')");
        EXPECT_NE(audit.find("TAG_RENAME|user-Developer|[DEFAULT]Area/Old -> [DEFAULT]Area/Renamed|success"), std::string::npos) << audit;
        before = treeOf(gw);
        savedText = gw.readConfigText();
    }
    // Of the two original tags one was renamed and one deleted, and Area/New was added, which
    // leaves two. The project's "int" is listed as Integer, while the created tag stays Long.
    EXPECT_EQ(before, (std::vector<std::string>{"[DEFAULT]Area/New:Long", "[DEFAULT]Area/Renamed:Integer"}));
    // A fresh runtime from the saved file shows the same tree (64-bit kept).
    TagApiServer again(json::parse(savedText));
    EXPECT_EQ(treeOf(again), before);
}

// Without an expression engine no expression tag can be made: it would never
// be computed. Nothing is created or saved.
TEST(TagEditHttp, ExpressionTagNeedsAnEngine) {
    TagApiServer gw(editProject());
    // The exact file text is kept, so even a save that only reformatted the file would fail the
    // comparison at the end.
    const std::string before = gw.readConfigText();
    // A single space counts as empty. The answer is 400 and not 503, so the expression is checked
    // before the engine is asked for.
    const auto blank = gw.call("POST", "/api/tags", "Developer",
                               json{{"provider", "DEFAULT"}, {"path", "D"}, {"type", "expression"}, {"expression", " "}});
    EXPECT_EQ(blank.status, 400);
    EXPECT_EQ(bodyOf(blank)["error"], "An expression tag requires a non-empty \"expression\"");
    const auto noEngine = gw.call("POST", "/api/tags", "Developer",
                                  json{{"provider", "DEFAULT"}, {"path", "D"}, {"type", "expression"},
                                       {"expression", "{[DEFAULT]Area/Keep}*2"}});
    EXPECT_EQ(noEngine.status, 503);
    EXPECT_EQ(bodyOf(noEngine)["error"], "ExpressionEngine not set");
    // The tag must be missing from the running tags as well as from the file, or it would exist
    // until the next restart without ever being computed.
    EXPECT_FALSE(gw.tags().readTag("[DEFAULT]D").has_value());
    EXPECT_EQ(gw.readConfigText(), before);
}

// Walks one server through a whole replacement: a duplicate name, a missing right, a set that
// orphans a tag, the same set with reassignment, and then assignment of single tags. Each step
// relies on the state the earlier ones left.
TEST(TagGroupHttp, RemovedGroupIsRefusedUntilOrphansAreReassigned) {
    json doc = editProject();
    doc["tagGroups"] = json::array({json{{"name", "fast"}, {"mode", "direct"}, {"rateMs", 100}}});
    doc["providers"][0]["tags"][0]["tagGroup"] = "fast";
    TagApiServer gw(doc);

    EXPECT_EQ(bodyOf(gw.call("GET", "/api/config/tag-groups", "Developer"))["groups"].size(), 1u);
    // The query decodes to [default]Area/Old, so the provider is found although its case differs
    // from the project's.
    const auto resolved = bodyOf(gw.call("GET", "/api/config/tag-groups/resolve?tag=%5Bdefault%5DArea%2FOld", "Developer"));
    EXPECT_EQ(resolved["group"], "fast");
    EXPECT_EQ(resolved["effectiveRateMs"], 100);

    // The index in the error counts from zero and points at the repeated entry: the first 'a' is
    // accepted and the second, index 1, is reported.
    const auto dup = gw.call("PUT", "/api/config/tag-groups", "Admin",
                             json::array({json{{"name", "a"}, {"rateMs", 10}}, json{{"name", "a"}, {"rateMs", 10}}}));
    EXPECT_EQ(dup.status, 400);
    EXPECT_EQ(bodyOf(dup)["errors"], json::array({json{{"index", 1}, {"message", "Duplicate tag group name 'a'"}}}));
    // A Developer may read, resolve and assign groups, but replacing the whole set is refused.
    EXPECT_EQ(gw.call("PUT", "/api/config/tag-groups", "Developer", json::array()).status, 403);

    // The set may come as a bare array, as above, or under "groups". An empty set would leave
    // Area/Old naming the removed group "fast", so it is refused and the affected tags are listed.
    const auto orphans = gw.call("PUT", "/api/config/tag-groups", "Admin", json{{"groups", json::array()}});
    EXPECT_EQ(orphans.status, 409);
    EXPECT_EQ(bodyOf(orphans)["orphanedTags"], json::array({"[DEFAULT]Area/Old"}));
    // The same empty set passes once reassignment is asked for: the one orphan's entry is
    // rewritten to "default" in the same save.
    const auto moved = gw.call("PUT", "/api/config/tag-groups", "Admin",
                               json{{"groups", json::array()}, {"reassignOrphansToDefault", true}});
    EXPECT_EQ(bodyOf(moved), (json{{"saved", true}, {"reassigned", 1}}));
    const auto saved = json::parse(gw.readConfigText());
    EXPECT_EQ(saved["providers"][0]["tags"][0]["tagGroup"], "default");
    EXPECT_EQ(saved["tagGroups"], json::array());

    // Assign: an entry is updated; a runtime-only tag that belongs to no UDT
    // instance is given a memory entry of its value's type.
    gw.tags().createTag("DEFAULT", "RuntimeOnly", core::TagSample{std::int32_t{1}, core::TagQuality::Good, 0});
    // Results follow the order of the paths, and the unknown third path doesn't stop the other two
    // from being saved.
    const auto assigned = bodyOf(gw.call("POST", "/api/config/tag-groups/assign", "Developer",
                                         json{{"paths", json::array({"[DEFAULT]Area/Keep", "[DEFAULT]RuntimeOnly", "[DEFAULT]Nope"})},
                                              {"group", "default"}}));
    EXPECT_EQ(assigned["results"][0]["result"], "updated");
    EXPECT_EQ(assigned["results"][1]["result"], "created");
    EXPECT_EQ(assigned["results"][2]["result"], "notFound");
    const auto withEntry = json::parse(gw.readConfigText())["providers"][0]["tags"];
    EXPECT_EQ(withEntry.back(), (json{{"path", "RuntimeOnly"}, {"dataType", "int"}, {"type", "memory"}, {"tagGroup", "default"}}));
    // The group is checked even when there are no paths to assign.
    EXPECT_EQ(gw.call("POST", "/api/config/tag-groups/assign", "Developer",
                      json{{"paths", json::array()}, {"group", "ghost"}}).status, 404);
    // Refused replacements leave an audit row too, with the result "failure".
    EXPECT_NE(gw.auditRows("action = 'TAG_GROUPS_SAVE'").find("tagGroups|failure"), std::string::npos);
}

// A mistyped member refuses the whole set: the replace endpoint reports it,
// and a document edited by hand keeps the running groups on the next apply.
TEST(TagGroupHttp, MistypedGroupMemberKeepsTheRunningGroups) {
    json doc = editProject();
    doc["tagGroups"] = json::array({json{{"name", "fast"}, {"mode", "direct"}, {"rateMs", 100}}});
    doc["providers"][0]["tags"][0]["tagGroup"] = "fast";
    TagApiServer gw(doc);
    // Asks the server anew on each call, so it gives the rate of the group that is running, which
    // can differ from what the file says.
    const auto rateOfOld = [&] {
        return bodyOf(gw.call("GET", "/api/config/tag-groups/resolve?tag=%5Bdefault%5DArea%2FOld", "Developer"))
            ["effectiveRateMs"];
    };
    ASSERT_EQ(rateOfOld(), 100);

    // The rate is the text "250", not a number. Were it converted and applied, the checks below
    // would see 250 instead of 100.
    const json mistyped = json::array({json{{"name", "fast"}, {"mode", "direct"}, {"rateMs", "250"}}});
    const auto refused = gw.call("PUT", "/api/config/tag-groups", "Admin", mistyped);
    EXPECT_EQ(refused.status, 400) << refused.body;
    const auto errors = bodyOf(refused)["errors"];
    ASSERT_EQ(errors.size(), 1u) << refused.body;
    EXPECT_EQ(errors[0]["index"], 0);
    // Finding the text at position 0 means the message starts with it; what follows the colon is
    // left open.
    EXPECT_EQ(errors[0]["message"].get<std::string>().rfind("Tag group entry has a field of the wrong type: ", 0), 0u);
    EXPECT_EQ(json::parse(gw.readConfigText())["tagGroups"][0]["rateMs"], 100);

    json edited = json::parse(gw.readConfigText());
    edited["tagGroups"] = mistyped;
    // Writes past the API, straight into the project file. The temporary stream closes at the end
    // of this statement, so the text is complete before the next request reads it.
    std::ofstream(gw.server().configPath()) << edited.dump();
    // The assignment works from the edited file and still succeeds, but the mistyped set isn't
    // applied: Area/Old keeps its rate of 100.
    const auto assigned = gw.call("POST", "/api/config/tag-groups/assign", "Developer",
                                  json{{"paths", json::array({"[DEFAULT]Area/Keep"})}, {"group", "fast"}});
    EXPECT_EQ(assigned.status, 200) << assigned.body;
    EXPECT_EQ(bodyOf(assigned)["results"][0]["result"], "updated");
    EXPECT_EQ(rateOfOld(), 100);
}

}  // namespace
}  // namespace arvane::test
