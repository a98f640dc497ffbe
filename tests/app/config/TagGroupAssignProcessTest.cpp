// The real kordo process assigning tag groups: a UDT member's group is kept
// with its instance, so it holds after a restart and the member stays a
// member; callers without the right are refused, unknown paths stay unknown.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"
#include "app/fixtures/GatewayFixture.h"

namespace {

using nlohmann::json;

// Assigns tag groups in one batch and follows the result through three views: the live answer from
// resolved, the saved project file, and the same questions after a restart. The project has one
// plain tag and one Motor instance, so a group stored on a tag can be set against one stored for a
// UDT member. The test then removes the group while tags still use it, first without and then with
// permission to move them. Later steps build on the assignments made earlier, so their order
// matters.
class TagGroupAssignProcessTest : public kordo_test::RunningGatewayTest {
protected:
    TagGroupAssignProcessTest() : RunningGatewayTest("kordo-taggroup-assign") {}

    // "fast" is the only group defined, yet unassigned tags resolve to "default". The instance
    // path is written with [default] while the requests use [DEFAULT], and the two must meet.
    // Speed's default of 12.5 is the value read back after the restart.
    json project() const {
        return kordo_test::loopbackProject(
            {{"tagGroups", json::array({{{"name", "fast"}, {"mode", "direct"}, {"rateMs", 100}}})},
             {"providers",
              json::array({{{"name", "DEFAULT"},
                            {"tags", json::array({{{"path", "Plain"}, {"type", "memory"}, {"dataType", "int"}}})}}})},
             {"udtDefinitions",
              json::array({{{"name", "Motor"},
                            {"members", json::array({{{"name", "Speed"}, {"type", "double"}, {"default", 12.5}},
                                                     {{"name", "Running"}, {"type", "bool"}}})}}})},
             {"udtInstances", json::array({{{"path", "[default]Line1/M1"}, {"udtType", "Motor"}}})}});
    }

    // The path goes into the query string as it is, so callers pass it percent-encoded: %5B and
    // %5D for the brackets, %2F for the slash. The status check is an EXPECT because a fatal
    // assertion cannot be used in a function that returns a value.
    json resolved(const std::string& path) const {
        const auto reply = requestAs(bearer_, "GET", "/api/config/tag-groups/resolve?tag=" + path);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return json::parse(reply.body, nullptr, false);
    }

