#include "web/Application.h"

#include "web/MimeTypes.h"
#include "web/detail/ServerSupport.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <unistd.h>

namespace arvane::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kInMemoryBodyLimit = 64 * 1024;
constexpr std::size_t kCompressMinimum = 1024;
constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr auto kCloseGrace = std::chrono::seconds(5);

// ---------------------------------------------------------------- loops

class Loop final : public EventLoop, public std::enable_shared_from_this<Loop> {
public:
    Loop() : guard_(asio::make_work_guard(ioc_)) {}

    asio::io_context& ioc() { return ioc_; }

    void run() {
        threadId_.store(std::this_thread::get_id());
        for (;;) {
            try {
                ioc_.run();
                break;
            } catch (const std::exception& e) {
                spdlog::error("[WebServer] Event loop task failed: {}", e.what());
            }
        }
    }
    void releaseGuard() { guard_.reset(); }
    void stop() { ioc_.stop(); }

    void queueInLoop(std::function<void()> task) override {
        asio::post(ioc_, [task = std::move(task)] { runGuarded(task); });
    }

    TimerId runAfter(std::chrono::milliseconds delay, std::function<void()> task) override {
        return schedule(delay, std::move(task), false);
    }
    TimerId runEvery(std::chrono::milliseconds interval, std::function<void()> task) override {
        return schedule(interval, std::move(task), true);
    }
    void cancelTimer(TimerId id) override {
        std::lock_guard lock(timersMutex_);
        if (const auto it = timers_.find(id); it != timers_.end()) {
            auto timer = it->second;
            timers_.erase(it);
            asio::post(ioc_, [timer] { timer->cancel(); });
        }
    }
    bool isInLoopThread() const override { return threadId_.load() == std::this_thread::get_id(); }

private:
    static void runGuarded(const std::function<void()>& task) {
        try {
            task();
        } catch (const std::exception& e) {
            spdlog::error("[WebServer] Queued task threw: {}", e.what());
        } catch (...) {
            spdlog::error("[WebServer] Queued task threw a non-standard exception");
        }
    }

    TimerId schedule(std::chrono::milliseconds delay, std::function<void()> task, bool repeat) {
        auto timer = std::make_shared<asio::steady_timer>(ioc_);
        const TimerId id = nextTimer_.fetch_add(1) + 1;
        {
            std::lock_guard lock(timersMutex_);
            timers_[id] = timer;
        }
        arm(id, timer, delay, std::make_shared<std::function<void()>>(std::move(task)), repeat);
        return id;
    }

    void arm(TimerId id, const std::shared_ptr<asio::steady_timer>& timer, std::chrono::milliseconds delay,
             std::shared_ptr<std::function<void()>> task, bool repeat) {
        timer->expires_after(delay);
        std::weak_ptr<Loop> weakSelf = weak_from_this();
        timer->async_wait([weakSelf, id, timer, delay, task, repeat](const beast::error_code& ec) {
            auto self = weakSelf.lock();
            if (ec || !self) return;
            {
                std::lock_guard lock(self->timersMutex_);
                if (self->timers_.find(id) == self->timers_.end()) return;
                if (!repeat) self->timers_.erase(id);
            }
            runGuarded(*task);
            if (repeat) {
                std::lock_guard lock(self->timersMutex_);
                if (self->timers_.find(id) == self->timers_.end()) return;
            }
            if (repeat) self->arm(id, timer, delay, task, true);
        });
    }

    asio::io_context ioc_{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::atomic<std::thread::id> threadId_{};
    std::mutex timersMutex_;
    std::unordered_map<TimerId, std::shared_ptr<asio::steady_timer>> timers_;
    std::atomic<TimerId> nextTimer_{0};
};

// ---------------------------------------------------------------- request body

/// A request body kept in memory up to 64 KiB and spooled to an owner-only
/// temporary file beyond, so large uploads do not grow the heap.
struct SpoolBody {
    struct value_type {
        std::string data;
        std::string filePath;
        std::FILE* file = nullptr;
        std::size_t size = 0;
        std::string spoolDir;

        value_type() = default;
        value_type(value_type&& o) noexcept
            : data(std::move(o.data)), filePath(std::move(o.filePath)), file(o.file), size(o.size),
              spoolDir(std::move(o.spoolDir)) {
            o.file = nullptr;
            o.filePath.clear();
        }
        value_type& operator=(value_type&&) = delete;
        ~value_type() {
            if (file != nullptr) std::fclose(file);
            if (!filePath.empty()) ::unlink(filePath.c_str());
        }
        /// Gives the spool file to the request; false when writing failed.
        bool finishFile() {
            if (file == nullptr) return true;
            const bool ok = std::fflush(file) == 0;
            std::fclose(file);
            file = nullptr;
            return ok;
        }
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
            ec = {};
            if (length && *length > kInMemoryBodyLimit) {
                openFile(ec);
            } else if (length) {
                body_.data.reserve(static_cast<std::size_t>(*length));
            }
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            ec = {};
            std::size_t n = 0;
            for (const auto b : beast::buffers_range_ref(buffers)) {
                const auto* p = static_cast<const char*>(b.data());
                if (body_.file == nullptr && body_.data.size() + b.size() > kInMemoryBodyLimit) {
                    openFile(ec);
                    if (ec) return n;
                    if (!body_.data.empty() &&
                        std::fwrite(body_.data.data(), 1, body_.data.size(), body_.file) != body_.data.size()) {
                        ec = make_error_code(beast::errc::io_error);
                        return n;
                    }
                    std::string().swap(body_.data);
                }
                if (body_.file != nullptr) {
                    if (std::fwrite(p, 1, b.size(), body_.file) != b.size()) {
                        ec = make_error_code(beast::errc::io_error);
                        return n;
                    }
                } else {
                    body_.data.append(p, b.size());
                }
                body_.size += b.size();
                n += b.size();
            }
            return n;
        }

        void finish(beast::error_code& ec) {
            ec = {};
            if (!body_.finishFile()) ec = make_error_code(beast::errc::io_error);
        }

    private:
        void openFile(beast::error_code& ec) {
            if (body_.file != nullptr) return;
            std::error_code dirError;
            const std::string dir =
                body_.spoolDir.empty() ? std::filesystem::temp_directory_path(dirError).string() : body_.spoolDir;
            std::string tmpl = (dir.empty() ? std::string("/tmp") : dir) + "/body-XXXXXX";
            const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // created 0600
            if (fd < 0) {
                spdlog::error("[WebServer] Cannot create a spool file in '{}'", body_.spoolDir);
                ec = make_error_code(beast::errc::io_error);
                return;
            }
            body_.file = ::fdopen(fd, "wb");
            if (body_.file == nullptr) {
                ::close(fd);
                ::unlink(tmpl.c_str());
                ec = make_error_code(beast::errc::io_error);
                return;
            }
            body_.filePath = tmpl;
        }

        value_type& body_;
    };
};

// ---------------------------------------------------------------- shared state

