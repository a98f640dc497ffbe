/*
 * Runs programs under test as child processes and talks to them through captured output, loopback
 * HTTP, Unix datagrams and a headless Chromium. A child's stdout and stderr go to files, which
 * output() rereads in full at each poll, so waiting for a line of text and looking for a port in
 * it need no reader thread. ChildProcess keeps the exit status once the child is reaped, and its
 * other methods rely on that to avoid waiting on or killing a stale pid. Browser drives one page
 * over a pair of pipes: its constructor attaches to the page, and evaluate() and waitFor() depend
 * on the session id obtained there.
 */
#include "support/ProcessSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "security/auth/AuthManager.h"

namespace kordo::testsupport {
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Collects stdout alone; the exit status is dropped, so a failing command shows up just as
// whatever it printed, or as an empty string.
std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// Works on the user and token files in `dataDir` directly, without any server. The result is a
// complete Authorization header value, or an empty string when adding the user, saving or issuing
// the token fails.
std::string adminBearer(const fs::path& dataDir, const std::string& jwtSecret) {
    arvane::security::auth::AuthManager auth(jwtSecret, 1800, (dataDir / "arvane_users.json").string(), 3600,
                                  (dataDir / "arvane_refresh_tokens.json").string());
    if (!auth.addUser("admin", "Correct-Horse-42", "Admin") || !auth.saveUsers()) return {};
    const auto token = auth.issueTokenFor("admin", "Admin");
    return token ? "Bearer " + *token : std::string();
}

// The process id in the name keeps test processes running in parallel apart, for example
// "prefix-4711" and "prefix-4712".
DataDirTest::DataDirTest(const std::string& prefix)
    : dir_(fs::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()))) {}

void DataDirTest::SetUp() {
    // A run that died before TearDown can leave a directory behind, and process ids get reused, so
    // the test starts by clearing it.
    fs::remove_all(dir_);
    fs::create_directories(data());
}

void DataDirTest::TearDown() { fs::remove_all(dir_); }

// Finds the first place where `label` is followed by one space and digits: with label "port", the
// output "port 8080" gives 8080. The label becomes part of a regular expression, so special
// characters in it need escaping. Without a match the result is 0.
std::uint16_t boundPort(const std::string& output, const std::string& label) {
    std::smatch m;
    if (!std::regex_search(output, m, std::regex(label + " ([0-9]+)"))) return 0;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
}

namespace {

std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& env) {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // Settings of the shell or service that runs the tests must not steer the child. A test
        // that wants one of these variables passes it in `env`, which is appended below without
        // this filter.
        if (name.rfind("ARVANE_", 0) == 0 || name == "NOTIFY_SOCKET") continue;
        // A variable the test sets replaces the parent's: the first one wins in a child's lookup.
        if (env.count(name) != 0) continue;
        out.push_back(entry);
    }
    for (const auto& [name, value] : env) out.push_back(name + "=" + value);
    return out;
}

