// The WebSocket origin policy changed over HTTP on the real kordo process:
// refused bodies store nothing, an accepted list is stored in normal form,
// audited, and felt by the very next WebSocket upgrade.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/ProcessSupport.h"

namespace {

using namespace std::chrono_literals;
using kordo::testsupport::ChildProcess;
using nlohmann::json;

using kordo::testsupport::kKordo;
using kordo::testsupport::kJwtSecret;

// Opens a WebSocket with the given Origin and gives everything the server
// sent within a second of silence: the handshake and any first messages.
std::string upgradeWithOrigin(std::uint16_t port, const std::string& origin) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A socket that cannot be opened gives an empty string, as does a failed connect or send
    // further down.
    if (fd < 0) return {};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The limit applies to each recv and not to the exchange as a whole, so every message that
    // arrives starts a new second of waiting.
    timeval timeout{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string received;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // The handshake is written by hand so that the Origin header can hold any text. The key
        // may be fixed because the tests do not check the accept value computed from it.
        const std::string request = "GET /ws/tags HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                    "Origin: " + origin + "\r\n\r\n";
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE could end the whole test program.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            for (;;) {
                const auto n = ::recv(fd, buffer, sizeof buffer, 0);
                // Zero means that the server closed the connection, and a negative result is a
                // timeout or an error. All of them end the reading, and what arrived before is
                // kept.
                if (n <= 0) break;
                received.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    return received;
}

// This fixture starts the process itself, because its tests need their own kordo section in the
// project file. The order is fixed: startKordo fills bearer_, kordo_ and port_, which call then
// uses.
class OriginsProcessTest : public kordo::testsupport::DataDirTest {
protected:
    OriginsProcessTest() : DataDirTest("kordo-origins") {}

    // The section passed in is laid over the defaults, so a test names only the settings it is
    // about.
    void startKordo(const json& kordoSection) {
        // Port 0 lets the system pick a free port, so tests running side by side do not collide.
        json kordo = {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}};
        // The update replaces keys that are already there, so a test could also override the port
        // or the bind address.
        kordo.update(kordoSection);
        const json project = {
            {"schemaVersion", 5}, {"kordo", kordo}, {"providers", {{{"name", "DEFAULT"}, {"tags", json::array()}}}}};
        // The file must be on disk before the process starts, as the gateway reads its project
        // from the data directory.
        std::ofstream(data() / "arvane_project.json") << project.dump();
        // The token is made with the same secret that the process receives in ARVANE_JWT_SECRET
        // below. If the two differed, the gateway could not verify it.
        bearer_ = kordo::testsupport::adminBearer(data(), kJwtSecret);
        ASSERT_FALSE(bearer_.empty());
        kordo_ = std::make_unique<ChildProcess>(dir_, std::vector<std::string>{kKordo, "--data-dir", data().string()},
                                                std::map<std::string, std::string>{{"ARVANE_JWT_SECRET", kJwtSecret}},
                                                "kordo");
        // The port is known only from the process output, so the startup line has to appear before
        // that output is searched.
        ASSERT_TRUE(kordo_->waitForOutput("[Kordo] Startup complete in")) << kordo_->output();
        port_ = kordo::testsupport::boundPort(kordo_->output());
        ASSERT_NE(port_, 0) << kordo_->output();
    }

    // The body is raw text and not JSON, so that malformed bodies can be sent too. If no reply
    // comes, a default HttpReply stands in, and the caller's status check reports the failure.
    kordo::testsupport::HttpReply call(const std::string& method, const std::string& target, const std::string& body = {}) {
        const auto reply = kordo::testsupport::httpRequest(
            port_, method, target, {{"Content-Type", "application/json"}, {"Authorization", bearer_}}, body);
        return reply.value_or(kordo::testsupport::HttpReply{});
    }
    // The file is read anew on every call, so this shows what is on disk and not what the gateway
    // says it holds.
    json stored() {
        return json::parse(kordo::testsupport::readFile(data() / "arvane_project.json"), nullptr, false)["kordo"];
    }

    // Holds the complete value of the Authorization header.
    std::string bearer_;
    std::unique_ptr<ChildProcess> kordo_;
    // Zero until startKordo has found the port, and zero is also how a port missing from the
    // output is recognised.
    std::uint16_t port_ = 0;
};

TEST_F(OriginsProcessTest, RefusedBodiesStoreNothing) {
    // "strict" is not a mode the route accepts, but it can stand in a file edited by hand. Both
    // settings have to survive every refused request below.
    ASSERT_NO_FATAL_FAILURE(startKordo({{"allowedOrigins", {"https://kept.example"}}, {"originCheck", "strict"}}));
    const std::string shape =
        "Body must be {\"allowedOrigins\": [\"https://host[:port]\", ...]} and/or {\"originCheck\": \"enforce\" | "
        "\"warn\"}";
    const std::string badMode = "originCheck must be \"enforce\" or \"warn\"";
    // The body is kept as text because the first case is not JSON at all. The error is compared in
    // full, unlike a search for a fragment.
    struct Case {
        std::string body;
        std::string error;
    };
    // The cases sit close to the limits: port 0 and port 65536 fall just outside 1-65535, 257
    // entries are one too many, and "WARN" differs from a valid mode only in case. A null list
    // fails on the shape of the body, a null mode on the mode.
    const Case cases[] = {
        {"not json", shape},
        {"[]", shape},
        {"{}", shape},
        {R"({"allowedOrigins": null})", shape},
        {R"({"allowedOrigins": "https://a.example"})", shape},
        {R"({"originCheck": null})", badMode},
        {R"({"originCheck": "WARN"})", badMode},
        {R"({"originCheck": 1})", badMode},
        {R"({"allowedOrigins": ["https://a.example/app"]})",
         "'https://a.example/app' is not an origin: an origin has no path, query or fragment, only "
         "scheme://host[:port]."},
        // Every refused entry is named, and the list is judged before the mode.
        {R"({"allowedOrigins": ["ftp://a.example", "https://*.example", 7, "https://a:0"], "originCheck": "x"})",
         "'ftp://a.example' is not an origin: it must start with http:// or https://. 'https://*.example' is not an "
         "origin: wildcards are not allowed, list each origin. Entry 7 is not text. 'https://a:0' is not an origin: "
         "the port must be a number 1-65535."},
        {R"({"allowedOrigins": ["https://u@a.example", "http://a:65536"]})",
         "'https://u@a.example' is not an origin: user info (user@) is not allowed. 'http://a:65536' is not an "
         "origin: the port must be a number 1-65535."},
        // A list longer than any deployment needs is refused before it is parsed.
        {json({{"allowedOrigins", std::vector<std::string>(257, "https://a.example")}}).dump(),
         "At most 256 allowed origins can be listed."},
    };
    for (const auto& c : cases) {
        const auto r = call("PUT", "/api/config/allowed-origins", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), c.error) << c.body;
    }
    // Checked once after the loop, which is enough: any case that stored something would have
    // changed one of these two values.
    EXPECT_EQ(stored()["allowedOrigins"], json::array({"https://kept.example"}));
    EXPECT_EQ(stored()["originCheck"], "strict");

    // A hand-edited mode is reported, not rewritten, and the gateway enforces.
    const auto r = call("GET", "/api/config/allowed-origins");
    ASSERT_EQ(r.status, 200) << r.body;
    // The whole reply is compared. "strict" appears only in the text under ignored, while
    // originCheck gives the mode in force.
    EXPECT_EQ(json::parse(r.body),
              json({{"allowedOrigins", {"https://kept.example"}},
                    {"ignored", {"Origin check \"strict\" is not \"enforce\" or \"warn\"; the gateway enforces it."}},
                    {"originCheck", "enforce"},
                    {"seenOrigins", json::array()},
                    {"restartRequired", false}}));
    // This request bypasses call and sends no Authorization header, so it shows that reading the
    // list also needs a sign-in.
    EXPECT_EQ(kordo::testsupport::httpRequest(port_, "GET", "/api/config/allowed-origins")->status, 401);
}

TEST_F(OriginsProcessTest, AnAllowedOriginOpensTheNextUpgradeLive) {
    // Neither a list nor a mode is configured, so the test starts from the gateway's defaults.
    ASSERT_NO_FATAL_FAILURE(startKordo(json::object()));
    const std::string proxy = "https://proxy.example:8443";

    // Refused while not listed, and reported so an administrator can add it.
    EXPECT_NE(upgradeWithOrigin(port_, proxy).find("origin_refused"), std::string::npos);
    auto r = call("GET", "/api/config/allowed-origins");
    ASSERT_EQ(r.status, 200) << r.body;
    auto seen = json::parse(r.body)["seenOrigins"];
    // Exactly one entry is expected, since the gateway is new and has seen a single upgrade.
    ASSERT_EQ(seen.size(), 1u) << r.body;
    EXPECT_EQ(seen[0]["allowedOrigin"], proxy);
    EXPECT_EQ(seen[0]["refused"], true);

    // Sent in a loose form, stored and answered in normal form, once.
    r = call("PUT", "/api/config/allowed-origins",
             json({{"allowedOrigins", {" HTTPS://Proxy.Example:8443/ ", proxy, "http://plant.example:80"}}}).dump());
    ASSERT_EQ(r.status, 200) << r.body;
    // The first entry loses its spaces, capitals and final slash and becomes equal to proxy, so
    // the two collapse into one. The third loses :80, the default port of http. Three entries sent
    // leave two. The proxy also drops out of seenOrigins now that it is listed.
    EXPECT_EQ(json::parse(r.body), json({{"allowedOrigins", {proxy, "http://plant.example"}},
                                         {"originCheck", "enforce"},
                                         {"seenOrigins", json::array()},
                                         {"restartRequired", false}}));
    EXPECT_EQ(stored()["allowedOrigins"], json::array({proxy, "http://plant.example"}));
    // The answer above says enforce although the file holds no mode, so enforce is what applies
    // when none is stored.
    EXPECT_FALSE(stored().contains("originCheck"));

    const std::string admitted = upgradeWithOrigin(port_, proxy);
    // A match at position 0 means that the reply opens with status 101, so the upgrade itself went
    // through.
    EXPECT_EQ(admitted.rfind("HTTP/1.1 101", 0), 0u) << admitted;
    EXPECT_EQ(admitted.find("origin_refused"), std::string::npos) << admitted;
    // An origin outside the list is still refused, so the change did not open the gateway to
    // everyone. This attempt also leaves the entry that seenOrigins shows further down.
    EXPECT_NE(upgradeWithOrigin(port_, "https://elsewhere.example").find("origin_refused"), std::string::npos);

    // Warn admits the stranger; the list sent before stays in force.
    r = call("PUT", "/api/config/allowed-origins", R"({"originCheck": "warn"})");
    ASSERT_EQ(r.status, 200) << r.body;
    // The body named only the mode, so a field left out keeps its stored value and is not cleared.
    EXPECT_EQ(json::parse(r.body)["allowedOrigins"], json::array({proxy, "http://plant.example"}));
    EXPECT_EQ(upgradeWithOrigin(port_, "https://elsewhere.example").find("origin_refused"), std::string::npos);
    // This reads the reply to the PUT, which was written before the upgrade just made. The entry
    // therefore comes from the earlier refusal under enforce.
    seen = json::parse(r.body)["seenOrigins"];
    ASSERT_EQ(seen.size(), 1u) << r.body;
    EXPECT_EQ(seen[0]["origin"], "https://elsewhere.example");

    // Both changes are in the audit trail with their old and new values.
    r = call("GET", "/api/audit/log");
    ASSERT_EQ(r.status, 200) << r.body;
    // The old value reads "(none)" because no list existed, and the new one shows the normal form,
    // not the text that was sent.
    EXPECT_NE(r.body.find("kordo.allowedOrigins (none) -> https://proxy.example:8443, http://plant.example"),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("kordo.originCheck enforce -> warn"), std::string::npos) << r.body;
    EXPECT_NE(kordo_->output().find("WebSocket Origin check changed enforce -> warn"), std::string::npos);
}

}  // namespace