struct ServerConfig {
    std::size_t maxBody = 20 * 1024 * 1024;
    std::string uploadPath;
    std::chrono::seconds idleTimeout{60};
    detail::StaticConfig staticFiles;
    bool gzip = true;
    bool brotli = false;
    std::size_t wsMaxMessage = 128 * 1024;
    std::size_t wsMaxOutbound = 8 * 1024 * 1024;
};

class SessionBase {
public:
    virtual ~SessionBase() = default;
    virtual void abort() = 0;  // posts a close of the socket onto the session's strand
};

/// What every connection reads while the server runs (written before run()).
struct Shared {
    ServerConfig config;
    Router router;
    std::map<std::string, WebSocketHandlers, std::less<>> webSockets;
    std::vector<PreRoutingHook> preRouting;
    std::vector<PreSendingHook> preSending;

    // Set false at teardown; posting onto IO loops happens under a shared lock
    // so that nothing is queued onto a loop that is going away.
    std::shared_mutex postMutex;
    bool loopsAlive = true;

    std::mutex sessionsMutex;
    std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;

    template <class Executor, class F>
    bool post(const Executor& ex, F&& f) {
        std::shared_lock lock(postMutex);
        if (!loopsAlive) return false;
        asio::post(ex, std::forward<F>(f));
        return true;
    }

    void track(const std::shared_ptr<SessionBase>& s) {
        std::lock_guard lock(sessionsMutex);
        sessions[s.get()] = s;
    }
    void untrack(SessionBase* s) {
        std::lock_guard lock(sessionsMutex);
        sessions.erase(s);
    }

    void applyPreSending(const HttpRequestPtr& req, const HttpResponsePtr& resp) const {
        for (const auto& hook : preSending) {
            try {
                hook(req, resp);
            } catch (const std::exception& e) {
                spdlog::error("[WebServer] Pre-sending hook threw on {}: {}", req->path(), e.what());
            }
        }
    }
};

HttpResponsePtr errorResponse(int status) {
    return HttpResponse::newTextResponse(std::string(statusReason(status)), status);
}

/// The reply callback's state: answers once, and answers 500 when every
/// copy of the callback is dropped unanswered.
class ReplyOnce {
public:
    ReplyOnce(std::function<void(HttpResponsePtr)> deliver, std::string what)
        : deliver_(std::move(deliver)), what_(std::move(what)) {}
    ~ReplyOnce() {
        if (!done_.exchange(true)) {
            spdlog::error("[WebServer] {} dropped its reply callback without answering", what_);
            deliver_(errorResponse(500));
        }
    }
    void operator()(const HttpResponsePtr& resp) {
        if (done_.exchange(true)) {
            if (forced_.load()) {
                spdlog::warn("[WebServer] {} answered after it had failed; the answer is dropped", what_);
                return;
            }
            spdlog::error("[WebServer] {} answered a request twice", what_);
            assert(false && "a request was answered twice");
            return;
        }
        deliver_(resp ? resp : errorResponse(500));
    }
    /// The server's own answer for a handler that failed; a late answer
    /// from the handler is then dropped.
    void fail(const HttpResponsePtr& resp) {
        forced_.store(true);
        if (!done_.exchange(true)) deliver_(resp);
    }
    bool done() const { return done_.load(); }
    void markDone() { done_.store(true); }

private:
    std::function<void(HttpResponsePtr)> deliver_;
    std::string what_;
    std::atomic<bool> done_{false};
    std::atomic<bool> forced_{false};
};

ResponseCallback makeCallback(const std::shared_ptr<ReplyOnce>& state) {
    return [state](const HttpResponsePtr& resp) { (*state)(resp); };
}

/// Routing of one request once the pre-routing hooks let it through.
void routeRequest(Shared& shared, const HttpRequestPtr& req, std::function<void(HttpResponsePtr)> deliver,
                  bool isUpgrade, std::function<void(const WebSocketHandlers*)> upgrade) {
    if (const auto ws = shared.webSockets.find(req->path()); ws != shared.webSockets.end()) {
        if (isUpgrade && req->method() == HttpMethod::Get) {
            upgrade(&ws->second);
            return;
        }
        auto resp = errorResponse(426);
        resp->setHeader("Upgrade", "websocket");
        deliver(resp);
        return;
    }
    auto match = shared.router.match(req->method(), req->path());
    switch (match.kind) {
        case RouteMatch::Kind::Handler: {
            const Route* route = match.route;
            auto state =
                std::make_shared<ReplyOnce>(deliver, route->handlerName.empty() ? route->path : route->handlerName);
            std::weak_ptr<ReplyOnce> weakState = state;
            try {
                route->handler(req, makeCallback(state), std::move(match.args));
                state.reset();
                return;
            } catch (const std::exception& e) {
                spdlog::error("[WebServer] Handler {} threw on {} {}: {}", route->handlerName, req->methodString(),
                              req->path(), e.what());
            } catch (...) {
                spdlog::error("[WebServer] Handler {} threw a non-standard exception", route->handlerName);
            }
            // A handler that threw answers 500 now, even when it kept a copy
            // of its callback somewhere that would otherwise hold the client.
            state.reset();
            if (auto s = weakState.lock()) s->fail(errorResponse(500));
            return;
        }
        case RouteMatch::Kind::Preflight: {
            auto resp = HttpResponse::newResponse(200);
            resp->setHeader("Allow", match.allowedMethods);
            resp->setHeader("Access-Control-Allow-Methods", match.allowedMethods);
            deliver(resp);
            return;
        }
        case RouteMatch::Kind::MethodNotAllowed: {
            auto resp = errorResponse(405);
            resp->setHeader("Allow", match.allowedMethods);
            deliver(resp);
            return;
        }
        case RouteMatch::Kind::OptionsForbidden:
            deliver(errorResponse(403));
            return;
        case RouteMatch::Kind::NotFound:
            break;
    }
    if (req->method() == HttpMethod::Get || req->method() == HttpMethod::Head) {
        if (const auto file = detail::resolveStaticPath(shared.config.staticFiles, req->path())) {
            if (auto resp = detail::makeStaticFileResponse(shared.config.staticFiles, *req, *file)) {
                deliver(resp);
                return;
            }
        }
    }
    deliver(errorResponse(404));
}

/// Runs the pre-routing hooks in order, then routing.
void runHooks(const std::shared_ptr<Shared>& shared, const HttpRequestPtr& req, std::size_t index,
              std::function<void(HttpResponsePtr)> deliver, bool isUpgrade,
              std::function<void(const WebSocketHandlers*)> upgrade) {
    if (index >= shared->preRouting.size()) {
        routeRequest(*shared, req, std::move(deliver), isUpgrade, std::move(upgrade));
        return;
    }
    // One of reply / next, once; dropping both answers 500.
    auto state = std::make_shared<ReplyOnce>(deliver, "A pre-routing hook");
    ResponseCallback reply = [state](const HttpResponsePtr& resp) { (*state)(resp); };
    std::function<void()> next = [state, shared, req, index, deliver, isUpgrade, upgrade]() mutable {
        if (state->done()) {
            spdlog::error("[WebServer] A pre-routing hook both answered and continued");
            return;
        }
        state->markDone();
        runHooks(shared, req, index + 1, std::move(deliver), isUpgrade, std::move(upgrade));
    };
    try {
        shared->preRouting[index](req, std::move(reply), std::move(next));
    } catch (const std::exception& e) {
        spdlog::error("[WebServer] Pre-routing hook threw on {}: {}", req->path(), e.what());
        state->fail(errorResponse(500));
    }
}

