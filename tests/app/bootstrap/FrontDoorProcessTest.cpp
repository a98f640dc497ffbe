// The real kordo binary against clients that misbehave before any handler
// runs: long targets, deeply nested bodies (behind a byte-order mark too),
// malformed chunk sizes and transfer codings, forged time claims, anonymous
// bodies for routes that need a token, slow clients against a small
// connection cap, anonymous spooling on a small disk, half-done TLS
// handshakes, and the TLS files across restarts. The process must answer
// every case and keep serving.
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/ControllerRegistry.h"
#include "app/bootstrap/GatewayRoutes.h"
#include "security/auth/AuthManager.h"
#include "security/jwt/Base64Url.h"
#include "security/jwt/Jwt.h"
#include "support/ProcessSupport.h"
#include "web/support/RawConnection.h"

namespace {

namespace fs = std::filesystem;
using kordo::testsupport::commandOutput;
using kordo::testsupport::boundPort;
using kordo::testsupport::ChildProcess;
using kordo::testsupport::httpRequest;
using kordo::testsupport::readFile;

using kordo::testsupport::kKordo;
using kordo::testsupport::kJwtSecret;

using kordo::testsupport::RawConnection;
using kordo::testsupport::statusOf;

// Sends one request on a connection of its own and returns the raw reply text, status line
// included. It bypasses httpRequest because many of the requests here are deliberately malformed.
// The wait is limited to 20 s.
std::string exchange(std::uint16_t port, const std::string& request) {
    RawConnection c(port);
    c.send(request);
    return c.readUntilClosed(std::chrono::seconds(20));
}

// openssl prints a label, an equals sign and then the digest; what follows the sign is returned.
// Without an equals sign, for instance when the certificate cannot be read, the result is empty,
// so callers must check for that before comparing two results.
std::string fingerprint(const fs::path& cert) {
    const std::string out = commandOutput("openssl x509 -in '" + cert.string() + "' -noout -fingerprint -sha256");
    const auto eq = out.find('=');
    return eq == std::string::npos ? std::string() : out.substr(eq + 1);
}

// Fixture for a kordo process on a private data folder. Tests first write the project, then make
// the tokens if they need any, then start kordo, because the process is to find the project and
// user files when it comes up.
class FrontDoorProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test runs that overlap apart. Anything left under
        // the same name by an earlier run is removed before the folder is created.
        dir_ = fs::temp_directory_path() / ("kordo-frontdoor-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "data");
    }
    void TearDown() override {
        // The disk has to be detached first, since a folder that is a mount point cannot be
        // removed. MNT_DETACH works even if something still has a file open on it.
        if (mounted_) ::umount2(data().c_str(), MNT_DETACH);
        fs::remove_all(dir_);
    }

    fs::path data() const { return dir_ / "data"; }
    // Replaces the whole file, and the temporary stream is closed before the call returns.
    void writeProject(const nlohmann::json& doc) const { std::ofstream(data() / "arvane_project.json") << doc.dump(); }
    // Plain HTTP on a port the system picks, reachable on loopback only. Tests that need TLS write
    // their own project instead.
    static nlohmann::json loopbackProject() {
        return {{"schemaVersion", 5}, {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}}};
    }
    /// The loopback project with one memory tag, [DEFAULT]Level.
    static nlohmann::json levelProject() {
        auto project = loopbackProject();
        project["providers"] = nlohmann::json::array(
            {{{"name", "DEFAULT"},
              {"tags", {{{"path", "Level"}, {"type", "memory"}, {"dataType", "int"}, {"initialValue", 1}}}}}});
        return project;
    }
    /// Bearer tokens for an Admin and a Viewer, signed with the secret the gateway is given.
    std::pair<std::string, std::string> makeTokens() const {
        // Works on the same user and refresh token files and with the same secret as the gateway,
        // so the gateway can recognise these users and signatures. Call it before startKordo, so
        // that the saved users are there when the process starts.
        arvane::security::auth::AuthManager auth(kJwtSecret, 1800, (data() / "arvane_users.json").string(), 3600,
                                      (data() / "arvane_refresh_tokens.json").string());
        // EXPECT is used because ASSERT cannot leave a function that returns a value. A token that
        // could not be issued becomes an empty string after "Bearer ".
        EXPECT_TRUE(auth.addUser("admin", "Correct-Horse-42", "Admin"));
        EXPECT_TRUE(auth.addUser("viewer", "Correct-Horse-43", "Viewer"));
        EXPECT_TRUE(auth.saveUsers());
        return {"Bearer " + auth.issueTokenFor("admin", "Admin").value_or(""),
                "Bearer " + auth.issueTokenFor("viewer", "Viewer").value_or("")};
    }
    // Takes the environment by value and adds the secret to that copy, so callers pass just the
    // limits they want to change. It returns after the startup line has been printed, which is
    // when boundPort can find the port.
    std::unique_ptr<ChildProcess> startKordo(std::map<std::string, std::string> env = {}) const {
        env["ARVANE_JWT_SECRET"] = kJwtSecret;
        auto kordo = std::make_unique<ChildProcess>(dir_, std::vector<std::string>{kKordo, "--data-dir",
                                                                                    data().string()},
                                                    env, "kordo");
        EXPECT_TRUE(kordo->waitForOutput("[Kordo] Startup complete in")) << kordo->output();
        return kordo;
    }
    // A failed ASSERT leaves this helper, not the test that called it; the test is marked as
    // failed but carries on.
    static void expectHealthy(std::uint16_t port) {
        const auto health = httpRequest(port, "GET", "/health");
        ASSERT_TRUE(health);
        EXPECT_EQ(health->status, 200);
    }

    fs::path dir_;
    // Set once the small disk is mounted over the data folder, so TearDown knows that it has to
    // detach it.
    bool mounted_ = false;
};

