// Configuration paths through the real kordo process: derived tags that
// would read each other, tag definitions created with every member they
// carry, settings that cannot work refused at save, restores held to the
// rules of each section's own route, and the anonymous tag default as the
// checklist and the running gateway both see it.

#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"
#include "app/fixtures/GatewayFixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Drives a running gateway over REST and compares three views of the same configuration: the HTTP
// reply, the project file on disk and the live tag values. The small builders make tag definitions
// for the start project, and the fixture starts the gateway with them before a test sends its
// requests. Refused changes must leave the file as it was, while accepted ones must show up in the
// file or the running service. Several steps build on state left by earlier ones, so their order
// within a test cannot be changed freely.
json memoryTag(const std::string& path, double value) {
    return {{"path", path}, {"type", "memory"}, {"dataType", "double"}, {"initialValue", value}};
}

json derivedTag(const std::string& path, const std::string& expression) {
    return {{"path", path}, {"type", "expression"}, {"expression", expression}};
}

class ConfigGuardsProcessTest : public kordo_test::RunningGatewayTest {
protected:
    ConfigGuardsProcessTest() : RunningGatewayTest("kordo-config-guards") {}

    // The tags always go into a single provider named DEFAULT, which replaces any "providers" in
    // extra. Other sections passed in extra are kept, and extra is taken by value so the caller's
    // object stays unchanged.
    void startWith(const json& tags, json extra = json::object()) {
        extra["providers"] = json::array({{{"name", "DEFAULT"}, {"tags", tags}}});
        ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject(extra)));
    }

    kordo::testsupport::HttpReply call(const std::string& method, const std::string& target, const json& body = nullptr) {
        return requestAs(bearer_, method, target, body);
    }
    // Malformed text gives a discarded JSON value here and no exception.
    static json parsed(const kordo::testsupport::HttpReply& r) { return json::parse(r.body, nullptr, false); }

    // Reads the file anew on each call, so it shows what is on disk at that moment. Unlike
    // parsed(), it throws on malformed JSON, which fails the test.
    json savedDocument() const { return json::parse(kordo::testsupport::readFile(data() / "arvane_project.json")); }
    // Takes the path without its provider prefix, as the file stores it: "Flow", not
    // "[DEFAULT]Flow". Only the first provider is searched, and JSON null means the tag is not
    // there.
    json savedTag(const std::string& local) const {
        for (const auto& tag : savedDocument()["providers"][0].value("tags", json::array()))
            if (tag.value("path", "") == local) return tag;
        return nullptr;
    }
    json tag(const std::string& path) { return parsed(call("GET", "/api/tags/" + path)); }
};

