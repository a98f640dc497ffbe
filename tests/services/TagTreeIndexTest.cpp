// Browsing and searching from the kept index of the tree's shape must answer
// exactly what a fresh snapshot answers, for every caller, and must follow
// every road by which the tree changes shape.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/config/ConfigLoader.h"
#include "core/tags/DeviceTagRegistry.h"
#include "core/tags/TagManager.h"
#include "security/auth/AuthManager.h"
#include "services/IdempotencyStore.h"
#include "services/TagAccessPolicy.h"
#include "services/TagService.h"
#include "support/TagManagerSupport.h"
#include "support/TempDir.h"

namespace arvane::services {
namespace {

using kordo::tagsupport::good;
using nlohmann::json;

// Puts the same browse and search questions to one TagService twice, through the indexed calls and
// through the plain ones, and compares the two answers as text. describe() writes the outcome, the
// truncation mark and five fields of each entry in listing order, so a difference in order fails
// as well as one in content. The fixture owns the tag manager, the access policy and the UDT
// instances behind the service, and the tests change these between questions. Some answers are
// also checked against a written-out listing, because two equal answers could both be wrong.
std::string describe(const TagService::Listing& l) {
    std::string out = std::string(outcomeName(l.outcome)) + (l.truncated ? " truncated" : "") + "\n";
    for (const auto& e : l.entries)
        out += e.name + "|" + e.path + "|" + e.kind + "|" + e.dataType + "|" + e.udtType + "\n";
    return out;
}

// Members are declared in dependency order: the directory first and the service last. Destruction
// runs the other way, so the service goes before the managers it points to, and the directory goes
// after everything that has files in it.
class TagTreeIndexTest : public ::testing::Test {
protected:
    TagTreeIndexTest() {
        tags_ = kordo::tagsupport::makeTagManager(dir_);
        auth_ = std::make_unique<security::auth::AuthManager>(std::string(48, 'k'), 3600, dir_.file("users.json"),
                                                              86400, dir_.file("refresh.json"));
        // The service gets raw pointers to the managers, which the fixture must keep alive while
        // it asks questions. The lambda returns instances_ as it stands at the time of the call,
        // so a test can change the instances without building a new service.
        service_ = std::make_unique<TagService>(
            TagServiceDeps{tags_.get(), auth_.get(), nullptr, nullptr, [this] { return instances_; }}, policy_,
            idempotency_);
    }

    // The user name comes from the role, so person("Viewer") is "user-Viewer" and a failing trace
    // shows which caller got the different answer.
    static Caller person(const char* role) {
        security::auth::TokenClaims claims;
        claims.username = std::string("user-") + role;
        claims.role = role;
        return Caller::signedInAs(claims, CallerSource::Mcp, "127.0.0.1");
    }

    // Two signed-in roles, an anonymous caller and a gateway agent: an index that forgot to filter
    // by caller could still agree for Admin and would show up for one of the others.
    std::vector<Caller> callers() const {
        return {person("Admin"), person("Viewer"), Caller::anonymous(CallerSource::Mcp, "127.0.0.1"),
                Caller::gatewayAs("agent", "agent", CallerSource::Mcp)};
    }

    // Every listing the tools can ask for, index against snapshot, for every caller.
    void expectSameAnswers(const std::vector<std::string>& paths, const std::vector<std::string>& queries) {
        // Each caller asks about each path and each query. The traces name the path or query and
        // the caller, since the comparison itself sits in one shared line for all of them.
        for (const auto& caller : callers()) {
            for (const auto& path : paths) {
                SCOPED_TRACE("browse '" + path + "' as " + caller.identity.username);
                EXPECT_EQ(describe(service_->browseIndexed(caller, path)), describe(service_->browse(caller, path)));
            }
            for (const auto& query : queries) {
                SCOPED_TRACE("search '" + query + "' as " + caller.identity.username);
                EXPECT_EQ(describe(service_->searchIndexed(caller, query)), describe(service_->search(caller, query)));
            }
        }
    }

    // Gives the children as "name:kind=dataType " with a space after each one, the last included,
    // and drops the "=" part when there is no data type. A float tag Flow beside a folder Spare
    // reads "Spare:folder Flow:tag=Float ". An empty listing gives an empty string.
    std::string indexedChildren(const std::string& path) {
        std::string out;
        for (const auto& e : service_->browseIndexed(person("Admin"), path).entries)
            out += e.name + ":" + e.kind + (e.dataType.empty() ? "" : "=" + e.dataType) + " ";
        return out;
    }

