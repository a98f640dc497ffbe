// Credentials leave the process environment when the gateway takes them, and
// only the taker can read them afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/base/EnvironmentSecrets.h"

namespace {

using arvane::core::EnvironmentSecrets;

// A variable set to an empty string still counts as present, since getenv returns null just for an
// unset name.
bool inEnvironment(const char* name) { return std::getenv(name) != nullptr; }

TEST(EnvironmentSecrets, CredentialShapedNamesAreRecognised) {
    struct Case {
        const char* name;
        bool credential;
    };
    // The credential word has to end the name, follow an underscore and have something before that
    // underscore; letter case doesn't matter. So "api_key" matches, while "_KEY" has nothing in
    // front, "MY_KEYS" ends in another word and "SECRET_HOLDER" has the word in the wrong place.
    for (const Case c : {Case{"ARVANE_JWT_SECRET", true}, Case{"ARVANE_ESIGNATURE_HMAC_KEY", true},
                         Case{"OPCUA_SERVICE_PASSWORD", true}, Case{"db_passwd", true}, Case{"GIT_TOKEN", true},
                         Case{"TLS_PASSPHRASE", true}, Case{"CLOUD_CREDENTIALS", true}, Case{"api_key", true},
                         Case{"_KEY", false}, Case{"KEY", false}, Case{"KEYBOARD", false}, Case{"PATH", false},
                         Case{"ARVANE_DATA_DIR", false}, Case{"SECRET_HOLDER", false}, Case{"MY_KEYS", false}}) {
        EXPECT_EQ(EnvironmentSecrets::isCredentialName(c.name), c.credential) << c.name;
    }
}

TEST(EnvironmentSecrets, TakenValuesLeaveTheEnvironmentAndStayReadableToTheTaker) {
    ::setenv("KORDO_TEST_JWT_SECRET", "jwt-value-1234", 1);
    ::setenv("KORDO_TEST_HMAC_KEY", "hmac-value-5678", 1);
    ::setenv("KORDO_TEST_SERVICE_USER", "svc", 1);
    ::setenv("KORDO_TEST_SERVICE_PASS", "pass-value-9012", 1);
    ::setenv("KORDO_TEST_PLAIN", "plain", 1);

    // Has to run after the setenv calls, because it picks up what is set at that moment. The
    // JWT_SECRET and HMAC_KEY names qualify by their endings; SERVICE_PASS does not, as PASS is
    // not a recognised ending.
    EnvironmentSecrets secrets = EnvironmentSecrets::takeFromEnvironment();
    EXPECT_FALSE(inEnvironment("KORDO_TEST_JWT_SECRET"));
    EXPECT_FALSE(inEnvironment("KORDO_TEST_HMAC_KEY"));
    EXPECT_EQ(secrets.value("KORDO_TEST_JWT_SECRET"), "jwt-value-1234");
    EXPECT_EQ(secrets.value("KORDO_TEST_HMAC_KEY"), "hmac-value-5678");
    // Names the project gives are taken on request, whatever their shape.
    EXPECT_TRUE(inEnvironment("KORDO_TEST_SERVICE_PASS"));
    // Asking for a name that isn't set is no error: it leaves no entry, so holds() stays false and
    // value() gives nullopt.
    secrets.take({"KORDO_TEST_SERVICE_USER", "KORDO_TEST_SERVICE_PASS", "KORDO_TEST_NEVER_SET"});
    EXPECT_FALSE(inEnvironment("KORDO_TEST_SERVICE_PASS"));
    EXPECT_FALSE(inEnvironment("KORDO_TEST_SERVICE_USER"));
    EXPECT_EQ(secrets.value("KORDO_TEST_SERVICE_PASS"), "pass-value-9012");
    EXPECT_FALSE(secrets.holds("KORDO_TEST_NEVER_SET"));
    EXPECT_EQ(secrets.value("KORDO_TEST_NEVER_SET"), std::nullopt);
    // Everything else stays where it was, and is read from there.
    EXPECT_TRUE(inEnvironment("KORDO_TEST_PLAIN"));
    // value() falls back to the environment for a name it doesn't hold, so an answer from it
    // doesn't prove the variable was taken. That is why the checks above also look at the
    // environment itself.
    EXPECT_EQ(secrets.value("KORDO_TEST_PLAIN"), "plain");
    EXPECT_TRUE(inEnvironment("PATH"));
    ::unsetenv("KORDO_TEST_PLAIN");
}

}  // namespace
