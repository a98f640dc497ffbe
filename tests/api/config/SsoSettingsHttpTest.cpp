// The single sign-on settings over HTTP against a real server, a real
// authentication manager, a real secret store file and the project file on
// disk: the secret never leaves the store, refused changes store nothing, and
// a hand-over to the sign-in service that fails is said in the reply.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/config/ConfigController.h"
#include "api/tags/TagApiFixture.h"
#include "security/SecretsManager.h"
#include "support/TempDir.h"

namespace arvane::test {
namespace {

using nlohmann::json;
// Replies show this in place of a stored secret. It is spelled as bytes so that the comparison
// does not depend on the encoding of the source file.
const std::string kMask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// There is no sso section here, so the first GET answers with defaults.
json ssoProject() {
    return {{"kordo", {{"port", 0}}}, {"providers", json::array({{{"name", "DEFAULT"}, {"tags", json::array()}}})}};
}

// The server's setup callback fills hooks_ and passes on pointers to it and to store_, so both are
// declared before api_. The record of hand-overs and the failure switch are built after api_, so
// the hook may run only once the fixture is complete.
class SsoSettingsHttpTest : public ::testing::Test {
protected:
    SsoSettingsHttpTest()
        : store_((dir_.path() / "secrets.json").string()),
          api_(ssoProject(), [this](TagApiServer&, TestParts& parts, api::ControllerProviders&) {
              parts.secrets = &store_;
              hooks_.ssoChanged = [this](const json& section) {
                  // The section is recorded before the possible throw, so a hand-over that fails
                  // still counts as one that was tried.
                  handedOver_.push_back(section);
                  if (failHandOver_) throw std::runtime_error("issuer is not usable");
              };
              parts.liveHooks = &hooks_;
          }) {
        api_.auth().addRole("Configurer", {security::auth::Capability::KordoConfig});
    }

    // The body may name just some fields. Those left out keep their saved values.
    HttpReply put(const json& body, const std::string& role = "Admin") {
        return api_.call("PUT", "/api/config/sso", role, body);
    }
    // Reads the file afresh on each call, and gives null while no section has been saved.
    json savedSso() { return json::parse(api_.readConfigText())["sso"]; }