std::string addressText(const tcp::endpoint& ep) { return detail::unmapAddress(ep.address().to_string()); }

template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, beast::tcp_stream>;

// ---------------------------------------------------------------- WebSocket

template <class Stream>
class WsSession;

/// What users hold: it never keeps the socket or its loop alive.
class WsHandle final : public WebSocketConnection {
public:
    struct Ops {
        std::function<bool(int kind, std::string data)> enqueue;  // 0 text, 1 binary, 2 ping
        std::function<void(std::uint16_t, std::string)> close;
        std::function<std::size_t()> pending;
    };

    WsHandle(std::string peer, std::uint16_t port, bool secure) : peer_(std::move(peer)), port_(port), secure_(secure) {}

    void bind(std::shared_ptr<Ops> ops) {
        std::lock_guard lock(mutex_);
        ops_ = std::move(ops);
    }
    void unbind() {
        std::lock_guard lock(mutex_);
        ops_.reset();
        connected_ = false;
    }
    void setConnected(bool c) { connected_ = c; }

    bool send(std::string text) override { return enqueue(0, std::move(text)); }
    bool sendBinary(std::string data) override { return enqueue(1, std::move(data)); }
    bool ping(std::string payload) override { return enqueue(2, std::move(payload)); }
    void close(std::uint16_t code, std::string reason) override {
        if (auto ops = current()) ops->close(code, std::move(reason));
    }
    bool isConnected() const override { return connected_.load(); }
    const std::string& peerAddress() const override { return peer_; }
    std::uint16_t peerPort() const override { return port_; }
    bool isSecure() const override { return secure_; }
    std::size_t pendingBytes() const override {
        auto ops = current();
        return ops ? ops->pending() : 0;
    }
    void setContext(std::shared_ptr<void> context) override {
        std::lock_guard lock(mutex_);
        context_ = std::move(context);
    }
    std::shared_ptr<void> context() const override {
        std::lock_guard lock(mutex_);
        return context_;
    }

private:
    std::shared_ptr<Ops> current() const {
        std::lock_guard lock(mutex_);
        return ops_;
    }
    bool enqueue(int kind, std::string data) {
        auto ops = current();
        return ops && ops->enqueue(kind, std::move(data));
    }

    mutable std::mutex mutex_;
    std::shared_ptr<Ops> ops_;
    std::shared_ptr<void> context_;
    std::atomic<bool> connected_{false};
    const std::string peer_;
    const std::uint16_t port_;
    const bool secure_;
};

template <class Stream>
class WsSession final : public SessionBase, public std::enable_shared_from_this<WsSession<Stream>> {
public:
    WsSession(Stream&& stream, std::shared_ptr<Shared> shared, std::shared_ptr<Loop> loop,
              const WebSocketHandlers* handlers, HttpRequestPtr request)
        : ws_(std::move(stream)), shared_(std::move(shared)), loop_(std::move(loop)), handlers_(handlers),
          request_(std::move(request)),
          handle_(std::make_shared<WsHandle>(request_->peerAddress(), request_->peerPort(), request_->isSecure())),
          closeTimer_(ws_.get_executor()) {}

    ~WsSession() override { handle_->unbind(); }

    void run(http::request<http::empty_body> upgrade) {
        auto self = this->shared_from_this();
        shared_->track(self);
        auto ops = std::make_shared<WsHandle::Ops>();
        std::weak_ptr<WsSession> weak = self;
        ops->enqueue = [weak](int kind, std::string data) {
            auto s = weak.lock();
            return s && s->enqueue(kind, std::move(data));
        };
        ops->close = [weak](std::uint16_t code, std::string reason) {
            if (auto s = weak.lock()) s->requestClose(code, std::move(reason), false);
        };
        ops->pending = [weak]() -> std::size_t {
            auto s = weak.lock();
            if (!s) return 0;
            std::lock_guard lock(s->queueMutex_);
            return s->pendingBytes_;
        };
        handle_->bind(std::move(ops));

        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = std::chrono::seconds(30);
        timeout.idle_timeout = shared_->config.idleTimeout;
        timeout.keep_alive_pings = true;
        ws_.set_option(timeout);
        ws_.read_message_max(shared_->config.wsMaxMessage);
        ws_.auto_fragment(false);
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::pong && handlers_->onMessage) {
                deliverMessage(std::string(payload), WebSocketMessageType::Pong);
            }
        });
        ws_.async_accept(upgrade, [self](const beast::error_code& ec) { self->onAccept(ec); });
    }

    void abort() override {
        shared_->post(ws_.get_executor(), [self = this->shared_from_this()] { self->closeSocket(); });
    }

