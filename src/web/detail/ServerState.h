#pragma once
// What every connection of one server shares: settings, routes, hooks,
// the live sessions, the connection and spool accounting, and the routing
// of a request once it is read. Internal to the web layer.

#include "web/Application.h"
#include "web/WebSocketBudget.h"
#include "web/detail/ServerSupport.h"

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace arvane::web::detail {

inline constexpr std::size_t kInMemoryBodyLimit = 64 * 1024;
inline constexpr std::size_t kHeaderLimit = 64 * 1024;
inline constexpr auto kCloseGrace = std::chrono::seconds(5);
/// How long a server stop waits for a handler still at work to answer
/// before the gateway answers for it.
inline constexpr auto kShutdownAnswerGrace = std::chrono::seconds(5);

struct ServerConfig {
    std::size_t maxBody = 20 * 1024 * 1024;
    std::string uploadPath;
    std::chrono::seconds idleTimeout{60};
    StaticConfig staticFiles;
    bool gzip = true;
    bool brotli = false;
    std::size_t wsMaxMessage = 128 * 1024;
    std::size_t wsMaxOutbound = 8 * 1024 * 1024;
    ServerLimits limits;
};

class SessionBase {
public:
    virtual ~SessionBase() = default;
    virtual void abort() = 0;  // posts a close of the socket onto the session's loop
    /// A server stop: nothing owed closes at once; a request under way gets
    /// its answer (or one saying the server stops), a stream its proper end.
    virtual void beginShutdown() { abort(); }

    /// Since when the session waits on its client (steady clock ticks; 0
    /// while it does not, e.g. while a handler runs). The longest waiting
    /// session is the first closed when the connection cap is reached.
    void markWaiting(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
        std::int64_t none = 0;
        waitingSince_.compare_exchange_strong(none, now.time_since_epoch().count());
    }
    void markBusy() { waitingSince_.store(0); }
    std::int64_t waitingSince() const { return waitingSince_.load(); }
    /// True for the first caller only.
    bool claimEviction() { return !evicted_.exchange(true); }

private:
    std::atomic<std::int64_t> waitingSince_{0};
    std::atomic<bool> evicted_{false};
};

/// Logs at most once per interval and tells how many were held back, so a
/// flood of refusals cannot flood the log.
class ThrottledLog final {
public:
    explicit ThrottledLog(std::chrono::seconds interval) : interval_(interval) {}
    /// Calls `emit(suppressedSinceLast)` when a line is due.
    void log(const std::function<void(std::size_t)>& emit);

private:
    std::mutex mutex_;
    std::chrono::seconds interval_;
    std::chrono::steady_clock::time_point last_{};
    std::size_t suppressed_ = 0;
    bool any_ = false;
};

struct Shared;

/// One accepted connection counted against the caps; released on destruction.
class ConnectionSlot final {
public:
    ConnectionSlot(std::shared_ptr<Shared> shared, std::string address)
        : shared_(std::move(shared)), address_(std::move(address)) {}
    ~ConnectionSlot();
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

    /// Counts a TLS handshake against the handshake caps; false (refusal
    /// logged, throttled) when one is reached.
    bool beginHandshake();
    void endHandshake();

private:
    std::shared_ptr<Shared> shared_;
    std::string address_;
    bool handshaking_ = false;
};

/// Room a spooled body holds against the spool quota; given back on destruction.
class SpoolLease final {
public:
    /// `anonymous`: the room also counts against the anonymous quota.
    SpoolLease(std::shared_ptr<Shared> shared, bool anonymous) : shared_(std::move(shared)), anonymous_(anonymous) {}
    ~SpoolLease();
    SpoolLease(const SpoolLease&) = delete;
    SpoolLease& operator=(const SpoolLease&) = delete;

    /// Makes sure `total` bytes are reserved; false (refusal logged) when
    /// the quota or the free-space floor would be crossed.
    bool reserve(std::uint64_t total, std::string_view peer);
    std::uint64_t reserved() const { return bytes_; }

private:
    std::shared_ptr<Shared> shared_;
    bool anonymous_ = false;
    std::uint64_t bytes_ = 0;
};

struct Shared : std::enable_shared_from_this<Shared> {
    ServerConfig config;
    Router router;
    std::map<std::string, WebSocketHandlers, std::less<>> webSockets;
    std::vector<PreRoutingCheck> preRoutingChecks;
    std::vector<PreRoutingHook> preRouting;
    std::vector<PreSendingHook> preSending;
    std::vector<HeaderHook> headerHooks;
    std::vector<std::pair<std::string, std::size_t>> bodyCaps;  // path prefix, bytes
    std::vector<std::string> bodylessHandlers;                  // handler names

    bool takesNoBody(std::string_view handlerName) const {
        for (const auto& name : bodylessHandlers) {
            if (name == handlerName) return true;
        }
        return false;
    }

    // Set once the stop begins, before the listeners close: a reply that
    // reaches its session before the session's own notice of the stop still
    // says the connection closes after it.
    std::atomic<bool> stopping{false};

    // Set false at teardown; posting onto IO loops happens under a shared lock
    // so that nothing is queued onto a loop that is going away.
    std::shared_mutex postMutex;
    bool loopsAlive = true;

    std::mutex sessionsMutex;
    std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;

    std::mutex connectionsMutex;
    std::size_t connections = 0;
    std::unordered_map<std::string, std::size_t> connectionsByAddress;
    std::size_t handshakes = 0;
    std::unordered_map<std::string, std::size_t> handshakesByAddress;
    ThrottledLog refusedHandshakeLog{std::chrono::seconds(10)};
    ThrottledLog evictionLog{std::chrono::seconds(10)};
    ThrottledLog refusedConnectionLog{std::chrono::seconds(10)};
    ThrottledLog acceptFailureLog{std::chrono::seconds(10)};

    std::mutex spoolMutex;
    std::uint64_t spoolBytes = 0;
    std::uint64_t anonymousSpoolBytes = 0;
    ThrottledLog spoolRefusalLog{std::chrono::seconds(10)};

    WebSocketBudget wsBudget;
    ThrottledLog wsCoalesceLog{std::chrono::seconds(10)};
    ThrottledLog wsTooSlowLog{std::chrono::seconds(10)};
    // When the last WebSocket frame was offered, on the steady clock in ns:
    // frames that come in a burst go to the IO loops, which send them side by side.
    std::atomic<std::int64_t> wsLastFrameNs{0};

    template <class Executor, class F>
    bool post(const Executor& ex, F&& f) {
        std::shared_lock lock(postMutex);
        if (!loopsAlive) return false;
        boost::asio::post(ex, std::forward<F>(f));
        return true;
    }

    void track(const std::shared_ptr<SessionBase>& s);
    void untrack(SessionBase* s);
    std::vector<std::shared_ptr<SessionBase>> liveSessions();
    std::size_t trackedSessions();
    void applyPreSending(const HttpRequestPtr& req, const HttpResponsePtr& resp) const;

    /// A slot for a new connection from `address`, or null when a cap is
    /// reached (the refusal is logged, throttled).
    std::unique_ptr<ConnectionSlot> admitConnection(const std::string& address);
    /// Closes the session that has waited longest on its client; false when
    /// none waits.
    bool evictLongestWaiting();
    std::size_t openConnections();

    /// The largest body a request for `path` matching `match` may carry.
    std::size_t bodyLimitFor(std::string_view path, const RouteMatch& match) const;

    /// Adds `bytes` to the spool's reservations when the quota and the
    /// free-space floor allow it.
    bool reserveSpool(std::uint64_t bytes, std::string_view peer, bool anonymous);
    void releaseSpool(std::uint64_t bytes, bool anonymous);
};

HttpResponsePtr errorResponse(int status);

/// Where the answer to one request goes: the connection that read it, held
/// until the answer is delivered.
class ReplyTarget {
public:
    virtual ~ReplyTarget() = default;
    /// The answer; from any thread, once.
    virtual void deliver(HttpResponsePtr resp) = 0;
    /// The request becomes a WebSocket served by `handlers`.
    virtual void upgrade(const WebSocketHandlers* handlers) = 0;
};

/// Runs the pre-routing checks, then the pre-routing hooks from `index` on,
/// then routing.
void runHooks(const std::shared_ptr<Shared>& shared, const HttpRequestPtr& req, std::size_t index,
              std::shared_ptr<ReplyTarget> target, bool isUpgrade);

}  // namespace arvane::web::detail
