// Where a report upload may connect, decided by the gateway's outbound rules
// for the URL's host and the address a connection is about to go to.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/reports/ReportUploadPolicy.h"
#include "outbound/OutboundPolicy.h"

namespace arvane::api {
namespace {

using nlohmann::json;

// Fails the calling test with the parser's own text when a section is rejected, then goes on with
// a default-constructed policy, since a function that returns a value cannot use ASSERT.
outbound::OutboundPolicy policyOf(const json& section) {
    std::string error;
    const auto policy = outbound::parsePolicy(section, &error);
    EXPECT_TRUE(policy.has_value()) << error;
    return policy.value_or(outbound::OutboundPolicy{});
}

TEST(ReportUploadPolicy, SpecialAddressesNeedAnAllowEntryAndDeniedHostsStayDenied) {
    const auto defaults = policyOf(json::object());
    const auto loopbackAllowed = policyOf({{"allow", {"127.0.0.0/8"}}});
    const auto hostDenied = policyOf({{"deny", {"files.plant.test"}}});
    const auto privateBlocked = policyOf({{"blockPrivate", true}, {"allow", {"ftp.plant.test"}}});
    struct Case {
        const outbound::OutboundPolicy* policy;
        const char* host;
        const char* address;
        bool allowed;
    };
    const Case cases[] = {
        {&defaults, "127.0.0.1", "127.0.0.1", false},
        {&defaults, "localhost", "::1", false},
        {&defaults, "metadata", "169.254.169.254", false},
        {&defaults, "fe80", "fe80::1", false},
        {&defaults, "mapped", "::ffff:127.0.0.1", false},
        {&defaults, "0", "0.0.0.0", false},
        {&defaults, "files.plant.test", "10.0.0.5", true},
        {&defaults, "files.plant.test", "93.184.216.34", true},
        {&loopbackAllowed, "127.0.0.1", "127.0.0.1", true},
        {&loopbackAllowed, "metadata", "169.254.169.254", false},
        {&hostDenied, "files.plant.test", "93.184.216.34", false},
        {&hostDenied, "other.plant.test", "93.184.216.34", true},
        {&privateBlocked, "nas.plant.test", "10.0.0.5", false},
        {&privateBlocked, "ftp.plant.test", "10.0.0.5", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " at " + c.address);
        const auto refusal = reportUploadRefusal(*c.policy, c.host, c.address);
        // No refusal text means the connection may go ahead; on a mismatch the text is printed.
        EXPECT_EQ(!refusal.has_value(), c.allowed) << refusal.value_or("");
    }
    EXPECT_EQ(reportUploadRefusal(defaults, "127.0.0.1", "127.0.0.1").value_or(""),
              "127.0.0.1 is a loopback address; only an allow-list address or CIDR entry can permit it");
    // Settings that do not parse refuse every upload.
    outbound::OutboundPolicy invalid;
    // The same host and address pass under the defaults above, so the refusal can come only from
    // invalidReason, whose text must be carried into the message.
    invalid.invalidReason = "allow[0] is not a host or CIDR";
    EXPECT_EQ(reportUploadRefusal(invalid, "files.plant.test", "93.184.216.34").value_or(""),
              "the outbound settings are invalid: allow[0] is not a host or CIDR");
}

}  // namespace
}  // namespace arvane::api