private:
    struct Outbound {
        int kind;  // 0 text, 1 binary, 2 ping, 3 close
        std::string data;
        std::uint16_t code = 0;
    };

    void onAccept(const beast::error_code& ec) {
        if (ec) {
            spdlog::debug("[WebServer] WebSocket upgrade from {} failed: {}", handle_->peerAddress(), ec.message());
            finish();
            return;
        }
        handle_->setConnected(true);
        accepted_ = true;
        if (handlers_->onOpen) {
            try {
                handlers_->onOpen(request_, handle_);
            } catch (const std::exception& e) {
                spdlog::error("[WebServer] WebSocket open handler threw: {}", e.what());
            }
        }
        request_.reset();
        doRead();
        pump();
    }

    void doRead() {
        ws_.async_read(readBuffer_, [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
            self->onRead(ec);
        });
    }

    void onRead(const beast::error_code& ec) {
        if (ec) {
            if (ec == websocket::error::message_too_big) {
                spdlog::warn("[WebServer] WebSocket message from {} above {} bytes; closing",
                             handle_->peerAddress(), shared_->config.wsMaxMessage);
            }
            finish();
            return;
        }
        const bool text = ws_.got_text();
        std::string msg = beast::buffers_to_string(readBuffer_.data());
        readBuffer_.consume(readBuffer_.size());
        deliverMessage(std::move(msg), text ? WebSocketMessageType::Text : WebSocketMessageType::Binary);
        doRead();
    }

    void deliverMessage(std::string&& msg, WebSocketMessageType type) {
        if (!handlers_->onMessage) return;
        try {
            handlers_->onMessage(handle_, std::move(msg), type);
        } catch (const std::exception& e) {
            spdlog::error("[WebServer] WebSocket message handler threw: {}", e.what());
        }
    }

    bool enqueue(int kind, std::string data) {
        bool overflow = false;
        {
            std::lock_guard lock(queueMutex_);
            if (closing_ || finished_) return false;
            if (pendingBytes_ + data.size() > shared_->config.wsMaxOutbound) {
                overflow = true;
            } else {
                pendingBytes_ += data.size();
                queue_.push_back(Outbound{kind, std::move(data)});
            }
        }
        if (overflow) {
            spdlog::warn("[WebServer] WebSocket client {} fell {} bytes behind; closing it",
                         handle_->peerAddress(), shared_->config.wsMaxOutbound);
            requestClose(CloseCode::PolicyViolation, "Too slow", true);
            return false;
        }
        shared_->post(ws_.get_executor(), [self = this->shared_from_this()] { self->pump(); });
        return true;
    }

    void requestClose(std::uint16_t code, std::string reason, bool dropBacklog) {
        {
            std::lock_guard lock(queueMutex_);
            if (closing_ || finished_) return;
            closing_ = true;
            if (dropBacklog) {
                queue_.clear();
                pendingBytes_ = 0;
            }
            queue_.push_back(Outbound{3, std::move(reason), code});
        }
        handle_->setConnected(false);
        shared_->post(ws_.get_executor(), [self = this->shared_from_this()] {
            self->armCloseTimer();
            self->pump();
        });
    }

    /// A peer that neither reads nor answers the close loses its socket.
    void armCloseTimer() {
        closeTimer_.expires_after(kCloseGrace);
        closeTimer_.async_wait([self = this->shared_from_this()](const beast::error_code& ec) {
            if (!ec) self->closeSocket();
        });
    }

    void pump() {
        if (!accepted_ || writing_ || finished_) return;
        Outbound item;
        {
            std::lock_guard lock(queueMutex_);
            if (queue_.empty()) return;
            item = std::move(queue_.front());
            queue_.pop_front();
        }
        writing_ = true;
        auto self = this->shared_from_this();
        auto data = std::make_shared<std::string>(std::move(item.data));
        auto done = [self, data, kind = item.kind](const beast::error_code& ec, std::size_t = 0) {
            self->writing_ = false;
            if (kind < 2) {
                std::lock_guard lock(self->queueMutex_);
                self->pendingBytes_ -= std::min(self->pendingBytes_, data->size());
            }
            if (ec) {
                self->closeSocket();
                return;
            }
            if (kind == 3) return;  // the read loop sees the peer's close and finishes
            self->pump();
        };
        switch (item.kind) {
            case 0:
            case 1:
                ws_.text(item.kind == 0);
                ws_.async_write(asio::buffer(*data), done);
                break;
            case 2:
                ws_.async_ping(websocket::ping_data(data->substr(0, 125)),
                               [done](const beast::error_code& ec) { done(ec); });
                break;
            default:
                ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(item.code), data->substr(0, 120)),
                                [done](const beast::error_code& ec) { done(ec); });
                break;
        }
    }

    void closeSocket() {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

    void finish() {
        {
            std::lock_guard lock(queueMutex_);
            if (finished_) return;
            finished_ = true;
            closing_ = true;
            queue_.clear();
            pendingBytes_ = 0;
        }
        closeTimer_.cancel();
        handle_->unbind();
        if (accepted_ && handlers_->onClose) {
            try {
                handlers_->onClose(handle_);
            } catch (const std::exception& e) {
                spdlog::error("[WebServer] WebSocket close handler threw: {}", e.what());
            }
        }
        closeSocket();
        shared_->untrack(this);
    }

    websocket::stream<Stream> ws_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Loop> loop_;
    const WebSocketHandlers* handlers_;
    HttpRequestPtr request_;
    std::shared_ptr<WsHandle> handle_;
    asio::steady_timer closeTimer_;
    beast::flat_buffer readBuffer_;
    bool accepted_ = false;
    bool writing_ = false;

    std::mutex queueMutex_;
    std::deque<Outbound> queue_;
    std::size_t pendingBytes_ = 0;
    bool closing_ = false;
    bool finished_ = false;
};

// ---------------------------------------------------------------- streamed replies

class StreamHandle final : public ResponseStream {
public:
    struct Ops {
        std::function<void()> wake;  // posts a pump onto the session
    };

    bool send(std::string data) override {
        if (data.empty()) return isOpen();
        std::shared_ptr<Ops> ops;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || closing_ || !ops_) return false;
            pending_ += data.size();
            queue_.push_back(std::move(data));
            ops = ops_;
        }
        ops->wake();
        return true;
    }
    void close() override {
        std::shared_ptr<Ops> ops;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || closing_) return;
            closing_ = true;
            ops = ops_;
        }
        if (ops) ops->wake();
    }
    bool isOpen() const override {
        std::lock_guard lock(mutex_);
        return !closed_ && !closing_;
    }
    std::size_t pendingBytes() const override {
        std::lock_guard lock(mutex_);
        return pending_;
    }
    void setCloseHandler(std::function<void()> handler) override {
        bool runNow = false;
        {
            std::lock_guard lock(mutex_);
            if (closed_) runNow = true;
            else closeHandler_ = std::move(handler);
        }
        if (runNow && handler) handler();
    }

    // Session side.
    void bind(std::shared_ptr<Ops> ops) {
        std::lock_guard lock(mutex_);
        ops_ = std::move(ops);
    }
    /// Next chunk to write; nullopt when none. `last` tells the caller to end the reply.
    std::optional<std::string> next(bool& last) {
        std::lock_guard lock(mutex_);
        last = false;
        if (!queue_.empty()) {
            auto s = std::move(queue_.front());
            queue_.pop_front();
            return s;
        }
        last = closing_ && !closed_;
        return std::nullopt;
    }
    void written(std::size_t n) {
        std::lock_guard lock(mutex_);
        pending_ -= std::min(pending_, n);
    }
    void markClosed() {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
            queue_.clear();
            pending_ = 0;
            ops_.reset();
            handler = std::move(closeHandler_);
        }
        if (handler) {
            try {
                handler();
            } catch (const std::exception& e) {
                spdlog::error("[WebServer] Stream close handler threw: {}", e.what());
            }
        }
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::string> queue_;
    std::size_t pending_ = 0;
    bool closing_ = false;
    bool closed_ = false;
    std::shared_ptr<Ops> ops_;
    std::function<void()> closeHandler_;
};

/// What the handler holds. Dropping its last reference ends the reply, so a
/// stream the handler forgot does not hold its client for ever.
class StreamOwner final : public ResponseStream {
public:
    explicit StreamOwner(std::shared_ptr<StreamHandle> inner) : inner_(std::move(inner)) {}
    ~StreamOwner() override { inner_->close(); }
    StreamOwner(const StreamOwner&) = delete;
    StreamOwner& operator=(const StreamOwner&) = delete;

    bool send(std::string data) override { return inner_->send(std::move(data)); }
    void close() override { inner_->close(); }
    bool isOpen() const override { return inner_->isOpen(); }
    std::size_t pendingBytes() const override { return inner_->pendingBytes(); }
    void setCloseHandler(std::function<void()> handler) override { inner_->setCloseHandler(std::move(handler)); }

private:
    std::shared_ptr<StreamHandle> inner_;
};

// ---------------------------------------------------------------- HTTP session

