// The real kordo binary as a child process: first boot on an empty data
// directory, the start-up gate with its splash page in a real browser, the
// readiness notice, the shutdown route and the refusals that stop start-up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "security/auth/AuthManager.h"
#include "support/ProcessSupport.h"

namespace {

namespace fs = std::filesystem;
using kordo::testsupport::commandOutput;
using kordo::testsupport::boundPort;
using kordo::testsupport::ChildProcess;
using kordo::testsupport::DatagramListener;
using kordo::testsupport::httpRequest;
using kordo::testsupport::readFile;

using kordo::testsupport::kKordo;
using kordo::testsupport::kJwtSecret;

// Each test works in its own directory, with data() inside it as the gateway's data directory. The
// fixture starts no gateway: a test writes its project first and then builds a ChildProcess as a
// local, so that object is gone before TearDown deletes the files.
class GatewayProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps simultaneous runs of this binary apart and the test name keeps the
        // tests of one run apart. Process 4321 running a test called Foo gets
        // kordo-gateway-4321-Foo.
        dir_ = fs::temp_directory_path() / ("kordo-gateway-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a run that died early may have left a directory of this name.
        // Old users, secrets or tokens in it would change what the gateway does at boot. Removing
        // a path that does not exist is not an error.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "data");
    }
    // Also runs after a failed ASSERT, so the files do not outlive a failure. That is why the
    // assertions print the child's output.
    void TearDown() override { fs::remove_all(dir_); }

    fs::path data() const { return dir_ / "data"; }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file, so a gateway started on the next line reads the whole document. An earlier project is
    // replaced. data() must already exist.
    void writeProject(const nlohmann::json& doc) const { std::ofstream(data() / "arvane_project.json") << doc.dump(); }
    // A loopback HTTP listener on a port the system picks.
    static nlohmann::json loopbackProject() {
        // With port 0 the number is known only once the gateway has bound it, so tests read it
        // back from the output with boundPort. The document is returned by value and callers may
        // change it freely.
        return {{"schemaVersion", 5}, {"kordo", {{"port", 0}, {"tlsDisable", true}, {"bindAddress", "127.0.0.1"}}}};
    }

    fs::path dir_;
};

// Reduces a fingerprint to its hex digits in upper case, so that separators, letter case and a
// trailing newline do not matter: "ab:0c\n" becomes "AB0C". Cut off any label first, because words
// contain hex letters too; "Fingerprint" alone would add "FE".
std::string upperHex(std::string text) {
    std::string out;
    for (const char c : text) {
        // The character functions are undefined for negative values, which a plain char can hold,
        // hence the cast.
        if (std::isxdigit(static_cast<unsigned char>(c))) out.push_back(static_cast<char>(std::toupper(c)));
    }
    return out;
}

mode_t modeOf(const fs::path& p) {
    // Zeroed so that a failed stat yields mode 0. That never equals 0600, so a missing file fails
    // the comparison.
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type and the special bits: a regular file with 0100600 gives 0600.
    return st.st_mode & 0777;
}