// Sends a table of malformed or unwelcome requests to one running process. After each of them the
// process must still be up, and at the end it must still serve a health check and a normal
// sign-in.
TEST_F(FrontDoorProcessTest, HostileTargetsBodiesAndChunksAreAnsweredAndTheProcessLives) {
    writeProject(loopbackProject());
    const auto [admin, viewer] = makeTokens();
    auto kordo = startKordo();
    const std::uint16_t port = boundPort(kordo->output());
    ASSERT_NE(port, 0) << kordo->output();

    // 150000 opening brackets with no closing one, which would drive a parser that recurses once
    // per level very deep.
    const std::string nested(150000, '[');
    // The administrator's own token, its expiry moved past any real time.
    const std::string token = admin.substr(std::string("Bearer ").size());
    // A token is three parts joined by dots, and the claims are the middle one. For "ab.cde.f" the
    // dots are at 2 and 6, so three characters are taken from position 3.
    const auto firstDot = token.find('.');
    const auto secondDot = token.find('.', firstDot + 1);
    ASSERT_NE(secondDot, std::string::npos);
    const auto payload = arvane::security::jwt::base64UrlDecode(token.substr(firstDot + 1, secondDot - firstDot - 1));
    ASSERT_TRUE(payload);
    auto claims = nlohmann::json::parse(*payload);
    // Far beyond what a 64-bit integer can hold. The claims are signed again with the right
    // secret, so the signature is valid and the expiry is what has to get the token refused.
    claims["exp"] = 1e300;
    const std::string forever = "Bearer " + arvane::security::jwt::signHs256(claims, kJwtSecret);
    // The length is taken from the body, so these requests are framed correctly and are judged by
    // their content. The extra headers go in as they are, so each must end with its own line
    // break.
    const auto post = [](const std::string& target, const std::string& body, const std::string& headers) {
        return "POST " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\n" +
               headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    struct Case {
        std::string name;
        std::string request;
        int status;
        std::string replyText;  // "" when any
    };
    // Some rows announce a body and send none, such as the 20000000-byte sign-in, so their answer
    // has to come from the headers alone. The oversized chunk size has 18 hex digits, which is 72
    // bits. The rows that pair a transfer coding with a length must get 400, since the two would
    // disagree on where the body ends. In the rows with spaces in names the body is valid JSON and
    // the token an administrator's, so the name is what is refused.
    const std::vector<Case> cases = {
        {"long tag path", "GET /api/tags/[" + std::string(40000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414, ""},
        {"long config tag path", "GET /api/config/tags/[" + std::string(40000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
         414, ""},
        {"nested body with a Viewer token", post("/api/tags/validate", nested, "Authorization: " + viewer + "\r\n"),
         400, ""},
        {"nested anonymous write to a tag that is not public", post("/api/tags/[DEFAULT]Public", nested, ""), 401,
         "Missing or malformed Authorization header"},
        {"nested sign-in", post("/api/auth/login", std::string(60000, '['), ""), 400, ""},
        {"huge sign-in", "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 20000000\r\n\r\n", 413, ""},
        {"anonymous body for a route that needs a token",
         "POST /api/tags HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n",
         401, "Missing or malformed Authorization header"},
        {"forged token", "POST /api/tags HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer x.y.z\r\nContent-Length: 1000000\r\n\r\n",
         401, "Invalid or expired token"},
        {"negative chunk size",
         "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n", 400,
         ""},
        {"chunk size past 64 bits",
         "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFF\r\nab\r\n0\r\n\r\n",
         400, ""},
        {"unknown transfer coding beside a length",
         "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\nContent-Length: 2\r\n\r\n{}", 400,
         ""},
        {"folded transfer coding beside a length",
         "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: x\r\n chunked\r\nContent-Length: 2\r\n\r\n{}",
         400, ""},
        {"token that never expires", "GET /api/audit/log HTTP/1.1\r\nHost: x\r\nAuthorization: " + forever + "\r\n\r\n",
         401, "Invalid or expired token"},
        {"tag name with a trailing space",
         post("/api/tags", R"({"provider":"default","path":"Tank ","dataType":"Integer"})", "Authorization: " + admin + "\r\n"),
         400, "begins or ends with a space"},
        {"folder name with a leading space",
         post("/api/tags", R"({"provider":"default","path":"Area/ Tank","dataType":"Integer"})",
              "Authorization: " + admin + "\r\n"),
         400, "begins or ends with a space"},
    };
    for (const auto& c : cases) {
        // Names the row in every failure message below, as all rows share the same checks.
        SCOPED_TRACE(c.name);
        const std::string reply = exchange(port, c.request);
        // The reply is cut to 300 characters in the message to keep a failure readable.
        EXPECT_EQ(statusOf(reply), c.status) << reply.substr(0, 300);
        if (!c.replyText.empty()) {
            EXPECT_NE(reply.find(c.replyText), std::string::npos) << reply.substr(0, 300);
        }
        // Checked after each row, so a crash is tied to the request that caused it and the
        // remaining rows are not sent to a dead process.
        ASSERT_TRUE(kordo->running()) << kordo->output();
    }
    expectHealthy(port);
    // A real sign-in still goes through.
    const auto ok = httpRequest(port, "POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                                R"({"username":"admin","password":"Correct-Horse-42"})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200) << ok->body;
    kordo->signal(SIGTERM);
    EXPECT_EQ(kordo->wait(), 0) << kordo->output();
}

// Covers two limits one after the other: the number of connections one address may hold, and the
// total time a request body may take however steadily it trickles in.
TEST_F(FrontDoorProcessTest, SlowClientsMeetTheConnectionCapAndOneBodyDeadline) {
    writeProject(loopbackProject());
    // The cap and the body timeout are lowered so that 30 clients are enough to pass the first and
    // the second runs out within the test.
    auto kordo = startKordo({{"KORDO_WEB_MAX_CONNECTIONS_PER_ADDRESS", "10"}, {"KORDO_WEB_BODY_TIMEOUT_S", "2"}});
    const std::uint16_t port = boundPort(kordo->output());
    ASSERT_NE(port, 0) << kordo->output();

    // Thirty slow sign-ins from one address: ten are held, the rest closed at once.
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 30; ++i) {
        slow.push_back(std::make_unique<RawConnection>(port, "127.0.0.2"));
        ASSERT_TRUE(slow.back()->connected());
        // One byte of an announced 60000, so the server goes on waiting for the rest of the body.
        slow.back()->send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 60000\r\n\r\n{");
    }
    int closedAtOnce = 0;
    const auto capDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Each pass counts again from zero, so a connection is counted once however many passes see it
    // closed. The 1 s limit lies below the 2 s body timeout, so these closes come from the cap and
    // not from the deadline.
    while (closedAtOnce < 20 && std::chrono::steady_clock::now() < capDeadline) {
        closedAtOnce = 0;
        for (auto& c : slow) {
            // A very short read gives the client the chance to notice that the server has closed.
            if (!c->closedByServer()) c->readUntilClosed(std::chrono::milliseconds(1));
            if (c->closedByServer()) ++closedAtOnce;
        }
    }
    // With 30 opened and 10 allowed, exactly 20 must go.
    EXPECT_EQ(closedAtOnce, 20);
    // Other addresses are served meanwhile.
    const auto started = std::chrono::steady_clock::now();
    expectHealthy(port);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));

    // A byte every half second does not keep a body alive past its deadline.
    const auto trickleStart = std::chrono::steady_clock::now();
    // Starts at the ten that the cap let in, so that the loop is entered; each pass then counts
    // afresh.
    int stillOpen = 10;
    while (stillOpen > 0 && std::chrono::steady_clock::now() - trickleStart < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stillOpen = 0;
        for (auto& c : slow) {
            if (c->closedByServer()) continue;
            // Sent about every 500 ms. A timeout that restarted with each byte would not expire at
            // this pace, so the closes show a deadline for the body as a whole.
            c->send("a");
            c->readUntilClosed(std::chrono::milliseconds(1));
            if (!c->closedByServer()) ++stillOpen;
        }
    }
    EXPECT_EQ(stillOpen, 0);
    // The loop itself gives up at 10 s, so a server that missed the deadline fails here instead of
    // hanging the test.
    EXPECT_LT(std::chrono::steady_clock::now() - trickleStart, std::chrono::seconds(6));
    EXPECT_NE(kordo->output().find("Refused a connection from 127.0.0.2"), std::string::npos);
    // Once the slow clients are gone, the address is served again.
    slow.clear();
    // Uses the address that was refused before, which shows that closed connections are taken off
    // its count.
    RawConnection again(port, "127.0.0.2");
    again.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(statusOf(again.readUntilClosed(std::chrono::seconds(10))), 200);
    kordo->signal(SIGTERM);
    EXPECT_EQ(kordo->wait(), 0) << kordo->output();
}

// Floods the spool with bodies that carry no token and checks that none of them takes up disk
// space, while the administrator can still read the audit log.
TEST_F(FrontDoorProcessTest, AnonymousBodiesCannotFillASmallDataDisk) {
    // The whole data folder on a 24 MB disk when this test may mount one;
    // otherwise the free-space floor is raised above any disk.
    std::map<std::string, std::string> env;
    // Mounting needs root. It has to come before the project and the users are written, because
    // files already in the folder would be hidden under the new disk.
    if (::geteuid() == 0 && ::mount("tmpfs", data().c_str(), "tmpfs", 0, "size=24m,mode=0700") == 0) {
        mounted_ = true;
    } else {
        env["KORDO_WEB_SPOOL_MIN_FREE_MB"] = "100000000";
    }
    auto project = loopbackProject();
    project["defaultTagAccess"] = "open";  // every tag may be written without a token
    writeProject(project);
    const auto [admin, viewer] = makeTokens();
    auto kordo = startKordo(env);
    const std::uint16_t port = boundPort(kordo->output());
    ASSERT_NE(port, 0) << kordo->output();

    // 300 KiB per body, so the 40 rounds offer about 11.7 MiB to each of the two routes, a good
    // part of a 24 MB disk.
    const std::string body(300 * 1024, ' ');
    int refusedForSpace = 0;
    int refusedForToken = 0;
    // Each round sends the same body to two routes, so the two reasons for refusal are counted
    // side by side under the same load.
    for (int i = 0; i < 40; ++i) {
        // A public tag write may come without a token: only the spool bounds stop it.
        const auto write = httpRequest(port, "POST", "/api/tags/[DEFAULT]Public" + std::to_string(i),
                                       {{"Content-Type", "application/json"}}, body);
        ASSERT_TRUE(write);
        // 507 is the status for insufficient storage.
        if (write->status == 507) ++refusedForSpace;
        // A route that needs a token refuses before reading a byte.
        const auto create = httpRequest(port, "POST", "/api/tags", {{"Content-Type", "application/json"}}, body);
        ASSERT_TRUE(create);
        if (create->status == 401) ++refusedForToken;
    }
    // Both counts must equal the number of rounds: a single body let through would lower one of
    // them.
    EXPECT_EQ(refusedForSpace, 40);
    EXPECT_EQ(refusedForToken, 40);
    // A refused body must not leave a partly written file behind.
    EXPECT_TRUE(fs::is_empty(data() / "uploads"));
    if (mounted_) {
        struct statvfs fsInfo {};
        ASSERT_EQ(::statvfs(data().c_str(), &fsInfo), 0);
        // f_bavail counts blocks of f_frsize bytes, and the cast makes the product 64 bits wide.
        // More than 16 MiB of the 24 must still be free.
        EXPECT_GT(static_cast<std::uint64_t>(fsInfo.f_bavail) * fsInfo.f_frsize, 16u * 1024 * 1024);
    }
    expectHealthy(port);
    // The administrator is still served, with an audit trail that records it.
    const auto status = httpRequest(port, "GET", "/api/audit/log", {{"Authorization", admin}});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200) << status->body;
    // The refusal must also reach the log, where an operator can see why writes are failing.
    EXPECT_NE(kordo->output().find("Refused to spool"), std::string::npos);
    kordo->signal(SIGTERM);
    EXPECT_EQ(kordo->wait(), 0) << kordo->output();
}