    kordo::testsupport::TempDir dir_{"tag-tree-index"};
    std::unique_ptr<core::TagManager> tags_;
    TagAccessPolicy policy_;
    IdempotencyStore idempotency_;
    std::unique_ptr<security::auth::AuthManager> auth_;
    std::vector<tag_query_detail::UdtInstancePair> instances_;
    std::unique_ptr<TagService> service_;
};

// Trees with the awkward shapes: a tag and a folder at one path, folders that
// only hold deeper tags, empty folders, a UDT instance over a folder, doubled
// slashes, case that differs only in letters, unreadable tags alone in a
// folder, a second provider, 600 paths matching one query.
TEST_F(TagTreeIndexTest, AnswersAsTheSnapshotDoesOnATableOfTreesAndCallers) {
    // One row of the table. Tags, folders and unreadable paths are written without a provider and
    // go into DEFAULT, while instances and paths to browse carry the provider in brackets.
    struct Tree {
        const char* name;
        std::vector<std::pair<std::string, core::TagValue>> tags;
        std::vector<std::string> folders;
        std::vector<std::string> unreadable;
        std::vector<tag_query_detail::UdtInstancePair> instances;
        std::vector<std::string> paths;
        std::vector<std::string> queries;
    };
    std::vector<std::pair<std::string, core::TagValue>> many;
    // The area is i % 7, so Pump3 is in Area3 and Pump9 in Area2. Area3/Pump3 is later made
    // unreadable and the policy names Area2/Pump2, so both must really exist under these areas.
    for (int i = 0; i < 600; ++i) many.push_back({"Area" + std::to_string(i % 7) + "/Pump" + std::to_string(i), i});
    // Takes i from 0 to 499. The two calls are compared with 600 tags and with 500 of them, so a
    // disagreement about where a long answer is cut, or about when it is marked truncated, shows
    // up.
    std::vector<std::pair<std::string, core::TagValue>> exactly500(many.begin(), many.begin() + 500);
    const std::vector<Tree> trees = {
        {"mixed",
         {{"Plant/Tank1/Level", 1.5},
          {"Plant/Tank1/Temp", 2.5f},
          {"Plant/Tank1", true},
          {"Plant/pump", std::string("x")},
          {"Plant/Pump", std::int64_t{3}},
          {"Plant/Motor1/Speed", std::int32_t{4}},
          {"Plant//Odd", std::int32_t{5}},
          {"Plant/Secret/Key", std::int32_t{6}},
          {"Top", std::int32_t{7}}},
         {"Plant", "Plant/Tank1", "Empty", "Empty/Deeper", "Plant/Secret"},
         {"Plant/Secret/Key"},
         {{"[DEFAULT]Plant/Motor1", "MotorType"}, {"[DEFAULT]Lone", "Ghost"}},
         {"", "[DEFAULT]", "[DEFAULT]Plant", "[DEFAULT]Plant/", "[DEFAULT]Plant/Tank1", "[DEFAULT]Plant/Motor1",
          "[DEFAULT]Plant/Secret", "[DEFAULT]Empty", "[DEFAULT]plant", "[DEFAULT]Nowhere", "[LINE2]", "[LINE2]Cell",
          "Plant"},
         {"pump", "PUMP", "tank1", "t/", "ey", "[def", "motor", "zz", "Cell", "lone"}},
        {"truncated", many, {}, {"Area3/Pump3"}, {}, {"[DEFAULT]", "[DEFAULT]Area3"}, {"pump", "Area3/", "p9"}},
        {"exactly 500", exactly500, {}, {}, {}, {"[DEFAULT]Area0"}, {"pump"}},
    };
    for (const auto& tree : trees) {
        SCOPED_TRACE(tree.name);
        // The assignment destroys the previous tree's manager, which the service still points to.
        // attach() must hand over the new one before the next question. Each tree also names its
        // own database file, so that tags of one tree do not turn up in the next.
        tags_ = kordo::tagsupport::makeTagManager(dir_, std::string("memory-") + tree.name + ".db");
        service_->attach(TagServiceDeps{tags_.get(), auth_.get(), nullptr, nullptr, [this] { return instances_; }});
        // tree.name is a const char*, so it is made a std::string to compare the text and not the
        // address. The second provider holds Cell/Pump, which gives the query "pump" something to
        // find outside DEFAULT.
        if (std::string(tree.name) == "mixed") {
            auto line2 = kordo::tagsupport::addProvider(*tags_, dir_, "LINE2");
            tags_->createTag("LINE2", "Cell/Pump", good(std::int32_t{1}));
        }
        // Tags come first, so some folders, such as Plant/Tank1, are created where deeper tags
        // already imply them. CanRead is set last, on tags that exist by then.
        for (const auto& [path, value] : tree.tags) tags_->createTag("DEFAULT", path, good(value));
        for (const auto& folder : tree.folders) tags_->createFolder("DEFAULT", folder);
        for (const auto& path : tree.unreadable) tags_->setTagProperty("[DEFAULT]" + path, "CanRead", false);
        instances_ = tree.instances;
        // Anonymous callers see the open tree minus the private tags.
        policy_.apply(json::parse(R"({"defaultTagAccess": "open", "providers": [{"name": "DEFAULT", "tags": [
            {"path": "Plant/Tank1/Temp", "publicRead": false}, {"path": "Area2/Pump2", "publicRead": false}]}]})"));
        expectSameAnswers(tree.paths, tree.queries);
    }
    // The service still holds the last tree, the one with exactly 500 tags. A truncated listing
    // starts with "ok truncated", whose first three characters are "ok" and a space, so "ok"
    // followed by a line break proves that 500 matches come back uncut.
    EXPECT_EQ(describe(service_->searchIndexed(person("Admin"), "pump")).substr(0, 3), "ok\n");
}