TEST_F(GatewayProcessTest, FirstBootOnAnEmptyDataDirectoryReachesReady) {
    // The default project listens on 8080 and 8443 on every interface; a
    // private network namespace keeps those ports away from everything else.
    if (std::system("unshare --net true >/dev/null 2>&1") != 0) {
        // Skipping returns from the test at once, so nothing below runs without the namespace.
        GTEST_SKIP() << "needs a private network namespace (unshare --net), which this machine refuses";
    }
    // Removes the directory SetUp made, so the gateway has to create it. The notify socket lies
    // beside it in dir_ and is not affected.
    fs::remove_all(data());
    const fs::path notify = dir_ / "notify.sock";
    // Bound before the child starts, because a notice sent to a socket that does not exist yet
    // would be lost. It has to be a path: abstract socket names belong to a network namespace and
    // could not be reached from the child's private one.
    DatagramListener listener(notify.string());
    ASSERT_TRUE(listener.bound());

    // unshare replaces itself with kordo instead of forking, so the signal and the exit status
    // further down are those of the gateway. Its ports cannot be reached from this process, so the
    // test judges by files and output only.
    ChildProcess kordo(dir_, {"unshare", "--net", kKordo, "--data-dir", data().string()},
                       {{"NOTIFY_SOCKET", notify.string()}}, "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    EXPECT_EQ(listener.receive(std::chrono::seconds(30)), "READY=1\n");

    const auto project = nlohmann::json::parse(readFile(data() / "arvane_project.json"));
    EXPECT_EQ(project["kordo"]["port"], 8080);
    EXPECT_EQ(project["kordo"]["httpsPort"], 8443);
    EXPECT_EQ(project["defaultTagAccess"], "restricted");

    const auto secrets = nlohmann::json::parse(readFile(data() / "arvane_secrets.json"));
    EXPECT_EQ(secrets["jwtSecret"].get<std::string>().size(), 64u);
    EXPECT_EQ(modeOf(data() / "arvane_secrets.json"), 0600u);

    const fs::path cert = data() / "certs" / "kordo.crt";
    ASSERT_TRUE(fs::exists(cert));
    std::smatch logged;
    // A named copy is needed because the match results keep iterators into the searched string.
    const std::string out = kordo.output();
    ASSERT_TRUE(std::regex_search(out, logged, std::regex("HTTPS certificate SHA-256 fingerprint: ([0-9A-Fa-f:]+)")))
        << out;
    // openssl computes the fingerprint from the certificate on disk, which gives a value
    // independent of the one the gateway logged.
    const std::string openssl = commandOutput("openssl x509 -in '" + cert.string() + "' -noout -fingerprint -sha256");
    ASSERT_NE(openssl.find('='), std::string::npos) << openssl;
    // Only the part after '=' is compared, since the label before it contains hex letters.
    EXPECT_EQ(upperHex(logged[1]), upperHex(openssl.substr(openssl.find('=') + 1)));

    const fs::path token = data() / "arvane_first_boot.txt";
    ASSERT_TRUE(fs::exists(token));
    EXPECT_EQ(modeOf(token), 0600u);
    // The token stands alone on a line, indented by four spaces. The commissioning test below
    // extracts it by the same layout, so a change of format affects both.
    EXPECT_TRUE(std::regex_search(readFile(token), std::regex("\n    [0-9a-f]{64}\n")));
    EXPECT_NE(out.find("\n*** ARVANE KORDO IS NOT COMMISSIONED ***\nOpen this Kordo in a browser to create the first "
                       "administrator.\nFrom this machine, no token is required.\nFrom elsewhere, use the one-time "
                       "token in: " + token.string() + "\n"),
              std::string::npos)
        << out;

    kordo.signal(SIGTERM);
    EXPECT_EQ(kordo.wait(), 0) << kordo.output();
    EXPECT_NE(kordo.output().find("[Kordo] Kordo stopped cleanly."), std::string::npos);
}

// Sends the same request twice, first with a made-up token and then with the one from the file.
// The refusal must leave commissioning open, or the second request could not answer 201.
TEST_F(GatewayProcessTest, ForwardedCommissioningTakesTheTokenTheGatewayWrote) {
    writeProject(loopbackProject());
    ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {}, "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    const std::uint16_t port = boundPort(kordo.output());
    ASSERT_NE(port, 0) << kordo.output();
    std::smatch found;
    // Kept in a variable because found points into it and is still read when the header is
    // replaced below.
    const std::string file = readFile(data() / "arvane_first_boot.txt");
    ASSERT_TRUE(std::regex_search(file, found, std::regex("\n    ([0-9a-f]{64})\n"))) << file;

    // A forwarded request counts as remote: only the token in the file opens it.
    std::map<std::string, std::string> headers{{"Content-Type", "application/json"},
                                               {"X-Forwarded-For", "203.0.113.9"},
                                               {"X-Arvane-Commissioning-Token", std::string(64, 'f')}};
    const std::string credentials = R"({"username":"ada","password":"correct-horse-1"})";
    const auto wrong = httpRequest(port, "POST", "/api/commissioning/admin", headers, credentials);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401) << wrong->body;
    EXPECT_EQ(nlohmann::json::parse(wrong->body)["code"], "COMMISSIONING_TOKEN_INVALID");
    // Only this header changes between the two requests, so the different answers can come from
    // nothing but the token.
    headers["X-Arvane-Commissioning-Token"] = found[1];
    const auto created = httpRequest(port, "POST", "/api/commissioning/admin", headers, credentials);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 201) << created->body;

    kordo.signal(SIGTERM);
    EXPECT_EQ(kordo.wait(), 0) << kordo.output();
}

