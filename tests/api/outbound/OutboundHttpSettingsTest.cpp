// The outbound HTTP settings endpoint against a real web server, secret
// store, audit trail and live client: how secrets are kept, renamed,
// cleared and pruned, and what each refusal says.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "api/server/StartupGate.h"
#include "api/support/HttpClient.h"
#include "api/support/ServerFixture.h"
#include "api/support/TestControllers.h"
#include "core/config/ConfigService.h"
#include "core/config/ConfigStore.h"
#include "outbound/OutboundHttp.h"
#include "security/AuditLogger.h"
#include "security/SecretsManager.h"
#include "security/auth/AuthManager.h"

namespace arvane::test {
namespace {

using nlohmann::json;

// Three bullet characters in UTF-8. The endpoint shows this in place of a stored value, and a
// client sends it back to mean that the value should be kept.
const std::string kMask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// Lets tests look at a save from three sides: the project file, the secret values in secrets_ and
// the policy in use by client_. gw_ is declared before auth_, audit_ and secrets_ because their
// paths come from gw_.dir().
class OutboundHttpSettings : public ::testing::Test {
protected:
    // A derived fixture can pass a project that already holds settings; by default the file starts
    // without an outboundHttp section.
    explicit OutboundHttpSettings(json project = json::object()) : gw_(std::move(project)) {
        config_ = std::make_unique<core::ConfigService>(store_, gw_.configPath());
        api::ControllerProviders providers;
        providers.add(api::kOutboundHttpControllerRow, [this](const api::ControllerConfig&) {
            return std::make_unique<api::OutboundHttpController>(api::OutboundHttpController::Deps{
                .audit = audit_, .secrets = secrets_, .client = client_, .config = *config_});
        });
        gw_.server().activate(std::move(providers), {.authManager = &auth_});
        gw_.gate().open();
    }

    // A null body is sent as empty text and not as the word "null", so a GET carries no body. It
    // also means that a JSON null cannot be sent through this helper.
    HttpReply call(const std::string& method, const json& body = nullptr, const std::string& role = "Admin") {
        std::map<std::string, std::string> headers{
            {"Authorization", "Bearer " + auth_.issueTokenFor("ada", role).value_or("")},
            {"Content-Type", "application/json"}};
        return request(gw_.port(), method, "/api/config/outbound-http", headers,
                       body.is_null() ? std::string() : body.dump());
    }
    HttpReply put(const json& body) { return call("PUT", body); }
    // Falls back to the raw body when the reply is not a JSON object, so a failed comparison
    // prints what the server really sent.
    static std::string error(const HttpReply& reply) {
        const auto body = json::parse(reply.body, nullptr, false);
        return body.is_object() ? body.value("error", std::string()) : reply.body;
    }
    // Gives null when the file has no outboundHttp section.
    json stored() const {
        std::ifstream in(gw_.configPath());
        return json::parse(in).value("outboundHttp", json());
    }
    // A null value leaves the member out altogether. Tests need that to tell an absent value from
    // an empty one, which clears the secret.
    static json secret(const std::string& name, const json& value, const json& hosts = {"erp.plant.local"}) {
        json entry = {{"name", name}, {"hosts", hosts}};
        if (!value.is_null()) entry["value"] = value;
        return entry;
    }

