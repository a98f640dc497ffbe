// The configuration routes over HTTP against a real server, a real
// authentication manager, a real audit database and the project file on disk.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/tags/TagApiFixture.h"
#include "core/config/ConfigStore.h"
#include "security/auth/AuthManager.h"

namespace arvane::test {
namespace {

using nlohmann::json;

class ConfigHttpTest : public ::testing::Test {
protected:
    // Every test starts with an empty DEFAULT provider and two scripts that share the name "a".
    // The duplicate is deliberate: the script test needs it to tell "first match" from "every
    // match".
    ConfigHttpTest()
        : api_(json{{"providers", json::array({{{"name", "DEFAULT"}, {"tags", json::array()}}})},
                    {"scripts", json::array({{{"name", "a"}, {"enabled", true}, {"code", "x"}},
                                             {{"name", "a"}, {"enabled", true}}})}}) {
        // A manager of accounts who is not an administrator.
        api_.auth().addRole("Manager",
                            {security::auth::Capability::UserManagement, security::auth::Capability::KordoConfig,
                             security::auth::Capability::AuditLogAccess});
    }
    // Parses the project file afresh on each call, so checks made through it prove that a change
    // was written out and not merely held in memory.
    json saved() { return json::parse(api_.readConfigText()); }
    TagApiServer api_;
};

TEST_F(ConfigHttpTest, UsersCreatedThroughTheApiSignIn) {
    auto r = api_.call("POST", "/api/config/users", "Admin",
                       {{"username", "olga"}, {"password", "correct horse"}, {"role", "Manager"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(bodyOf(r), json({{"username", "olga"}, {"role", "Manager"}}));
    // Signs in through the manager itself, which shows the new account works at once, without a
    // restart.
    EXPECT_TRUE(api_.auth().login("olga", "correct horse", "127.0.0.1").token);

    // The password has 9 characters, enough for the starting minimum of 8, so the taken name is
    // the only reason left for the 409.
    r = api_.call("POST", "/api/config/users", "Admin",
                  {{"username", "olga"}, {"password", "x12345678"}, {"role", "Manager"}});
    EXPECT_EQ(r.status, 409) << r.body;
    // A null user name is treated like an empty one and gets the ordinary message, not a type
    // error.
    r = api_.call("POST", "/api/config/users", "Admin",
                  {{"username", nullptr}, {"password", "p"}, {"role", "Manager"}});
    EXPECT_EQ(bodyOf(r)["error"], "username and password must not be empty");
    // The password "p" is far too short as well, but the role is what gets reported: it is checked
    // before the length.
    r = api_.call("POST", "/api/config/users", "Admin", {{"username", "ivan"}, {"password", "p"}, {"role", "Nope"}});
    EXPECT_EQ(bodyOf(r)["error"], "Invalid role: Nope");

    // The saved minimum length applies to the next account, whoever saved it.
    api_.config().update([](json& doc) {
        doc["passwordPolicy"] = {{"minLength", 12}};
        return true;
    });
    // "elevenchars" has 11 characters, one short of the new minimum of 12 but long enough for the
    // old 8.
    r = api_.call("POST", "/api/config/users", "Admin",
                  {{"username", "ivan"}, {"password", "elevenchars"}, {"role", "Manager"}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(bodyOf(r)["error"], "The password must be at least 12 characters.");

    r = api_.call("GET", "/api/config/users", "Admin");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"olga\""), std::string::npos);
    // The new password has 16 characters and so meets the raised minimum. The two sign-ins below
    // show that it replaces the old one and is not merely added.
    r = api_.call("PATCH", "/api/config/users/olga", "Admin", {{"password", "another long one"}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(api_.auth().login("olga", "correct horse", "127.0.0.1").token);
    EXPECT_TRUE(api_.auth().login("olga", "another long one", "127.0.0.1").token);
    EXPECT_EQ(api_.call("DELETE", "/api/config/users/olga", "Admin").status, 200);
    // The second delete finds nothing and says so with 404.
    EXPECT_EQ(api_.call("DELETE", "/api/config/users/olga", "Admin").status, 404);
}

TEST_F(ConfigHttpTest, RoleCeilingsAreRefusedAndAudited) {
    // Added through the manager, not the API, so that the Manager has an account above its own
    // rank to act on.
    ASSERT_TRUE(api_.auth().addUser("root2", "long enough pw", "Admin"));
    struct Refused {
        const char* method;
        const char* target;
        json body;
        int status;
        const char* action;
    };
    // Each action is a piece of an audit row: action, caller, target and outcome, joined by bars.
    // A null action means only the status is checked. The Manager lacks AdminTagWrite, so it
    // cannot hand it out. Emptying the Admin role asks for no capability at all and is still
    // refused, so the requested list alone does not decide.
    const Refused cases[] = {
        {"POST",
         "/api/config/users",
         {{"username", "boss"}, {"password", "long enough pw"}, {"role", "Admin"}},
         403,
         "CREATE_USER|user-Manager|boss|denied-role-above-caller"},
        {"PATCH",
         "/api/config/users/root2",
         {{"password", "another long pw"}},
         403,
         "UPDATE_USER|user-Manager|root2|denied-target-above-caller"},
        {"POST", "/api/config/users/root2/revoke", nullptr, 403,
         "REVOKE_TOKENS|user-Manager|root2|denied-target-above-caller"},
        {"POST",
         "/api/config/roles",
         {{"name", "Writers"}, {"capabilities", {"AdminTagWrite"}}},
         403,
         "CREATE_ROLE|user-Manager|Writers|denied-capability-above-caller"},
        {"PUT",
         "/api/config/roles/Admin",
         {{"capabilities", json::array()}},
         403,
         "UPDATE_ROLE|user-Manager|Admin|denied-capability-above-caller"},
        {"DELETE", "/api/config/roles/Admin", nullptr, 403, nullptr},
    };
    for (const auto& c : cases) {
        const auto r = api_.call(c.method, c.target, "Manager", c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
        if (c.action) {
            EXPECT_NE(api_.auditRows().find(c.action), std::string::npos) << c.action;
        }
    }
    // The old password still works, so the refused PATCH changed nothing on its way to the 403.
    EXPECT_TRUE(api_.auth().login("root2", "long enough pw", "127.0.0.1").token);

    // Without the capability at all: refused before anything is read.
    EXPECT_EQ(api_.call("GET", "/api/config/users", "Viewer").status, 403);
    // No role at all gives 401, while a known caller without the right gives the 403 above.
    EXPECT_EQ(api_.call("GET", "/api/config/users").status, 401);
}

TEST_F(ConfigHttpTest, RolesListInCapabilityOrderAndProtectTheirNames) {
    // Sent as AiUse first, and with the name GatewayConfig, which is accepted and comes back as
    // KordoConfig. The list read below is in the server's order, not the sender's.
    auto r = api_.call("POST", "/api/config/roles", "Admin",
                       {{"name", "Ops"}, {"capabilities", {"AiUse", "GatewayConfig"}}});
    ASSERT_EQ(r.status, 200) << r.body;
    r = api_.call("GET", "/api/config/roles", "Admin");
    // Stays false if the role is not listed at all; without it the loop would pass without
    // checking anything.
    bool found = false;
    const json roles = bodyOf(r)["roles"];
    for (const auto& role : roles)
        if (role["name"] == "Ops") {
            found = true;
            EXPECT_EQ(role["capabilities"], json({"KordoConfig", "AiUse"}));
        }
    EXPECT_TRUE(found) << r.body;
    // Padding does not get a protected name through: " Designer " is refused with 422, while
    // "Designers", which merely begins alike, is a name of its own and is accepted below.
    EXPECT_EQ(api_.call("POST", "/api/config/roles", "Admin", {{"name", " Designer "}, {"capabilities", json::array()}})
                  .status,
              422);
    EXPECT_EQ(api_.call("POST", "/api/config/roles", "Admin", {{"name", "Designers"}, {"capabilities", json::array()}})
                  .status,
              200);
    // The list keeps KordoConfig and UserManagement and is still refused, so these two are not the
    // whole core set. An Admin is held to this as well.
    r = api_.call("PUT", "/api/config/roles/Admin", "Admin", {{"capabilities", {"KordoConfig", "UserManagement"}}});
    EXPECT_EQ(bodyOf(r)["error"], "Cannot remove core flags from the protected Admin role");
    // Gives the role Ops a holder, which is what blocks the delete. The same message serves for
    // the Admin role.
    ASSERT_TRUE(api_.auth().addUser("pia", "long enough pw", "Ops"));
    r = api_.call("DELETE", "/api/config/roles/Ops", "Admin");
    EXPECT_EQ(bodyOf(r)["error"], "Cannot delete the Admin role or a role with assigned users");
}

TEST_F(ConfigHttpTest, LockoutChangesAreFeltOnTheNextFailedSignIn) {
    ASSERT_TRUE(api_.auth().addUser("kim", "long enough pw", "Manager"));
    // Only two fields are sent, so the route accepts part of a policy. The audit row below shows
    // that the mode was "pair" before.
    auto r = api_.call("PUT", "/api/config/lockout-policy", "Admin", {{"mode", "account"}, {"maxFailures", 1}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(bodyOf(r)["maxFailures"], 1);
    EXPECT_EQ(saved()["lockoutPolicy"]["mode"], "account");
    EXPECT_NE(api_.auditRows().find("LOCKOUT_POLICY_CHANGE|user-Admin|mode pair -> account|success"),
              std::string::npos);

    // With maxFailures at 1 this single wrong password reaches the limit, so the correct password
    // on the next line is turned away with a waiting time.
    EXPECT_FALSE(api_.auth().login("kim", "wrong", "127.0.0.1").token);
    const auto throttled = api_.auth().login("kim", "long enough pw", "127.0.0.1");
    EXPECT_FALSE(throttled.token) << "one failure is enough now";
    EXPECT_GT(throttled.retryAfterSeconds, 0);

    // Zero lies just below the allowed range of 1 to 1000.
    r = api_.call("PUT", "/api/config/lockout-policy", "Admin", {{"maxFailures", 0}});
    EXPECT_EQ(bodyOf(r)["error"], "maxFailures must be between 1 and 1000");
    // Asks the running manager, not the file: it must still hold the 1 set earlier.
    EXPECT_EQ(api_.auth().lockoutPolicy().maxFailures, 1) << "a refused change leaves the policy in force";
    r = api_.call("GET", "/api/config/lockout-policy", "Admin");
    // The route also publishes the bounds of each setting, so a client can check a value before
    // sending it.
    EXPECT_EQ(bodyOf(r)["limits"]["windowSeconds"], json({{"min", 10}, {"max", 86400}}));
}

TEST_F(ConfigHttpTest, PasswordPolicyIsSavedAppliedAndAudited) {
    // 12.0 is whole in value but is a floating-point number in JSON, and the route accepts
    // integers only.
    auto r = api_.call("PUT", "/api/config/password-policy", "Admin", {{"minLength", 12.0}});
    EXPECT_EQ(bodyOf(r)["error"], "Body must be {\"minLength\": a whole number}");
    r = api_.call("PUT", "/api/config/password-policy", "Admin", {{"minLength", 12}});
    ASSERT_EQ(r.status, 200) << r.body;
    // previous is the minimum that applied before the change, here 8. No restart is needed because
    // the manager takes the new value at once, as the next line checks.
    EXPECT_EQ(bodyOf(r), json({{"minLength", 12}, {"previous", 8}, {"restartRequired", false}}));
    EXPECT_EQ(api_.auth().minPasswordLength(), 12u);
    // The same change is looked for in the manager, in the file and in the audit log; losing any
    // one of them fails the test.
    EXPECT_EQ(saved()["passwordPolicy"]["minLength"], 12);
    EXPECT_NE(api_.auditRows().find("PASSWORD_POLICY_CHANGE|user-Admin|minLength 8 -> 12|success|12"),
              std::string::npos);
}

TEST_F(ConfigHttpTest, ServerSettingsAndClientPorts) {
    // Saves two settings in one request and reads both back through the API.
    auto r = api_.call("POST", "/api/config/kordo", "Admin", {{"name", "North"}, {"bufferFlushIntervalMs", 250}});
    ASSERT_EQ(r.status, 200) << r.body;
    r = api_.call("GET", "/api/config/kordo", "Admin");
    EXPECT_EQ(bodyOf(r)["name"], "North");
    EXPECT_EQ(bodyOf(r)["bufferFlushIntervalMs"], 250);
    // 65536 is one past 65535, the highest port number.
    EXPECT_EQ(api_.call("POST", "/api/config/kordo", "Admin", {{"httpsPort", 65536}}).status, 400);
    // Sent without a role: a client can learn the ports before anyone has signed in.
    r = api_.call("GET", "/api/config/client");
    ASSERT_EQ(r.status, 200);
    // The HTTP and WebSocket ports reported to clients are the same here.
    EXPECT_EQ(bodyOf(r)["httpPort"], bodyOf(r)["wsPort"]);
    EXPECT_NE(api_.auditRows().find("UPDATE_KORDO_SETTINGS"), std::string::npos);
}

TEST_F(ConfigHttpTest, ScriptSwitchesTouchOnlyTheFirstNamedEntry) {
    // The number 0 is accepted as "off" and stored as a real false, which the comparison below
    // requires.
    EXPECT_EQ(api_.call("PATCH", "/api/config/scripts/a", "Admin", {{"enabled", 0}}).status, 200);
    const auto scripts = saved()["scripts"];
    // The whole entry is compared, so a switch that dropped the script's code would be noticed.
    EXPECT_EQ(scripts[0], json({{"name", "a"}, {"enabled", false}, {"code", "x"}}));
    // The second "a" keeps its true: the change stops at the first match.
    EXPECT_EQ(scripts[1]["enabled"], true);
    // Script names are case-sensitive, so "A" does not find "a".
    EXPECT_EQ(api_.call("PATCH", "/api/config/scripts/A", "Admin", {{"enabled", true}}).status, 404);
    // An unknown script gives 404 even though enabled is a string here; the missing name is what
    // gets reported.
    EXPECT_EQ(api_.call("PATCH", "/api/config/scripts/zz", "Admin", {{"enabled", "yes"}}).status, 404);
    EXPECT_EQ(bodyOf(api_.call("GET", "/api/config/scripts", "Admin"))["scripts"].size(), 2u);
}

TEST_F(ConfigHttpTest, TagAccessChangesTheRunningPolicy) {
    auto r = api_.call("PUT", "/api/config/tag-access", "Admin", {{"defaultTagAccess", "open"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(bodyOf(r)["previous"], "restricted");
    // Reads the policy object in use, so saving the setting to the file alone would not pass.
    EXPECT_TRUE(api_.policy().defaultTagAccessOpen());
    // The value must be spelled exactly: "Open" with a capital is refused.
    EXPECT_EQ(api_.call("PUT", "/api/config/tag-access", "Admin", {{"defaultTagAccess", "Open"}}).status, 400);
}

TEST_F(ConfigHttpTest, ProvidersAndMemoryTagsLiveAndInTheFile) {
    auto r = api_.call("POST", "/api/config/providers", "Admin", {{"name", "line_2"}});
    ASSERT_EQ(r.status, 200) << r.body;
    // Provider names are stored in upper case, so "line_2" becomes "LINE_2". "Line_2" below ends
    // up as the same name and collides.
    EXPECT_EQ(bodyOf(r)["name"], "LINE_2");
    EXPECT_EQ(api_.call("POST", "/api/config/providers", "Admin", {{"name", "Line_2"}}).status, 409);
    EXPECT_EQ(api_.call("POST", "/api/config/providers", "Admin", {{"name", "default"}}).status, 409)
        << "the running DEFAULT provider is never replaced";

    // The provider part of the path may be typed in lower case; the tag is then found under
    // [LINE_2].
    r = api_.call("POST", "/api/config/tags", "Admin", {{"path", "[line_2]Area/Speed"}, {"dataType", "float"}});
    ASSERT_EQ(r.status, 200) << r.body;
    // The new tag can be read from the running system straight after the request.
    EXPECT_TRUE(api_.tags().readTag("[LINE_2]Area/Speed"));
    r = api_.call("POST", "/api/config/tags", "Admin", {{"path", "[LINE_2]Area/Speed"}, {"dataType", "float"}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(bodyOf(r)["hint"], "PATCH /api/config/tags/{path} edits an existing tag");
    // The path names a provider but no tag, which is not enough.
    EXPECT_EQ(api_.call("POST", "/api/config/tags", "Admin", {{"path", "[LINE_2]"}, {"dataType", "float"}}).status,
              400);
    // Data type names are case-sensitive: "float" is accepted above and "Float" is refused.
    EXPECT_EQ(api_.call("POST", "/api/config/tags", "Admin", {{"path", "[LINE_2]x"}, {"dataType", "Float"}}).status,
              400);
    // A device tag must name a configured device, and there is none called "nowhere".
    r = api_.call(
        "POST", "/api/config/tags", "Admin",
        {{"path", "[LINE_2]Pump"}, {"dataType", "int"}, {"type", "device"}, {"device", "nowhere"}, {"address", "HR1"}});
    EXPECT_EQ(r.status, 400) << r.body;
    // A designer may add device and expression tags, not memory tags.
    api_.auth().addRole("Drafter", {security::auth::Capability::DesignerAccess});
    // The body gives no type, so it counts as a memory tag and the Drafter is refused for it.
    r = api_.call("POST", "/api/config/tags", "Drafter", {{"path", "[LINE_2]m"}, {"dataType", "int"}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(bodyOf(r), json::parse(R"({"error":"Insufficient capability"})"));
    // A tag whose path is also the folder of another goes alone, and at once.
    ASSERT_EQ(api_.call("POST", "/api/config/tags", "Admin", {{"path", "[LINE_2]Area"}, {"dataType", "int"}}).status,
              200);
    // "Area" is a tag and also the folder of "Area/Speed". Deleting it must not take the folder's
    // contents along, which the two reads below check.
    EXPECT_EQ(api_.call("DELETE", "/api/config/tags/[LINE_2]Area", "Admin").status, 200);
    EXPECT_FALSE(api_.tags().readTag("[LINE_2]Area"));
    EXPECT_TRUE(api_.tags().readTag("[LINE_2]Area/Speed"));

    r = api_.call("GET", "/api/config/tags", "Admin");
    // The exact list: "Area" is gone and only "Area/Speed" remains. The source shows the stored
    // upper-case provider name.
    EXPECT_EQ(bodyOf(r)["tags"],
              json::parse(R"([{"dataType":"float","path":"[LINE_2]Area/Speed","source":"LINE_2"}])"));
    // Asking for a tag of an unknown provider is not an error. The reply says it is not declared
    // and repeats the provider as it was typed.
    r = api_.call("GET", "/api/config/tags/[nope]x", "Admin");
    EXPECT_EQ(bodyOf(r), json::parse(R"({"declared":false,"provider":"nope","tag":{}})"));

    // The provider still holds Area/Speed, so it cannot be removed yet. Once that tag is deleted,
    // the same request succeeds with 200 below.
    EXPECT_EQ(api_.call("DELETE", "/api/config/providers/LINE_2", "Admin").status, 409);
    EXPECT_EQ(api_.call("DELETE", "/api/config/tags/[LINE_2]Area/Speed", "Admin").status, 200);
    EXPECT_FALSE(api_.tags().readTag("[LINE_2]Area/Speed"));
    EXPECT_EQ(api_.call("DELETE", "/api/config/tags/[LINE_2]Area/Speed", "Admin").status, 404);
    EXPECT_EQ(api_.call("DELETE", "/api/config/providers/LINE_2", "Admin").status, 200);
    // DEFAULT is protected even from an Admin, and writing it in lower case does not get round
    // that.
    EXPECT_EQ(api_.call("DELETE", "/api/config/providers/default", "Admin").status, 403);
}

TEST_F(ConfigHttpTest, DeviceEntriesAreCheckedAndKeptInTheFile) {
    // Two oddities are deliberate: the port is a floating-point 502.0, which is accepted, and the
    // security block belongs to no field this route keeps.
    const json modbus{{"name", "plc1"},         {"protocol", "modbus"}, {"endpoint", "modbus-tcp://127.0.0.1:1"},
                      {"driver", "modbus-tcp"}, {"port", 502.0},        {"security", {{"username", "u"}}}};
    auto r = api_.call("POST", "/api/config/devices", "Admin", modbus);
    ASSERT_EQ(r.status, 201) << r.body;
    // The dropped block is named under ignored but not echoed, so the user name in it does not
    // come back in the reply.
    EXPECT_EQ(bodyOf(r)["ignored"], json({"security"}));
    EXPECT_FALSE(bodyOf(r).contains("security"));
    EXPECT_EQ(api_.call("POST", "/api/config/devices", "Admin", modbus).status, 409);
    // This entry differs in the case of its name and has an empty addresses list. The answer is
    // 400, not the 409 given for the taken name above.
    auto renamed = modbus;
    renamed["name"] = "PLC1";
    renamed["addresses"] = json::array();
    EXPECT_EQ(api_.call("POST", "/api/config/devices", "Admin", renamed).status, 400);

    // A patch cannot rename a device.
    EXPECT_EQ(api_.call("PATCH", "/api/config/devices/plc1", "Admin", {{"name", "plc2"}}).status, 400);
    // 248 is one past 247, the highest unit address for a Modbus device.
    EXPECT_EQ(api_.call("PATCH", "/api/config/devices/plc1", "Admin", {{"unitId", 248}}).status, 400);
    r = api_.call("PATCH", "/api/config/devices/plc1", "Admin", {{"enabled", false}, {"pollRateMs", 500}});
    ASSERT_EQ(r.status, 200) << r.body;
    const auto devices = saved()["deviceConnections"];
    // A single entry shows that the refused posts left nothing behind and that the patch changed
    // the stored device instead of adding another.
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["enabled"], false);
    EXPECT_EQ(devices[0]["pollRateMs"], 500);
    EXPECT_EQ(api_.call("DELETE", "/api/config/devices/plc1", "Admin").status, 200);
    EXPECT_EQ(api_.call("DELETE", "/api/config/devices/plc1", "Admin").status, 404);
    EXPECT_TRUE(saved()["deviceConnections"].empty());
    // The row names who deleted which device and how it ended.
    EXPECT_NE(api_.auditRows().find("DELETE_DEVICE|user-Admin|plc1|success"), std::string::npos);
}

TEST_F(ConfigHttpTest, PatchChecksEachFieldAndStoresStartingValuesOnly) {
    ASSERT_EQ(api_.call("POST", "/api/config/tags", "Admin", {{"path", "[DEFAULT]T"}, {"dataType", "int"}}).status,
              200);
    auto r = api_.call("PATCH", "/api/config/tags/[DEFAULT]T", "Admin", {{"initialValue", 5}});
    ASSERT_EQ(r.status, 200) << r.body;
    // created is false because the file already had an entry for this tag; compare the adopted tag
    // further down.
    EXPECT_EQ(bodyOf(r), json({{"saved", true}, {"created", false}}));
    EXPECT_EQ(saved()["providers"][0]["tags"][0]["initialValue"], 5);
    const auto live = api_.tags().readTag("[DEFAULT]T");
    ASSERT_TRUE(live);
    // std::get throws if the value has another type, so this also checks that an "int" tag runs as
    // a 32-bit integer.
    EXPECT_EQ(std::get<std::int32_t>(live->value), 0) << "a starting value waits for the next start";

    api_.auth().addRole("Drafter", {security::auth::Capability::DesignerAccess});
    // The DesignerAccess role may change the tag group, which shows that the refusal below comes
    // from readOnly alone.
    EXPECT_EQ(api_.call("PATCH", "/api/config/tags/[DEFAULT]T", "Drafter", {{"tagGroup", "default"}}).status, 200);
    // One allowed field and one forbidden field in the same patch: the whole request is refused,
    // and the file check below shows that readOnly was not stored.
    r = api_.call("PATCH", "/api/config/tags/[DEFAULT]T", "Drafter", {{"tagGroup", "default"}, {"readOnly", true}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(bodyOf(r)["error"], "Field 'readOnly' requires the KordoConfig capability");
    EXPECT_FALSE(saved()["providers"][0]["tags"][0].contains("readOnly"));
    EXPECT_NE(api_.auditRows().find("TAG_CONFIG_PATCH|user-Drafter|[DEFAULT]T|failure"), std::string::npos);

    // In order: a number where a boolean belongs, a number where alarms are expected, a patch with
    // nothing in it, and a tag group that does not exist.
    const std::pair<json, int> refused[] = {
        {{{"historyEnabled", 1}}, 400}, {{{"alarms", 5}}, 400}, {json::object(), 400}, {{{"tagGroup", "nope"}}, 400}};
    for (const auto& [body, status] : refused)
        EXPECT_EQ(api_.call("PATCH", "/api/config/tags/[DEFAULT]T", "Admin", body).status, status) << body;
    EXPECT_EQ(api_.call("PATCH", "/api/config/tags/[DEFAULT]t", "Admin", {{"tagGroup", "default"}}).status, 404)
        << "paths match case-sensitively";

    // A tag the running system holds but the file does not: adopted with its true type.
    api_.tags().registerTagInProvider("DEFAULT", "Counter", core::TagSample{std::int64_t{7}}, false, "");
    r = api_.call("PATCH", "/api/config/tags/[DEFAULT]Counter", "Admin", {{"tagGroup", "default"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(bodyOf(r)["created"], true);
    // Index 1, because the adopted tag is added after T in the same provider.
    const auto adopted = saved()["providers"][0]["tags"][1];
    // The type comes from the live 64-bit value and not from a default such as "int"; the patch
    // itself named no type.
    EXPECT_EQ(adopted["dataType"], "int64");
    EXPECT_EQ(adopted["type"], "memory");
}

TEST_F(ConfigHttpTest, ExportAndImportRoundTrip) {
    // Line10 is there to catch a plain text comparison: it also begins with "Line1" but is a
    // different folder.
    for (const char* path : {"[DEFAULT]Line1/A", "[DEFAULT]Line1/B", "[DEFAULT]Line10/C"})
        ASSERT_EQ(api_.call("POST", "/api/config/tags", "Admin", {{"path", path}, {"dataType", "float"}}).status, 200);
    auto r = api_.call("GET", "/api/config/tags/export?provider=default&prefix=Line1", "Admin");
    ASSERT_EQ(r.status, 200) << r.body;
    const json exported = bodyOf(r)["tags"];
    // Two tags and not three: the prefix matches whole path segments, so Line10/C stays out.
    ASSERT_EQ(exported.size(), 2u) << r.body;

    // Created as "copy" and addressed below as "COPY", the upper-case form in which it is stored.
    ASSERT_EQ(api_.call("POST", "/api/config/providers", "Admin", {{"name", "copy"}}).status, 200);
    r = api_.call("POST", "/api/config/tags/import", "Admin", {{"provider", "COPY"}, {"tags", exported}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(bodyOf(r)["inserted"], 2);
    // Imported tags go live at once, like tags created one by one.
    EXPECT_TRUE(api_.tags().readTag("[COPY]Line1/A"));
    r = api_.call("GET", "/api/config/tags/export?provider=COPY", "Admin");
    // Exporting the copy gives the same list, which works only because exported paths leave out
    // the provider, as "Line1/A" in the collision list below shows.
    EXPECT_EQ(bodyOf(r)["tags"], exported);

    // Without a collision setting an import onto existing tags is refused, and the reply lists
    // every path in the way.
    r = api_.call("POST", "/api/config/tags/import", "Admin", {{"provider", "COPY"}, {"tags", exported}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(bodyOf(r)["collisions"], json({"Line1/A", "Line1/B"}));
    r = api_.call("POST", "/api/config/tags/import", "Admin",
                  {{"provider", "COPY"}, {"tags", exported}, {"collision", "skip"}});
    // With "skip" the same request succeeds and leaves both existing tags alone.
    EXPECT_EQ(bodyOf(r)["skipped"], 2);

    // Overwriting reaches no further than a patch would.
    api_.auth().addRole("Drafter", {security::auth::Capability::DesignerAccess});
    json changed = exported;
    // Index 1 is Line1/B; its type changes from float to int, while Line1/A stays as exported.
    changed[1]["dataType"] = "int";
    // The Drafter may not change a tag's data type in this way, and the error names the field that
    // caused the refusal.
    r = api_.call("POST", "/api/config/tags/import", "Drafter",
                  {{"provider", "COPY"}, {"tags", changed}, {"collision", "overwrite"}});
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(bodyOf(r)["errors"][0]["field"], "dataType");
    r = api_.call("POST", "/api/config/tags/import", "Admin",
                  {{"provider", "COPY"}, {"tags", changed}, {"collision", "overwrite"}});
    // Both tags count as overwritten although only one differs: the number covers the tags
    // replaced, not the values changed.
    EXPECT_EQ(bodyOf(r)["overwritten"], 2) << r.body;
    // The SYSTEM provider is closed to export even for an Admin.
    EXPECT_EQ(api_.call("GET", "/api/config/tags/export?provider=SYSTEM", "Admin").status, 403);
    // The refused import is recorded too, marked as a failure under the Drafter's name.
    EXPECT_NE(api_.auditRows().find("TAG_IMPORT|user-Drafter|COPY|failure"), std::string::npos);
}

TEST_F(ConfigHttpTest, BackupsFollowThePolicyAndTheCallersRole) {
    auto doc = saved();
    doc["smtp"] = {{"host", "mx"}, {"password", "mail-pw"}};
    // Replaces the whole document through the store, so the file gains a mail password that the
    // backups below must hide or reveal.
    api_.config().update([&](json& current) {
        current = doc;
        return true;
    });
    // A GET brings no passphrase, and the starting policy is to encrypt, as the last audit row
    // shows. The secrets are therefore left out and not sent in the clear.
    auto r = api_.call("GET", "/api/config/backup", "Admin");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("x-arvane-backup-secrets"), "withheld");
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"arvane_backup.tvzp\"");
    // The bytes are the UTF-8 form of three bullet characters, shown in place of the password.
    EXPECT_EQ(bodyOf(r)["smtp"]["password"], "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
    EXPECT_EQ(bodyOf(r)["secretsEnvelope"], json({{"mode", "excluded"}}));

    // The refusal carries a code next to its text, so a client can recognise it without comparing
    // words.
    r = api_.call("POST", "/api/config/backup", "Admin", {{"passphrase", "short"}});
    EXPECT_EQ(bodyOf(r)["code"], "BACKUP_PASSPHRASE_TOO_SHORT");
    r = api_.call("POST", "/api/config/backup", "Admin", {{"passphrase", "long enough phrase"}});
    ASSERT_EQ(r.status, 200) << r.body;
    // The header names the policy, "encrypt", while the envelope inside the body describes its
    // state, "encrypted".
    EXPECT_EQ(r.header("x-arvane-backup-secrets"), "encrypt");
    EXPECT_EQ(bodyOf(r)["secretsEnvelope"]["mode"], "encrypted");

    // The Manager has KordoConfig, but that is not enough to change how secrets leave the server.
    EXPECT_EQ(api_.call("PUT", "/api/config/backup-policy", "Manager", {{"secrets", "plain"}}).status, 403);
    // The valid secrets value does not rescue the request: one unknown field refuses it all, so
    // the policy is still to be set by the next call.
    r = api_.call("PUT", "/api/config/backup-policy", "Admin", {{"secrets", "plain"}, {"note", "x"}});
    EXPECT_EQ(bodyOf(r)["error"], "unknown field 'note'");
    ASSERT_EQ(api_.call("PUT", "/api/config/backup-policy", "Admin", {{"secrets", "plain"}}).status, 200);
    r = api_.call("GET", "/api/config/backup", "Admin");
    // Under the plain policy an Admin receives the real password.
    EXPECT_EQ(bodyOf(r)["smtp"]["password"], "mail-pw");
    // The same policy and the same route, but a caller who is not an Admin: the backup succeeds
    // with the password masked, and a separate header value tells why.
    r = api_.call("GET", "/api/config/backup", "Manager");
    EXPECT_EQ(r.header("x-arvane-backup-secrets"), "withheld-admin-only");
    EXPECT_EQ(bodyOf(r)["smtp"]["password"], "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
    // The audit row counts the Manager's backup as a success but records that the secrets were
    // withheld.
    EXPECT_NE(api_.auditRows().find("BACKUP|user-Manager|config|success, secrets withheld (not an Admin)"),
              std::string::npos);
    EXPECT_NE(api_.auditRows().find("BACKUP_POLICY_CHANGE|user-Admin|secrets encrypt -> plain|success"),
              std::string::npos);
}

}  // namespace
}  // namespace arvane::test
