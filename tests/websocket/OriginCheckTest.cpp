/*
 * Checks how origins are parsed, how a configured list and mode are read, and which connecting
 * origins are accepted. Parsing brings an entry to one canonical text or gives a reason for
 * refusing it. The list and the final decision build on that form, so different spellings of one
 * origin count as equal.
 */
#include "websocket/OriginCheck.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace arvane::websocket {
namespace {

TEST(OriginCheckTest, EntriesParseToTheirCanonicalText) {
    const std::pair<std::string, std::string> cases[] = {
        {" HTTPS://GW:443/ ", "https://gw"},
        {"http://host:80", "http://host"},
        {"http://host:0080", "http://host"},
        {"http://host:08080", "http://host:8080"},
        {"http://host:443", "http://host:443"},
        {"http://[::1]", "http://[::1]"},
        {"http://[0:0:0:0:0:0:0:1]:8080", "http://[::1]:8080"},
        {"http://[2001:db8:0:0:1:0:0:1]", "http://[2001:db8::1:0:0:1]"},
        {"http://[1:0:2:3:4:5:6:7]", "http://[1:0:2:3:4:5:6:7]"},
        {"http://[::ffff:192.0.2.1]", "http://[::ffff:c000:201]"},
        {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example"},
    };
    for (const auto& [entry, canonical] : cases) {
        SCOPED_TRACE(entry);
        std::string error;
        const auto parsed = parseOrigin(entry, &error);
        ASSERT_TRUE(parsed) << error;
        EXPECT_EQ(*parsed, canonical);
    }
}

TEST(OriginCheckTest, EntriesAreRefusedWithTheirReason) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://host//", "an origin has no path, query or fragment, only scheme://host[:port]"},
        {"/", "an empty entry"},
        {"   ", "an empty entry"},
        {"http://", "it has no host"},
        {"ftp://host", "it must start with http:// or https://"},
        {"host", "it must start with http:// or https://"},
        {"https://*.gw", "wildcards are not allowed, list each origin"},
        {"https://gw?x", "an origin has no path, query or fragment, only scheme://host[:port]"},
        {"https://user@host", "user info (user@) is not allowed"},
        {"https://user@host/x", "an origin has no path, query or fragment, only scheme://host[:port]"},
        {"http://[]", "an IPv6 host must be [address]"},
        {"http://[1]", "an IPv6 host must be [address]"},
        {"http://[::1]x", "unexpected text after the IPv6 host"},
        {"http://[::g]", "the IPv6 host has an invalid character"},
        {"http://[1::2::3]", "the IPv6 host is not a valid address"},
        {"http://[1:2:3:4:5:6:7:8:9]", "the IPv6 host is not a valid address"},
        {"http://host.", "the host is not a valid name"},
        {"http://.host", "the host is not a valid name"},
        {"http://a..b", "the host is not a valid name"},
        {"http://a_b", "the host has an invalid character"},
        {"http://host:", "the port must be a number 1-65535"},
        {"http://host:0", "the port must be a number 1-65535"},
        {"http://host:65536", "the port must be a number 1-65535"},
        {"http://host:+80", "the port must be a number 1-65535"},
        {"http://host:80:81", "the port must be a number 1-65535"},
    };
    for (const auto& [entry, reason] : cases) {
        SCOPED_TRACE(entry);
        std::string error;
        EXPECT_FALSE(parseOrigin(entry, &error));
        EXPECT_EQ(error, reason);
    }
    std::string error;
    // The literal is split because the c of "cher" is a hex digit and would be read as part of the
    // \xBC escape.
    EXPECT_FALSE(parseOrigin("http://b\xC3\xBC" "cher.example", &error));
    EXPECT_EQ(error.rfind("an international host name must be entered in its punycode form", 0), 0u) << error;
}

TEST(OriginCheckTest, ListsKeepValidEntriesAndReportTheRest) {
    // The second entry equals the first once canonical, so it is folded in without an error.
    // "Entry 5" in the message below quotes the value, not its position, which is third.
    const auto parsed = parseAllowedOrigins(nlohmann::json::array({"https://a", "https://A/", 5, "bad"}));
    EXPECT_EQ(parsed.origins, std::vector<std::string>{"https://a"});
    ASSERT_EQ(parsed.errors.size(), 2u);
    EXPECT_EQ(parsed.errors[0], "Entry 5 is not text.");
    EXPECT_EQ(parsed.errors[1], "'bad' is not an origin: it must start with http:// or https://.");
    EXPECT_EQ(parseAllowedOrigins("https://a").errors, std::vector<std::string>{"Allowed origins must be a list of origins."});
    EXPECT_TRUE(parseAllowedOrigins(nullptr).errors.empty());

    // A missing mode means Enforce; other spellings and types give no mode at all.
    EXPECT_EQ(parseOriginCheckMode(nullptr), OriginCheckMode::Enforce);
    EXPECT_EQ(parseOriginCheckMode("warn"), OriginCheckMode::Warn);
    EXPECT_FALSE(parseOriginCheckMode("Warn"));
    EXPECT_FALSE(parseOriginCheckMode(1));
}

TEST(OriginCheckTest, ConnectingOriginsAreJudgedAgainstTheGatewayAndTheList) {
    struct Case {
        std::string origin, host, forwarded, dev;
        std::vector<std::string> allowed;
        bool accepted;
    };
    // A host matches despite case or a default port, but 8443 against a bare "gw" does not. In the
    // second row the host differs, so the first name in the forwarded list decides. A foreign
    // origin passes once it is listed, in any spelling, or equals the dev origin. The last row
    // shows that the host is not brought to canonical IPv6 form: [0::1] does not match [::1].
    const Case cases[] = {
        {"https://gw", "gw:443", "", "", {}, true},
        {"https://gw", "proxy:8080", "gw, inner", "", {}, true},
        {"http://gw:80/", "GW", "", "", {}, true},
        {"https://gw:8443", "gw", "", "", {}, false},
        {"https://evil.example", "gw", "", "", {}, false},
        {"https://evil.example", "gw", "", "", {"https://EVIL.example/"}, true},
        {"http://localhost:5173", "gw", "", "http://localhost:5173", {}, true},
        {" // ", "gw", "", "", {}, true},
        {"null", "gw", "", "", {}, false},
        {"http://[::1]", "[0::1]", "", "", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin + " / " + c.host);
        EXPECT_EQ(isOriginAllowed(c.origin, c.host, c.forwarded, c.dev, c.allowed), c.accepted);
    }
}

}  // namespace
}  // namespace arvane::websocket
