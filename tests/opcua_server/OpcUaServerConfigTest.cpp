// Parsing, writing and checking the "opcuaServer" section.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "opcua_server/OpcUaServerConfig.h"

using namespace arvane::opcua_server;
using nlohmann::json;

namespace {

// Parsing does not stop at a bad field but reports it in a list. The whole list is compared, so a
// missing, extra or reordered error fails the case, and the config must equal the default one.
TEST(OpcUaServerConfigTest, EveryProblemIsReportedWithItsPathAndTheDefaultStays) {
    struct Case {
        const char* name;
        json section;
        std::vector<OpcUaServerConfigError> errors;
    };
    // A null section counts as absent, yet a null field is an error. 4840.0 is refused although
    // its value is whole, because JSON reads it as a floating-point number. An error in a list
    // names the index, here trustList[1]. "Port" comes before "alpha" because capitals have the
    // lower byte values.
    const Case cases[] = {
        {"absent", json(nullptr), {}},
        {"empty", json::object(), {}},
        {"array", json::array(), {{"opcuaServer", "must be an object"}}},
        {"fractional port", {{"port", 4840.0}}, {{"opcuaServer.port", "must be a whole number"}}},
        {"port 0", {{"port", 0}}, {{"opcuaServer.port", "must be between 1 and 65535"}}},
        {"port 65536", {{"port", 65536}}, {{"opcuaServer.port", "must be between 1 and 65535"}}},
        {"negative port", {{"port", -1}}, {{"opcuaServer.port", "must be between 1 and 65535"}}},
        {"mode case", {{"securityMode", "none"}},
         {{"opcuaServer.securityMode", "must be one of: None, Sign, SignAndEncrypt"}}},
        {"mode type", {{"securityMode", 1}}, {{"opcuaServer.securityMode", "must be a string"}}},
        {"trust list element", {{"trustList", {"a", 1, "b"}}}, {{"opcuaServer.trustList[1]", "must be a string"}}},
        {"trust list string", {{"trustList", "a"}}, {{"opcuaServer.trustList", "must be an array of strings"}}},
        {"enabled null", {{"enabled", nullptr}}, {{"opcuaServer.enabled", "must be a boolean"}}},
        {"unknown keys in byte order", {{"zeta", 1}, {"Port", 1}, {"alpha", 2}},
         {{"opcuaServer.Port", "unknown field"}, {"opcuaServer.alpha", "unknown field"},
          {"opcuaServer.zeta", "unknown field"}}},
    };
    for (const auto& c : cases) {
        const auto r = OpcUaServerConfig::parse(c.section);
        EXPECT_EQ(r.errors, c.errors) << c.name;
        EXPECT_EQ(r.config, OpcUaServerConfig{}) << c.name;
    }
    // The highest port passes, and the trust list is taken as written: the duplicate and the empty
    // string both stay.
    const auto edges = OpcUaServerConfig::parse({{"port", 65535}, {"securityMode", "None"}, {"trustList", {"x", "x", ""}}});
    EXPECT_TRUE(edges.errors.empty());
    EXPECT_EQ(edges.config.port, 65535);
    EXPECT_EQ(edges.config.securityMode, SecurityMode::None);
    EXPECT_EQ(edges.config.trustList, (std::vector<std::string>{"x", "x", ""}));
}

TEST(OpcUaServerConfigTest, WriterRoundTripsAndValidateNamesWhatBlocksAStart) {
    OpcUaServerConfig c;
    c.enabled = true;
    c.port = 1;
    c.trustList = {"/a.der"};
    c.authUsernameEnvVar = "U";
    c.authPasswordEnvVar = "P";
    const auto back = OpcUaServerConfig::parse(c.toJson());
    EXPECT_TRUE(back.errors.empty());
    EXPECT_EQ(back.config, c);
    // The writer puts out all twelve fields, including those still at their defaults.
    EXPECT_EQ(c.toJson().size(), 12u);

    std::vector<std::string> problems;
    // The defaults alone do not allow a start: anonymous access is off and no credentials are
    // named.
    EXPECT_FALSE(OpcUaServerConfig{}.validate(&problems));
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0], "allowAnonymous is false but authUsernameEnvVar is not configured");
    OpcUaServerConfig open;
    open.allowAnonymous = true;
    open.securityMode = SecurityMode::None;
    EXPECT_TRUE(open.validate());
    // With None as the mode, a login by user name blocks the start, whereas the anonymous config
    // above passes with the same mode.
    c.securityMode = SecurityMode::None;
    problems.clear();
    EXPECT_FALSE(c.validate(&problems));
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("securityMode 'None'"), std::string::npos);
    // A value outside the enum gets the name of the strictest mode, not of an open one.
    EXPECT_EQ(securityModeName(static_cast<SecurityMode>(7)), "SignAndEncrypt");
    // Names must match exactly; a leading blank is not trimmed.
    EXPECT_FALSE(securityModeFromName(" Sign").has_value());
}

}  // namespace
