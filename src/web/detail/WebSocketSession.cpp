#include "web/detail/WebSocketSession.h"

#include "web/HttpRequest.h"
#include "web/WebSocketConnection.h"
#include "web/detail/Loop.h"
#include "web/detail/WriteGate.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <list>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>

namespace arvane::web::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Frames offered closer together than this count as one burst.
constexpr std::int64_t kBurstGapNs = 4000;

// The socket send buffer of a WebSocket connection (the kernel doubles it
// for its own bookkeeping): about 5 MB/s at a 100 ms round trip.
constexpr int kSocketSendBuffer = 256 * 1024;

std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/// What users hold: it never keeps the socket or its loop alive.
class WsHandle final : public WebSocketConnection {
public:
    struct Ops {
        // kind: 0 text, 1 binary, 2 ping; key: what a newer frame may replace, or empty
        std::function<bool(int kind, SharedFrame data, std::string key)> enqueue;
        std::function<void(std::uint16_t, std::string)> close;
        std::function<std::size_t()> pending;
        std::function<void(bool)> setAnonymous;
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

    bool send(std::string text) override { return enqueue(0, own(std::move(text))); }
    bool sendShared(SharedFrame text) override { return text && enqueue(0, std::move(text)); }
    bool sendLatest(std::string key, std::string text) override {
        return enqueue(0, own(std::move(text)), std::move(key));
    }
    bool sendLatestShared(std::string key, SharedFrame text) override {
        return text && enqueue(0, std::move(text), std::move(key));
    }
    bool sendBinary(std::string data) override { return enqueue(1, own(std::move(data))); }
    bool ping(std::string payload) override { return enqueue(2, own(std::move(payload))); }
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
    void setAnonymous(bool anonymous) override {
        if (auto ops = current()) ops->setAnonymous(anonymous);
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
    static SharedFrame own(std::string data) { return std::make_shared<const std::string>(std::move(data)); }
    bool enqueue(int kind, SharedFrame data, std::string key = {}) {
        auto ops = current();
        return ops && ops->enqueue(kind, std::move(data), std::move(key));
    }

    mutable std::mutex mutex_;
    std::shared_ptr<Ops> ops_;
    std::shared_ptr<void> context_;
    std::atomic<bool> connected_{false};
    const std::string peer_;
    const std::uint16_t port_;
    const bool secure_;
};

class WsSession final : public SessionBase, public std::enable_shared_from_this<WsSession> {
public:
    WsSession(ConnectionStream&& stream, std::shared_ptr<Shared> shared, std::shared_ptr<Loop> loop,
              const WebSocketHandlers* handlers, HttpRequestPtr request, std::unique_ptr<ConnectionSlot> slot)
        : ws_(std::move(stream)), shared_(std::move(shared)), loop_(std::move(loop)), slot_(std::move(slot)),
          handlers_(handlers), request_(std::move(request)),
          handle_(std::make_shared<WsHandle>(request_->peerAddress(), request_->peerPort(), request_->isSecure())),
          executor_(ws_.get_executor()), closeTimer_(executor_),
          account_(shared_->wsBudget.open(request_->peerAddress(), shared_->config.wsMaxOutbound)) {
        // A plain connection's frames may leave from the thread that made
        // them, without waking the IO thread (see enqueue); over TLS every
        // byte goes through the TLS stream on the IO thread.
        if (!ws_.next_layer().secure()) {
            gate_ = std::make_shared<WriteGate>(ws_.next_layer().transport());
            ws_.next_layer().setGate(gate_.get());
        }
    }

    ~WsSession() override { handle_->unbind(); }