// Follows one gateway from the closed gate to its exit. The order matters: account and listener
// exist before the start, the splash is checked while the hold lasts, and the shutdown request
// comes last because it ends the process.
TEST_F(GatewayProcessTest, HeldGateShowsTheSplashThenReloadsIntoTheFrontEndAndStopsOnRequest) {
    fs::create_directories(dir_ / "web");
    std::ofstream(dir_ / "web" / "index.html")
        << "<!doctype html><html><head><title>Placeholder front-end</title></head><body>front-end</body></html>";
    writeProject(loopbackProject());
    // An administrator made with the gateway's own account code, and a token
    // signed with the secret the gateway is told to use.
    std::string bearer;
    {
        // The inner block destroys this manager before the gateway starts on the same two files.
        // The secret must equal the ARVANE_JWT_SECRET passed to the child, or the bearer token
        // would not verify.
        arvane::security::auth::AuthManager auth(kJwtSecret, 1800, (data() / "arvane_users.json").string(), 3600,
                                      (data() / "arvane_refresh_tokens.json").string());
        ASSERT_TRUE(auth.addUser("admin", "Correct-Horse-42", "Admin"));
        // The gateway is another process and learns of the account only through the file.
        ASSERT_TRUE(auth.saveUsers());
        const auto token = auth.issueTokenFor("admin", "Admin");
        ASSERT_TRUE(token);
        bearer = "Bearer " + *token;
    }
    // A leading '@' is the usual notation for an abstract socket name, which leaves no file
    // behind. It works here because this child shares the test's network namespace; the process id
    // keeps parallel runs apart.
    const std::string abstractName = "@kordo-gateway-test-" + std::to_string(::getpid());
    DatagramListener listener(abstractName);
    ASSERT_TRUE(listener.bound());

    ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()},
                       {{"ARVANE_STARTUP_HOLD_MS", "15000"},  // room for a browser start on a busy machine
                        {"ARVANE_WEB_DIST", (dir_ / "web").string()},
                        {"ARVANE_JWT_SECRET", kJwtSecret},
                        {"NOTIFY_SOCKET", abstractName}},
                       "kordo");
    // The checks that follow are valid only while the gate is closed, so the test waits for the
    // message that the hold has begun.
    ASSERT_TRUE(kordo.waitForOutput("holding the startup gate closed")) << kordo.output();
    const std::uint16_t port = boundPort(kordo.output());
    ASSERT_NE(port, 0) << kordo.output();

    const auto starting = httpRequest(port, "GET", "/health/startup");
    ASSERT_TRUE(starting);
    EXPECT_EQ(starting->status, 503);
    const auto startingDoc = nlohmann::json::parse(starting->body);
    EXPECT_EQ(startingDoc["status"], "starting");
    EXPECT_EQ(startingDoc["phase"], "Warming web assets");
    EXPECT_EQ(httpRequest(port, "GET", "/health/ready")->status, 503);

    // Lives outside the if block so that the same page is still open when the gate has opened and
    // its title is checked again.
    std::optional<kordo::testsupport::Browser> browser;
    if (kordo::testsupport::chromiumAvailable()) {
        browser.emplace(dir_ / "chromium-profile", "http://127.0.0.1:" + std::to_string(port) + "/");
        // Expected values are written as JSON, so strings carry their own quotes while the count
        // of marks below is a bare 2.
        ASSERT_TRUE(browser->waitFor("document.title", "\"Arvane Kordo — Starting\"", std::chrono::seconds(60)));
        // The title is parsed before the body, so the body is waited for too.
        EXPECT_TRUE(browser->waitFor("document.querySelector('.sub')?.textContent", "\"Kordo starting\"",
                                     std::chrono::seconds(30)));
        // Our own product mark, one variant per theme, drawn inline.
        EXPECT_TRUE(browser->waitFor("document.querySelectorAll('.card svg.mark').length", "2",
                                     std::chrono::seconds(30)));
        EXPECT_TRUE(browser->waitFor("document.getElementById('phase').textContent", "\"Warming web assets\"",
                                     std::chrono::seconds(30)));
    }

    // The gate opens after the hold; the readiness notice follows.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::optional<kordo::testsupport::HttpReply> ready;
    // No answer and an answer other than 200 are both retried. The 60 s limit leaves ample room
    // beyond the 15000 ms hold.
    while (std::chrono::steady_clock::now() < deadline) {
        ready = httpRequest(port, "GET", "/health/startup");
        if (ready && ready->status == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(ready && ready->status == 200);
    EXPECT_EQ(nlohmann::json::parse(ready->body)["status"], "ready");
    EXPECT_EQ(listener.receive(std::chrono::seconds(30)), "READY=1\n");
    EXPECT_EQ(httpRequest(port, "GET", "/health/ready")->status, 200);

    // The test never navigates the browser, so the new title shows that the splash page moved on
    // by itself.
    if (browser) {
        EXPECT_TRUE(browser->waitFor("document.title", "\"Placeholder front-end\"", std::chrono::seconds(30)));
    } else {
        std::printf("chromium is not installed: the browser part of this test did not run\n");
    }

    // The system tags are live and reach the status document (metrics every
    // fifth heartbeat, the status worker every two seconds).
    nlohmann::json statusDoc;
    // The document is polled because the counters fill in some time after readiness. A missing
    // handleCount reads as 0 and means another round; after a timeout the last document is kept
    // and the expectations below report on it.
    const auto statusDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < statusDeadline) {
        const auto status = httpRequest(port, "GET", "/api/status", {{"Authorization", bearer}});
        ASSERT_TRUE(status);
        statusDoc = nlohmann::json::parse(status->body);
        if (statusDoc.value("handleCount", 0) > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(statusDoc["detail"], "full");
    // A literal that has to change together with the version the gateway reports.
    EXPECT_EQ(statusDoc["version"], "2026.25");
    EXPECT_GT(statusDoc.value("handleCount", 0), 0) << statusDoc.dump();
    EXPECT_EQ(statusDoc["memoryGrowthState"], "learning");
    EXPECT_EQ(statusDoc["resourceHealth"], "ok");
    EXPECT_GT(statusDoc["tagCount"].get<int>(), 15);

    // Sent without a token first. The gateway must refuse it and stay up, or the authorised
    // request that follows would get no 202.
    EXPECT_EQ(httpRequest(port, "POST", "/api/system/shutdown")->status, 401);
    const auto accepted = httpRequest(port, "POST", "/api/system/shutdown", {{"Authorization", bearer}});
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 202) << accepted->body;
    EXPECT_EQ(nlohmann::json::parse(accepted->body)["status"], "accepted");
    // No signal is sent in this test, so the exit can only come from the accepted request.
    EXPECT_EQ(kordo.wait(), 0) << kordo.output();
    const std::string out = kordo.output();
    EXPECT_NE(out.find("[SystemController] Shutdown requested by 'admin' (Admin) from 127.0.0.1."), std::string::npos);
    // The web directory holds just the index page of 99 bytes, hence one file and 0 KB.
    EXPECT_NE(out.find("[Kordo] Warmed 1 web asset files (0 KB)"), std::string::npos);
    EXPECT_NE(out.find("[Kordo] ARVANE_WEB_DIST override: " + (dir_ / "web").string()), std::string::npos);
    EXPECT_NE(out.find("[Kordo] Kordo stopped cleanly."), std::string::npos);
}

// Each case must make the process exit by itself with status 1 and name its reason, without
// reaching either the start-up or the clean-stop message.
TEST_F(GatewayProcessTest, ConfigurationsThatCannotRunExitWithStatusOne) {
    struct Case {
        nlohmann::json kordo;
        nlohmann::json tagGroups;
        std::string failure;
    };
    // The first two cases keep a working listener and break one tag group field each, a rate that
    // is text and an unknown mode. The third has no tag groups and switches both listeners off.
    const Case cases[] = {
        {loopbackProject()["kordo"], nlohmann::json::array({{{"name", "fast"}, {"rateMs", "soon"}}}),
         "[Kordo] Bootstrap failed: Tag group configuration is invalid — refusing to start."},
        {loopbackProject()["kordo"], nlohmann::json::array({{{"name", "slow"}, {"mode", "sometimes"}}}),
         "[Kordo] Bootstrap failed: Tag group configuration is invalid — refusing to start."},
        {{{"port", 0}, {"tlsDisable", true}, {"httpDisable", true}}, nullptr,
         "[Kordo] Bootstrap failed: kordo.tlsDisable and kordo.httpDisable are both set"},
    };
    for (const auto& c : cases) {
        nlohmann::json project = loopbackProject();
        // Replaces the whole section instead of merging, so the third case has no bindAddress.
        project["kordo"] = c.kordo;
        // A null means the key is left out of the project altogether.
        if (!c.tagGroups.is_null()) project["tagGroups"] = c.tagGroups;
        writeProject(project);
        // Built inside the loop, so one child is gone before the next case rewrites the project in
        // the same data directory.
        ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {}, "kordo");
        EXPECT_EQ(kordo.wait(), 1) << kordo.output();
        const std::string out = kordo.output();
        EXPECT_NE(out.find(c.failure), std::string::npos) << out;
        EXPECT_EQ(out.find("Kordo stopped cleanly"), std::string::npos);
        EXPECT_EQ(out.find("Startup complete"), std::string::npos);
    }
}