template <class Stream>
class HttpSession final : public SessionBase, public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    template <class... Args>
    HttpSession(std::shared_ptr<Shared> shared, std::shared_ptr<Loop> loop, tcp::socket&& socket, Args&&... args)
        : stream_(std::move(socket), std::forward<Args>(args)...), shared_(std::move(shared)), loop_(std::move(loop)) {}

    ~HttpSession() override {
        if (replyStream_ && !streamFinished_) replyStream_->markClosed();
    }

    void start() {
        auto self = this->shared_from_this();
        shared_->track(self);
        beast::error_code ec;
        auto& sock = beast::get_lowest_layer(stream_).socket();
        peer_ = sock.remote_endpoint(ec);
        local_ = sock.local_endpoint(ec);
        if constexpr (kIsTls<Stream>) {
            beast::get_lowest_layer(stream_).expires_after(shared_->config.idleTimeout);
            stream_.async_handshake(ssl::stream_base::server, [self](const beast::error_code& e) {
                if (e) {
                    spdlog::debug("[WebServer] TLS handshake with {} failed: {}", addressText(self->peer_), e.message());
                    self->finish();
                    return;
                }
                self->readHeader();
            });
        } else {
            readHeader();
        }
    }

    void abort() override {
        shared_->post(stream_.get_executor(), [self = this->shared_from_this()] { self->closeSocket(); });
    }