// Two halves: the pair kordo makes for itself must stay the same from run to run, and a pair named
// in the project must be left untouched.
TEST_F(FrontDoorProcessTest, TheDefaultCertificateSurvivesRestartsAndAnOperatorsPairIsNeverWritten) {
    // TLS is on and no certificate path is given, so kordo uses the pair in its own certs folder.
    writeProject({{"schemaVersion", 5}, {"kordo", {{"port", 0}, {"bindAddress", "127.0.0.1"}}}});
    std::string first;
    // The first run sets the reference fingerprint and the next two must match it. Each process is
    // stopped before the next one starts on the same folder.
    for (int run = 0; run < 3; ++run) {
        auto kordo = startKordo();
        const std::string now = fingerprint(data() / "certs" / "kordo.crt");
        // An unreadable certificate gives an empty fingerprint in every run, and those would
        // compare as equal.
        ASSERT_FALSE(now.empty());
        if (run == 0) first = now;
        EXPECT_EQ(now, first) << "run " << run;
        kordo->signal(SIGTERM);
        EXPECT_EQ(kordo->wait(), 0) << kordo->output();
    }

    const fs::path cert = dir_ / "operator.crt";
    const fs::path key = dir_ / "operator.key";
    // -nodes leaves the key unencrypted, so no passphrase is asked for when it is loaded.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=operator.example' -keyout '" +
                           key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1")
                              .c_str()),
              0);
    const std::string certBytes = readFile(cert);
    const std::string keyBytes = readFile(key);
    // The write time catches what the bytes cannot: a rewrite of the file with the same content.
    const auto certTime = fs::last_write_time(cert);
    writeProject({{"schemaVersion", 5},
                  {"kordo",
                   {{"port", 0},
                    {"bindAddress", "127.0.0.1"},
                    {"tlsCertPath", cert.string()},
                    {"tlsKeyPath", key.string()}}}});
    // Run twice so that both a first start and a restart with the configured pair are covered.
    for (int run = 0; run < 2; ++run) {
        auto kordo = startKordo();
        EXPECT_NE(kordo->output().find("HTTPS certificate SHA-256 fingerprint"), std::string::npos);
        kordo->signal(SIGTERM);
        EXPECT_EQ(kordo->wait(), 0) << kordo->output();
    }
    EXPECT_EQ(readFile(cert), certBytes);
    EXPECT_EQ(readFile(key), keyBytes);
    EXPECT_EQ(fs::last_write_time(cert), certTime);
}