TEST_F(GatewayProcessTest, DevModeWithoutTlsListensOnLoopbackOnly) {
    nlohmann::json project = loopbackProject();
    project["kordo"] = {{"port", 0}, {"devMode", true}, {"bindAddress", "0.0.0.0"}};
    writeProject(project);
    ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {}, "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    const std::string out = kordo.output();
    EXPECT_NE(out.find("[Kordo] Listening on 127.0.0.1: HTTP port"), std::string::npos) << out;
    EXPECT_NE(out.find("Transport encryption is OFF (devMode)"), std::string::npos);
    EXPECT_EQ(httpRequest(boundPort(out), "GET", "/health")->status, 200);
    kordo.signal(SIGINT);
    EXPECT_EQ(kordo.wait(), 0) << kordo.output();
}

// A peer that takes the connection into its backlog and never answers.
class SilentPeer {
public:
    SilentPeer() {
        // Close-on-exec keeps the gateway, which is started later, from inheriting this
        // descriptor.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        // The steps run in order and stop at the first failure. sin_port is still 0 here, so bind
        // lets the system choose a port and getsockname writes the chosen one back into addr.
        // Nothing calls accept: the kernel completes connections into the backlog of 8 by itself.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            // Leaves port_ at 0, which the test checks for; the destructor still closes a socket
            // that was opened.
            return;
        }
        port_ = ntohs(addr.sin_port);
    }
    ~SilentPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

