#include "ai/support/ModelStub.h"

#include <curl/curl.h>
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
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

LoopbackReply loopbackRequest(std::uint16_t port, const std::string& method, const std::string& path,
                              const std::string& body) {
    LoopbackReply reply;
    CURL* easy = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    if (method != "GET") {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
    if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(easy);
    return reply;
}

ModelStub::ModelStub() {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    const std::string script = KORDO_SOURCE_DIR "/tests/peers/model_stub.js";
    std::vector<char*> argv{const_cast<char*>("node"), const_cast<char*>(script.c_str()), nullptr};
    const int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    stdout_ = pipeFds[0];
    if (rc != 0) throw std::runtime_error("could not start node");
    std::string line;
    pollfd fd{stdout_, POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&fd, 1, 10000) > 0) {
        char buffer[256];
        const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_object()) throw std::runtime_error("the model stub did not start: " + line);
    port_ = parsed.at("port").get<std::uint16_t>();
}

ModelStub::~ModelStub() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
}

std::string ModelStub::call(const std::string& method, const std::string& path, const std::string& body) {
    const LoopbackReply reply = loopbackRequest(port_, method, path, body);
    if (reply.status != 200) throw std::runtime_error("stub control call failed: " + path);
    return reply.body;
}

void ModelStub::script(const nlohmann::json& replies) { call("POST", "/_stub/script", replies.dump()); }
void ModelStub::setDefault(const nlohmann::json& reply) { call("POST", "/_stub/default", reply.dump()); }
nlohmann::json ModelStub::requests() { return nlohmann::json::parse(call("GET", "/_stub/requests", "")); }
void ModelStub::reset() { call("POST", "/_stub/reset", "{}"); }

}  // namespace kordo::aitest