// Sends JSON bodies to several configuration routes, with and without a leading byte-order mark
// and under two content types. Malformed or unknown content must get 400, and the saved project is
// read at the end to see what was really stored.
TEST_F(FrontDoorProcessTest, EveryJsonBodyGoesThroughOneBoundedParseWithOrWithoutAByteOrderMark) {
    writeProject(loopbackProject());
    const auto [admin, viewer] = makeTokens();
    auto kordo = startKordo();
    const std::uint16_t port = boundPort(kordo->output());
    ASSERT_NE(port, 0) << kordo->output();

    // The UTF-8 byte-order mark. A depth check that looked at the first byte alone would see this
    // instead of the opening brace.
    const std::string mark = "\xEF\xBB\xBF";
    // The extra text goes inside the group object, so it must begin with a comma. With
    // ,"slowRateMs":5000 the group reads name, mode, rateMs 1000, slowRateMs 5000.
    const auto groupWith = [](const std::string& extra) {
        return R"({"groups":[{"name":"g","mode":"direct","rateMs":1000)" + extra + "}]}";
    };
    // A depth of 2 adds "extra":[[]]. The brackets balance, so the body is well-formed JSON at any
    // depth, and a plain syntax error cannot be the reason for refusing it.
    const auto nestedExtra = [&](std::size_t depth) {
        return groupWith(",\"extra\":" + std::string(depth, '[') + std::string(depth, ']'));
    };
    struct Case {
        std::string name;
        std::string method;
        std::string target;
        std::string contentType;
        std::string body;
        int status;
        std::string replyText;  // "" when any
    };
    // The last row is the one that must be accepted, so the stored project can be checked for
    // exactly that group afterwards. The two rows with an unknown member are shallow, and their
    // reply must name the member, which sets that refusal apart from the depth limit.
    const std::vector<Case> cases = {
        {"deep behind a mark", "PUT", "/api/config/tag-groups", "application/json", mark + nestedExtra(200000), 400, ""},
        {"deep behind a mark as text", "PUT", "/api/config/tag-groups", "text/plain", mark + nestedExtra(200000), 400,
         ""},
        {"20,000 levels behind a mark", "PUT", "/api/config/tag-groups", "application/json", mark + nestedExtra(20000),
         400, ""},
        {"deep assignment behind a mark", "POST", "/api/config/tag-groups/assign", "application/json",
         mark + std::string(100000, '['), 400, ""},
        {"deep settings behind a mark", "PUT", "/api/config/tag-access", "text/plain", mark + std::string(100000, '['),
         400, ""},
        {"unknown member", "PUT", "/api/config/tag-groups", "application/json", mark + groupWith(",\"extra\":[[1]]"),
         400, "'extra'"},
        {"unknown top-level member", "PUT", "/api/config/tag-groups", "application/json",
         R"({"groups":[],"group":[{"name":"x"}]})", 400, "'group'"},
        {"a well-formed body behind a mark", "PUT", "/api/config/tag-groups", "application/json",
         mark + groupWith(",\"slowRateMs\":5000"), 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = httpRequest(port, c.method, c.target,
                                       {{"Authorization", admin}, {"Content-Type", c.contentType}}, c.body);
        // Asked before the reply is checked, so that a crash is reported with the output of the
        // process and not as a mere missing reply.
        ASSERT_TRUE(kordo->running()) << kordo->output();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status) << reply->body.substr(0, 300);
        if (!c.replyText.empty()) {
            EXPECT_NE(reply->body.find(c.replyText), std::string::npos) << reply->body;
        }
    }
    expectHealthy(port);
    // Only the well-formed group was stored, and nothing nobody reads.
    const std::string saved = readFile(data() / "arvane_project.json");
    // The deepest body alone is over 400000 bytes, so a file under 64 KiB cannot contain it.
    EXPECT_LT(saved.size(), 64u * 1024);
    const auto doc = nlohmann::json::parse(saved);
    ASSERT_TRUE(doc.contains("tagGroups")) << saved;
    // The refused rows sent groups too, all named "g" or "x"; one entry means that none of them
    // was added beside the accepted one.
    ASSERT_EQ(doc["tagGroups"].size(), 1u) << saved;
    EXPECT_EQ(doc["tagGroups"][0]["name"], "g");
    EXPECT_EQ(doc["tagGroups"][0]["slowRateMs"], 5000);
    EXPECT_FALSE(doc["tagGroups"][0].contains("extra"));
    kordo->signal(SIGTERM);
    EXPECT_EQ(kordo->wait(), 0) << kordo->output();
}