TEST_F(GatewayProcessTest, TheStatusDocumentCountsTheConfiguredDevices) {
    // Declared before the gateway and therefore destroyed after it, so the port stays open for as
    // long as the child object exists.
    SilentPeer peer;
    ASSERT_NE(peer.port(), 0);
    nlohmann::json project = loopbackProject();
    // The explicit array call keeps the single device a list of one object. The timeout of 120000
    // ms is twice the 60 s allowed to each polling loop below.
    project["deviceConnections"] = nlohmann::json::array(
        {{{"name", "plc"},
          {"driver", "modbus-tcp"},
          {"pollRateMs", 100},
          {"timeoutMs", 120000},
          {"endpoint", "modbus-tcp://127.0.0.1:" + std::to_string(peer.port())}}});
    // The tag refers to the device by its name, so "plc" must match the entry above.
    project["providers"] = nlohmann::json::array(
        {{{"name", "DEFAULT"},
          {"tags", nlohmann::json::array(
                       {{{"path", "Level"}, {"type", "device"}, {"device", "plc"}, {"address", "HR5"},
                         {"dataType", "int"}}})}}});
    writeProject(project);
    std::string bearer;
    {
        arvane::security::auth::AuthManager auth(kJwtSecret, 1800, (data() / "arvane_users.json").string(), 3600,
                                      (data() / "arvane_refresh_tokens.json").string());
        ASSERT_TRUE(auth.addUser("admin", "Correct-Horse-42", "Admin"));
        ASSERT_TRUE(auth.saveUsers());
        const auto token = auth.issueTokenFor("admin", "Admin");
        ASSERT_TRUE(token);
        bearer = "Bearer " + *token;
    }

    ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {{"ARVANE_JWT_SECRET", kJwtSecret}}, "kordo");
    ASSERT_TRUE(kordo.waitForOutput("[Kordo] Startup complete in")) << kordo.output();
    const std::uint16_t port = boundPort(kordo.output());
    ASSERT_NE(port, 0) << kordo.output();

    nlohmann::json statusDoc;
    const auto statusDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < statusDeadline) {
        const auto status = httpRequest(port, "GET", "/api/status", {{"Authorization", bearer}});
        ASSERT_TRUE(status);
        statusDoc = nlohmann::json::parse(status->body);
        // A missing deviceTotal counts as 0, so the loop goes on until the status document
        // includes the device or the time is up.
        if (statusDoc.value("deviceTotal", 0) > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_EQ(statusDoc.value("deviceTotal", 0), 1) << statusDoc.dump();

    // The first-scan wait ends, whatever the device does.
    bool complete = false;
    const auto scanDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Each round reads a fresh document and sleeps only if the scan is still open, so the loop
    // ends as soon as the flag turns true.
    while (!complete && std::chrono::steady_clock::now() < scanDeadline) {
        const auto doc = nlohmann::json::parse(httpRequest(port, "GET", "/health/startup")->body);
        complete = doc["firstScan"]["complete"] == true;
        if (!complete) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_TRUE(complete);

    kordo.signal(SIGINT);
    // The peer has never answered, so a device request may still be pending at the stop. The wait
    // is as long as the configured device timeout.
    EXPECT_EQ(kordo.wait(std::chrono::seconds(120)), 0) << kordo.output();
}

// The hold is set to 600000 ms, ten minutes, while the exit is awaited for 60 s. Leaving in time
// is possible only if the signal cuts the hold short.
TEST_F(GatewayProcessTest, AStopDuringTheStartUpHoldEndsTheHoldAndExitsCleanly) {
    writeProject(loopbackProject());
    ChildProcess kordo(dir_, {kKordo, "--data-dir", data().string()}, {{"ARVANE_STARTUP_HOLD_MS", "600000"}},
                       "kordo");
    // The signal must not be sent before this message, or it could arrive ahead of the hold and
    // test something else.
    ASSERT_TRUE(kordo.waitForOutput("holding the startup gate closed")) << kordo.output();
    kordo.signal(SIGTERM);
    EXPECT_EQ(kordo.wait(std::chrono::seconds(60)), 0) << kordo.output();
    EXPECT_NE(kordo.output().find("[Kordo] Kordo stopped cleanly."), std::string::npos);
}

}  // namespace