TEST_F(ConfigGuardsProcessTest, ExpressionCyclesAreRefusedWhereSavedAndHeldBadWhereTheyAppear) {
    startWith(json::array({memoryTag("Loop/B", 1)}));
    // Loop/Y does not exist yet, and a reference to a missing tag is accepted. That leaves half of
    // a cycle in place for the next requests to close.
    auto r = call("POST", "/api/tags",
                  {{"provider", "DEFAULT"}, {"path", "Loop/X"}, {"type", "expression"}, {"expression", "{[DEFAULT]Loop/Y}+1"}});
    ASSERT_EQ(r.status, 200) << r.body;

    // The chain starts and ends at the tag being saved, Loop/Y, and passes through Loop/X.
    const std::string cycle = "Circular expression reference: [DEFAULT]Loop/Y -> [DEFAULT]Loop/X -> [DEFAULT]Loop/Y";
    r = call("POST", "/api/tags",
             {{"provider", "DEFAULT"}, {"path", "Loop/Y"}, {"type", "expression"}, {"expression", "{[DEFAULT]Loop/X}+1"}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find(cycle), std::string::npos) << r.body;
    // The second create route must refuse the same cycle. The reference is spelled [default] here,
    // yet the message has to show [DEFAULT], so provider names are matched without regard to case.
    r = call("POST", "/api/config/tags",
             {{"path", "[DEFAULT]Loop/Y"}, {"type", "expression"}, {"dataType", "double"}, {"expression", "{[default]Loop/X}*2"}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find(cycle), std::string::npos) << r.body;
    // After both refusals Loop/Y must be missing from the running gateway and from the file.
    EXPECT_EQ(call("GET", "/api/tags/[DEFAULT]Loop/Y").status, 404);
    EXPECT_TRUE(savedTag("Loop/Y").is_null());

    // Created without a cycle, then renamed into one: the engine finds it.
    r = call("POST", "/api/tags",
             {{"provider", "DEFAULT"}, {"path", "Loop/Z"}, {"type", "expression"}, {"expression", "{[DEFAULT]Loop/X}+1"}});
    ASSERT_EQ(r.status, 200) << r.body;
    // Loop/Z reads Loop/X, and Loop/X reads Loop/Y. Once Z is called Y the two read each other.
    // The rename itself still answers 200, so the cycle has to be caught while running.
    r = call("POST", "/api/tags/rename", {{"oldPath", "[DEFAULT]Loop/Z"}, {"newPath", "[DEFAULT]Loop/Y"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(kordo_->waitForOutput(cycle, 10s)) << kordo_->output();
    // Each tag adds 1 to the other, so a cycle that was still evaluated would raise the value
    // between two samples taken half a second apart.
    const json first = tag("[DEFAULT]Loop/Y");
    std::this_thread::sleep_for(500ms);
    const json later = tag("[DEFAULT]Loop/Y");
    EXPECT_EQ(later["quality"], "Bad") << later;
    EXPECT_EQ(later["value"], first["value"]) << "a cycle must not climb";
    EXPECT_EQ(tag("[DEFAULT]Loop/X")["quality"], "Bad");
    EXPECT_EQ(kordo_->output().find("recursion depth"), std::string::npos);

    // The project file now holds the cycle: checking it names it, and a start holds both tags Bad.
    stopGateway();
    // Runs after the gateway has stopped, on the same data directory, so it checks the file that
    // the rename left behind.
    kordo::testsupport::ChildProcess check(dir_, {kordo_test::kKordoBinary, "--validate-config", "--data-dir", data().string()},
                                   {}, "validate");
    EXPECT_EQ(check.wait(), 2) << check.output();
    // The walk may begin at either tag. Both X -> Y -> X and Y -> X -> Y contain the fragment X ->
    // Y, so the check does not depend on the starting point.
    for (const char* named : {"providers and tags: Circular expression reference: ", "[DEFAULT]Loop/X -> [DEFAULT]Loop/Y"})
        EXPECT_NE(check.output().find(named), std::string::npos) << named << " in " << check.output();
    startGateway();
    EXPECT_TRUE(kordo_->waitForOutput("Circular expression reference: ")) << kordo_->output();
    EXPECT_EQ(tag("[DEFAULT]Loop/X")["quality"], "Bad");
    EXPECT_EQ(tag("[DEFAULT]Loop/Y")["quality"], "Bad");
    // Breaking it from the API computes both again.
    r = call("PATCH", "/api/config/tags/[DEFAULT]Loop/Y", {{"expression", "{[DEFAULT]Loop/B}*10"}});
    ASSERT_EQ(r.status, 200) << r.body;
    // Loop/B holds 1, so Loop/Y becomes 1 * 10 = 10 and Loop/X becomes 10 + 1 = 11. X was not
    // edited; it must recover because the tag it reads did.
    EXPECT_TRUE(kordo_test::waitForTagValue(port_, bearer_, "[DEFAULT]Loop/X",
                                            [](const json& v) { return v == 11; }))
        << tag("[DEFAULT]Loop/X");
}

TEST_F(ConfigGuardsProcessTest, CreatedTagDefinitionsKeepEveryMemberAndUnknownOnesAreRefused) {
    // The connection "plant" has to exist because the tag below names it as its historyConnection.
    startWith(json::array(),
              {{"historian", {{"flushIntervalMs", 200}, {"connections", json::array({{{"name", "plant"}, {"backend", "sqlite"}}})}}}});
    const json body = {{"path", "[DEFAULT]Flow"},
                       {"dataType", "double"},
                       {"initialValue", 4.5},
                       {"historyEnabled", true},
                       {"historyConnection", "plant"},
                       {"engUnit", "m3/h"},
                       {"alarms", {{"hi", {{"enabled", true}, {"setpoint", 50}, {"priority", "high"}}}}}};
    auto r = call("POST", "/api/config/tags", body);
    ASSERT_EQ(r.status, 200) << r.body;
    // The saved form differs from the request in two members only: the path loses its provider
    // prefix, and the type, which was not sent, is filled in as memory. Comparing whole objects
    // catches lost members as well as added ones.
    json expected = body;
    expected["path"] = "Flow";
    expected["type"] = "memory";
    EXPECT_EQ(savedTag("Flow"), expected);
    // The history API finds it historized, as the saved definition says.
    r = call("GET", "/api/history?path=%5BDEFAULT%5DFlow&range=today");
    EXPECT_EQ(r.status, 200) << r.body;
    // The status alone is not enough here: the text of the reply must not call the tag not
    // historized either.
    EXPECT_EQ(r.body.find("not historized"), std::string::npos) << r.body;
    EXPECT_EQ(tag("[DEFAULT]Flow")["value"], 4.5);

    struct Case {
        json body;
        std::vector<std::string> named;
    };
    // Each body has its own kind of mistake: unknown members, a wrong type, and a wrong type
    // nested in an alarm. The first has two unknown members and both must be named, so the check
    // may not stop at the first one.
    const Case refused[] = {
        {{{"path", "[default]Other"}, {"dataType", "int"}, {"historyEnabeld", true}, {"colour", "red"}},
         {"[DEFAULT]Other", "'colour'", "'historyEnabeld'"}},
        {{{"path", "[DEFAULT]Other"}, {"dataType", "int"}, {"historyEnabled", "yes"}},
         {"[DEFAULT]Other", "historyEnabled must be a boolean"}},
        {{{"path", "[DEFAULT]Other"}, {"dataType", "int"}, {"alarms", {{"hi", {{"setpoint", "high"}}}}}},
         {"[DEFAULT]Other", "hi.setpoint must be a number"}},
    };
    for (const auto& c : refused) {
        r = call("POST", "/api/config/tags", c.body);
        EXPECT_EQ(r.status, 400) << c.body << ": " << r.body;
        for (const auto& text : c.named) EXPECT_NE(r.body.find(text), std::string::npos) << text << " in " << r.body;
    }
    // Checked once after the loop, since all the refused bodies use the same path and any one of
    // them getting through would leave the tag behind.
    EXPECT_TRUE(savedTag("Other").is_null());
    EXPECT_EQ(call("GET", "/api/tags/[DEFAULT]Other").status, 404);
}

TEST_F(ConfigGuardsProcessTest, SettingsThatCannotWorkAreRefusedAtSave) {
    startWith(json::array());
    auto r = call("PUT", "/api/config/sso", {{"issuer", "http://idp.example"}, {"clientId", "kordo"}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.body.find("https://"), std::string::npos) << r.body;
    // The defaults make a missing section and an empty issuer look alike; either shows that the
    // refused address was not stored.
    EXPECT_EQ(savedDocument().value("sso", json::object()).value("issuer", ""), "");
    EXPECT_EQ(call("PUT", "/api/config/sso", {{"issuer", "https://idp.example"}, {"clientId", "kordo"}}).status, 200);

    const json mail = {{"host", "mail.example"}, {"fromAddress", "gw@plant.example"}, {"useTls", false}};
    struct Case {
        json extra;
        int status;
    };
    // The cases run in order against one gateway, and accepted ones change what is stored. The
    // fourth leaves user name "gw" behind, so the fifth, which sends none and has TLS off, is
    // refused; the permission given in the third no longer counts. The last sends an empty user
    // name, which clears the stored one, so no login is left to protect.
    const Case cases[] = {
        {{{"username", "gw"}}, 400},
        {{{"password", "secret-pw"}}, 400},
        {{{"username", "gw"}, {"allowPlainLogin", true}}, 200},
        {{{"username", "gw"}, {"useTls", true}}, 200},
        // An absent user name keeps the stored one, which still signs in.
        {json::object(), 400},
        {{{"username", ""}}, 200},
    };
    for (const auto& c : cases) {
        json body = mail;
        // Members of the case override the base, so useTls true replaces the false in mail.
        body.update(c.extra);
        r = call("PUT", "/api/config/smtp", body);
        EXPECT_EQ(r.status, c.status) << body << ": " << r.body;
        // A refusal must name the setting that would permit the login, so the user learns the way
        // out.
        if (c.status == 400) {
            EXPECT_NE(r.body.find("allowPlainLogin"), std::string::npos) << r.body;
        }
    }
}

TEST_F(ConfigGuardsProcessTest, ARestoreIsHeldToEachSectionsOwnRulesAndSaysWhatDidNotApply) {
    startWith(json::array({memoryTag("A", 1)}),
              {{"notification", {{"enabled", false}, {"contacts", json::array()}}}});
    const json stored = savedDocument();
    // Starts from the stored document each time, so a case differs from it only in the changed
    // section. update() replaces top-level members whole and does not merge them: a change to sso
    // with just an issuer drops the rest of that section.
    const auto restore = [&](const json& change) {
        json backup = stored;
        backup.update(change);
        return call("POST", "/api/config/restore", backup);
    };
    struct Case {
        json change;
        std::string named;
    };
    // Each case spoils one section, and the reply must name that section or the rule it broke. In
    // the last one P reads Q and Q reads P, so the chain is reported from P back to P.
    const Case refused[] = {
        {{{"notification", {{"enabled", "yes"}}}}, "notification: "},
        {{{"sso", {{"issuer", "http://idp.example"}}}}, "sso: issuer must be an https:// address"},
        {{{"sso", {{"publicBaseUrl", "http://gateway.plant.example"}}}}, "sso: publicBaseUrl must be an https:// address"},
        {{{"smtp", {{"host", "mail.example"}, {"fromAddress", "gw@plant.example"}, {"username", "gw"}, {"useTls", false}}}},
         "smtp: "},
        {{{"historian", {{"connections", json::array({{{"name", "h"}, {"backend", "sqlite"}, {"dbPath", "/tmp/outside.db"}}})}}}},
         "historian connection 'h': Field 'dbPath' must be a relative file path inside the data directory"},
        {{{"providers", json::array({{{"name", "DEFAULT"},
                                      {"tags", json::array({derivedTag("P", "{[DEFAULT]Q}"), derivedTag("Q", "{[DEFAULT]P}")})}}})}},
         "Circular expression reference: [DEFAULT]P -> [DEFAULT]Q -> [DEFAULT]P"},
    };
    for (const auto& c : refused) {
        const auto r = restore(c.change);
        EXPECT_EQ(r.status, 400) << c.change << ": " << r.body;
        EXPECT_NE(r.body.find(c.named), std::string::npos) << r.body;
        // The whole document is compared, so a restore that wrote some sections before refusing
        // would be noticed too.
        EXPECT_EQ(savedDocument(), stored) << "nothing was restored";
    }

    // A good notification section reaches the running service, not only the file.
    const json section = {{"enabled", true},
                          {"contacts", json::array({{{"id", "lead"}, {"email", "lead@plant.example"}}})}};
    const auto r = restore({{"notification", section}});
    ASSERT_EQ(r.status, 200) << r.body;
    // A status of 200 alone does not settle it, as the reply can carry applyFailed; here it must
    // be absent.
    EXPECT_FALSE(parsed(r).contains("applyFailed")) << r.body;
    // The gateway started with an empty contact list, so "lead" can only have come from the
    // restore.
    EXPECT_EQ(parsed(call("GET", "/api/config/notifications"))["notification"]["contacts"][0]["id"], "lead");
}

TEST_F(ConfigGuardsProcessTest, TheChecklistReportsTheAnonymousTagDefaultTheGatewayEnforces) {
    // A project file that never wrote defaultTagAccess.
    startWith(json::array({memoryTag("A", 1)}));
    json document = savedDocument();
    // Guards the premise: if the start project wrote the member, the test would measure an
    // explicit setting and not the default.
    ASSERT_FALSE(document.contains("defaultTagAccess"));
    // The empty header map sends no Authorization, which makes this an anonymous request. The
    // profile further down is fetched with the bearer.
    const auto anonymous = kordo::testsupport::httpRequest(port_, "GET", "/api/tags/[DEFAULT]A", {});
    ASSERT_TRUE(anonymous);
    // Any status other than 200 counts as refused, so the test does not depend on which error code
    // is used.
    EXPECT_NE(anonymous->status, 200) << anonymous->body;

    const json profile = parsed(call("GET", "/api/config/security-profile"));
    bool found = false;
    for (const auto& item : profile.value("items", json::array())) {
        if (item.value("current", "").find("tags are open to anonymous clients") != std::string::npos) found = true;
    }
    // The gateway has just refused an anonymous read, so an item saying that tags are open would
    // contradict it. The full profile is printed on failure to show which item did.
    EXPECT_FALSE(found) << profile.dump(2);
}

}  // namespace