// Compares tags that may be written without a token with those that may not. The first must be
// told apart by the headers, and the room given to bodies without a token must be small enough to
// leave space for signed-in callers.
TEST_F(FrontDoorProcessTest, TheRouteDecidesFromTheHeaderWhetherABodyWithoutATokenMayCome) {
    const nlohmann::json memory = {{"type", "memory"}, {"dataType", "int"}, {"initialValue", 1}};
    // Both tags start from the same settings, so publicWrite is the one difference in access
    // between them.
    auto open = memory;
    open["path"] = "Public";
    open["publicWrite"] = true;
    auto closed = memory;
    closed["path"] = "Secret";
    auto project = loopbackProject();
    project["defaultTagAccess"] = "restricted";
    project["providers"] = nlohmann::json::array({{{"name", "DEFAULT"}, {"tags", {open, closed}}}});
    writeProject(project);
    const auto [admin, viewer] = makeTokens();
    // With no free-space floor, the state of the test machine's disk plays no part and a 507 below
    // comes from the quotas.
    auto kordo = startKordo({{"KORDO_WEB_SPOOL_QUOTA_MB", "100"}, {"KORDO_WEB_SPOOL_MIN_FREE_MB", "0"}});
    const std::uint16_t port = boundPort(kordo->output());
    ASSERT_NE(port, 0) << kordo->output();
    // Announces 4 MiB and ends the header block. What follows on the connection would be the body,
    // which these clients do not send.
    const std::string bigHeader = "Content-Type: application/json\r\nContent-Length: 4194304\r\n\r\n";

    // A tag that is not publicly writable: refused from the header, before any byte of the body.
    for (const std::string target : {"/api/tags/[DEFAULT]Secret", "/api/tags/[DEFAULT]Missing",
                                     "/api/tags/[DEFAULT]Public.description"}) {
        SCOPED_TRACE(target);
        RawConnection c(port);
        ASSERT_TRUE(c.connected());
        // Since no body byte is sent, any answer must have been decided from the headers.
        c.send("POST " + target + " HTTP/1.1\r\nHost: x\r\n" + bigHeader);
        const std::string reply = c.readUntilClosed(std::chrono::seconds(10));
        EXPECT_EQ(statusOf(reply), 401) << reply.substr(0, 300);
        EXPECT_NE(reply.find("Missing or malformed Authorization header"), std::string::npos) << reply;
    }
    // Valid JSON followed by 1 MiB of spaces, so this time the whole body is really on offer and
    // still must not reach the uploads folder.
    const std::string padded = R"({"value":7})" + std::string(1024 * 1024, ' ');
    const auto secret = httpRequest(port, "POST", "/api/tags/[DEFAULT]Secret", {{"Content-Type", "application/json"}},
                                    padded);
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->status, 401);
    EXPECT_TRUE(fs::is_empty(data() / "uploads"));

    // Bodies without a token to a public tag hold a small quota of their own ...
    std::vector<std::unique_ptr<RawConnection>> held;
    int refused = 0;
    // 25 bodies of 4 MiB announce 100 MiB together. At least 20 refusals means that at most five,
    // or 20 MiB, are held without a token.
    for (int i = 0; i < 25; ++i) {
        held.push_back(std::make_unique<RawConnection>(port));
        held.back()->send("POST /api/tags/[DEFAULT]Public HTTP/1.1\r\nHost: x\r\n" + bigHeader);
        // A connection that was admitted gets no final answer while the server waits for its body,
        // so its read simply ends after 300 ms and is not counted.
        if (statusOf(held.back()->readUntilClosed(std::chrono::milliseconds(300))) == 507) ++refused;
    }
    EXPECT_GE(refused, 20);
    EXPECT_NE(kordo->output().find("without credentials"), std::string::npos);
    // ... so an administrator's spooled write still finds room.
    const auto write = httpRequest(port, "POST", "/api/tags/[DEFAULT]Public",
                                   {{"Content-Type", "application/json"}, {"Authorization", admin}},
                                   R"({"value":8})" + std::string(512 * 1024, ' '));
    ASSERT_TRUE(write);
    EXPECT_EQ(write->status, 200) << write->body;
    // Closing the held connections gives their reserved room back, which the write without a token
    // below depends on.
    held.clear();
    // And a public write without a token goes through once the room is back.
    const auto anonymous = httpRequest(port, "POST", "/api/tags/[DEFAULT]Public",
                                       {{"Content-Type", "application/json"}}, R"({"value":9})");
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 200) << anonymous->body;
    kordo->signal(SIGTERM);
    EXPECT_EQ(kordo->wait(), 0) << kordo->output();
}