// The result points into the strings of `words`, so that vector must stay alive and unchanged
// until exec has used the pointers. The closing null is the end marker the exec functions require.
std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> out;
    for (auto& w : words) out.push_back(w.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

ChildProcess::ChildProcess(const fs::path& dir, const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env, const std::string& tag)
    : out_(dir / (tag + ".stdout")), err_(dir / (tag + ".stderr")) {
    // All strings and pointer arrays are built before fork(): in a process with several threads,
    // the child may not safely allocate memory between fork() and exec.
    std::vector<std::string> words = argv;
    std::vector<std::string> environment = childEnvironment(env);
    auto argvPointers = pointers(words);
    auto envPointers = pointers(environment);
    // Close-on-exec applies to these descriptors but not to the copies dup2 makes as 1 and 2, so
    // the program inherits its output files just once. Truncation means a second child with the
    // same directory and tag starts with empty files.
    const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The child runs in its own directory, so relative paths it writes (the
    // default web root, say) never land in the test runner's directory.
    const std::string workDir = dir.string();
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Exit codes 126 and 127 tell a missing working directory from a program that could not be
        // executed. _exit skips the exit handlers and stream flushing inherited from the test
        // runner.
        if (::chdir(workDir.c_str()) != 0) ::_exit(126);
        ::execvpe(argvPointers[0], argvPointers.data(), envPointers.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(err);
}

ChildProcess::~ChildProcess() {
    // Once a status is stored the child has been reaped and its pid may belong to another process,
    // so it is signalled here only while no status is known.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
}

void ChildProcess::signal(int sig) const { ::kill(pid_, sig); }

// Reaps the child the first time it is seen to have ended and stores the status, since waitpid can
// deliver it just once. Later calls answer from the stored value.
bool ChildProcess::running() {
    if (status_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // Death by a signal is reported as shells do it: SIGKILL, number 9, gives 128 + 9 = 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

// Polls running() until the child ends or the deadline passes. A child that overstays is killed
// and reaped, and -1 is stored as its status, so a later wait() returns -1 as well.
int ChildProcess::wait(std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (running() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (status_) return *status_;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    status_ = -1;
    return -1;
}

// All of stdout comes first and then all of stderr, so the order of the text says nothing about
// which stream was written first.
std::string ChildProcess::output() const { return readFile(out_) + readFile(err_); }

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (output().find(text) != std::string::npos) return true;
        // The child may have written the text and exited between the read above and this check, so
        // the files are read once more before giving up.
        if (!running()) return output().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::optional<HttpReply> httpRequest(std::uint16_t port, const std::string& method, const std::string& target,
                                     const std::map<std::string, std::string>& headers, const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // Limits each single recv to 20 seconds. When it expires the read loop ends, and whatever has
    // arrived by then is parsed.
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // "Connection: close" makes the server end the connection after its answer, which is how the
    // read loop below recognises the end of the reply without interpreting Content-Length.
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    request += "\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string raw;
    char buffer[8192];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) raw.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    const auto headerEnd = raw.find("\r\n\r\n");
    // Twelve characters are the least that hold a status code: in "HTTP/1.1 200" the version and
    // the space take positions 0 to 8, and the code starts at 9.
    if (raw.size() < 12 || headerEnd == std::string::npos) return std::nullopt;
    HttpReply reply;
    reply.status = std::stoi(raw.substr(9, 3));
    std::istringstream lines(raw.substr(0, headerEnd));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // Names are stored in lower case, so callers must look them up that way. When a header
        // occurs more than once, the last value replaces the earlier ones.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r')) value.pop_back();
        reply.headers[name] = value;
    }
    // The bytes after the blank line are passed on as received; a chunked body keeps its chunk
    // sizes.
    reply.body = raw.substr(headerEnd + 4);
    return reply;
}

DatagramListener::DatagramListener(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), std::min(name.size(), sizeof(address.sun_path) - 1));
    // A leading '@' stands for the abstract socket namespace of Linux, where the first byte is
    // zero and no file is created.
    if (name[0] == '@') address.sun_path[0] = '\0';
    // The exact length matters, because in an abstract name trailing zero bytes count as part of
    // the name. "@abc" gives 2 + 4 = 6 bytes.
    const auto length = static_cast<socklen_t>(sizeof(address.sun_family) + name.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
}

DatagramListener::~DatagramListener() { ::close(fd_); }

// Returns one datagram, cut to 256 bytes, or an empty string when none arrives in time.
std::string DatagramListener::receive(std::chrono::seconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count() * 1000)) <= 0) return {};
    char buffer[256];
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

bool chromiumAvailable() { return ::access("/usr/bin/chromium", X_OK) == 0; }

// Starts the browser with its debugging protocol on descriptors 3 (commands in) and 4 (replies
// out), then attaches to the first page. If that does not succeed in time, sessionId_ stays empty
// and evaluate() returns nothing.
Browser::Browser(const fs::path& profileDir, const std::string& url) {
    int commands[2];
    int replies[2];
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(replies, O_CLOEXEC) != 0) return;
    std::vector<std::string> words = {"/usr/bin/chromium",
                                      "--headless",
                                      "--no-sandbox",
                                      "--disable-gpu",
                                      "--disable-background-networking",
                                      "--disable-component-update",
                                      "--disable-sync",
                                      "--no-first-run",
                                      "--remote-debugging-pipe",
                                      "--user-data-dir=" + profileDir.string(),
                                      url};
    auto argv = pointers(words);
    profileDir_ = profileDir;
    pid_ = ::fork();
    if (pid_ == 0) {
        // Its own process group, so the helpers it spawns (network service,
        // renderers) can be stopped with it before the profile is removed.
        ::setpgid(0, 0);
        ::dup2(commands[0], 3);
        ::dup2(replies[1], 4);
        // dup2 onto the same number keeps close-on-exec; the browser needs both.
        ::fcntl(3, F_SETFD, 0);
        ::fcntl(4, F_SETFD, 0);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(commands[0]);
    ::close(replies[1]);
    // The parent has closed its copies of the browser's pipe ends, so a read returns end of file
    // once no browser process holds the reply pipe any more.
    toBrowser_ = commands[1];
    fromBrowser_ = replies[0];

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The page target may not exist yet right after the start, so the list is fetched again until
    // one can be attached.
    while (sessionId_.empty() && std::chrono::steady_clock::now() < end) {
        if (const auto targets = call("Target.getTargets", "{}", "")) {
            const auto doc = nlohmann::json::parse(*targets, nullptr, false);
            for (const auto& t : doc.value("targetInfos", nlohmann::json::array())) {
                if (t.value("type", "") != "page") continue;
                // With "flatten", page commands travel over this same pipe and are told apart by a
                // sessionId field, which call() adds.
                const auto attached = call("Target.attachToTarget",
                                           nlohmann::json{{"targetId", t["targetId"]}, {"flatten", true}}.dump(), "");
                if (attached) sessionId_ = nlohmann::json::parse(*attached, nullptr, false).value("sessionId", "");
                break;
            }
        }
        if (sessionId_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

Browser::~Browser() {
    if (toBrowser_ >= 0) ::close(toBrowser_);
    if (fromBrowser_ >= 0) ::close(fromBrowser_);
    if (pid_ > 0) {
        ::kill(-pid_, SIGTERM);
        // The group gets ten seconds to end after SIGTERM before it is killed. waitpid returns 0
        // as long as the browser itself is still running.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int st = 0;
        while (::waitpid(pid_, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(-pid_, SIGKILL);
                ::waitpid(pid_, &st, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Helpers outliving the browser keep writing into the profile.
        ::kill(-pid_, SIGKILL);
        // Signal 0 delivers nothing and just tests whether the group still has a member, so the
        // profile is not removed while a helper can still write to it.
        const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (::kill(-pid_, 0) == 0 && std::chrono::steady_clock::now() < gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!profileDir_.empty()) {
        // A removal can still fail if a file appears while the directory is being emptied, so it
        // is tried up to 50 times, 50 ms apart.
        for (int attempt = 0; attempt < 50; ++attempt) {
            std::error_code ec;
            fs::remove_all(profileDir_, ec);
            if (!ec) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

// Sends one command and reads until the reply with the same id arrives, for at most about 20
// seconds. Returns the "result" part as JSON text, or nothing on a write error, a protocol error,
// a closed pipe or a timeout. `paramsJson` must be valid JSON, since parsing it here throws
// otherwise.
std::optional<std::string> Browser::call(const std::string& method, const std::string& paramsJson,
                                         const std::string& sessionId) {
    const int id = nextId_++;
    nlohmann::json message{{"id", id}, {"method", method}, {"params", nlohmann::json::parse(paramsJson)}};
    if (!sessionId.empty()) message["sessionId"] = sessionId;
    std::string text = message.dump();
    // Messages on the pipe are separated by a zero byte in both directions.
    text.push_back('\0');
    if (::write(toBrowser_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        std::size_t zero;
        // One read can bring several messages or part of one. Complete ones are taken off the
        // front, and the rest stays in buffered_, even across calls.
        while ((zero = buffered_.find('\0')) != std::string::npos) {
            const auto reply = nlohmann::json::parse(buffered_.substr(0, zero), nullptr, false);
            buffered_.erase(0, zero + 1);
            // Events carry no id and are dropped here, as is a late answer to an earlier call that
            // timed out.
            if (reply.is_object() && reply.value("id", -1) == id) {
                if (!reply.contains("result")) return std::nullopt;
                return reply["result"].dump();
            }
        }
        pollfd p{fromBrowser_, POLLIN, 0};
        // The short poll lets the loop check its deadline even when the browser sends nothing.
        if (::poll(&p, 1, 200) <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::read(fromBrowser_, chunk, sizeof(chunk));
        if (n <= 0) return std::nullopt;
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// Returns the value as JSON text, so the expression 1+1 gives 2 and a string comes back with its
// quotes. An undefined result has no "value" and yields nothing.
std::optional<std::string> Browser::evaluate(const std::string& expression) {
    if (sessionId_.empty()) return std::nullopt;
    const auto result = call("Runtime.evaluate",
                             nlohmann::json{{"expression", expression}, {"returnByValue", true}}.dump(), sessionId_);
    if (!result) return std::nullopt;
    const auto doc = nlohmann::json::parse(*result, nullptr, false);
    if (!doc.is_object() || !doc.contains("result") || !doc["result"].contains("value")) return std::nullopt;
    return doc["result"]["value"].dump();
}

// `expected` is compared with the JSON text from evaluate(), so a string has to include its double
// quotes. A failed evaluation counts as not yet equal and is retried. The deadline is checked
// between evaluations, so a slow one can run past it.
bool Browser::waitFor(const std::string& expression, const std::string& expected, std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (evaluate(expression) == expected) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace kordo::testsupport
