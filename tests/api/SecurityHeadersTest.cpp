/*
 * Checks the security headers put on responses, without a server. MapHeaders stands in for a
 * response: a test fills in what a handler would have set, passes it to applySecurityHeaders with
 * a request description and settings, then reads the map. The text of the content security policy
 * is checked directly on contentSecurityPolicy first, so later tests can use that function for
 * their expected values. The last tests cover policies for changing hosts and the cross-origin
 * headers for a development origin.
 */
#include <gtest/gtest.h>

#include <map>

#include "api/server/SecurityHeaders.h"

namespace arvane::api {
namespace {

// Names are compared by exact case, unlike real HTTP header names, so tests must spell them as
// applySecurityHeaders does.
class MapHeaders final : public IHeaderAccess {
public:
    std::map<std::string, std::string, std::less<>> values;
    // The view points into the map and is valid until that value is changed or removed. A missing
    // header and an empty one look the same to the caller.
    std::string_view get(std::string_view name) const override {
        const auto it = values.find(name);
        return it == values.end() ? std::string_view() : std::string_view(it->second);
    }
    void set(std::string_view name, std::string_view value) override { values[std::string(name)] = std::string(value); }
    void remove(std::string_view name) override { values.erase(std::string(name)); }
    int status() const override { return code; }
    int code = 200;
};

// The policy is cut at the two places where sources can be inserted: this part ends inside
// img-src, where tile hosts go, and kFixedMiddle ends inside connect-src, where the WebSocket
// sources go. The parts that follow therefore begin with the semicolon that closes the open
// directive.
const std::string kFixedPolicyStart =
    "default-src 'none'; script-src 'self'; style-src 'self'"
    "; style-src-attr 'unsafe-inline'; font-src 'self' data:"
    "; img-src 'self' data: blob:";
const std::string kFixedMiddle =
    "; media-src 'self'; object-src 'self' blob:; frame-src 'self' blob:; worker-src 'self' blob:; "
    "child-src 'self' blob:; connect-src 'self'";
const std::string kFixedEnd = "; manifest-src 'self'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

TEST(SecurityHeaders, PolicyForAPlainHostWithoutMaps) {
    // The host's port is kept, and both ws and wss are listed.
    EXPECT_EQ(contentSecurityPolicy("gw.local:8443", {}, false),
              kFixedPolicyStart + kFixedMiddle + " ws://gw.local:8443 wss://gw.local:8443" + kFixedEnd);
    // A bracketed IPv6 host gives no WebSocket sources.
    EXPECT_EQ(contentSecurityPolicy("[::1]:8443", {}, false), kFixedPolicyStart + kFixedMiddle + kFixedEnd);
}

TEST(SecurityHeaders, TileHostsAppearOnceAndMapsAddProviderOrigins) {
    // The first two entries name the same host, one as a URL template and one bare, and yield a
    // single https origin; the third is no host and is dropped. The semicolon in the searched text
    // proves that nothing follows that origin.
    const auto policy = contentSecurityPolicy(
        "h", {"https://tiles.example.org/{z}/{x}/{y}.png", "tiles.example.org", "not a host"}, false);
    EXPECT_NE(policy.find("img-src 'self' data: blob: https://tiles.example.org;"), std::string::npos) << policy;
    const auto maps = contentSecurityPolicy("h", {}, true);
    EXPECT_NE(maps.find("script-src 'self' https://maps.googleapis.com https://maps.gstatic.com;"), std::string::npos);
    EXPECT_NE(maps.find("connect-src 'self' ws://h wss://h https://maps.googleapis.com;"), std::string::npos);
}

TEST(SecurityHeaders, HeadersOfEveryResponse) {
    // Turns the development origin off, so no case here depends on cross-origin handling.
    const HeaderSettings settings{false, ""};
    MapHeaders tls;
    tls.values["Content-Type"] = "text/html; charset=utf-8";
    tls.values["Cache-Control"] = "max-age=60";
    applySecurityHeaders({true, "/index.html", "gw:8443", ""}, tls, settings, {});
    EXPECT_EQ(tls.values["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(tls.values["X-Frame-Options"], "DENY");
    EXPECT_EQ(tls.values["Strict-Transport-Security"], "max-age=31536000");
    EXPECT_EQ(tls.values["Referrer-Policy"], "no-referrer");
    EXPECT_EQ(tls.values["Content-Security-Policy"], contentSecurityPolicy("gw:8443", {}, false));
    // An HTML page must be revalidated, even though the handler had asked for 60 seconds of
    // caching.
    EXPECT_EQ(tls.values["Cache-Control"], "no-cache, must-revalidate");

    MapHeaders plain;
    plain.values["Content-Type"] = "application/json";
    plain.values["Cache-Control"] = "no-store";
    applySecurityHeaders({false, "/api/x", "gw", ""}, plain, settings, {true, {}});
    // Uses count because reading through operator[] would insert the missing header as an empty
    // entry.
    EXPECT_EQ(plain.values.count("Strict-Transport-Security"), 0u);
    EXPECT_EQ(plain.values["Cache-Control"], "no-store");
    // Differs from the "no-referrer" above because this call has online maps switched on.
    EXPECT_EQ(plain.values["Referrer-Policy"], "strict-origin-when-cross-origin");

    MapHeaders asset;
    asset.values["Cache-Control"] = "no-store";
    applySecurityHeaders({false, "/assets/app.js", "gw", ""}, asset, settings, {});
    // For a successful reply under /assets/ the handler's "no-store" is overridden; 31536000
    // seconds is 365 days.
    EXPECT_EQ(asset.values["Cache-Control"], "public, max-age=31536000, immutable");
    // Only a served file is kept for a year; a refusal is kept by nobody.
    for (const int code : {304, 404, 503}) {
        SCOPED_TRACE(code);
        MapHeaders answer;
        answer.code = code;
        applySecurityHeaders({false, "/assets/app.js", "gw", ""}, answer, settings, {});
        // A 304 confirms the copy the browser holds, so it carries the same lifetime as the file
        // itself.
        EXPECT_EQ(answer.values["Cache-Control"], code == 304 ? "public, max-age=31536000, immutable" : "no-store");
    }
    // The front end's page answering for a bundle file that is not there is
    // revalidated like every page, not kept in the file's place.
    MapHeaders page;
    page.values["Content-Type"] = "text/html; charset=utf-8";
    applySecurityHeaders({false, "/assets/app-gone.js", "gw", ""}, page, settings, {});
    EXPECT_EQ(page.values["Cache-Control"], "no-cache, must-revalidate");

    // The icon gets a sandboxed policy of its own instead of the one built for the host.
    MapHeaders favicon;
    applySecurityHeaders({false, "/favicon.svg", "gw", ""}, favicon, settings, {});
    EXPECT_EQ(favicon.values["Content-Security-Policy"],
              "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'");

    MapHeaders splash;
    // A policy the handler has already set is left as it is.
    splash.values["Content-Security-Policy"] = "default-src 'none'";
    applySecurityHeaders({false, "/", "gw", ""}, splash, settings, {});
    EXPECT_EQ(splash.values["Content-Security-Policy"], "default-src 'none'");
}

TEST(SecurityHeaders, EachResponseGetsThePolicyOfItsOwnHostAndMapSettings) {
    // Replies on one thread in turn, as a web thread serves them: none may
    // carry the policy built for the one before.
    struct Case {
        const char* host;
        // Neighbouring cases mostly differ in one input, either the host, the tile list or the
        // maps flag, so a policy reused without comparing that input would show. The first case is
        // repeated at once and comes back later, after other policies were built.
        std::vector<std::string> tiles;
        bool onlineMaps;
    } cases[] = {
        {"gw", {}, false},
        {"gw", {}, false},
        {"other:8443", {}, false},
        {"other:8443", {"https://tiles.example.org"}, false},
        {"other:8443", {"https://tiles.example.org", "https://b.tiles.example.org"}, false},
        {"other:8443", {"https://tiles.example.org"}, true},
        {"gw", {}, false},
        {"", {}, false},
    };
    for (const auto& c : cases) {
        // Must be new for each case: a policy left from the previous round would count as set by
        // the handler and be kept.
        MapHeaders response;
        applySecurityHeaders({false, "/api/x", c.host, ""}, response, {false, ""}, {c.onlineMaps, c.tiles});
        EXPECT_EQ(response.values["Content-Security-Policy"], contentSecurityPolicy(c.host, c.tiles, c.onlineMaps))
            << c.host << " " << c.tiles.size() << " " << c.onlineMaps;
    }
}

TEST(SecurityHeaders, CorsOnlyForTheExactDevOrigin) {
    const HeaderSettings dev{true, "http://localhost:5173"};
    MapHeaders exact;
    applySecurityHeaders({false, "/api/x", "gw", "http://localhost:5173"}, exact, dev, {});
    EXPECT_EQ(exact.values["Access-Control-Allow-Origin"], "http://localhost:5173");
    EXPECT_EQ(exact.values["Access-Control-Allow-Methods"], "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(exact.values["Access-Control-Allow-Headers"], "Authorization, Content-Type");
    // The reply depends on the request's Origin, and Vary tells caches to keep the variants apart.
    EXPECT_EQ(exact.values["Vary"], "Origin");

    MapHeaders slash;
    // The origin is compared as a whole string, so one trailing slash is enough to get no
    // permission.
    applySecurityHeaders({false, "/api/x", "gw", "http://localhost:5173/"}, slash, dev, {});
    EXPECT_EQ(slash.values.count("Access-Control-Allow-Origin"), 0u);
    MapHeaders off;
    // Same matching origin as in the first case, but with the switch off, which alone withholds
    // the header.
    applySecurityHeaders({false, "/api/x", "gw", "http://localhost:5173"}, off, {false, dev.devOrigin}, {});
    EXPECT_EQ(off.values.count("Access-Control-Allow-Origin"), 0u);
}

}  // namespace
}  // namespace arvane::api