// Uses Expect: 100-continue to see the decision made at the headers: a caller who may use the
// route is asked for the body with 100, one who may not gets 403 and sends nothing.
TEST_F(FrontDoorProcessTest, ATokenWithoutTheRoutesCapabilityIsRefusedBeforeItsBody) {
    writeProject(levelProject());
    const auto [admin, viewer] = makeTokens();
    auto kordo = startKordo({{"KORDO_WEB_SPOOL_QUOTA_MB", "100"}, {"KORDO_WEB_SPOOL_MIN_FREE_MB", "0"}});
    const std::uint16_t port = boundPort(kordo->output());
    ASSERT_NE(port, 0) << kordo->output();
    // Builds the header block alone. The length is announced but no body is added, so the test
    // controls whether one follows.
    const auto head = [](const std::string& line, const std::string& bearer, std::size_t length) {
        return line + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + bearer +
               "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
               std::to_string(length) + "\r\n\r\n";
    };

    // Administrative routes, each announcing a large body that never comes: a
    // Viewer is refused from the headers; an administrator is asked for the body.
    const struct {
        const char* line;
        std::size_t length;
    } routes[] = {
        {"PUT /api/config/tag-groups", 4 * 1024 * 1024},
        {"POST /api/config/restore", 30 * 1024 * 1024},
        {"POST /api/config/users", 4 * 1024 * 1024},
        {"POST /api/tags", 4 * 1024 * 1024},
        {"POST /api/system/shutdown", 4 * 1024 * 1024},
        {"PATCH /api/config/devices/plc", 4 * 1024 * 1024},
    };
    // Each route is tried with both tokens and otherwise identical headers, so the caller's
    // capabilities are what changes the answer.
    for (const auto& route : routes) {
        SCOPED_TRACE(route.line);
        RawConnection refused(port);
        ASSERT_TRUE(refused.send(head(route.line, viewer, route.length)));
        const std::string reply = refused.readUntilClosed(std::chrono::seconds(10));
        EXPECT_EQ(statusOf(reply), 403) << reply.substr(0, 300);
        EXPECT_NE(reply.find("Insufficient capability"), std::string::npos) << reply;
        RawConnection admitted(port);
        ASSERT_TRUE(admitted.send(head(route.line, admin, route.length)));
        // The administrator's request stops here, as its body is not sent and the connection
        // closes with the iteration. So even the shutdown route is admitted without being carried
        // out, and the process is still there for the next route.
        EXPECT_EQ(statusOf(admitted.readUntilClosed(std::chrono::seconds(2))), 100);
    }

    // Viewers holding announced bodies reserve no spool room, so an
    // administrator's large write still finds it.
    std::vector<std::unique_ptr<RawConnection>> held;
    // Thirty announcements of 4 MiB make 120 MiB, more than the 100 MB quota. Had they reserved
    // room, the administrator's write below would find none.
    for (int i = 0; i < 30; ++i) {
        held.push_back(std::make_unique<RawConnection>(port));
        held.back()->send(head("PUT /api/config/tag-groups", viewer, 4 * 1024 * 1024));
        EXPECT_EQ(statusOf(held.back()->readUntilClosed(std::chrono::seconds(1))), 403);
    }
    const auto write = httpRequest(port, "POST", "/api/tags/[DEFAULT]Level",
                                   {{"Content-Type", "application/json"}, {"Authorization", admin}},
                                   R"({"value":8})" + std::string(512 * 1024, ' '));
    ASSERT_TRUE(write);
    EXPECT_EQ(write->status, 200) << write->body;
    held.clear();
    // Checked after a write that was carried out, so it also shows that its spool file has been
    // removed.
    EXPECT_TRUE(fs::is_empty(data() / "uploads"));
    expectHealthy(port);
    kordo->signal(SIGTERM);
    EXPECT_EQ(kordo->wait(), 0) << kordo->output();
}

// Every route that asks for a caller refuses one it may not serve before its
// handler runs, with or without a body: the route's declared access is decided
// in one place. A request without a token meets 401, a Viewer's token 403
// wherever the route lists none of the Viewer's capabilities.
TEST_F(FrontDoorProcessTest, EveryRouteRefusesWhomItsAccessRefusesWithoutABody) {
    // Walks the gateway's own route table, so a route added there is checked without a change
    // here.
    writeProject(levelProject());
    const auto [admin, viewer] = makeTokens();
    arvane::security::auth::CapabilitySet viewerHolds;
    {
        // The Viewer's capabilities are read from the role list and not written out, so the test
        // follows a change to the role. The block ends the manager's life before kordo opens the
        // same files.
        arvane::security::auth::AuthManager auth(kJwtSecret, 1800, (data() / "arvane_users.json").string(), 3600,
                                                 (data() / "arvane_refresh_tokens.json").string());
        for (const auto& role : auth.listRoles())
            if (role.name == "Viewer") viewerHolds = role.capabilities;
    }
    // With an empty set, the loop would expect 403 on routes that a Viewer may in fact use.
    ASSERT_FALSE(viewerHolds.empty());
    auto kordo = startKordo();
    const std::uint16_t port = boundPort(kordo->output());
    ASSERT_NE(port, 0) << kordo->output();
    using arvane::api::RouteAccess;
    int refusedViewer = 0;
    for (const auto& row : arvane::app::gatewayRouteTable()) {
        for (const auto& route : row.routes) {
            // Public routes ask for no caller, so there is no refusal to test.
            if (route.access.kind == RouteAccess::Kind::Public) continue;
            std::string target(route.path);
            if (route.regex) {
                // Cuts the pattern at its first group and puts a real tag there, with its brackets
                // percent-encoded. A pattern like /api/tags/(.+) becomes
                // /api/tags/%5BDEFAULT%5DLevel.
                target = target.substr(0, target.find('(')) + "%5BDEFAULT%5DLevel";
            } else {
                // Replaces each placeholder with "p". In /a/{id}/b the braces are at 3 and 6, so
                // four characters are replaced and /a/p/b remains. The loop ends because the
                // replacement has no brace.
                for (std::size_t open; (open = target.find('{')) != std::string::npos;)
                    target.replace(open, target.find('}', open) - open + 1, "p");
            }
            // Takes the first method of a space-separated list. With a single method find returns
            // npos, and substr then keeps the whole text.
            const std::string method(route.methods.substr(0, route.methods.find(' ')));
            SCOPED_TRACE(method + " " + target);
            // Other kinds that are not public skip the request without a token and go on to the
            // Viewer check.
            if (route.access.kind == RouteAccess::Kind::SignedIn) {
                const auto anonymous = httpRequest(port, method, target);
                ASSERT_TRUE(anonymous);
                EXPECT_EQ(anonymous->status, 401) << anonymous->body;
            }
            // A route that lists no capability is open to any signed-in caller. Otherwise one
            // capability in common with the Viewer is enough.
            bool viewerMay = route.access.capabilities == 0;
            for (const auto capability : viewerHolds) viewerMay = viewerMay || route.access.lists(capability);
            // Routes the Viewer may use are left out, because calling them would run their
            // handlers.
            if (viewerMay) continue;
            const auto refused = httpRequest(port, method, target, {{"Authorization", viewer}});
            ASSERT_TRUE(refused);
            EXPECT_EQ(refused->status, 403) << refused->body;
            ++refusedViewer;
        }
    }
    // Guards against a loop that skipped every route and so would pass without having checked a
    // refusal.
    EXPECT_GT(refusedViewer, 0);
    expectHealthy(port);
    kordo->signal(SIGTERM);
    EXPECT_EQ(kordo->wait(), 0) << kordo->output();
}