    core::ConfigStore store_;
    std::unique_ptr<core::ConfigService> config_;  // outlives the server
    outbound::OutboundHttp client_;                // outlives the server
    RunningServer gw_;
    security::auth::AuthManager auth_{std::string(48, 'k'), 3600, (gw_.dir() / "users.json").string(), 86400,
                                      (gw_.dir() / "refresh.json").string()};
    security::AuditLogger audit_{(gw_.dir() / "audit.db").string()};
    security::SecretsManager secrets_{(gw_.dir() / "secrets.json").string()};
};

// The saves build on each other: each one starts from the secrets that the previous one left
// behind.
TEST_F(OutboundHttpSettings, KeepsRenamesClearsAndPrunesSecretValues) {
    ASSERT_EQ(put({{"secrets", {secret("erp", "v-erp-1"), secret("mes", "v-mes-1")}}}).status, 200);
    // The value is kept under the secret's name with "outbound-" in front.
    EXPECT_EQ(secrets_.get("outbound-erp"), "v-erp-1");
    EXPECT_EQ(client_.currentPolicy().secrets.size(), 2u);

    // Keep erp (mask), rename mes to mes2 (value absent), drop nothing else.
    json renamed = secret("mes2", nullptr);
    // This is what lets mes2 arrive without a value: v-mes-1 moves from outbound-mes to
    // outbound-mes2. A new name with neither a value nor a previousName is refused, as the next
    // test shows.
    renamed["previousName"] = "mes";
    auto reply = put({{"secrets", {secret("erp", kMask), renamed}}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(secrets_.get("outbound-erp"), "v-erp-1");
    EXPECT_EQ(secrets_.get("outbound-mes2"), "v-mes-1");
    EXPECT_FALSE(secrets_.get("outbound-mes"));
    // The project file names only the slot, while the value itself stays in the secret store.
    EXPECT_EQ(stored()["secrets"][1]["value"], json({{"secret", "outbound-mes2"}}));
    const json view = json::parse(reply.body)["outboundHttp"]["secrets"];
    EXPECT_EQ(view[0]["value"], kMask);
    EXPECT_EQ(view[1]["value"], kMask);

    // An empty value clears the stored one; the file still names its slot.
    reply = put({{"secrets", {secret("erp", ""), secret("mes2", kMask)}}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_FALSE(secrets_.get("outbound-erp"));
    // The view shows an empty string and not the mask, so a client can tell a secret without a
    // value from one that has one.
    EXPECT_EQ(json::parse(call("GET").body)["outboundHttp"]["secrets"][0]["value"], "");
    // erp is still listed in the settings, so it is not treated as new, but there is nothing left
    // for the mask to keep. Hence the wording differs from that for an unknown secret.
    EXPECT_EQ(error(put({{"secrets", {secret("erp", kMask), secret("mes2", kMask)}}})),
              "secret 'erp' has no stored value to keep; enter its value");

    // Leaving a secret out removes its value; no "secrets" removes them all.
    ASSERT_EQ(put({{"allow", {"erp.plant.local"}}}).status, 200);
    EXPECT_FALSE(secrets_.get("outbound-mes2"));
    EXPECT_EQ(stored()["secrets"], json::array());
    // The running client took over the new allow list as part of the same save.
    EXPECT_EQ(client_.currentPolicy().allow.size(), 1u);
}

TEST_F(OutboundHttpSettings, RefusesBadBodiesBeforeTouchingAnything) {
    // Exactly 16 * 1024 characters, the longest value accepted. One more is refused in the table,
    // and the same length without it is saved after the loop.
    const std::string longest(16384, 'v');
    // Messages name the position of the bad entry, counted from zero. A missing value and the mask
    // give the same error for an unknown name, since neither supplies a value. The timeout of 99
    // lies just below the lower limit of 100.
    const std::pair<json, std::string> cases[] = {
        {json::array(), "Body must be an object"},
        {{{"secrets", nullptr}}, "secrets must be an array"},
        {{{"secrets", {5}}}, "secrets[0] must be an object"},
        {{{"secrets", {secret("erp", longest + "v")}}}, "secrets[0].value is longer than 16 KB"},
        {{{"secrets", {secret("erp", 7)}}}, "secrets[0].value must be a string"},
        {{{"secrets", {{{"name", "erp"}, {"hosts", {"a"}}, {"previousName", "bad name"}}}}},
         "secrets[0].previousName is not a secret name"},
        {{{"secrets", {secret("erp", nullptr)}}}, "enter the value for new secret 'erp'"},
        {{{"secrets", {secret("erp", kMask)}}}, "enter the value for new secret 'erp'"},
        {{{"timeoutMs", 99}}, "timeoutMs must be between 100 and 60000"},
    };
    for (const auto& [body, message] : cases) {
        const auto reply = put(body);
        EXPECT_EQ(reply.status, 400) << body.dump();
        EXPECT_EQ(error(reply), message);
    }
    EXPECT_EQ(put({{"secrets", {secret("erp", longest)}}}).status, 200);
    EXPECT_EQ(request(gw_.port(), "PUT", "/api/config/outbound-http", {}, "{}").status, 401);
    // Reading needs rights too: an Operator is refused even the GET.
    EXPECT_EQ(call("GET", nullptr, "Operator").status, 403);
    // Built by hand to leave out the content type as well as the body. Empty text fails to parse,
    // so the message differs from the one for parsed JSON that is not an object.
    const auto empty = request(gw_.port(), "PUT", "/api/config/outbound-http",
                               {{"Authorization", "Bearer " + auth_.issueTokenFor("ada", "Admin").value_or("")}}, "");
    EXPECT_EQ(error(empty), "Body must be valid JSON");
}

// Starts the server on a file whose settings break the rules: a timeout of 5 is below the minimum
// of 100.
class InvalidStoredSettings : public OutboundHttpSettings {
protected:
    // secret() can be called before the base class is built because it is static.
    InvalidStoredSettings()
        : OutboundHttpSettings({{"outboundHttp", {{"timeoutMs", 5}, {"secrets", {secret("erp", nullptr)}}}}}) {}
};

// While the stored section is invalid the endpoint works from defaults, so the erp entry in the
// file counts for nothing until a valid save replaces it.
TEST_F(InvalidStoredSettings, ShowTheDefaultsAndTreatEverySecretAsNew) {
    const json view = json::parse(call("GET").body)["outboundHttp"];
    EXPECT_EQ(view["invalid"], "timeoutMs must be between 100 and 60000");
    EXPECT_EQ(view["timeoutMs"], 10000);
    EXPECT_EQ(view["secrets"], json::array());
    // Puts a value straight into erp's slot. The mask is refused all the same, so what counts is
    // whether the loaded settings know the secret, not whether its slot is filled.
    secrets_.put("outbound-erp", "old");
    EXPECT_EQ(error(put({{"secrets", {secret("erp", kMask)}}})), "enter the value for new secret 'erp'");
    ASSERT_EQ(put({{"secrets", {secret("erp", "fresh")}}}).status, 200);
    EXPECT_EQ(secrets_.get("outbound-erp"), "fresh");
    // The accepted save replaced the whole section, including the bad timeout, so the note about
    // invalid settings is gone.
    EXPECT_FALSE(json::parse(call("GET").body)["outboundHttp"].contains("invalid"));
}

}  // namespace
}  // namespace arvane::test