private:
    using HeaderParser = http::request_parser<http::empty_body>;
    using BodyParser = http::request_parser<SpoolBody>;

    void readHeader() {
        if (stopped_) return;
        headerParser_.emplace();
        headerParser_->header_limit(kHeaderLimit);
        headerParser_->body_limit(boost::none);  // decided below, from the route
        beast::get_lowest_layer(stream_).expires_after(shared_->config.idleTimeout);
        http::async_read_header(stream_, buffer_, *headerParser_,
                                [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
                                    self->onHeader(ec);
                                });
    }

    void onHeader(const beast::error_code& ec) {
        if (ec) {
            if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
                ec != asio::error::connection_reset && ec != asio::error::operation_aborted &&
                ec != asio::ssl::error::stream_truncated) {
                // Malformed request: answer and close.
                request_ = HttpRequest::newRequest();
                request_->setPeer(addressText(peer_), peer_.port());
                keepAlive_ = false;
                sendResponse(errorResponse(ec == http::error::header_limit ? 431 : 400));
                return;
            }
            finish();
            return;
        }
        auto& header = headerParser_->get();
        request_ = HttpRequest::newRequest();
        request_->setMethod(methodFromString(std::string_view(header.method_string().data(), header.method_string().size())));
        request_->setTarget(std::string_view(header.target().data(), header.target().size()));
        for (const auto& field : header) {
            request_->addHeader(std::string(field.name_string()), std::string(field.value()));
        }
        request_->setPeer(addressText(peer_), peer_.port());
        request_->setLocal(addressText(local_), local_.port());
        request_->setSecure(kIsTls<Stream>);
        keepAlive_ = header.keep_alive();
        version_ = header.version();

        if (request_->method() == HttpMethod::Invalid) {
            keepAlive_ = false;
            sendResponse(errorResponse(501));
            return;
        }

        // An upgrade carries no body; one that does is served as plain HTTP.
        isUpgrade_ = websocket::is_upgrade(header) && headerParser_->is_done();
        const auto match = shared_->router.match(request_->method(), request_->path());
        const std::size_t limit = std::max(shared_->config.maxBody, match.maxBodySize);
        const auto length = headerParser_->content_length();
        if (length && *length > limit) {
            spdlog::info("[WebServer] Refused a {}-byte body for {} {} from {} (limit {})", *length,
                         request_->methodString(), request_->path(), request_->peerAddress(), limit);
            keepAlive_ = false;  // the body stays unread
            sendResponse(errorResponse(413));
            return;
        }
        if (headerParser_->is_done()) {
            dispatch();
            return;
        }
        bodyParser_.emplace(std::move(*headerParser_));
        headerParser_.reset();
        bodyParser_->body_limit(limit);
        bodyParser_->get().body().spoolDir = shared_->config.uploadPath;
        if (beast::iequals(bodyParser_->get()[http::field::expect], "100-continue")) {
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            beast::get_lowest_layer(stream_).expires_after(shared_->config.idleTimeout);
            asio::async_write(stream_, asio::buffer(kContinue),
                              [self = this->shared_from_this()](const beast::error_code& e, std::size_t) {
                                  if (e) return self->finish();
                                  self->readBody();
                              });
            return;
        }
        readBody();
    }

    void readBody() {
        // The idle timeout restarts with every piece, so slow but steady uploads pass.
        beast::get_lowest_layer(stream_).expires_after(shared_->config.idleTimeout);
        http::async_read_some(stream_, buffer_, *bodyParser_,
                              [self = this->shared_from_this()](const beast::error_code& ec, std::size_t) {
                                  self->onBody(ec);
                              });
    }

    void onBody(const beast::error_code& ec) {
        if (ec == http::error::body_limit) {
            spdlog::info("[WebServer] Refused an oversized body for {} {} from {}", request_->methodString(),
                         request_->path(), request_->peerAddress());
            bodyParser_.reset();
            keepAlive_ = false;
            sendResponse(errorResponse(413));
            return;
        }
        if (ec) {
            if (ec == beast::errc::io_error) {
                keepAlive_ = false;
                bodyParser_.reset();
                sendResponse(errorResponse(500));
                return;
            }
            finish();
            return;
        }
        if (!bodyParser_->is_done()) {
            readBody();
            return;
        }
        auto& body = bodyParser_->get().body();
        if (!body.filePath.empty()) {
            request_->setBodyFile(body.filePath, body.size);
            body.filePath.clear();  // now the request's
        } else {
            request_->setBody(std::move(body.data));
        }
        bodyParser_.reset();
        dispatch();
    }

    void dispatch() {
        std::weak_ptr<HttpSession> weak = this->shared_from_this();
        auto shared = shared_;
        auto deliver = [weak, shared](HttpResponsePtr resp) {
            if (auto self = weak.lock()) {
                shared->post(self->stream_.get_executor(), [self, resp] { self->sendResponse(resp); });
            }
        };
        // The session must outlive a handler that answers later: the reply
        // state holds it until the answer is delivered.
        auto keep = this->shared_from_this();
        auto deliverKeeping = [deliver, keep](HttpResponsePtr resp) { deliver(std::move(resp)); };
        auto upgrade = [weak, shared](const WebSocketHandlers* handlers) {
            if (auto self = weak.lock()) {
                shared->post(self->stream_.get_executor(), [self, handlers] { self->upgradeTo(handlers); });
            }
        };
        runHooks(shared_, request_, 0, deliverKeeping, isUpgrade_, upgrade);
    }

    void upgradeTo(const WebSocketHandlers* handlers) {
        auto message = headerParser_->release();
        headerParser_.reset();
        auto ws = std::make_shared<WsSession<Stream>>(std::move(stream_), shared_, loop_, handlers, request_);
        stopped_ = true;
        shared_->untrack(this);
        ws->run(std::move(message));
    }

    void addCommonHeaders(http::fields& fields, const HttpResponse& resp) {
        for (const auto& [name, value] : resp.headers()) fields.insert(name, value);
        for (const auto& cookie : resp.cookies()) fields.insert(http::field::set_cookie, cookie.headerValue());
        if (!resp.hasHeader("Date")) fields.set(http::field::date, detail::httpDate(std::chrono::system_clock::now()));
    }

    void sendResponse(HttpResponsePtr resp) {
        if (stopped_ || responding_) return;
        responding_ = true;
        shared_->applyPreSending(request_, resp);
        writeTimeout_ = resp->idleTimeout().value_or(shared_->config.idleTimeout);
        const bool head = request_->method() == HttpMethod::Head;
        const int status = resp->status();
        const bool noBody = head || status == 204 || status == 304 || (status >= 100 && status < 200);

        if (resp->bodyKind() == HttpResponse::BodyKind::Stream && !noBody) {
            startStream(resp);
            return;
        }
        if (resp->bodyKind() == HttpResponse::BodyKind::File) {
            http::file_body::value_type file;
            beast::error_code ec;
            file.open(resp->filePath().c_str(), beast::file_mode::scan, ec);
            if (ec) {
                spdlog::warn("[WebServer] File reply for {} cannot open its file: {}", request_->path(), ec.message());
                responding_ = false;
                auto notFound = errorResponse(404);
                sendResponse(notFound);
                return;
            }
            if (!noBody) {
                auto msg = std::make_shared<http::response<http::file_body>>();
                prepareHeader(*msg, *resp);
                msg->body() = std::move(file);
                msg->prepare_payload();
                writeMessage(msg);
                return;
            }
            auto msg = std::make_shared<http::response<http::empty_body>>();
            prepareHeader(*msg, *resp);
            if (status != 304 && status != 204) msg->content_length(file.size());
            writeMessage(msg);
            return;
        }

        std::string body = resp->body();
        // HEAD is compressed like GET so that both announce the same coding and length.
        const bool hasBody = !(status == 204 || status == 304 || (status >= 100 && status < 200));
        if (hasBody && resp->compressible() && body.size() >= kCompressMinimum && !resp->hasHeader("Content-Encoding") &&
            isCompressibleContentType(resp->contentType())) {
            const auto& accepted = request_->getHeader("Accept-Encoding");
            std::optional<std::string> packed;
            const char* coding = nullptr;
            if (shared_->config.brotli && detail::acceptsEncoding(accepted, "br")) {
                packed = detail::brotliCompress(body);
                coding = "br";
            }
            if (!packed && shared_->config.gzip && detail::acceptsEncoding(accepted, "gzip")) {
                packed = detail::gzipCompress(body);
                coding = "gzip";
            }
            if (packed) {
                body = std::move(*packed);
                resp->setHeader("Content-Encoding", coding);
                detail::addVary(*resp, "Accept-Encoding");
            }
        }
        if (noBody) {
            auto msg = std::make_shared<http::response<http::empty_body>>();
            prepareHeader(*msg, *resp);
            if (head && status != 304 && status != 204) msg->content_length(body.size());
            writeMessage(msg);
            return;
        }
        auto msg = std::make_shared<http::response<http::string_body>>();
        prepareHeader(*msg, *resp);
        msg->body() = std::move(body);
        msg->prepare_payload();
        writeMessage(msg);
    }

    template <class Body>
    void prepareHeader(http::response<Body>& msg, const HttpResponse& resp) {
        msg.version(version_ == 10 ? 10 : 11);
        msg.result(static_cast<unsigned>(resp.status()));
        addCommonHeaders(msg.base(), resp);
        if (resp.getHeader("Connection") == "close") keepAlive_ = false;
        msg.keep_alive(keepAlive_);
    }

    template <class Message>
    void writeMessage(const std::shared_ptr<Message>& msg) {
        auto sr = std::make_shared<http::response_serializer<typename Message::body_type>>(*msg);
        writeSome(msg, sr);
    }

    template <class Message, class Serializer>
    void writeSome(const std::shared_ptr<Message>& msg, const std::shared_ptr<Serializer>& sr) {
        // The timer restarts per piece, so a large file to a slow client is
        // only cut off when it stalls.
        if (writeTimeout_.count() > 0) {
            beast::get_lowest_layer(stream_).expires_after(writeTimeout_);
        } else {
            beast::get_lowest_layer(stream_).expires_never();
        }
        http::async_write_some(stream_, *sr,
                               [self = this->shared_from_this(), msg, sr](const beast::error_code& ec, std::size_t) {
                                   if (ec) return self->finish();
                                   if (!sr->is_done()) return self->writeSome(msg, sr);
                                   self->afterResponse();
                               });
    }

    void afterResponse() {
        responding_ = false;
        request_.reset();
        if (!keepAlive_) {
            closeGracefully();
            return;
        }
        readHeader();
    }

    // ---- streamed replies: chunked, no idle timeout, connection closes after it

    void startStream(const HttpResponsePtr& resp) {
        keepAlive_ = false;
        // HTTP/1.0 knows no chunks: the body runs until the connection closes.
        streamChunked_ = version_ != 10;
        auto msg = std::make_shared<http::response<http::empty_body>>();
        prepareHeader(*msg, *resp);
        if (streamChunked_) msg->chunked(true);
        replyStream_ = std::make_shared<StreamHandle>();
        auto ops = std::make_shared<StreamHandle::Ops>();
        std::weak_ptr<HttpSession> weak = this->shared_from_this();
        auto shared = shared_;
        ops->wake = [weak, shared] {
            if (auto self = weak.lock()) {
                shared->post(self->stream_.get_executor(), [self] { self->pumpStream(); });
            }
        };
        replyStream_->bind(ops);
        beast::get_lowest_layer(stream_).expires_never();
        auto sr = std::make_shared<http::response_serializer<http::empty_body>>(*msg);
        auto onReady = resp->streamReady();
        http::async_write_header(stream_, *sr,
                                 [self = this->shared_from_this(), msg, sr, onReady](const beast::error_code& ec,
                                                                                     std::size_t) {
                                     if (ec) return self->endStream();
                                     self->headerSent_ = true;
                                     self->watchPeer();
                                     if (onReady) {
                                         try {
                                             onReady(std::make_shared<StreamOwner>(self->replyStream_));
                                         } catch (const std::exception& e) {
                                             spdlog::error("[WebServer] Stream start handler threw: {}", e.what());
                                         }
                                     }
                                     self->pumpStream();
                                 });
    }

    /// Reads while streaming only to learn when the client goes away.
    void watchPeer() {
        auto buf = std::make_shared<std::array<char, 4096>>();
        stream_.async_read_some(asio::buffer(*buf), [self = this->shared_from_this(), buf](const beast::error_code& ec,
                                                                                           std::size_t) {
            if (ec) {
                self->endStream();
                return;
            }
            if (!self->streamFinished_) self->watchPeer();
        });
    }

    void pumpStream() {
        if (!headerSent_ || streamWriting_ || streamFinished_) return;
        bool last = false;
        auto chunk = replyStream_->next(last);
        if (chunk) {
            streamWriting_ = true;
            auto data = std::make_shared<std::string>(std::move(*chunk));
            auto done = [self = this->shared_from_this(), data](const beast::error_code& ec, std::size_t) {
                self->streamWriting_ = false;
                self->replyStream_->written(data->size());
                if (ec) return self->endStream();
                self->pumpStream();
            };
            if (streamChunked_) {
                asio::async_write(stream_, http::make_chunk(asio::buffer(*data)), std::move(done));
            } else {
                asio::async_write(stream_, asio::buffer(*data), std::move(done));
            }
            return;
        }
        if (last && !streamChunked_) {
            endStream();
            return;
        }
        if (last) {
            streamWriting_ = true;
            asio::async_write(stream_, http::make_chunk_last(),
                              [self = this->shared_from_this()](const beast::error_code&, std::size_t) {
                                  self->streamWriting_ = false;
                                  self->endStream();
                              });
        }
    }

    void endStream() {
        if (streamFinished_) return;
        streamFinished_ = true;
        replyStream_->markClosed();
        closeGracefully();
    }

    // ---- closing

    void closeGracefully() {
        if (stopped_) return;
        stopped_ = true;
        if constexpr (kIsTls<Stream>) {
            beast::get_lowest_layer(stream_).expires_after(kCloseGrace);
            stream_.async_shutdown([self = this->shared_from_this()](const beast::error_code&) { self->finish(); });
        } else {
            beast::error_code ec;
            beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ec);
            drainThenFinish();
        }
    }

    /// Reads and drops what the client still sends (the rest of a refused
    /// body) until it closes, so closing does not reset the connection
    /// before the client has read the answer.
    void drainThenFinish() {
        auto scratch = std::make_shared<std::array<char, 16 * 1024>>();
        // One deadline for the whole drain: a client that keeps sending is cut off.
        if (!drainDeadlineSet_) beast::get_lowest_layer(stream_).expires_after(kCloseGrace);
        drainDeadlineSet_ = true;
        beast::get_lowest_layer(stream_).async_read_some(
            asio::buffer(*scratch), [self = this->shared_from_this(), scratch](const beast::error_code& ec, std::size_t) {
                if (ec) return self->finish();
                self->drainThenFinish();
            });
    }

    void closeSocket() {
        beast::error_code ec;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(stream_).socket().close(ec);
    }

    void finish() {
        stopped_ = true;
        if (replyStream_ && !streamFinished_) {
            streamFinished_ = true;
            replyStream_->markClosed();
        }
        beast::error_code ec;
        beast::get_lowest_layer(stream_).socket().close(ec);
        shared_->untrack(this);
    }

    Stream stream_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Loop> loop_;
    beast::flat_buffer buffer_;
    tcp::endpoint peer_;
    tcp::endpoint local_;
    std::optional<HeaderParser> headerParser_;
    std::optional<BodyParser> bodyParser_;
    HttpRequestPtr request_;
    bool keepAlive_ = true;
    unsigned version_ = 11;
    bool isUpgrade_ = false;
    bool responding_ = false;
    bool stopped_ = false;

    std::shared_ptr<StreamHandle> replyStream_;
    bool headerSent_ = false;
    bool streamWriting_ = false;
    bool streamFinished_ = false;
    bool streamChunked_ = true;
    bool drainDeadlineSet_ = false;
    std::chrono::seconds writeTimeout_{60};
};

}  // namespace