// The token is verified once per request, where the request comes in: a
// write whose headers were admitted is carried out as the caller they named,
// even when that token is signed out while the body is still on its way; the
// next request meets the sign-out.
TEST_F(FrontDoorProcessTest, ATokenIsVerifiedOncePerRequestWhenItsHeadersArrive) {
    // The outcome is read back from the Level tag, which starts at 1, so the 8 found at the end
    // can only come from the held write.
    writeProject(levelProject());
    const auto [admin, viewer] = makeTokens();
    auto kordo = startKordo();
    const std::uint16_t port = boundPort(kordo->output());
    ASSERT_NE(port, 0) << kordo->output();

    const std::string body = R"({"value":8})";
    RawConnection write(port);
    ASSERT_TRUE(write.send("POST /api/tags/[DEFAULT]Level HTTP/1.1\r\nHost: x\r\nAuthorization: " + admin +
                           "\r\nConnection: close\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    // The 100 shows that the headers have been admitted. Without waiting for it, the sign-out
    // could overtake the write and the test would depend on timing.
    ASSERT_EQ(statusOf(write.readUntilClosed(std::chrono::seconds(2))), 100);

    const auto logout = httpRequest(port, "POST", "/api/auth/logout", {{"Authorization", admin}});
    ASSERT_TRUE(logout);
    EXPECT_EQ(logout->status, 204);
    // Proves that the token is no longer accepted, so the 200 for the held write below must rest
    // on the check made when its headers came in.
    const auto after = httpRequest(port, "GET", "/api/tags/[DEFAULT]Level", {{"Authorization", admin}});
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 401);
    EXPECT_EQ(after->body, R"({"error":"Invalid or expired token"})");

    // The body goes out on the connection opened before the sign-out and completes the request
    // that is already admitted.
    ASSERT_TRUE(write.send(body));
    const std::string reply = write.readUntilClosed(std::chrono::seconds(5));
    EXPECT_EQ(statusOf(reply), 200) << reply.substr(0, 400);
    // Reads with the Viewer's token, as the administrator's has been signed out.
    const auto read = httpRequest(port, "GET", "/api/tags/[DEFAULT]Level", {{"Authorization", viewer}});
    ASSERT_TRUE(read);
    EXPECT_NE(read->body.find("\"value\":8"), std::string::npos) << read->body;
    expectHealthy(port);
    kordo->signal(SIGTERM);
    EXPECT_EQ(kordo->wait(), 0) << kordo->output();
}

// Fills the server with unfinished requests from many addresses, so that the cap on the total is
// what gets reached, and checks that newcomers are served at the cost of older connections.
TEST_F(FrontDoorProcessTest, SlowClientsFromManyAddressesGiveWayToNewOnes) {
    writeProject(loopbackProject());
    // Started with the soft file limit many shells hand down.
    rlimit hard{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &hard), 0);
    // The hard limit is passed on as it is, so that the soft limit is the one that changes.
    const std::string hardText = hard.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(hard.rlim_max);
    // startKordo cannot be used, because the process has to be launched through prlimit. prlimit
    // replaces itself with the command it is given, so pid() is then kordo's own.
    auto kordo = std::make_unique<ChildProcess>(
        dir_,
        std::vector<std::string>{"/usr/bin/prlimit", "--nofile=1024:" + hardText, kKordo, "--data-dir",
                                 data().string()},
        std::map<std::string, std::string>{{"ARVANE_JWT_SECRET", kJwtSecret}, {"KORDO_WEB_MAX_CONNECTIONS", "60"}},
        "kordo");
    ASSERT_TRUE(kordo->waitForOutput("[Kordo] Startup complete in")) << kordo->output();
    const std::uint16_t port = boundPort(kordo->output());
    ASSERT_NE(port, 0) << kordo->output();
    const std::string limits = readFile("/proc/" + std::to_string(kordo->pid()) + "/limits");
    // The first group captures the soft limit, the second the hard one.
    const std::regex openFiles(R"(Max open files\s+(\S+)\s+(\S+))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(limits, m, openFiles)) << limits;
    // The process was started with a soft limit of 1024, so with a higher hard limit equal values
    // mean that kordo raised the soft one itself.
    EXPECT_EQ(m[1].str(), m[2].str()) << limits;

    // Twenty addresses, five slow clients each: more than the cap holds.
    std::vector<std::unique_ptr<RawConnection>> slow;
    // Three rounds of two clients from each of 20 addresses make 120 connections against a cap of
    // 60. The cap is passed during the second round, when the total reaches 80.
    for (int round = 0; round < 3; ++round) {
        for (int a = 0; a < 20; ++a) {
            const std::string from = "127.0.1." + std::to_string(10 + a);
            for (int i = 0; i < 2; ++i) {
                slow.push_back(std::make_unique<RawConnection>(port, from.c_str()));
                // The blank line that ends the headers is left out, so the request stays
                // unfinished and the connection stays waiting.
                slow.back()->send("POST /api/auth/login HTTP/1.1\r\nHost: x\r\n");
            }
        }
        // Each round, a newcomer is served at once.
        RawConnection health(port, "127.0.2.1");
        ASSERT_TRUE(health.connected());
        health.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(statusOf(health.readUntilClosed(std::chrono::seconds(5))), 200) << "round " << round;
    }
    // An eviction reaches the client a little after the server decides it, later still on a busy
    // machine: look again until the closes arrive or a generous deadline passes.
    int evicted = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        // Counted afresh in each pass, so a connection seen closed before is not added twice.
        evicted = 0;
        for (auto& c : slow) {
            if (!c->closedByServer()) c->readUntilClosed(std::chrono::milliseconds(1));
            if (c->closedByServer()) ++evicted;
        }
    } while (evicted < 120 - 60 && std::chrono::steady_clock::now() < deadline);
    // 120 opened less the 60 that may stay. It is a lower bound because the health checks may push
    // out further ones.
    EXPECT_GE(evicted, 120 - 60);
    EXPECT_NE(kordo->output().find("closed the connection that waited longest"), std::string::npos);
    ASSERT_TRUE(kordo->running());
    kordo->signal(SIGTERM);
    EXPECT_EQ(kordo->wait(), 0) << kordo->output();
}