    kordo::testsupport::TempDir dir_;
    security::SecretsManager store_;
    api::ConfigLiveHooks hooks_;
    TagApiServer api_;
    std::vector<json> handedOver_;
    bool failHandOver_ = false;
};

TEST_F(SsoSettingsHttpTest, TheClientSecretLivesOnlyInTheStoreAndIsNeverShown) {
    auto r = api_.call("GET", "/api/config/sso", "Admin");
    ASSERT_EQ(r.status, 200) << r.body;
    const json defaults = json::parse(r.body);
    // The count is exact, so adding or dropping a setting has to be reflected here.
    EXPECT_EQ(defaults.size(), 13u);
    // With nothing stored the field is empty, not masked, which lets a client tell "no secret"
    // from "hidden secret".
    EXPECT_EQ(defaults["clientSecret"], "");
    EXPECT_EQ(defaults["scopes"], json({"openid", "profile", "email"}));
    EXPECT_EQ(defaults["loginPresentation"], "local");

    r = put(
        {{"enabled", true}, {"issuer", "https://idp.example"}, {"clientId", "kordo"}, {"clientSecret", "s3cret-one"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["clientSecret"], kMask);
    // The file names the entry in the store. The next two checks confirm that the value is absent
    // from the file and present in the store.
    EXPECT_EQ(savedSso()["clientSecret"], json({{"secret", "sso-client-secret"}}));
    EXPECT_EQ(api_.readConfigText().find("s3cret-one"), std::string::npos);
    EXPECT_EQ(store_.get("sso-client-secret").value_or(""), "s3cret-one");
    // The GET handed nothing over and the PUT did so exactly once.
    ASSERT_EQ(handedOver_.size(), 1u);
    EXPECT_EQ(handedOver_.back()["issuer"], "https://idp.example");

    // Sending the mask back, or leaving the secret out, keeps it.
    for (const json& body :
         {json{{"displayName", "Plant"}, {"clientSecret", kMask}}, json{{"usernameClaim", "email"}}}) {
        r = put(body);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(json::parse(r.body)["clientSecret"], kMask);
        EXPECT_EQ(store_.get("sso-client-secret").value_or(""), "s3cret-one");
    }
    // The second body of the loop did not mention displayName, so finding it here shows that a PUT
    // merges into the saved section instead of replacing it.
    EXPECT_EQ(savedSso()["displayName"], "Plant");
    EXPECT_EQ(savedSso()["usernameClaim"], "email");

    // An empty secret removes it from the store.
    r = put({{"clientSecret", ""}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["clientSecret"], "");
    EXPECT_FALSE(store_.get("sso-client-secret").has_value());
}

TEST_F(SsoSettingsHttpTest, RefusedChangesStoreNothing) {
    // Saving something first gives the refused changes a real section to damage. Otherwise the
    // comparison would be between two missing sections.
    ASSERT_EQ(put({{"displayName", "Kept"}}).status, 200);
    const json before = savedSso();
    struct Case {
        const char* name;
        json body;
        std::string role;
        int status;
        json errors;  // the "errors" list of a 400, or the error text of a 403
    };
    // The first body has two faults but expects one message, so unknown fields are reported ahead
    // of type errors. The scopes case also has two bad entries, 7 and false, and still gets a
    // single message for the field.
    const Case cases[] = {
        {"unknown field wins over a bad type",
         {{"surprise", 1}, {"enabled", "yes"}},
         "Admin",
         400,
         json({"unknown field: surprise"})},
        {"presentation is case-sensitive",
         {{"loginPresentation", "SSO"}},
         "Admin",
         400,
         json({"loginPresentation must be one of: local, sso, both (got 'SSO')"})},
        {"one message for bad scopes",
         {{"scopes", {"openid", 7, false}}},
         "Admin",
         400,
         json({"scopes must be an array of strings"})},
        {"unknown role",
         {{"roleMappings", {{{"group", "ops"}, {"role", "Nobody"}}}}},
         "Admin",
         400,
         json({"roleMappings references unknown role: Nobody"})},
        {"granting a role needs UserManagement",
         {{"roleMappings", {{{"group", "ops"}, {"role", "Viewer"}}}}},
         "Configurer",
         403,
         "Changing sso.roleMappings needs the UserManagement capability and, while the configuration maps users to "
         "a role holding a capability you do not have, is not allowed at all"},
    };
    for (const auto& c : cases) {
        const auto r = put(c.body, c.role);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        const json reply = json::parse(r.body, nullptr, false);
        // A 400 carries a fixed headline in "error" and the details in "errors". A 403 puts its
        // whole explanation in "error".
        if (c.status == 400) {
            EXPECT_EQ(reply["error"], "Invalid SSO configuration") << c.name;
            EXPECT_EQ(reply["errors"], c.errors) << c.name;
        } else {
            EXPECT_EQ(reply["error"], c.errors) << c.name;
        }
        // Checked after every case, so that a change that slips through is pinned to the case that
        // made it.
        EXPECT_EQ(savedSso(), before) << c.name;
    }
}

TEST_F(SsoSettingsHttpTest, MappingUsersAboveTheCallerFreezesTheSectionForThem) {
    // The Admin role holds capabilities that Configurer lacks, and this mapping alone is what
    // locks the section for Configurer below.
    ASSERT_EQ(put({{"roleMappings", {{{"group", "admins"}, {"role", "Admin"}}}}}).status, 200);
    // Any change by a caller who could not grant Admin is refused, naming the
    // first changed field; repeating what is stored passes.
    auto r = put({{"issuer", "https://other.example"}, {"displayName", "Other"}}, "Configurer");
    EXPECT_EQ(r.status, 403) << r.body;
    // displayName is named although the body above lists issuer first. json objects keep their
    // keys sorted, so the written order is already lost when the request is sent.
    EXPECT_NE(json::parse(r.body)["error"].get<std::string>().find("Changing sso.displayName"), std::string::npos);
    // This test never set displayName, so "SSO" is the value it has by default, and sending it
    // changes nothing.
    r = put({{"displayName", "SSO"}}, "Configurer");
    EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(SsoSettingsHttpTest, AFailedHandOverIsSaidInTheReply) {
    failHandOver_ = true;
    const auto r = put({{"enabled", true}, {"displayName", "Plant"}});
    // A failed hand-over does not turn the request into an error, because the settings are already
    // stored. The warning is how the caller learns of it, and it quotes the exception's text.
    ASSERT_EQ(r.status, 200) << r.body;
    const json reply = json::parse(r.body);
    ASSERT_TRUE(reply.contains("warning")) << r.body;
    EXPECT_NE(reply["warning"].get<std::string>().find("issuer is not usable"), std::string::npos);
    EXPECT_EQ(savedSso()["displayName"], "Plant") << "the section is saved all the same";

    failHandOver_ = false;
    // The warning belongs to a single reply. Once the hook succeeds again, the next change answers
    // without one.
    EXPECT_FALSE(json::parse(put({{"displayName", "Plant 2"}}).body).contains("warning"));
}

}  // namespace
}  // namespace arvane::test