// The index is primed, the tree changes by one road, and the next answer
// already shows the change, as the snapshot does.
TEST_F(TagTreeIndexTest, FollowsEveryRoadByWhichTheTreeChanges) {
    tags_->createTag("DEFAULT", "Plant/Tank1/Level", good(1.5));
    tags_->createTag("DEFAULT", "Plant/Tank1/Temp", good(std::int32_t{20}));
    tags_->createTag("DEFAULT", "Plant/Pump", good(true));
    tags_->createFolder("DEFAULT", "Plant/Spare");
    // Plant/Tank2, Yard and EXTRA do not exist yet. Asking for them from the start makes the index
    // answer for missing paths first and for the same paths once a change has created them.
    const std::vector<std::string> paths = {"", "[DEFAULT]", "[DEFAULT]Plant", "[DEFAULT]Plant/Tank1",
                                            "[DEFAULT]Plant/Tank2", "[DEFAULT]Plant/Spare", "[DEFAULT]Yard",
                                            "[EXTRA]"};
    const std::vector<std::string> queries = {"tank", "pump", "level", "spare", "yard", "valve"};
    // Changes made through this reference go to the provider directly and not through the tag
    // manager, and the index must notice them all the same.
    auto& own = tags_->defaultProvider();
    // The rows build on each other: each change starts from the tree the previous one left, so a
    // row moved, added or removed alters the expected text of those after it.
    struct Change {
        const char* road;
        std::function<void()> apply;
        const char* browse;  // a path whose children the change altered
        const char* expected;
    };
    // Folders are listed before tags and each group by name, hence Shed before Gate. A double
    // shows as Float, an int32 as Integer and an int64 as Long. Some rows change no path and still
    // count as a change of shape: writing an int64 to the string tag Valve turns it from String to
    // Long, and CanRead hides it or brings it back. That property is set as "canread" and removed
    // as "CanRead", so its name must match in either spelling.
    const std::vector<Change> changes = {
        {"create", [&] { tags_->createTag("DEFAULT", "Plant/Tank1/Flow", good(2.0f)); }, "[DEFAULT]Plant/Tank1",
         "Flow:tag=Float Level:tag=Float Temp:tag=Integer "},
        {"delete", [&] { tags_->removeTag("[DEFAULT]Plant/Tank1/Flow"); }, "[DEFAULT]Plant/Tank1",
         "Level:tag=Float Temp:tag=Integer "},
        {"rename", [&] { tags_->renameTag("[DEFAULT]Plant/Pump", "[DEFAULT]Plant/Valve"); }, "[DEFAULT]Plant",
         "Spare:folder Tank1:folder Valve:tag=Boolean "},
        {"move folder", [&] { tags_->renameFolder("[DEFAULT]Plant/Tank1", "[DEFAULT]Plant/Tank2"); },
         "[DEFAULT]Plant", "Spare:folder Tank2:folder Valve:tag=Boolean "},
        {"retype by project edit",
         [&] { tags_->registerTagInProvider("DEFAULT", "Plant/Valve", good(std::string("open")), false, ""); },
         "[DEFAULT]Plant", "Spare:folder Tank2:folder Valve:tag=String "},
        {"retype by a value", [&] { tags_->writeTag("[DEFAULT]Plant/Valve", good(std::int64_t{9})); },
         "[DEFAULT]Plant", "Spare:folder Tank2:folder Valve:tag=Long "},
        {"hidden", [&] { tags_->setTagProperty("[DEFAULT]Plant/Valve", "canread", false); }, "[DEFAULT]Plant",
         "Spare:folder Tank2:folder "},
        {"shown again", [&] { tags_->removeTagProperty("[DEFAULT]Plant/Valve", "CanRead"); }, "[DEFAULT]Plant",
         "Spare:folder Tank2:folder Valve:tag=Long "},
        {"folder removed", [&] { tags_->removeFolderCascade("[DEFAULT]Plant/Spare"); }, "[DEFAULT]Plant",
         "Tank2:folder Valve:tag=Long "},
        {"provider's own registration", [&] { own.registerTag("Yard/Gate", good(false), false, ""); }, "[DEFAULT]",
         "Plant:folder Yard:folder "},
        {"provider's own folder", [&] { own.createFolder("Yard/Shed"); }, "[DEFAULT]Yard",
         "Shed:folder Gate:tag=Boolean "},
        {"provider's own removal", [&] { own.removeTag("Yard/Gate"); }, "[DEFAULT]Yard", "Shed:folder "},
        {"provider's own rename", [&] { own.renameFolder("Yard/Shed", "Dock"); }, "[DEFAULT]", "Dock:folder Plant:folder "},
        {"new provider",
         [&] {
             // The registration goes straight to the provider just added. The root listing must
             // show EXTRA beside DEFAULT, as providers without a data type.
             kordo::tagsupport::addProvider(*tags_, dir_, "EXTRA")->registerTag("Line/Speed", good(1.0), false, "");
         },
         "", "DEFAULT:provider EXTRA:provider "},
        {"provider replaced by an empty one",
         [&] {
             // The name stays EXTRA but the provider object and its database file are new. The
             // expected listing is empty, so the Line folder of the old provider must vanish from
             // the answer.
             tags_->registerProvider("EXTRA", std::make_shared<core::InternalProvider>(
                                                  "EXTRA", dir_.file("arvane_memory_EXTRA2.db")));
         },
         "[EXTRA]", ""},
        {"project reload",
         [&] {
             // The load is laid over the existing tree. Level goes from Float to String, Valve
             // appears under Tank2, and Temp, which the JSON does not name, stays as Integer.
             const json providers = json::parse(R"([{"name": "DEFAULT", "tags": [
                 {"path": "Plant/Tank2/Level", "type": "memory", "dataType": "string", "value": "full"},
                 {"path": "Plant/Tank2/Valve", "type": "memory", "dataType": "bool", "value": true}]}])");
             core::DeviceTagRegistry registry;
             const std::set<std::string> devices;
             const std::vector<std::string> connections;
             core::ConfigLoader::loadProviderTags(providers,
                                                  core::TagLoadContext{*tags_, nullptr, registry, devices, connections});
         },
         "[DEFAULT]Plant/Tank2", "Level:tag=String Temp:tag=Integer Valve:tag=Boolean "},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.road);
        expectSameAnswers(paths, queries);  // primes the index on the old shape
        change.apply();
        // Compared with the written-out text before the snapshot is asked again, so an index and a
        // snapshot that both missed the change would still fail here.
        EXPECT_EQ(indexedChildren(change.browse), change.expected);
        expectSameAnswers(paths, queries);
    }
}

// Value changes are not structural: they never rebuild the index, and still
// show at once.
TEST_F(TagTreeIndexTest, StructureCountMovesOnlyWithTheShape) {
    tags_->createTag("DEFAULT", "A/B", good(std::int32_t{1}));
    const auto before = tags_->structureVersion();
    // The new value is an int32 like the old one. A value of another type would change the listed
    // data type, and with it the shape.
    tags_->writeTag("[DEFAULT]A/B", good(std::int32_t{2}));
    tags_->setTagProperty("[DEFAULT]A/B", "EngUnit", std::string("m"));
    tags_->setQuality("[DEFAULT]A/B", core::TagQuality::Bad);
    EXPECT_EQ(tags_->structureVersion(), before);
    tags_->createFolder("DEFAULT", "A");  // already implied, but now listed on its own
    // Asks for a higher number and not for exactly one more, so a single change may move the count
    // by several steps.
    EXPECT_GT(tags_->structureVersion(), before);
}

}  // namespace
}  // namespace arvane::services