    void run(http::request<http::empty_body> upgrade) {
        auto self = this->shared_from_this();
        shared_->track(self);
        auto ops = std::make_shared<WsHandle::Ops>();
        std::weak_ptr<WsSession> weak = self;
        ops->enqueue = [weak](int kind, SharedFrame data, std::string key) {
            auto s = weak.lock();
            return s && s->enqueue(kind, std::move(data), std::move(key));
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
        ops->setAnonymous = [weak](bool anonymous) {
            if (auto s = weak.lock()) s->account_->setAnonymous(anonymous);
        };
        handle_->bind(std::move(ops));

        ws_.next_layer().tcp().expires_never();
        // The kernel would otherwise grow a connection's send buffer to
        // megabytes; for a client that stopped reading those are frames the
        // latest-only queue can no longer replace, read long after they were
        // current. Live values need far less in flight than that.
        beast::error_code sizeError;
        ws_.next_layer().tcp().socket().set_option(asio::socket_base::send_buffer_size(kSocketSendBuffer), sizeError);
        if (sizeError) spdlog::debug("[WebServer] could not bound a WebSocket send buffer: {}", sizeError.message());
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
            // Beast answers the peer's close next: nothing may follow it.
            if (kind == websocket::frame_type::close) {
                std::lock_guard lock(queueMutex_);
                peerClosed_ = true;
            }
        });
        ws_.async_accept(upgrade, [self](const beast::error_code& ec) { self->onAccept(ec); });
    }

    void abort() override {
        shared_->post(executor_, [self = this->shared_from_this()] { self->closeSocket(); });
    }

private:
    struct Outbound {
        int kind;  // 0 text, 1 binary, 2 ping, 3 close
        // Shared, never changed: one change sent to many connections is one text.
        SharedFrame data;
        std::uint16_t code = 0;
        std::string key;  // a newer frame with this key replaces this one while latest-only
    };
    using Queue = std::list<Outbound>;

