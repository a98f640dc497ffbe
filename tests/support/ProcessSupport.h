#pragma once
// Helpers for tests that run the real kordo binary and talk to it: a child
// process, a minimal HTTP/1.1 client for 127.0.0.1, a datagram listener for
// the readiness notice, and headless Chromium driven over its DevTools pipe.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kordo::testsupport {

// The gateway binary of this build, and the JWT secret the process tests give
// it. Test files name them with a using-declaration, which, unlike a
// definition of their own, may repeat when files compile in one batch.
inline const std::string kKordo = KORDO_BINARY_DIR "/src/kordo";
inline const std::string kJwtSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string readFile(const std::filesystem::path& path);

// Standard output of a shell command, e.g. the sqlite3 tool reading a
// database the way an operator would.
std::string commandOutput(const std::string& command);

// An administrator account made in `dataDir` with the gateway's own account
// code, and a bearer header value ("Bearer ...") for it signed with
// `jwtSecret` (the secret the gateway is then given); empty on failure.
std::string adminBearer(const std::filesystem::path& dataDir, const std::string& jwtSecret);

// A test with a fresh folder of its own (`dir_`, named after `prefix` and
// the process id) holding an empty data directory; removed afterwards.
class DataDirTest : public ::testing::Test {
protected:
    explicit DataDirTest(const std::string& prefix);
    void SetUp() override;
    void TearDown() override;
    std::filesystem::path data() const { return dir_ / "data"; }

    std::filesystem::path dir_;
};

// The port the gateway announced on its log ("HTTP port 41234"), or 0.
std::uint16_t boundPort(const std::string& output, const std::string& label = "HTTP port");

class ChildProcess {
public:
    // `env` entries are added to the parent's environment minus ARVANE_* and
    // NOTIFY_SOCKET; stdout and stderr go to files in `dir`.
    ChildProcess(const std::filesystem::path& dir, const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env = {}, const std::string& tag = "child");
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }
    void signal(int sig) const;
    // Exit status, or -1 when the deadline passed (the child is then killed).
    int wait(std::chrono::seconds deadline = std::chrono::seconds(60));
    bool running();
    std::string output() const;
    // Polls the combined output until `text` shows up or the child ends.
    bool waitForOutput(const std::string& text, std::chrono::seconds deadline = std::chrono::seconds(60));

private:
    std::filesystem::path out_;
    std::filesystem::path err_;
    int pid_ = -1;
    std::optional<int> status_;
};

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

std::optional<HttpReply> httpRequest(std::uint16_t port, const std::string& method, const std::string& target,
                                     const std::map<std::string, std::string>& headers = {},
                                     const std::string& body = {});

class DatagramListener {
public:
    explicit DatagramListener(const std::string& name);  // "@x" = abstract
    ~DatagramListener();
    bool bound() const { return bound_; }
    std::string receive(std::chrono::seconds timeout);

private:
    int fd_ = -1;
    bool bound_ = false;
};

// Headless Chromium with a fresh profile, driven over --remote-debugging-pipe.
// The profile folder is removed when the browser goes.
class Browser {
public:
    Browser(const std::filesystem::path& profileDir, const std::string& url);
    ~Browser();
    bool started() const { return pid_ > 0; }
    // Evaluates an expression in the page; the result's JSON text, or nothing.
    std::optional<std::string> evaluate(const std::string& expression);
    // Polls `expression` until it evaluates to the JSON text `expected`.
    bool waitFor(const std::string& expression, const std::string& expected, std::chrono::seconds deadline);

private:
    std::optional<std::string> call(const std::string& method, const std::string& paramsJson,
                                    const std::string& sessionId);
    std::filesystem::path profileDir_;
    int pid_ = -1;
    int toBrowser_ = -1;
    int fromBrowser_ = -1;
    int nextId_ = 1;
    std::string buffered_;
    std::string sessionId_;
};

bool chromiumAvailable();

}  // namespace kordo::testsupport
