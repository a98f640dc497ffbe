// Each user's own settings over HTTP, kept in a real SQLite file: what a PUT
// stores or refuses, in which order, and that users never see each other's.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "api/support/HttpClient.h"
#include "api/support/ServerFixture.h"
#include "api/support/TestControllers.h"
#include "security/auth/AuthManager.h"
#include "stores/UserPreferenceStore.h"

namespace arvane::test {
namespace {

using nlohmann::json;

// Serves the preference controller from a database file in the server's own directory. gw_ comes
// first among the members because auth_ and store_ build their paths from it. Tests vary only the
// token, which is how the server knows whose preferences are meant.
class UserPreferenceHttp : public ::testing::Test {
protected:
    // Runs after all members are constructed, so the provider can refer to store_ although it is
    // declared last.
    void SetUp() override {
        api::ControllerProviders providers;
        providers.add(api::kUserPreferenceControllerRow, [this](const api::ControllerConfig&) {
            return std::make_unique<api::UserPreferenceController>(
                api::UserPreferenceController::Deps{.store = store_});
        });
        gw_.server().activate(std::move(providers), {.authManager = &auth_});
        gw_.gate().open();
    }
    // The role is fixed at Viewer, which is enough to read and change one's own preferences.
    std::string token(const std::string& user) { return "Bearer " + auth_.issueTokenFor(user, "Viewer").value_or(""); }
    // An empty bearer leaves the header out entirely, which is how the tests act as a caller who
    // is not logged in.
    HttpReply call(const std::string& method, const std::string& bearer, const std::string& body = {}) {
        std::map<std::string, std::string> headers;
        if (!bearer.empty()) headers["Authorization"] = bearer;
        if (!body.empty()) headers["Content-Type"] = "application/json";
        return request(gw_.port(), method, "/api/auth/preferences", headers, body);
    }
    // at() throws when the member is missing, so an error reply fails the test instead of passing
    // for an empty set of preferences.
    static json preferences(const HttpReply& reply) { return json::parse(reply.body).at("preferences"); }

    RunningServer gw_;
    security::auth::AuthManager auth_{std::string(48, 'k'), 3600, (gw_.dir() / "users.json").string(), 86400,
                                      (gw_.dir() / "refresh.json").string()};
    stores::UserPreferenceStore store_{(gw_.dir() / "arvane_user_prefs.db").string()};
};

TEST_F(UserPreferenceHttp, PutsStoreInNameOrderAndStopAtTheFirstRefusal) {
    const std::string vera = token("vera");
    // A user who has stored nothing gets an empty object, not an error.
    EXPECT_EQ(preferences(call("GET", vera)), json::object());

    struct Case {
        json body;
        int status;
        std::string error;
        // What a GET must show after this case, including whatever earlier cases left behind.
        json after;
    };
    // Order matters, because all cases share one user. A value of 64 characters is stored and one
    // of 65 is refused, leaving the 64 in place. An empty object changes nothing. Null removes a
    // preference, and for the unknown name color it is accepted without effect, whereas a string
    // under that name is refused.
    const std::vector<Case> cases = {
        {{{"theme", "dark"}}, 200, "", {{"theme", "dark"}}},
        {json::object(), 200, "", {{"theme", "dark"}}},
        {{{"theme", std::string(64, 't')}}, 200, "", {{"theme", std::string(64, 't')}}},
        {{{"theme", std::string(65, 't')}},
         400,
         "Preference 'theme' has an empty or over-long value",
         {{"theme", std::string(64, 't')}}},
        {{{"theme", ""}}, 400, "Preference 'theme' has an empty or over-long value", {{"theme", std::string(64, 't')}}},
        {{{"theme", 5}}, 400, "Preference 'theme' must be a string or null", {{"theme", std::string(64, 't')}}},
        {{{"color", "red"}}, 400, "Unknown preference 'color'", {{"theme", std::string(64, 't')}}},
        {{{"color", nullptr}}, 200, "", {{"theme", std::string(64, 't')}}},
        // theme sorts before zoom: it is stored before zoom is refused.
        {{{"theme", "light"}, {"zoom", 2}}, 400, "Preference 'zoom' must be a string or null", {{"theme", "light"}}},
        {{{"theme", nullptr}}, 200, "", json::object()},
        {json::array({1}), 400, "Body must be a JSON object of preference key/value pairs", json::object()},
    };
    for (const auto& c : cases) {
        const auto reply = call("PUT", vera, c.body.dump());
        EXPECT_EQ(reply.status, c.status) << c.body << ": " << reply.body;
        if (!c.error.empty()) {
            // Compares the complete body, so the reply may hold nothing besides the error.
            EXPECT_EQ(json::parse(reply.body), json({{"error", c.error}})) << c.body;
        }
        // Read back after refusals too, which is what exposes a partly stored PUT such as the one
        // with theme and zoom.
        EXPECT_EQ(preferences(call("GET", vera)), c.after) << c.body;
    }
    EXPECT_EQ(call("PUT", vera, "{not json").status, 400);
}

TEST_F(UserPreferenceHttp, UsersSeeOnlyTheirOwnAndStrangersNothing) {
    ASSERT_EQ(call("PUT", token("vera"), R"({"theme":"dark"})").status, 200);
    // Uses the same key as vera's PUT, so a store that ignored the user would overwrite her value
    // and fail the next check.
    ASSERT_EQ(call("PUT", token("otto"), R"({"theme":"light"})").status, 200);
    EXPECT_EQ(preferences(call("GET", token("vera"))), json({{"theme", "dark"}}));
    EXPECT_EQ(preferences(call("GET", token("otto"))), json({{"theme", "light"}}));
    EXPECT_EQ(call("GET", "").status, 401);
    // A token that auth_ did not issue is treated like a missing one.
    EXPECT_EQ(call("PUT", "Bearer forged", R"({"theme":"x"})").status, 401);
    // OPTIONS needs no token, unlike the GET and PUT.
    EXPECT_EQ(call("OPTIONS", "").status, 200);
}

}  // namespace
}  // namespace arvane::test
