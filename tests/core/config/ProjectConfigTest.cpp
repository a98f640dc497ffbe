/*
 * Builds typed views over small JSON documents and checks what each section's getter gives for
 * absent, wrong-typed and out-of-range members. The server settings pass over an unusable value
 * and try the next source, while the mail, scripting and user sections throw on some wrong types.
 * One test attaches a secret resolver before it reads the sections, because that is how references
 * turn into credentials. The last one goes through the file loader and looks at the status it
 * reports.
 */
#include <gtest/gtest.h>

#include "ConfigTestSupport.h"
#include "core/config/ProjectConfig.h"
#include "core/config/SecretReference.h"

namespace arvane::core::test {
namespace {

using nlohmann::json;

ProjectConfig viewOf(const json& doc) { return ProjectConfig(doc, "arvane_project.json"); }

TEST(ProjectConfigView, ServerSettingsTakeTheFirstUsableValue) {
    const ServerSettings defaults = viewOf(json::object()).serverSettings();
    EXPECT_EQ(defaults.port, 7070);
    EXPECT_EQ(defaults.bindAddress, "0.0.0.0");
    EXPECT_EQ(defaults.maxSubscriptionsPerClient, 5000);

    // The order of lookup is "kordo", then "gateway", then the built-in default. The string "9000"
    // is not a usable port, so the second case lands on the gateway's 8000, and a null with no
    // gateway section lands on 7070.
    EXPECT_EQ(viewOf(json{{"kordo", {{"port", 9000}}}, {"gateway", {{"port", 8000}}}}).serverSettings().port, 9000);
    EXPECT_EQ(viewOf(json{{"kordo", {{"port", "9000"}}}, {"gateway", {{"port", 8000}}}}).serverSettings().port, 8000);
    EXPECT_EQ(viewOf(json{{"kordo", {{"port", nullptr}}}}).serverSettings().port, 7070);
    // Out of range is unusable, never folded into range.
    EXPECT_EQ(viewOf(json{{"kordo", {{"port", 70000}}}}).serverSettings().port, 7070);
    // An unusable first value does not end the search: -1 is passed over and the gateway's 8000 is
    // taken, not the default.
    EXPECT_EQ(viewOf(json{{"kordo", {{"port", -1}}}, {"gateway", {{"port", 8000}}}}).serverSettings().port, 8000);
    EXPECT_EQ(viewOf(json{{"kordo", {{"allowedOrigins", nullptr}}}, {"gateway", {{"allowedOrigins", "x"}}}})
                  .serverSettings()
                  .allowedOrigins,
              json("x"));
    // A boolean is not converted to 1 here, so the result is 0. A fraction is kept, so the field
    // has to stay a floating-point type.
    EXPECT_EQ(viewOf(json{{"kordo", {{"maxTagWritesPerSec", true}}}}).serverSettings().maxTagWritesPerSec, 0);
    EXPECT_EQ(viewOf(json{{"kordo", {{"maxTagWritesPerSec", 2.5}}}}).serverSettings().maxTagWritesPerSec, 2.5);
}

TEST(ProjectConfigView, SectionsFillDefaultsAndRejectWrongTypes) {
    // Unlike the server port, a mail port given as text throws instead of falling back. A
    // fractional number is accepted and truncated, 25.9 becoming 25.
    EXPECT_THROW(viewOf(json{{"smtp", {{"port", "25"}}}}).smtpSettings(), json::type_error);
    EXPECT_EQ(viewOf(json{{"smtp", {{"port", 25.9}}}}).smtpSettings().port, 25);
    EXPECT_EQ(viewOf(json{{"smtp", json::object()}}).smtpSettings().port, 587);
    // A whole section of the wrong kind counts as absent and yields defaults, whereas a wrong type
    // inside a section can throw.
    EXPECT_TRUE(viewOf(json{{"scripting", json::array()}}).scriptingSettings().sandbox);
    // Script host settings within their ranges are taken; outside, the default.
    struct HostCase {
        json scripting;
        std::int32_t processes;
        std::int32_t memoryMb;
    };
    // The rows pin the edges: 2 and 32 processes and 256 and 8192 MB are kept, while 1 and 33
    // processes and 255 MB give 6 and 1024.
    const HostCase hostCases[] = {
        {json::object(), 6, 1024},
        {{{"hostProcesses", 2}, {"hostMemoryMb", 256}}, 2, 256},
        {{{"hostProcesses", 32}, {"hostMemoryMb", 8192}}, 32, 8192},
        {{{"hostProcesses", 1}, {"hostMemoryMb", 255}}, 6, 1024},
        {{{"hostProcesses", 33}, {"hostMemoryMb", 100000}}, 6, 1024},
        {{{"hostProcesses", -4}, {"hostMemoryMb", 0}}, 6, 1024},
    };
    for (const auto& c : hostCases) {
        const auto settings = viewOf(json{{"scripting", c.scripting}}).scriptingSettings();
        EXPECT_EQ(settings.hostProcesses, c.processes) << c.scripting;
        EXPECT_EQ(settings.hostMemoryMb, c.memoryMb) << c.scripting;
    }
    // The fallback to a default covers numbers out of range; text, even "8", still throws.
    EXPECT_THROW(viewOf(json{{"scripting", {{"hostProcesses", "8"}}}}).scriptingSettings(), json::type_error);
    // An object with nothing but a username is dropped quietly, but an entry that is not an object
    // throws.
    EXPECT_TRUE(viewOf(json{{"users", {{{"username", "a"}}}}}).users().empty());
    EXPECT_THROW(viewOf(json{{"users", {"a"}}}).users(), json::type_error);

    // With no "connections" list, the members of the section itself become one connection called
    // "default", and singleConnectionForm records that this older shape was read.
    auto h = viewOf(json{{"historian", {{"backend", "postgres"}, {"dbHost", "db1"}}}}).historianSettings();
    ASSERT_EQ(h.connections.size(), 1u);
    EXPECT_EQ(h.connections[0].name, "default");
    EXPECT_EQ(h.connections[0].host, "db1");
    EXPECT_EQ(h.connections[0].dbPath, "arvane_history.db");
    EXPECT_TRUE(h.singleConnectionForm);
    // The database file follows the connection's name, "line1" giving line1_history.db. The second
    // entry has no name and gets the same file as the default connection.
    auto named = viewOf(json{{"historian", {{"connections", {{{"name", "line1"}}, json::object()}}}}}).historianSettings();
    EXPECT_EQ(named.connections[0].dbPath, "line1_history.db");
    EXPECT_EQ(named.connections[1].dbPath, "arvane_history.db");

    // A list without a usable string gives the three default scopes; a list that has one replaces
    // them entirely.
    EXPECT_EQ(viewOf(json{{"sso", {{"scopes", {1, 2}}}}}).ssoSettings().scopes.size(), 3u);
    EXPECT_EQ(viewOf(json{{"sso", {{"scopes", {"openid"}}}}}).ssoSettings().scopes, std::vector<std::string>{"openid"});
}

TEST(ProjectConfigView, UnresolvedSecretsAreListedOnce) {
    MemorySecretStore store;
    store.secrets["sms-auth-token"] = "tok";
    // Three different states: a reference the store lacks, a reference it holds, and a number that
    // is neither text nor a reference.
    ProjectConfig view = viewOf(json{{"smtp", {{"password", makeSecretReference("gone")}}},
                                     {"sms", {{"authToken", makeSecretReference("sms-auth-token")}}},
                                     {"sso", {{"clientSecret", 5}}}});
    view.setSecretResolver(store.resolver());
    LogCapture log;
    EXPECT_EQ(view.smtpSettings().password, "");
    EXPECT_EQ(view.smtpSettings().password, "");
    EXPECT_EQ(view.smsSettings().authToken, "tok");
    // Repeated reads of the same setting add one entry between them. The token that resolved is
    // not listed.
    EXPECT_EQ(view.secretWarnings(), std::vector<std::string>{"smtp.password"});
    (void)view.smtpSettings();
    EXPECT_EQ(view.secretWarnings(), std::vector<std::string>{"smtp.password"});
    // The number in sso.clientSecret is logged although ssoSettings is not called here, and it
    // stays out of the list above, which holds the failed reference.
    EXPECT_TRUE(log.contains("(found a JSON number)"));
}

TEST(ProjectConfigView, LoadReportsMissingAndUnparseableFiles) {
    TempDir dir;
    ConfigStore store;
    EXPECT_EQ(loadProjectConfig(store, dir / "none.json").status(), ProjectConfigStatus::Missing);
    writeText(dir / "bad.json", "{ nope");
    const auto bad = loadProjectConfig(store, dir / "bad.json");
    EXPECT_EQ(bad.status(), ProjectConfigStatus::Unparseable);
    // rfind from position 0 is a prefix test, so the parser's own wording after the colon is left
    // open.
    EXPECT_EQ(bad.errorText().rfind("cannot read the gateway config: ", 0), 0u);
    // After a failed parse the view holds an empty object, the same input that yields the defaults
    // in the first test.
    EXPECT_EQ(bad.document(), json::object());
}

}  // namespace
}  // namespace arvane::core::test
