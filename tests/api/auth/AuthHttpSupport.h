/*
 * Runs the authentication, commissioning and session controllers inside a listening web server, so
 * that tests reach them over TCP. AuthServer wraps each handler in staged(), which finds its row
 * in the route table and puts the access decision in front of it. The server loop has a thread of
 * its own; the constructor waits until that thread has published either the bound port or an error
 * text under the mutex, so a test checks port() before it sends anything. httpRequest uses one
 * connection per call, reads until the peer closes and returns a Reply, whose status stays 0 when
 * no usable response came back.
 */
#pragma once

// A real web server on a chosen address with the authentication routes, and a
// minimal HTTP/1.1 client over a plain socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/ControllerRegistry.h"
#include "api/auth/AuthController.h"
#include "api/auth/CommissioningController.h"
#include "api/auth/SessionController.h"
#include "api/server/BodyAdmission.h"
#include "web/Application.h"

namespace kordo::test {

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    // Parsing without exceptions gives a discarded value for a body that is not JSON, so a
    // comparison with the expected object fails as an ordinary test failure instead of throwing.
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
    // The lookup is exact, so callers pass the name in lower case. An absent header and an empty
    // one both come back as "".
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// The host must be a dotted IPv4 address, because inet_pton resolves no names. A socket or connect
// failure returns the untouched Reply rather than throwing, which a test sees as status 0.
inline Reply httpRequest(const std::string& host, std::uint16_t port, const std::string& method,
                         const std::string& path, const std::string& body = {},
                         const std::map<std::string, std::string>& headers = {}) {
    Reply reply;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return reply;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    // Limits each recv to 30 seconds. A server that never answers then ends the read loop with an
    // error instead of hanging the test run.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return reply;
    }
    // Asking the server to close the connection makes end of stream mark the end of the response,
    // so the read loop below need not know the body's length.
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    bool hasType = false;
    for (const auto& [k, v] : headers) {
        req += k + ": " + v + "\r\n";
        // The comparison is case-sensitive: a caller who wants another type must spell the name
        // exactly this way, or a body also gets the JSON default.
        if (k == "Content-Type") hasType = true;
    }
    if (!body.empty() && !hasType) req += "Content-Type: application/json\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the peer into an error return; otherwise SIGPIPE would end the whole test process. After
    // an error the code still goes on to read, since a response may already be waiting.
    for (std::size_t sent = 0; sent < req.size();) {
        const auto n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string raw;
    char buf[8192];
    while (true) {
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto headEnd = raw.find("\r\n\r\n");
    // "HTTP/1.1 200" is 12 characters long, with the three status digits at offset 9. Anything
    // shorter, or without the blank line that ends the headers, keeps status 0.
    if (headEnd == std::string::npos || raw.size() < 12) return reply;
    reply.status = std::stoi(raw.substr(9, 3));
    std::size_t pos = raw.find("\r\n") + 2;
    // The last header line ends exactly at headEnd, so its eol equals headEnd and pos becomes
    // headEnd + 2, which stops the loop before the body.
    while (pos < headEnd) {
        const auto eol = raw.find("\r\n", pos);
        const std::string line = raw.substr(pos, eol - pos);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // A header that occurs more than once keeps its last value.
            reply.headers[name] = value;
        }
        pos = eol + 2;
    }
    reply.body = raw.substr(headEnd + 4);
    if (reply.header("transfer-encoding") == "chunked") {
        std::string decoded;
        std::size_t p = 0;
        // Each chunk is a hexadecimal size line, the data and a closing line break. For
        // "5\r\nhello\r\n0\r\n\r\n", eol is 1 and size 5, so the data starts at 3 and p moves to 1
        // + 2 + 5 + 2 = 10, where the size 0 ends the loop.
        while (p < reply.body.size()) {
            const auto eol = reply.body.find("\r\n", p);
            const auto size = std::stoul(reply.body.substr(p, eol - p), nullptr, 16);
            if (size == 0) break;
            decoded += reply.body.substr(eol + 2, size);
            p = eol + 2 + size + 2;
        }
        reply.body = decoded;
    }
    return reply;
}

// A handler behind its route's access stage, as the gateway's dispatch puts
// it: the row's declared access is decided, once, before the handler runs.
inline arvane::web::RouteHandler staged(const arvane::security::auth::AuthManager& auth,
                                        arvane::api::Controller& controller, const arvane::api::ControllerRow& row,
                                        std::string_view name, arvane::web::RouteHandler inner) {
    // Points into the row's own table, and the handler keeps both this pointer and the name view,
    // so the row and the name's text must outlive the server. The callers here pass string
    // literals.
    const arvane::api::RouteAccess* access = nullptr;
    for (const auto& route : row.routes)
        if (route.handler == name) access = &route.access;
    EXPECT_NE(access, nullptr) << "no route row for " << name;
    // Read before inner is moved into the lambda: function arguments have no fixed evaluation
    // order, so asking for the count inside the call below could query a moved-from handler.
    const std::size_t args = inner.argCount();
    return arvane::web::RouteHandler(
        [&auth, &controller, name, access, inner = std::move(inner)](const arvane::web::HttpRequestPtr& req,
                                                                     arvane::web::ResponseCallback&& cb,
                                                                     std::vector<std::string>&& args) {
            if (auto refusal =
                    arvane::api::routeAccessAnswer(req, &controller, name, args, access, auth, !req->body().empty()))
                return cb(std::move(refusal));
            inner(req, std::move(cb), std::move(args));
        },
        args);
}

// The authentication, commissioning and session routes on a real server,
// each behind its route's access stage.
class AuthServer {
public:
    // Every endpoint answers with `auth` and `audit`; the session endpoints
    // also with the session registry `sessions` (none: 503), the
    // commissioning endpoints with `commissioning` (none: one of the server's
    // own, which holds no token).
    AuthServer(arvane::security::auth::AuthManager* auth, arvane::security::AuditLogger* audit,
               const std::string& address = "127.0.0.1", arvane::api::IClientSessions* sessions = nullptr,
               arvane::security::auth::CommissioningState* commissioning = nullptr)
        : address_(address),
          auth_({.auth = *auth, .audit = *audit}),
          commissioning_({.auth = *auth,
                          .audit = *audit,
                          .commissioning = commissioning != nullptr ? *commissioning : ownCommissioning_}),
          sessions_({.sessions = sessions}) {
        using arvane::web::HttpMethod;
        namespace api = arvane::api;
        // Here `auth` is the manager that decides access, while `auth_` is the controller that
        // owns the method. The method parameter is auto because the handlers differ in signature.
        auto signIn = [this, auth](std::string_view name, auto method) {
            return staged(*auth, auth_, api::kAuthControllerRow, name,
                          arvane::web::RouteHandler::member(&auth_, method));
        };
        auto firstRun = [this, auth](std::string_view name, auto method) {
            return staged(*auth, commissioning_, api::kCommissioningControllerRow, name,
                          arvane::web::RouteHandler::member(&commissioning_, method));
        };
        auto session = [this, auth](std::string_view name, auto method) {
            return staged(*auth, sessions_, api::kSessionControllerRow, name,
                          arvane::web::RouteHandler::member(&sessions_, method));
        };
        auto post = [this](const char* path, auto handler) {
            app_.registerHandler(path, handler, {HttpMethod::Post, HttpMethod::Options});
        };
        post("/api/auth/login", signIn("login", &api::AuthController::login));
        post("/api/auth/refresh", signIn("refresh", &api::AuthController::refresh));
        post("/api/auth/logout", signIn("logout", &api::AuthController::logout));
        post("/api/auth/mfa/verify", signIn("mfaVerify", &api::AuthController::mfaVerify));
        app_.registerHandler("/api/auth/mfa", signIn("mfaStatus", &api::AuthController::mfaStatus),
                             {HttpMethod::Get, HttpMethod::Options});
        post("/api/auth/mfa/enroll", signIn("mfaEnroll", &api::AuthController::mfaEnroll));
        post("/api/auth/mfa/enroll/confirm", signIn("mfaEnrollConfirm", &api::AuthController::mfaEnrollConfirm));
        post("/api/auth/mfa/disable", signIn("mfaDisable", &api::AuthController::mfaDisable));
        post("/api/auth/mfa/recovery-codes", signIn("mfaRecoveryCodes", &api::AuthController::mfaRecoveryCodes));
        app_.registerHandler("/api/commissioning", firstRun("getState", &api::CommissioningController::getState),
                             {HttpMethod::Get, HttpMethod::Options});
        post("/api/commissioning/admin", firstRun("createFirstAdmin", &api::CommissioningController::createFirstAdmin));
        app_.registerHandler("/api/sessions", session("listSessions", &api::SessionController::listSessions),
                             {HttpMethod::Get, HttpMethod::Options});
        // The {1} segment carries the session id to the handler; staged() passes the same argument
        // list to the access decision first.
        app_.registerHandler("/api/sessions/{1}",
                             session("terminateSession", &api::SessionController::terminateSession),
                             {HttpMethod::Delete, HttpMethod::Options});
        // Port 0 lets the system pick a free port, so test servers running side by side do not
        // collide. The real number is known only after binding, which is why the hook below reads
        // it.
        app_.addListener(address_, 0);
        app_.setThreadNum(2);
        app_.registerBeginningHook([this] {
            std::lock_guard lock(mutex_);
            port_ = app_.boundPorts().at(0);
            cv_.notify_all();
        });
        thread_ = std::thread([this] {
            // An exception leaving the thread function would terminate the process. Its text is
            // kept instead and wakes the constructor, so that a test can print it.
            try {
                app_.run();
            } catch (const std::exception& e) {
                std::lock_guard lock(mutex_);
                error_ = e.what();
                cv_.notify_all();
            }
        });
        std::unique_lock lock(mutex_);
        // The predicate also covers a notification sent before the wait began. After 30 seconds
        // the constructor returns anyway, with port 0 and possibly no error text.
        cv_.wait_for(lock, std::chrono::seconds(30), [this] { return port_ != 0 || !error_.empty(); });
    }
    ~AuthServer() {
        // The loop must have ended and the thread been joined before the members go, since the
        // handlers hold pointers to the controllers, and destroying a joinable std::thread
        // terminates the process.
        app_.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t port() const { return port_; }
    const std::string& error() const { return error_; }

    // A null body is sent as no body at all, while an empty object is sent as "{}"; the endpoints
    // can answer these two differently.
    Reply post(const std::string& path, const nlohmann::json& body,
               const std::map<std::string, std::string>& headers = {}) const {
        return httpRequest(address_, port_, "POST", path, body.is_null() ? std::string() : body.dump(), headers);
    }
    Reply get(const std::string& path, const std::map<std::string, std::string>& headers = {}) const {
        return httpRequest(address_, port_, "GET", path, {}, headers);
    }

private:
    std::string address_;
    // Must stay above commissioning_: members are built in declaration order, and that controller
    // may be handed this object during its construction.
    arvane::security::auth::CommissioningState ownCommissioning_;
    arvane::api::AuthController auth_;
    arvane::api::CommissioningController commissioning_;
    arvane::api::SessionController sessions_;
    arvane::web::Application app_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint16_t port_ = 0;
    std::string error_;
};

}  // namespace kordo::test