// ---------------------------------------------------------------- Application

struct Application::Impl {
    struct Listener {
        ListenerOptions options;
        std::unique_ptr<ssl::context> tls;
        std::unique_ptr<tcp::acceptor> acceptor;
        std::uint16_t boundPort = 0;
    };

    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::shared_ptr<Loop> main = std::make_shared<Loop>();
    std::vector<std::shared_ptr<Loop>> ioLoops;
    std::vector<std::thread> ioThreads;
    std::vector<Listener> listeners;
    std::vector<std::function<void()>> beginningHooks;
    std::size_t threadNum = 4;
    std::atomic<bool> running{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> ran{false};
    std::atomic<std::size_t> nextLoop{0};
    mutable std::mutex portsMutex;
    std::vector<std::uint16_t> boundPorts;

    Impl() {
        shared->config.staticFiles.fileTypes = {"html", "js",  "css",  "xml",  "xsl", "txt", "svg",
                                               "ttf",  "otf", "woff2", "woff", "eot", "png", "jpg",
                                               "jpeg", "gif", "bmp",  "ico",  "icns", "mjs", "pbf",
                                               "json", "webmanifest", "map", "wasm", "webp"};
    }

    std::unique_ptr<ssl::context> makeTlsContext(const ListenerOptions& o) {
        auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
        ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
        SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
        beast::error_code ec;
        ctx->use_certificate_chain_file(o.certPath, ec);
        if (ec) throw std::runtime_error("cannot load TLS certificate '" + o.certPath + "': " + ec.message());
        ctx->use_private_key_file(o.keyPath, ssl::context::pem, ec);
        if (ec) throw std::runtime_error("cannot load TLS key '" + o.keyPath + "': " + ec.message());
        if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
            throw std::runtime_error("TLS key '" + o.keyPath + "' does not match certificate '" + o.certPath + "'");
        return ctx;
    }

    void openListeners() {
        for (auto& l : listeners) {
            if (l.options.useTls) l.tls = makeTlsContext(l.options);
            beast::error_code ec;
            const auto address = asio::ip::make_address(l.options.address, ec);
            if (ec) throw std::runtime_error("bad listen address '" + l.options.address + "'");
            tcp::endpoint ep(address, l.options.port);
            l.acceptor = std::make_unique<tcp::acceptor>(main->ioc());
            l.acceptor->open(ep.protocol(), ec);
            if (!ec) l.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
            if (!ec && address.is_v6()) l.acceptor->set_option(asio::ip::v6_only(false), ec);
            if (!ec) l.acceptor->bind(ep, ec);
            if (!ec) l.acceptor->listen(asio::socket_base::max_listen_connections, ec);
            if (ec) {
                throw std::runtime_error(
                    fmt::format("cannot listen on {}:{}: {}", l.options.address, l.options.port, ec.message()));
            }
            l.boundPort = l.acceptor->local_endpoint().port();
        }
        std::lock_guard lock(portsMutex);
        boundPorts.clear();
        for (const auto& l : listeners) boundPorts.push_back(l.boundPort);
    }

    void accept(Listener& l) {
        auto loop = ioLoops[nextLoop.fetch_add(1) % ioLoops.size()];
        l.acceptor->async_accept(asio::make_strand(loop->ioc()), [this, &l, loop](const beast::error_code& ec,
                                                                                  tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !l.acceptor->is_open()) return;
            if (ec) {
                spdlog::warn("[WebServer] Accept on port {} failed: {}", l.boundPort, ec.message());
                auto timer = std::make_shared<asio::steady_timer>(main->ioc(), std::chrono::milliseconds(100));
                timer->async_wait([this, &l, timer](const beast::error_code& e) {
                    if (!e && !stopRequested.load()) accept(l);
                });
                return;
            }
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            if (ignored) spdlog::debug("[WebServer] could not set TCP_NODELAY on an accepted socket");
            if (l.tls) {
                std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(shared, loop, std::move(socket),
                                                                                   *l.tls)
                    ->start();
            } else {
                std::make_shared<HttpSession<beast::tcp_stream>>(shared, loop, std::move(socket))->start();
            }
            accept(l);
        });
    }