    void onAccept(const beast::error_code& ec) {
        if (ec) {
            spdlog::debug("[WebServer] WebSocket upgrade from {} failed: {}", handle_->peerAddress(), ec.message());
            finish();
            return;
        }
        handle_->setConnected(true);
        {
            std::lock_guard lock(queueMutex_);
            accepted_ = true;
        }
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

    bool enqueue(int kind, SharedFrame data, std::string key) {
        // The gap to the next offer counts from when this one is over, its
        // send or its hand-off to the loop included.
        struct Stamp {
            std::atomic<std::int64_t>& last;
            ~Stamp() { last.store(steadyNs(), std::memory_order_relaxed); }
        } stamp{shared_->wsLastFrameNs};
        Placed placed;
        std::size_t held = 0;
        bool schedule = false;
        {
            std::lock_guard lock(queueMutex_);
            if (closing_ || finished_) return false;
            const Direct direct = sendDirectLocked(kind, data, key);
            if (direct == Direct::Sent) return true;
            const bool wasLatestOnly = latestOnly_;
            placed = direct == Direct::Queued ? Placed::Queued : placeLocked(kind, data, key);
            held = pendingBytes_;
            if (placed != Placed::Over && latestOnly_ && !wasLatestOnly) placed = Placed::SwitchedToLatest;
            // One pump per loop turn takes every frame queued before it runs.
            schedule = placed != Placed::Over && placed != Placed::Replaced && !pumpScheduled_;
            if (schedule) pumpScheduled_ = true;
        }
        if (placed == Placed::Over) {
            shared_->wsTooSlowLog.log([&](std::size_t more) {
                spdlog::warn("[WebServer] WebSocket client {} fell behind beyond its share of the outbound budget ({} "
                             "bytes queued); closing it{}",
                             handle_->peerAddress(), held,
                             more ? fmt::format(" ({} more closed since the last notice)", more) : std::string());
            });
            requestClose(CloseCode::PolicyViolation, "Too slow", true);
            return false;
        }
        if (placed == Placed::SwitchedToLatest) {
            shared_->wsCoalesceLog.log([&](std::size_t more) {
                spdlog::info("[WebServer] WebSocket client {} is over its share of the outbound budget; it gets only "
                             "the latest value of each item until it catches up{}",
                             handle_->peerAddress(),
                             more ? fmt::format(" ({} more switched since the last notice)", more) : std::string());
            });
        }
        if (!schedule) return true;
        // On the connection's own loop the write starts here, without a hop.
        if (loop_->isInLoopThread()) {
            pump();
        } else {
            loop_->noteHandoff();
            const bool posted = shared_->post(executor_, [self = this->shared_from_this()] {
                self->loop_->handoffTaken();
                self->pump();
            });
            if (!posted) loop_->handoffTaken();
        }
        return true;
    }

    enum class Placed { Queued, Replaced, SwitchedToLatest, Over };
    enum class Direct { NotTried, Sent, Queued };

    /// Sends a data frame from the calling thread when nothing of this
    /// connection is waiting or on its way (it would overtake them
    /// otherwise) and its loop is idle: a change then reaches the client
    /// without waking the IO thread. A socket that will not take the frame
    /// now gets it queued, already charged, for the IO thread.
    Direct sendDirectLocked(int kind, SharedFrame& data, std::string& key) {
        if (!gate_ || kind > 1 || !accepted_ || writing_ || !queue_.empty() || peerClosed_) return Direct::NotTried;
        // A send from here costs this thread the whole trip to the client.
        // For a lone change that is the shortest way, but a burst (one
        // change to many clients, many changes at once) would be sent one
        // frame at a time by one thread: it goes to the loops, which are
        // awake for it anyway and share the sends between them.
        // (enqueue notes when each offer is over, queued or sent.)
        if (steadyNs() - shared_->wsLastFrameNs.load(std::memory_order_relaxed) < kBurstGapNs ||
            loop_->hasHandoffs()) {
            return Direct::NotTried;
        }
        const std::size_t size = data->size();
        if (!chargeLocked(size)) return Direct::NotTried;
        std::array<unsigned char, 10> header{};
        const WriteGate::Frame frame{headerView(header, kind, size), *data};
        std::size_t left = 0;
        if (gate_->trySend(std::span(&frame, 1), left) == 0) {
            queue_.push_back(Outbound{kind, std::move(data), 0, std::move(key)});
            return Direct::Queued;
        }
        settleLocked(size, left);
        if (left > 0) gate_->sendRest(restHandler());
        latestOnly_ = false;
        latest_.clear();
        return Direct::Sent;
    }

    static std::string_view headerView(std::array<unsigned char, 10>& header, int kind, std::size_t size) {
        return {reinterpret_cast<const char*>(header.data()), encodeFrameHeader(header, kind == 0, size)};
    }

    /// After a direct send took a frame of `size` bytes: the bytes sent are
    /// no longer queued; an unsent tail stays charged, and counts as the
    /// write on its way, until the IO thread has written it.
    void settleLocked(std::size_t size, std::size_t left) {
        const std::size_t tail = std::min(size, left);
        unchargeLocked(size - tail);
        if (left == 0) return;
        tailCharge_ = tail;
        writing_ = true;
    }

    WriteGate::RestHandler restHandler() {
        return [self = this->shared_from_this()](const beast::error_code& ec) {
            {
                std::lock_guard lock(self->queueMutex_);
                self->unchargeLocked(self->tailCharge_);
                self->tailCharge_ = 0;
                self->writing_ = false;
            }
            if (ec) {
                self->closeSocket();
                return;
            }
            self->pump();
        };
    }

    bool chargeLocked(std::size_t bytes) {
        if (!account_->tryCharge(bytes)) return false;
        pendingBytes_ += bytes;
        return true;
    }
    void unchargeLocked(std::size_t bytes) {
        account_->release(bytes);
        pendingBytes_ -= std::min(pendingBytes_, bytes);
    }

    /// Puts a frame in the queue within the connection's share: appended
    /// while the client keeps up; once it is over its share, every older
    /// frame a newer one supersedes is dropped and each key keeps one frame.
    Placed placeLocked(int kind, SharedFrame& data, std::string& key) {
        const std::size_t size = data->size();
        if (!latestOnly_) {
            if (chargeLocked(size)) {
                queue_.push_back(Outbound{kind, std::move(data), 0, std::move(key)});
                return Placed::Queued;
            }
            latestOnly_ = true;
            coalesceLocked();
        }
        if (!key.empty()) {
            if (const auto it = latest_.find(key); it != latest_.end()) {
                unchargeLocked(it->second->data->size());
                if (!chargeLocked(size)) {
                    queue_.erase(it->second);
                    latest_.erase(it);
                    return Placed::Over;
                }
                it->second->kind = kind;
                it->second->data = std::move(data);
                return Placed::Replaced;
            }
        }
        if (!chargeLocked(size)) return Placed::Over;
        queue_.push_back(Outbound{kind, std::move(data), 0, key});
        if (!key.empty()) latest_.emplace(std::move(key), std::prev(queue_.end()));
        return Placed::Queued;
    }

    /// Keeps the newest frame of each key and drops the ones it supersedes.
    void coalesceLocked() {
        latest_.clear();
        for (auto it = queue_.end(); it != queue_.begin();) {
            --it;
            if (it->key.empty()) continue;
            if (latest_.emplace(it->key, it).second) continue;
            unchargeLocked(it->data->size());
            it = queue_.erase(it);
        }
    }

    /// Drops every frame still waiting (not the one being written).
    void dropQueueLocked() {
        for (const auto& item : queue_) {
            if (item.kind < 3) unchargeLocked(item.data->size());
        }
        queue_.clear();
        latest_.clear();
    }

    void requestClose(std::uint16_t code, std::string reason, bool dropBacklog) {
        {
            std::lock_guard lock(queueMutex_);
            if (closing_ || finished_) return;
            closing_ = true;
            if (dropBacklog) dropQueueLocked();
            queue_.push_back(Outbound{3, std::make_shared<const std::string>(std::move(reason)), code, {}});
        }
        handle_->setConnected(false);
        shared_->post(executor_, [self = this->shared_from_this()] {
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
        Outbound item;
        // Plain connections: the frame that waits for the socket, its header
        // beside the shared text (never a copy of it).
        Outbound waiting;
        std::shared_ptr<std::array<unsigned char, 10>> waitingHeader;
        std::size_t waitingHeaderSize = 0;
        std::size_t charged = 0;
        {
            std::unique_lock lock(queueMutex_);
            pumpScheduled_ = false;
            for (;;) {
                if (!accepted_ || writing_ || finished_) return;
                if (queue_.empty()) {
                    // The client has taken everything: every change goes to it again.
                    latestOnly_ = false;
                    latest_.clear();
                    return;
                }
                if (!gate_ || queue_.front().kind >= 2) break;
                // A plain connection's data frames: everything queued since the
                // last write, in this turn, as far as the socket takes them,
                // one frame per send as Beast would write them (several in one
                // send make segments larger than a client with a small receive
                // buffer takes: it drops them, and the retransmissions back off
                // for seconds after it reads again). The lock is not held
                // across a send, so the threads making changes never wait for it.
                Outbound next = std::move(queue_.front());
                if (latestOnly_ && !next.key.empty()) latest_.erase(next.key);
                queue_.pop_front();
                writing_ = true;
                lock.unlock();
                std::array<unsigned char, 10> header{};
                const WriteGate::Frame frame{headerView(header, next.kind, next.data->size()), *next.data};
                std::size_t left = 0;
                const bool sent = gate_->trySend(std::span(&frame, 1), left) == 1;
                if (left > 0) gate_->sendRest(restHandler());
                lock.lock();
                if (sent) {
                    // A tail still on its way completes with a pump of its own.
                    settleLocked(next.data->size(), left);
                    if (left == 0) writing_ = false;
                    continue;
                }
                if (finished_) {
                    unchargeLocked(next.data->size());
                    writing_ = false;
                    return;
                }
                // The socket is full: this frame waits for it on the IO
                // thread, the others wait here, where newer values may still
                // replace them.
                waitingHeaderSize = frame.head.size();
                waitingHeader = std::make_shared<std::array<unsigned char, 10>>(header);
                charged = next.data->size();
                waiting = std::move(next);
                break;
            }
            if (!waiting.data) {
                item = std::move(queue_.front());
                if (latestOnly_ && !item.key.empty()) latest_.erase(item.key);
                queue_.pop_front();
                if (item.kind < 3) charged = item.data->size();
            }
            writing_ = true;
        }
        auto self = this->shared_from_this();
        const bool closeFrame = !waiting.data && item.kind == 3;
        auto finished = [self, charged, closeFrame](const beast::error_code& ec) {
            {
                std::lock_guard lock(self->queueMutex_);
                self->writing_ = false;
                self->unchargeLocked(charged);
            }
            if (ec) {
                self->closeSocket();
                return;
            }
            if (closeFrame) return;  // the read loop sees the peer's close and finishes
            self->pump();
        };
        if (waiting.data) {
            OutgoingBuffers buffers;
            buffers.pieces[0] = asio::const_buffer(waitingHeader->data(), waitingHeaderSize);
            buffers.pieces[1] = asio::buffer(*waiting.data);
            buffers.count = 2;
            gate_->write(buffers, TransferHandler([finished, header = std::move(waitingHeader),
                                                   data = std::move(waiting.data)](beast::error_code ec, std::size_t) {
                             finished(ec);
                         }));
            return;
        }
        const SharedFrame data = std::move(item.data);
        switch (item.kind) {
            case 0:
            case 1:
                ws_.text(item.kind == 0);
                ws_.async_write(asio::buffer(*data), [finished, data](const beast::error_code& ec, std::size_t) {
                    finished(ec);
                });
                break;
            case 2:
                ws_.async_ping(websocket::ping_data(data->substr(0, 125)),
                               [finished](const beast::error_code& ec) { finished(ec); });
                break;
            default:
                ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(item.code), data->substr(0, 120)),
                                [finished](const beast::error_code& ec) { finished(ec); });
                break;
        }
    }

    void closeSocket() {
        if (gate_) gate_->close();
        beast::error_code ec;
        ws_.next_layer().tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
        ws_.next_layer().tcp().socket().close(ec);
    }

    void finish() {
        {
            std::lock_guard lock(queueMutex_);
            if (finished_) return;
            finished_ = true;
            closing_ = true;
            dropQueueLocked();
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

    websocket::stream<ConnectionStream> ws_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<Loop> loop_;
    std::unique_ptr<ConnectionSlot> slot_;
    const WebSocketHandlers* handlers_;
    HttpRequestPtr request_;
    std::shared_ptr<WsHandle> handle_;
    ConnectionStream::executor_type executor_;
    asio::steady_timer closeTimer_;
    beast::flat_buffer readBuffer_;
    // Guarded by queueMutex_, as the threads that send read them.
    bool accepted_ = false;
    bool writing_ = false;  // a write of this connection's frames is on its way
    bool peerClosed_ = false;  // the peer's close arrived; Beast answers it
    std::size_t tailCharge_ = 0;  // what the unsent tail of a direct send still holds of the budget
    std::shared_ptr<WriteGate> gate_;  // plain connections only

    std::unique_ptr<WebSocketBudget::Account> account_;
    std::mutex queueMutex_;
    Queue queue_;
    // While latest-only: the one waiting frame of each key.
    std::unordered_map<std::string, Queue::iterator> latest_;
    bool latestOnly_ = false;
    bool pumpScheduled_ = false;  // a pump is posted and has not run yet
    std::size_t pendingBytes_ = 0;
    bool closing_ = false;
    bool finished_ = false;
};

}  // namespace

void startWebSocketSession(ConnectionStream&& stream, std::shared_ptr<Shared> shared, std::shared_ptr<Loop> loop,
                           const WebSocketHandlers* handlers, HttpRequestPtr request, UpgradeRequest&& upgrade,
                           std::unique_ptr<ConnectionSlot> slot) {
    std::make_shared<WsSession>(std::move(stream), std::move(shared), std::move(loop), handlers, std::move(request),
                                std::move(slot))
        ->run(std::move(upgrade));
}

}  // namespace arvane::web::detail