    // The udtType the tag listing gives the tag: empty for a tag of no instance.
    std::string listedUdtType(const std::string& path) const {
        const auto reply = requestAs(bearer_, "GET", "/api/tags");
        const json all = json::parse(reply.body, nullptr, false);
        for (const auto& tag : all.value("tags", json::array()))
            if (tag.value("path", "") == path) return tag.value("udtType", std::string());
        // A tag missing from the list would otherwise look like a tag of no instance, since both
        // return an empty string; the recorded failure tells them apart.
        ADD_FAILURE() << path << " is not listed: " << reply.body.substr(0, 500);
        return "";
    }
};

TEST_F(TagGroupAssignProcessTest, UdtMemberGroupIsKeptWithItsInstanceAcrossARestart) {
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project()));
    // Two paths can be assigned: a UDT member and a plain tag. The other five are the instance
    // itself, a member Motor does not have, an unknown provider, and two paths with a misplaced or
    // missing bracket.
    const json body{{"paths", json::array({"[DEFAULT]Line1/M1/Speed", "[DEFAULT]Plain", "[DEFAULT]Line1/M1",
                                           "[DEFAULT]Line1/M1/Nope", "[NOSUCH]Line1/M1/Speed", "[DEFAULT",
                                           "Line1/M1/Speed]"})},
                    {"group", "fast"}};

    // Refused callers change nothing.
    const std::string viewer = bearerFor("viewer", {"RuntimeAccess"});
    EXPECT_EQ(requestAs(viewer, "POST", "/api/config/tag-groups/assign", body).status, 403);
    EXPECT_EQ(requestAs("", "POST", "/api/config/tag-groups/assign", body).status, 401);
    // Read with the administrator's token after both refusals, to show that the member has not
    // moved.
    EXPECT_EQ(resolved("%5BDEFAULT%5DLine1%2FM1%2FSpeed")["group"], "default");

    const auto reply = requestAs(bearer_, "POST", "/api/config/tag-groups/assign", body);
    // The batch succeeds as a whole although five of its seven paths are not found; the outcome of
    // each path is in results, in the order sent.
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json results = json::parse(reply.body)["results"];
    const char* expected[] = {"updated", "updated", "notFound", "notFound", "notFound", "notFound", "notFound"};
    // The sizes must agree before the loop, which indexes expected by the position in results.
    ASSERT_EQ(results.size(), std::size(expected)) << reply.body;
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i]["path"], body["paths"][i]);
        EXPECT_EQ(results[i]["result"], expected[i]) << results[i].dump();
    }
    for (const char* path : {"%5BDEFAULT%5DLine1%2FM1%2FSpeed", "%5BDEFAULT%5DPlain"}) {
        const json live = resolved(path);
        EXPECT_EQ(live["group"], "fast") << path;
        // 100 is the rateMs of "fast", so the group's rate is in effect and not just its name.
        EXPECT_EQ(live["effectiveRateMs"], 100) << path;
    }
    // The other member of the same instance keeps its group: the assignment is per member.
    EXPECT_EQ(resolved("%5BDEFAULT%5DLine1%2FM1%2FRunning")["group"], "default");

    // Stored with the instance, not as a tag entry of its own.
    json saved = json::parse(kordo::testsupport::readFile(data() / "arvane_project.json"));
    EXPECT_EQ(saved["udtInstances"][0]["memberTagGroups"], (json{{"Speed", "fast"}})) << saved.dump();
    // The one entry is Plain. A second would mean that the member had been turned into a tag of
    // its own.
    ASSERT_EQ(saved["providers"][0]["tags"].size(), 1u) << saved.dump();
    EXPECT_EQ(saved["providers"][0]["tags"][0]["tagGroup"], "fast");

    ASSERT_NO_FATAL_FAILURE(stopGateway());
    ASSERT_NO_FATAL_FAILURE(startGateway());
    const json again = resolved("%5BDEFAULT%5DLine1%2FM1%2FSpeed");
    EXPECT_EQ(again["group"], "fast") << again.dump();
    EXPECT_EQ(again["effectiveRateMs"], 100);
    // After the restart the tag must still be listed as part of a Motor, and below still carry the
    // default from its definition.
    EXPECT_EQ(listedUdtType("[DEFAULT]Line1/M1/Speed"), "Motor");
    const auto speed = requestAs(bearer_, "GET", "/api/tags/[DEFAULT]Line1/M1/Speed");
    EXPECT_EQ(json::parse(speed.body, nullptr, false).value("value", json()), 12.5) << speed.body;

    // Back to "default": the record goes, and a removed group cannot strand a member.
    ASSERT_EQ(requestAs(bearer_, "POST", "/api/config/tag-groups/assign",
                        {{"paths", json::array({"[DEFAULT]Line1/M1/Running"})}, {"group", "fast"}})
                  .status,
              200);
    // Dropping a group still in use is refused with 409 and a list of the tags that hold it. Array
    // comparison respects order, so Running must come before Speed although Speed was assigned
    // first.
    const auto orphans = requestAs(bearer_, "PUT", "/api/config/tag-groups", json{{"groups", json::array()}});
    EXPECT_EQ(orphans.status, 409) << orphans.body;
    const json orphaned = json::parse(orphans.body, nullptr, false).value("orphanedTags", json::array());
    EXPECT_EQ(orphaned, json::array({"[DEFAULT]Plain", "[DEFAULT]Line1/M1/Running", "[DEFAULT]Line1/M1/Speed"}))
        << orphans.body;
    // The same request with the flag set goes through and counts the three tags just listed.
    const auto moved = requestAs(bearer_, "PUT", "/api/config/tag-groups",
                                 json{{"groups", json::array()}, {"reassignOrphansToDefault", true}});
    EXPECT_EQ(json::parse(moved.body, nullptr, false), (json{{"saved", true}, {"reassigned", 3}})) << moved.body;
    saved = json::parse(kordo::testsupport::readFile(data() / "arvane_project.json"));
    // The whole key goes once no member has a group of its own, instead of staying behind as an
    // empty object.
    EXPECT_FALSE(saved["udtInstances"][0].contains("memberTagGroups")) << saved.dump();
    EXPECT_EQ(resolved("%5BDEFAULT%5DLine1%2FM1%2FSpeed")["group"], "default");
}

}  // namespace
