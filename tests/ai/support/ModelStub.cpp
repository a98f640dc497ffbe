/*
 * Runs a Node script as a child process and drives it over HTTP on the loopback address. The
 * ModelStub constructor spawns the child, reads its first line of output and takes the port from
 * that JSON; the control methods then go through call, which sends one request and throws unless
 * the status is 200. Child owns the process id and the read end of the pipe and gives both up in
 * stop.
 */
#include "ai/support/ModelStub.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

extern char** environ;

namespace kordo::aitest {

namespace {

size_t collect(char* data, size_t size, size_t count, void* out) {
    // libcurl takes a return value other than the byte count it passed in as a write error and
    // aborts the transfer.
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

LoopbackReply loopbackRequest(std::uint16_t port, const std::string& method, const std::string& path,
                              const std::string& body, bool https) {
    LoopbackReply reply;
    CURL* easy = curl_easy_init();
    const std::string url = (https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port) + path;
    if (https) {
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    if (method != "GET") {
        // libcurl keeps this pointer without copying, so body has to outlive the perform call. The
        // explicit size lets a body with zero bytes go out whole.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
    // A failed transfer leaves status at 0, which call rejects like any other status that is not
    // 200.
    if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(easy);
    return reply;
}

Child::Child(const std::vector<std::string>& args) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child writes its standard output into the pipe and drops the read end, which belongs to
    // the parent.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> argv;
    // These pointers refer to the strings in args, so they are good only while args is alive,
    // which covers the spawn.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // The parent's write end is closed by now. A child that exits early therefore gives firstLine
    // an end of file instead of a wait for the timeout.
    stdout_ = pipeFds[0];
    if (rc != 0) throw std::runtime_error("could not start " + args[0]);
}

Child::~Child() { stop(); }

void Child::stop() {
    // Resetting pid_ after the reap makes a second stop, such as the destructor's, harmless: the
    // number may belong to another process by then.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
}

std::string Child::firstLine() {
    std::string line;
    pollfd fd{stdout_, POLLIN, 0};
    // The 10 s limit applies to each wait. On timeout, end of file or a read error the text so far
    // is returned, possibly without a newline.
    while (line.find('\n') == std::string::npos && ::poll(&fd, 1, 10000) > 0) {
        char buffer[256];
        const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    return line;
}

namespace {
std::vector<std::string> stubArgs(const std::string& cert, const std::string& key) {
    std::vector<std::string> args{"node", KORDO_SOURCE_DIR "/tests/peers/model_stub.js"};
    if (!cert.empty()) {
        args.push_back("0");
        args.push_back(cert);
        args.push_back(key);
    }
    return args;
}
}  // namespace

ModelStub::ModelStub(const std::string& certFile, const std::string& keyFile)
    : https_(!certFile.empty()), child_(stubArgs(certFile, keyFile)) {
    const std::string line = child_.firstLine();
    // With exceptions off, bad text parses to a discarded value, which is not an object, so the
    // error below can quote what the child printed.
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_object()) throw std::runtime_error("the model stub did not start: " + line);
    port_ = parsed.at("port").get<std::uint16_t>();
}

ModelStub::~ModelStub() = default;

std::string ModelStub::call(const std::string& method, const std::string& path, const std::string& body) {
    const LoopbackReply reply = loopbackRequest(port_, method, path, body, https_);
    if (reply.status != 200) throw std::runtime_error("stub control call failed: " + path);
    return reply.body;
}

void ModelStub::script(const nlohmann::json& replies) { call("POST", "/_stub/script", replies.dump()); }
void ModelStub::setDefault(const nlohmann::json& reply) { call("POST", "/_stub/default", reply.dump()); }
nlohmann::json ModelStub::requests() { return nlohmann::json::parse(call("GET", "/_stub/requests", "")); }
void ModelStub::release() { call("POST", "/_stub/release", "{}"); }
void ModelStub::reset() { call("POST", "/_stub/reset", "{}"); }

}  // namespace kordo::aitest
