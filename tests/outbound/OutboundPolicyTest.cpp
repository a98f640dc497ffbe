/*
 * Checks the policy parser and the rule functions directly, with no sockets involved. JSON
 * sections go through parsePolicy, which yields either a policy in canonical form or one error
 * message. The resulting policy is then handed to the functions that judge host names, resolved
 * addresses and secret destinations. Messages are mostly compared word for word, so a change of
 * wording in the parser or the rules shows up here.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "outbound/OutboundPolicy.h"

namespace arvane::outbound {
namespace {

using json = nlohmann::json;

// Takes JSON text so that a policy can be written inline. A refused policy fails the test with the
// parser's error, and the default policy returned instead keeps the caller from reading an empty
// optional.
OutboundPolicy policyOf(const char* text) {
    std::string error;
    auto policy = parsePolicy(json::parse(text), &error);
    EXPECT_TRUE(policy) << error;
    return policy.value_or(OutboundPolicy{});
}

// The counterpart for bad input: the section must be refused, and the error is returned for
// comparison. If it is accepted by mistake, the failure prints the section.
std::string refusalOf(const json& section) {
    std::string error;
    EXPECT_FALSE(parsePolicy(section, &error)) << section.dump();
    return error;
}

TEST(OutboundPolicy, NullAndEmptySectionsGiveTheDefaults) {
    for (const json& section : {json(nullptr), json::object()}) {
        // Called without an error pointer, so that argument is optional. The byte limits checked
        // below are 1 MiB for requests and 5 MiB for responses.
        const auto policy = parsePolicy(section);
        ASSERT_TRUE(policy);
        EXPECT_EQ(policy->timeoutMs, 10000);
        EXPECT_EQ(policy->maxRequestBytes, 1048576u);
        EXPECT_EQ(policy->maxResponseBytes, 5242880u);
        EXPECT_EQ(policy->maxRedirects, 3);
        EXPECT_EQ(policy->maxConcurrent, 16);
        EXPECT_FALSE(policy->blockPrivate || policy->allowListOnly);
        EXPECT_TRUE(policy->allow.empty() && policy->deny.empty() && policy->secrets.empty());
    }
}

// Parsing stops at the first problem. JSON objects iterate in sorted key order, so with "allow"
// and "timeout" both wrong, the error about "allow" is the one reported.
TEST(OutboundPolicy, RefusesBadSectionsWithTheFirstErrorInKeyOrder) {
    // Numbers are tried one step outside their range, and 10000.0 is refused because a
    // floating-point value does not count as a whole number. Entries are named by index, as in
    // allow[0]. Secret names are compared without regard to case when looking for duplicates, so
    // "Erp" and "erp" clash, yet the store reference must match the name exactly. A null message
    // marks the case that is checked by substring in the loop.
    const std::pair<json, const char*> cases[] = {
        {json::array(), "outboundHttp must be an object"},
        {{{"timeoutMs", 99}}, "timeoutMs must be between 100 and 60000"},
        {{{"timeoutMs", 60001}}, "timeoutMs must be between 100 and 60000"},
        {{{"timeoutMs", -1}}, "timeoutMs must be between 100 and 60000"},
        {{{"timeoutMs", 10000.0}}, "timeoutMs must be a whole number of milliseconds"},
        {{{"timeoutMs", "10000"}}, "timeoutMs must be a whole number of milliseconds"},
        {{{"maxRequestBytes", 0}}, "maxRequestBytes must be between 1 and 10485760"},
        {{{"maxResponseBytes", 52428801}}, "maxResponseBytes must be between 1 and 52428800"},
        {{{"maxRedirects", 11}}, "maxRedirects must be between 0 and 10"},
        {{{"maxConcurrent", 65}}, "maxConcurrent must be between 1 and 64"},
        {{{"blockPrivate", 1}}, "blockPrivate must be true or false"},
        {{{"timeout", 5}, {"allow", 1}}, "allow must be an array of host names or CIDRs"},
        {{{"timeout", 5}}, "outboundHttp: unknown key 'timeout'"},
        {{{"allow", json::array({"erp.plant.local/24"})}}, "allow[0]: 'erp.plant.local/24' is not a valid CIDR"},
        {{{"deny", json::array({"ok.example", 7})}}, "deny[1]: must be a string"},
        {{{"allow", json::array({"  "})}}, "allow[0]: must not be empty"},
        {{{"allow", json::array({"*."})}},
         "allow[0]: '*.' is neither a host name (erp.plant.local, *.corp.example) nor an address or CIDR"},
        {{{"allow", json::array({"erp.plant.local."})}},
         "allow[0]: 'erp.plant.local.' is neither a host name (erp.plant.local, *.corp.example) nor an address or CIDR"},
        {{{"allow", json::array({"fe80::1%eth0"})}},
         "allow[0]: 'fe80::1%eth0' is neither a host name (erp.plant.local, *.corp.example) nor an address or CIDR"},
        {{{"allow", json::array({std::string(64, 'a') + ".example"})}},
         nullptr},
        {{{"secrets", json::array({{{"name", "erp"}, {"hosts", json::array()}}})}},
         "secrets[0].hosts must list at least one host the secret may be sent to ('*' for any)"},
        {{{"secrets", json::array({{{"name", "erp"}}})}}, "secrets[0].hosts is required"},
        {{{"secrets", json::array({json::object()})}}, "secrets[0].name is required"},
        {{{"secrets", json::array({{{"name", "erp"}, {"hosts", {"a"}}, {"value", {{"secret", "outbound-ERP"}}}}})}},
         "secrets[0].value must reference 'outbound-erp', not 'outbound-ERP'"},
        {{{"secrets", json::array({{{"name", "erp"}, {"hosts", {"a"}}, {"value", "plain"}}})}},
         "secrets[0].value must be a secret-store reference; set the value in Wendloria"},
        {{{"secrets", json::array({{{"Value", 1}, {"hosts", 5}}})}}, "secrets[0]: unknown key 'Value'"},
        {{{"secrets", json::array({{{"name", "Erp"}, {"hosts", {"a"}}}, {{"name", "erp"}, {"hosts", {"b"}}}})}},
         "secrets[1]: the name 'erp' is used twice"},
        {{{"secrets", json::array({{{"name", "erp token"}, {"hosts", {"a"}}}})}},
         "secrets[0].name must be 1 to 64 letters, digits, '_', '-' or '.'"},
    };
    for (const auto& [section, message] : cases) {
        if (message == nullptr) {
            // A 64-character label is one too many.
            EXPECT_NE(refusalOf(section).find("is neither a host name"), std::string::npos);
            continue;
        }
        EXPECT_EQ(refusalOf(section), message);
    }
    // All 257 entries are the same name and would collapse to one, so the limit is applied to the
    // list as written, before duplicates are dropped.
    EXPECT_EQ(refusalOf({{"allow", json(std::vector<std::string>(257, "a.example"))}}),
              "allow holds more than 256 entries");
    // The name has 250 + 4 = 254 characters. The comparison covers the first 10, which are the
    // "allow[0]: " prefix.
    EXPECT_EQ(refusalOf({{"allow", json::array({std::string(250, 'a') + ".abc"})}}).substr(0, 10), "allow[0]: ");
}

TEST(OutboundPolicy, CanonicalisesRulesDropsDuplicatesAndRoundTrips) {
    const auto policy = policyOf(R"({
        "allow": ["ERP.plant.local", " erp.plant.local ", "10.0.0.5/32", "[::1]", "*.Corp.Example", "a_b.c-d.9", "10.0.0.256"],
        "deny": ["erp.plant.local", "10.0.0.0/8"],
        "timeoutMs": 100, "maxRedirects": 0, "maxConcurrent": 64,
        "secrets": [{"name": "erp", "hosts": ["erp.plant.local", "10.0.0.0/8"]},
                    {"name": "Mes.Key", "hosts": ["*"], "value": {"secret": "outbound-Mes.Key"}, "allowInsecure": true}]
    })");
    std::vector<std::string> allow;
    for (const auto& rule : policy.allow) allow.push_back(rule.text);
    EXPECT_EQ(allow, (std::vector<std::string>{"erp.plant.local", "10.0.0.5", "::1", "*.corp.example", "a_b.c-d.9",
                                               "10.0.0.256"}));
    // erp.plant.local is also on the allow list and still counts here, so duplicates are dropped
    // within a list and not across the two.
    EXPECT_EQ(policy.deny.size(), 2u);
    ASSERT_EQ(policy.secrets.size(), 2u);
    // The input gave no value for this secret, so the reference is built from "outbound-" and the
    // name.
    EXPECT_EQ(policy.secrets[0].secretRef, "outbound-erp");
    EXPECT_TRUE(policy.secrets[1].allowInsecure);
    // The result points into the policy's own vector, so it is valid only while that policy lives
    // unchanged. Unlike the duplicate check, the lookup is case-sensitive.
    EXPECT_EQ(policy.findSecret("erp"), &policy.secrets[0]);
    EXPECT_EQ(policy.findSecret("ERP"), nullptr);

    // Writing a policy, parsing it and writing it again must give the same JSON. The derived
    // reference is written out even where the input left it out.
    const json written = policyToJson(policy);
    EXPECT_EQ(written["secrets"][0]["value"], json({{"secret", "outbound-erp"}}));
    const auto again = parsePolicy(written);
    ASSERT_TRUE(again);
    EXPECT_EQ(policyToJson(*again), written);
}

TEST(DestinationRules, HostPatternsMatchNamesAndWildcards) {
    EXPECT_TRUE(hostPatternMatches("*", "10.0.0.1"));
    EXPECT_TRUE(hostPatternMatches("*.corp.example", "erp.corp.example"));
    EXPECT_TRUE(hostPatternMatches("*.corp.example", "A.b.Corp.Example"));
    // The wildcard needs at least one label in front of the dot: the bare domain does not match,
    // and neither does a name that merely ends in the same letters.
    EXPECT_FALSE(hostPatternMatches("*.corp.example", "corp.example"));
    EXPECT_FALSE(hostPatternMatches("*.corp.example", "xcorp.example"));
    EXPECT_TRUE(hostPatternMatches("erp.plant.local", "ERP.plant.local"));
    // A trailing dot is not removed at this level, so the host has to be normalised before it is
    // matched.
    EXPECT_FALSE(hostPatternMatches("erp.plant.local", "erp.plant.local."));

    const auto policy = policyOf(R"({"deny": ["*.plant.local"], "allow": ["mes.example"]})");
    // checkHost reports two separate things: a denial with its reason, and whether a name rule
    // allows the host. A host that no rule mentions gets neither.
    const auto denied = checkHost(policy, "erp.plant.local");
    EXPECT_TRUE(denied.denied);
    EXPECT_EQ(denied.reason, "host 'erp.plant.local' is on the deny list (*.plant.local)");
    EXPECT_TRUE(checkHost(policy, "mes.example").allowedByName);
    EXPECT_FALSE(checkHost(policy, "other.example").allowedByName);
    EXPECT_EQ(checkHost(policyOf(R"({"deny": ["*"]})"), "10.0.0.1").reason, "host '10.0.0.1' is on the deny list (*)");
}

// The cases fix the order of precedence. A deny entry beats an allow entry and a name match.
// Loopback, metadata and unspecified addresses then need an allowed address or CIDR. After that, a
// name match is enough to pass blockPrivate and allowListOnly.
TEST(DestinationRules, AddressVerdictsFollowTheirPrecedence) {
    // allowedByName is set by hand here in place of the result of checkHost, so the address rules
    // are tested alone.
    struct Case {
        const char* policy;
        const char* address;
        bool allowedByName;
        const char* reason;  // empty: allowed
    };
    const Case cases[] = {
        {R"({"deny": ["10.0.0.0/8"]})", "::ffff:10.1.2.3", false, "::ffff:a01:203 is on the deny list (10.0.0.0/8)"},
        {R"({"deny": ["10.0.0.0/8"]})", "64:ff9b::a01:203", false, "64:ff9b::a01:203 is on the deny list (10.0.0.0/8)"},
        {R"({"deny": ["10.0.0.0/8"]})", "2002:a01:203::1", false, "2002:a01:203::1 is on the deny list (10.0.0.0/8)"},
        {R"({"deny": ["10.0.0.0/8"]})", "::10.1.2.3", false, "::a01:203 is on the deny list (10.0.0.0/8)"},
        {R"({"deny": ["0.0.0.0/0"]})", "8.8.8.8", false, "8.8.8.8 is on the deny list (0.0.0.0/0)"},
        {R"({"deny": ["0.0.0.0/0"]})", "2606:4700::1111", false, ""},
        {R"({"deny": ["10.0.0.0/8"], "allow": ["10.0.0.5"]})", "10.0.0.5", true,
         "10.0.0.5 is on the deny list (10.0.0.0/8)"},
        {R"({"allow": ["*"]})", "127.0.0.1", true,
         "127.0.0.1 is a loopback address; only an allow-list address or CIDR entry can permit it"},
        {R"({"allow": ["127.0.0.0/8"]})", "127.0.0.1", false, ""},
        {R"({"allow": ["*"]})", "169.254.169.254", true,
         "169.254.169.254 is a cloud metadata address; only an allow-list address or CIDR entry can permit it"},
        {R"({"allow": ["169.254.169.254"]})", "169.254.169.254", false, ""},
        {R"({})", "0.0.0.0", false,
         "0.0.0.0 is a unspecified address; only an allow-list address or CIDR entry can permit it"},
        {R"({"blockPrivate": true})", "192.168.1.10", false,
         "192.168.1.10 is a private address, and private addresses are blocked"},
        {R"({"blockPrivate": true})", "192.168.1.10", true, ""},
        {R"({"blockPrivate": false})", "192.168.1.10", false, ""},
        {R"({"allowListOnly": true})", "8.8.8.8", false,
         "8.8.8.8 is not on the allow list, and only allow-list destinations may be called"},
        {R"({"allowListOnly": true, "blockPrivate": true})", "192.168.1.10", true, ""},
        {R"({"allow": ["0.0.0.0/0"]})", "8.8.8.8", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.policy) + " " + c.address);
        // The address is dereferenced without a check, so a new row must hold one that parses.
        const auto verdict = denialReason(policyOf(c.policy), *parseIpAddress(c.address), c.allowedByName);
        EXPECT_EQ(verdict.allowed, std::string(c.reason).empty());
        EXPECT_EQ(verdict.reason, c.reason);
    }
}

TEST(DestinationRules, SecretsGoOnlyToTheirHostsAsWritten) {
    const auto policy = policyOf(R"({"secrets": [{"name": "erp", "hosts": ["10.0.0.0/8", "*.corp.example"]}]})");
    const auto& secret = policy.secrets[0];
    EXPECT_TRUE(secretAllowsHost(secret, "10.1.2.3", parseIpAddress("10.1.2.3")));
    EXPECT_FALSE(secretAllowsHost(secret, "::ffff:a01:203", parseIpAddress("::ffff:10.1.2.3")));
    // A host given by name comes without an address, so the CIDR entry cannot apply and the name
    // patterns decide.
    EXPECT_FALSE(secretAllowsHost(secret, "erp.plant.local", std::nullopt));
    EXPECT_TRUE(secretAllowsHost(secret, "mes.corp.example", std::nullopt));
    const auto any = policyOf(R"({"secrets": [{"name": "x", "hosts": ["*"]}]})");
    EXPECT_TRUE(secretAllowsHost(any.secrets[0], "anything.example", std::nullopt));
}

}  // namespace
}  // namespace arvane::outbound