    void teardown() {
        for (auto& l : listeners) {
            if (l.acceptor) {
                beast::error_code ec;
                l.acceptor->close(ec);
            }
        }
        // Close every connection, then let the loops drain; a loop that does
        // not drain in time is stopped.
        std::vector<std::shared_ptr<SessionBase>> live;
        {
            std::lock_guard lock(shared->sessionsMutex);
            for (auto& [ptr, weak] : shared->sessions) {
                if (auto s = weak.lock()) live.push_back(std::move(s));
            }
        }
        for (auto& s : live) s->abort();
        live.clear();
        for (auto& loop : ioLoops) loop->releaseGuard();
        const auto deadline = std::chrono::steady_clock::now() + kCloseGrace;
        for (std::size_t i = 0; i < ioThreads.size(); ++i) {
            while (!ioLoops[i]->ioc().stopped() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ioLoops[i]->stop();
            ioThreads[i].join();
        }
        ioThreads.clear();
        {
            std::unique_lock lock(shared->postMutex);
            shared->loopsAlive = false;
        }
        running.store(false);
    }
};

Application::Application() : impl_(std::make_unique<Impl>()) {}

Application::~Application() {
    stop();
    impl_->main->stop();
}

Application& Application::addListener(ListenerOptions listener) {
    impl_->listeners.push_back(Impl::Listener{std::move(listener), nullptr, nullptr, 0});
    return *this;
}

Application& Application::addListener(std::string address, std::uint16_t port, bool useTls, std::string certPath,
                                      std::string keyPath) {
    return addListener(ListenerOptions{std::move(address), port, useTls, std::move(certPath), std::move(keyPath)});
}

Application& Application::setThreadNum(std::size_t threads) {
    impl_->threadNum = std::max<std::size_t>(1, threads);
    return *this;
}
Application& Application::setClientMaxBodySize(std::size_t bytes) {
    impl_->shared->config.maxBody = bytes;
    return *this;
}
Application& Application::setUploadPath(std::string path) {
    impl_->shared->config.uploadPath = std::move(path);
    return *this;
}
Application& Application::setIdleConnectionTimeout(std::chrono::seconds timeout) {
    impl_->shared->config.idleTimeout = timeout;
    return *this;
}
Application& Application::setDocumentRoot(std::string path) {
    impl_->shared->config.staticFiles.documentRoot = std::move(path);
    return *this;
}
Application& Application::setHomePage(std::string fileName) {
    impl_->shared->config.staticFiles.homePage = std::move(fileName);
    return *this;
}
Application& Application::setFileTypes(std::vector<std::string> extensions) {
    for (auto& e : extensions) {
        std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    impl_->shared->config.staticFiles.fileTypes = std::move(extensions);
    return *this;
}
Application& Application::registerCustomExtensionMime(std::string extension, std::string mime) {
    registerMimeType(extension, std::move(mime));
    auto& types = impl_->shared->config.staticFiles.fileTypes;
    if (!types.empty() && std::find(types.begin(), types.end(), extension) == types.end()) types.push_back(extension);
    return *this;
}
Application& Application::enableGzip(bool on) {
    impl_->shared->config.gzip = on;
    return *this;
}
Application& Application::enableBrotli(bool on) {
    impl_->shared->config.brotli = on;
    return *this;
}
Application& Application::enablePrecompressedSiblings(bool on) {
    impl_->shared->config.staticFiles.precompressedSiblings = on;
    return *this;
}
Application& Application::setWebSocketLimits(std::size_t maxMessageBytes, std::size_t maxOutboundBytes) {
    impl_->shared->config.wsMaxMessage = maxMessageBytes;
    impl_->shared->config.wsMaxOutbound = maxOutboundBytes;
    return *this;
}

Application& Application::registerHandler(std::string path, RouteHandler handler, std::vector<HttpMethod> methods,
                                          std::string handlerName, RouteOptions options) {
    impl_->shared->router.add(std::move(path), std::move(handler), std::move(methods), std::move(handlerName), options);
    return *this;
}
Application& Application::registerRegexHandler(std::string pattern, RouteHandler handler,
                                               std::vector<HttpMethod> methods, std::string handlerName,
                                               RouteOptions options) {
    impl_->shared->router.addRegex(std::move(pattern), std::move(handler), std::move(methods), std::move(handlerName),
                                   options);
    return *this;
}
Application& Application::registerWebSocket(std::string path, WebSocketHandlers handlers, std::string handlerName) {
    if (path.empty() || path.front() != '/')
        throw std::invalid_argument("WebSocket path '" + path + "' must begin with '/'");
    if (!impl_->shared->webSockets.emplace(path, std::move(handlers)).second)
        throw std::invalid_argument("WebSocket path '" + path + "' declared twice");
    (void)handlerName;
    return *this;
}
const Router& Application::router() const { return impl_->shared->router; }

Application& Application::registerPreRoutingHook(PreRoutingHook hook) {
    impl_->shared->preRouting.push_back(std::move(hook));
    return *this;
}
Application& Application::registerPreSendingHook(PreSendingHook hook) {
    impl_->shared->preSending.push_back(std::move(hook));
    return *this;
}
Application& Application::registerBeginningHook(std::function<void()> hook) {
    impl_->beginningHooks.push_back(std::move(hook));
    return *this;
}

void Application::run() {
    auto& d = *impl_;
    if (d.ran.exchange(true)) throw std::logic_error("Application::run called twice");
    if (d.stopRequested.load()) return;
    try {
        d.openListeners();
    } catch (...) {
        for (auto& l : d.listeners) {
            beast::error_code ec;
            if (l.acceptor) l.acceptor->close(ec);
        }
        throw;
    }
    d.running.store(true);
    for (std::size_t i = 0; i < d.threadNum; ++i) d.ioLoops.push_back(std::make_shared<Loop>());
    for (auto& loop : d.ioLoops) d.ioThreads.emplace_back([loop] { loop->run(); });
    for (auto& l : d.listeners) d.accept(l);
    for (auto& hook : d.beginningHooks) d.main->queueInLoop(hook);
    if (!d.stopRequested.load()) d.main->run();
    d.teardown();
}

void Application::stop() {
    impl_->stopRequested.store(true);
    impl_->main->stop();
}

bool Application::isRunning() const { return impl_->running.load(); }

std::vector<std::uint16_t> Application::boundPorts() const {
    std::lock_guard lock(impl_->portsMutex);
    return impl_->boundPorts;
}

EventLoop& Application::mainLoop() { return *impl_->main; }

HttpResponsePtr Application::staticFileResponse(const HttpRequestPtr& request, const std::filesystem::path& file) const {
    auto resp = detail::makeStaticFileResponse(impl_->shared->config.staticFiles, *request, file);
    return resp ? resp : errorResponse(404);
}

bool isLoopbackAddress(std::string_view address) {
    beast::error_code ec;
    auto text = detail::unmapAddress(std::string(address));
    if (!text.empty() && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    const auto a = asio::ip::make_address(text, ec);
    return !ec && a.is_loopback();
}

}  // namespace arvane::web