// Checks two limits on unfinished handshakes: how many one address may hold at a time, and how
// long each may last.
TEST_F(FrontDoorProcessTest, HalfDoneTlsHandshakesHaveADeadlineAndACap) {
    writeProject({{"schemaVersion", 5}, {"kordo", {{"port", 0}, {"bindAddress", "127.0.0.1"}}}});
    // Four handshakes per address and a 2 s deadline, small enough for ten clients to show both
    // limits.
    auto kordo = startKordo({{"KORDO_WEB_TLS_HANDSHAKE_TIMEOUT_S", "2"},
                             {"KORDO_WEB_MAX_TLS_HANDSHAKES_PER_ADDRESS", "4"}});
    // TLS is on in this project, so the port is looked up under the label of the HTTPS line.
    const std::uint16_t port = boundPort(kordo->output(), "HTTPS port");
    ASSERT_NE(port, 0) << kordo->output();

    // Ten connections from one address that never finish a handshake.
    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (int i = 0; i < 10; ++i) {
        stalled.push_back(std::make_unique<RawConnection>(port, "127.0.0.3"));
        ASSERT_TRUE(stalled.back()->connected());
        // The length is given explicitly because the data contains zero bytes; built from a plain
        // C string, it would end at the first of them.
        stalled.back()->send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));  // a ClientHello cut short
    }
    // Counts all connections closed so far, not those closed since the last call, so results can
    // be compared with fixed totals.
    const auto countClosed = [&] {
        int n = 0;
        for (auto& c : stalled) {
            if (!c->closedByServer()) c->readUntilClosed(std::chrono::milliseconds(1));
            if (c->closedByServer()) ++n;
        }
        return n;
    };
    // Half a second is well within the 2 s deadline, so the six closes seen here, ten less the
    // four allowed, come from the cap.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(countClosed(), 6);
    // Another address completes its handshake meanwhile.
    const std::string curl = "curl -sk --max-time 5 -o /dev/null -w '%{http_code}' https://127.0.0.1:" +
                             std::to_string(port) + "/health";
    EXPECT_EQ(commandOutput(curl), "200");
    // The four held ones are cut off at the deadline, not after the idle timeout.
    const auto start = std::chrono::steady_clock::now();
    while (countClosed() < 10 && std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(countClosed(), 10);
    // The loop may run for 15 s, so a late cut-off still ends the loop and is reported here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(kordo->output().find("Refused a TLS connection from 127.0.0.3"), std::string::npos);
    ASSERT_TRUE(kordo->running());
    kordo->signal(SIGTERM);
    EXPECT_EQ(kordo->wait(), 0) << kordo->output();
}

// Breaks a configured certificate and key in five ways. Each time kordo must exit with a reason,
// change neither file, and not fall back to a certificate of its own.
TEST_F(FrontDoorProcessTest, AConfiguredTlsPairThatCannotServeStopsTheStartAndIsLeftAlone) {
    const fs::path cert = dir_ / "operator.crt";
    const fs::path key = dir_ / "operator.key";
    const fs::path otherKey = dir_ / "other.key";
    // Gives each case a fresh matching pair. remove_all is used because an earlier case leaves a
    // folder where the certificate belongs.
    const auto makePair = [&] {
        fs::remove_all(cert);
        fs::remove_all(key);
        ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=operator.example' "
                               "-keyout '" + key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1")
                                  .c_str()),
                  0);
    };
    ASSERT_EQ(std::system(("openssl genrsa -out '" + otherKey.string() + "' 2048 >/dev/null 2>&1").c_str()), 0);
    struct Case {
        std::string name;
        // Runs after makePair and damages one of the two files, so each case has a single fault.
        std::function<void()> breakIt;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"key missing", [&] { fs::remove(key); }, "does not exist"},
        {"certificate missing", [&] { fs::remove(cert); }, "does not exist"},
        {"certificate is a folder", [&] { fs::remove(cert); fs::create_directory(cert); }, "is not a file"},
        {"key of another pair", [&] { fs::copy_file(otherKey, key, fs::copy_options::overwrite_existing); },
         "does not belong"},
        {"certificate not PEM", [&] { std::ofstream(cert) << "not a certificate\n"; }, "not a PEM certificate"},
    };
    // Written once, since the paths stay the same and just the files behind them change from case
    // to case.
    writeProject({{"schemaVersion", 5},
                  {"kordo",
                   {{"port", 0},
                    {"bindAddress", "127.0.0.1"},
                    {"tlsCertPath", cert.string()},
                    {"tlsKeyPath", key.string()}}}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makePair();
        c.breakIt();
        // What exists is recorded after the damage is done. The content is read only from regular
        // files, as a case may leave a folder or nothing at the path.
        const bool certWasFile = fs::is_regular_file(cert);
        const bool keyWasFile = fs::is_regular_file(key);
        const std::string certBefore = certWasFile ? readFile(cert) : "";
        const std::string keyBefore = keyWasFile ? readFile(key) : "";
        // Started directly, because startKordo expects the startup to complete and here it must
        // not.
        ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {{"ARVANE_JWT_SECRET", kJwtSecret}},
                           "kordo");
        // wait() also ensures that the output is read after the process has ended.
        EXPECT_EQ(kordo.wait(), 1) << kordo.output();
        EXPECT_NE(kordo.output().find("cannot be used: "), std::string::npos) << kordo.output();
        EXPECT_NE(kordo.output().find(c.reason), std::string::npos) << kordo.output();
        EXPECT_EQ(kordo.output().find("Generated self-signed TLS certificate"), std::string::npos) << kordo.output();
        // A file that was missing must still be missing afterwards, so kordo may not fill the gap
        // with one of its own.
        EXPECT_EQ(fs::is_regular_file(cert), certWasFile);
        EXPECT_EQ(fs::is_regular_file(key), keyWasFile);
        if (certWasFile) {
            EXPECT_EQ(readFile(cert), certBefore);
        }
        if (keyWasFile) {
            EXPECT_EQ(readFile(key), keyBefore);
        }
        // The default pair in the data folder must not appear either, which would be the trace of
        // a silent fallback.
        EXPECT_FALSE(fs::exists(data() / "certs" / "kordo.crt"));
    }
}

}  // namespace
