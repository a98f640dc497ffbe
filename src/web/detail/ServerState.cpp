/*
 * Keeps the accounts that the connections of one server share, and takes each request to its
 * answer. ConnectionSlot and SpoolLease hold a part of those accounts and give it back when
 * destroyed, while Shared decides under a mutex whether a new part fits. runHooks() takes a
 * request through the checks, then the hooks one index at a time, then routeRequest(). ReplyOnce
 * stands between a hook or handler and the ReplyTarget, so that one answer gets through.
 */
#include "web/detail/ServerState.h"

#include "core/base/ReplyFence.h"
#include "web/HttpRequest.h"
#include "web/HttpResponse.h"

#include <spdlog/spdlog.h>

#include <cassert>
#include <filesystem>

#include <sys/statvfs.h>

namespace arvane::web::detail {

namespace {
// Connections admitted past the cap while evicted ones close.
constexpr std::size_t kEvictionSlack = 64;
}  // namespace

void ThrottledLog::log(const std::function<void(std::size_t)>& emit) {
    std::size_t suppressed = 0;
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        // any_ lets the first call through whatever the clock reads. With a 10 s interval and
        // calls at 0, 3, 7 and 12 s, the first emits 0, the next two are counted and the last
        // emits 2.
        if (any_ && now - last_ < interval_) {
            ++suppressed_;
            return;
        }
        any_ = true;
        last_ = now;
        suppressed = suppressed_;
        suppressed_ = 0;
    }
    // Called after the mutex is released, so writing the line does not hold up other callers.
    emit(suppressed);
}

ConnectionSlot::~ConnectionSlot() {
    // Has to come before the lock below: endHandshake() takes the same mutex, which is not
    // recursive.
    endHandshake();
    std::lock_guard lock(shared_->connectionsMutex);
    if (shared_->connections > 0) --shared_->connections;
    if (const auto it = shared_->connectionsByAddress.find(address_); it != shared_->connectionsByAddress.end()) {
        // Dropping entries at zero keeps the map to addresses that have a connection open.
        if (--it->second == 0) shared_->connectionsByAddress.erase(it);
    }
}

bool ConnectionSlot::beginHandshake() {
    const auto& limits = shared_->config.limits;
    std::size_t open = 0;
    std::size_t fromAddress = 0;
    {
        // The test and the increments share one lock, so two connections cannot both take the last
        // place. A limit of 0 turns that cap off; with a limit of 4, the fifth handshake at once
        // is refused.
        std::lock_guard lock(shared_->connectionsMutex);
        open = shared_->handshakes;
        const auto it = shared_->handshakesByAddress.find(address_);
        // Uses find() because operator[] would leave an entry behind for a refused address.
        fromAddress = it == shared_->handshakesByAddress.end() ? 0 : it->second;
        const bool overall = limits.maxTlsHandshakes > 0 && open >= limits.maxTlsHandshakes;
        const bool perAddress =
            limits.maxTlsHandshakesPerAddress > 0 && fromAddress >= limits.maxTlsHandshakesPerAddress;
        if (!overall && !perAddress) {
            ++shared_->handshakes;
            ++shared_->handshakesByAddress[address_];
            handshaking_ = true;
            return true;
        }
    }
    shared_->refusedHandshakeLog.log([&](std::size_t suppressed) {
        spdlog::warn(
            "[WebServer] Refused a TLS connection from {}: {} handshakes in progress from that address "
            "(limit {}), {} in all (limit {}); {} more refused since the last report",
            address_, fromAddress, limits.maxTlsHandshakesPerAddress, open, limits.maxTlsHandshakes, suppressed);
    });
    return false;
}

void ConnectionSlot::endHandshake() {
    // The flag makes a second call harmless to the counts, as the destructor calls this too. It is
    // read outside the mutex, so calls on one slot must not overlap.
    if (!handshaking_) return;
    handshaking_ = false;
    std::lock_guard lock(shared_->connectionsMutex);
    if (shared_->handshakes > 0) --shared_->handshakes;
    if (const auto it = shared_->handshakesByAddress.find(address_); it != shared_->handshakesByAddress.end()) {
        if (--it->second == 0) shared_->handshakesByAddress.erase(it);
    }
}

SpoolLease::~SpoolLease() {
    if (bytes_ > 0) shared_->releaseSpool(bytes_, anonymous_);
}

// `total` is the whole size wanted, not an increment. A lease holding 100 that is asked for 150
// reserves 50 more, and a later request for 120 succeeds at once. On refusal bytes_ keeps its
// value, so the destructor returns exactly what was granted.
bool SpoolLease::reserve(std::uint64_t total, std::string_view peer) {
    if (total <= bytes_) return true;
    if (!shared_->reserveSpool(total - bytes_, peer, anonymous_)) return false;
    bytes_ = total;
    return true;
}

void Shared::track(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lock(sessionsMutex);
    // The weak pointer keeps tracking from prolonging the session's life; the entry itself stays
    // until it is untracked or evicted.
    sessions[s.get()] = s;
}

void Shared::untrack(SessionBase* s) {
    std::lock_guard lock(sessionsMutex);
    sessions.erase(s);
}

std::vector<std::shared_ptr<SessionBase>> Shared::liveSessions() {
    std::vector<std::shared_ptr<SessionBase>> live;
    std::lock_guard lock(sessionsMutex);
    live.reserve(sessions.size());
    for (auto& [ptr, weak] : sessions) {
        // Sessions already on their way out give null here and are left out. The strong references
        // let the caller work on the list after the mutex is released.
        if (auto s = weak.lock()) live.push_back(std::move(s));
    }
    return live;
}

std::size_t Shared::trackedSessions() {
    std::lock_guard lock(sessionsMutex);
    return sessions.size();
}

void Shared::applyPreSending(const HttpRequestPtr& req, const HttpResponsePtr& resp) const {
    for (const auto& hook : preSending) {
        // A hook that throws is logged and the remaining hooks still run, on the response as the
        // failed one left it.
        try {
            hook(req, resp);
        } catch (const std::exception& e) {
            spdlog::error("[WebServer] Pre-sending hook threw on {}: {}", req->path(), e.what());
        }
    }
}

std::unique_ptr<ConnectionSlot> Shared::admitConnection(const std::string& address) {
    const auto& limits = config.limits;
    std::size_t open = 0;
    std::size_t fromAddress = 0;
    bool overall = false;
    bool perAddress = false;
    // Must be called with connectionsMutex held. The counts go up here and come down in the slot's
    // destructor; the slot also owns a reference to Shared, so the accounts outlive it.
    const auto admit = [&] {
        ++connections;
        ++connectionsByAddress[address];
        return std::make_unique<ConnectionSlot>(shared_from_this(), address);
    };
    {
        std::lock_guard lock(connectionsMutex);
        open = connections;
        const auto it = connectionsByAddress.find(address);
        fromAddress = it == connectionsByAddress.end() ? 0 : it->second;
        overall = limits.maxConnections > 0 && open >= limits.maxConnections;
        perAddress = limits.maxConnectionsPerAddress > 0 && fromAddress >= limits.maxConnectionsPerAddress;
        if (!overall && !perAddress) return admit();
    }
    // Full, but not by this address: the client that keeps a connection
    // waiting longest makes room. The room shows once its socket closes; the
    // few connections admitted meanwhile fit in the descriptors kept spare.
    if (!perAddress && evictLongestWaiting()) {
        std::lock_guard lock(connectionsMutex);
        // The count is read again because the lock was released in between. The evicted connection
        // is still counted until its slot goes, hence the slack: with a cap of 1000, connections
        // are admitted here while fewer than 1064 are open.
        if (connections < limits.maxConnections + kEvictionSlack) return admit();
    }
    refusedConnectionLog.log([&](std::size_t suppressed) {
        spdlog::warn(
            "[WebServer] Refused a connection from {}: {} open from that address (limit {}), {} open in all "
            "(limit {}); {} more refused since the last report",
            address, fromAddress, limits.maxConnectionsPerAddress, open, limits.maxConnections, suppressed);
    });
    return nullptr;
}

bool Shared::evictLongestWaiting() {
    std::shared_ptr<SessionBase> victim;
    {
        std::lock_guard lock(sessionsMutex);
        std::int64_t oldest = 0;
        for (const auto& [ptr, weak] : sessions) {
            // The time is read through the raw key before the weak pointer is locked, so a session
            // has to be untracked before its memory goes.
            const std::int64_t since = ptr->waitingSince();
            // Smaller ticks mean a longer wait, and 0 means not waiting. For 0, 500 and 300 the
            // first is skipped, 500 is taken, then 300 replaces it.
            if (since == 0 || (oldest != 0 && since >= oldest)) continue;
            if (auto s = weak.lock()) {
                victim = std::move(s);
                oldest = since;
            }
        }
        if (victim && !victim->claimEviction()) victim.reset();
        // From here on the session is also absent from liveSessions() and trackedSessions(); its
        // own untrack() later finds nothing to erase.
        if (victim) sessions.erase(victim.get());  // not chosen twice while it closes
    }
    if (!victim) return false;
    evictionLog.log([&](std::size_t suppressed) {
        spdlog::warn(
            "[WebServer] Connection cap reached: closed the connection that waited longest on its client "
            "to make room; {} more since the last report",
            suppressed);
    });
    // Runs outside sessionsMutex; `victim` keeps the session alive through the call.
    victim->abort();
    return true;
}

std::size_t Shared::openConnections() {
    // Counts live slots, so an evicted connection is included until its slot is destroyed.
    std::lock_guard lock(connectionsMutex);
    return connections;
}

std::size_t Shared::bodyLimitFor(std::string_view path, const RouteMatch& match) const {
    // Upload routes declare their own, larger limit; caps by path narrow the rest.
    if (match.maxBodySize > config.maxBody) return match.maxBodySize;
    std::size_t limit = config.maxBody;
    std::size_t longest = 0;
    for (const auto& [prefix, cap] : bodyCaps) {
        // The longest matching prefix wins whatever the order of the list, and of two equal
        // prefixes the later one does. The comparison is plain text, so a cap on "/api" also
        // applies to "/apix".
        if (path.substr(0, prefix.size()) == prefix && prefix.size() >= longest) {
            longest = prefix.size();
            limit = cap;
        }
    }
    return limit;
}

bool Shared::reserveSpool(std::uint64_t bytes, std::string_view peer, bool anonymous) {
    const auto& limits = config.limits;
    std::uint64_t inUse = 0;
    bool quotaHit = false;
    bool anonymousHit = false;
    bool floorHit = false;
    std::uint64_t freeBytes = 0;
    {
        // Checking and adding under one lock keeps two bodies from claiming the same room. The
        // tests run in order, total quota, anonymous quota, free space, and each is skipped once
        // an earlier one refuses, so the log names a single cause.
        std::lock_guard lock(spoolMutex);
        inUse = spoolBytes;
        // Reaching the quota exactly is allowed: with 90 of 100 in use, 10 more fit and 11 do not.
        quotaHit = limits.spoolQuota > 0 && spoolBytes + bytes > limits.spoolQuota;
        if (!quotaHit && anonymous && limits.anonymousSpoolQuota > 0 &&
            anonymousSpoolBytes + bytes > limits.anonymousSpoolQuota) {
            anonymousHit = true;
            inUse = anonymousSpoolBytes;
        }
        if (!quotaHit && !anonymousHit && limits.spoolMinFree > 0) {
            std::error_code ec;
            const std::string dir =
                config.uploadPath.empty() ? std::filesystem::temp_directory_path(ec).string() : config.uploadPath;
            struct statvfs fs {};
            // When the file system cannot be queried, the floor test is passed over and the quotas
            // alone decide.
            if (::statvfs(dir.c_str(), &fs) == 0) {
                // f_bavail counts the blocks open to unprivileged users, in units of f_frsize:
                // 1000 blocks of 4096 bytes give 4,096,000.
                freeBytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
                const std::uint64_t needed = bytes + limits.spoolMinFree;
                floorHit = freeBytes < needed;
            }
        }
        if (!quotaHit && !anonymousHit && !floorHit) {
            spoolBytes += bytes;
            // Anonymous bytes count in both totals, so the release must pass the same flag as the
            // reservation.
            if (anonymous) anonymousSpoolBytes += bytes;
            return true;
        }
    }
    spoolRefusalLog.log([&](std::size_t suppressed) {
        if (anonymousHit) {
            spdlog::warn(
                "[WebServer] Refused to spool {} more bytes from {} without credentials: {} bytes spooled "
                "for anonymous callers (quota {}); {} more refused since the last report",
                bytes, peer, inUse, limits.anonymousSpoolQuota, suppressed);
        } else if (quotaHit) {
            spdlog::warn(
                "[WebServer] Refused to spool {} more bytes from {}: {} bytes spooled (quota {}); {} more "
                "refused since the last report",
                bytes, peer, inUse, limits.spoolQuota, suppressed);
        } else {
            spdlog::warn(
                "[WebServer] Refused to spool {} more bytes from {}: {} bytes free on the spool disk "
                "(floor {}); {} more refused since the last report",
                bytes, peer, freeBytes, limits.spoolMinFree, suppressed);
        }
    });
    return false;
}

void Shared::releaseSpool(std::uint64_t bytes, bool anonymous) {
    std::lock_guard lock(spoolMutex);
    // The min keeps the unsigned total from wrapping: releasing 50 when 30 are held leaves 0.
    spoolBytes -= std::min(spoolBytes, bytes);
    if (anonymous) anonymousSpoolBytes -= std::min(anonymousSpoolBytes, bytes);
}

HttpResponsePtr errorResponse(int status) {
    return HttpResponse::newTextResponse(std::string(statusReason(status)), status);
}

namespace {

/// The reply callback's state: answers once, and answers 500 when every
/// copy of the callback is dropped unanswered. It is also the request's
/// reply fence: the answer goes out once the work the handler began on the
/// loop without waiting for it (its audit rows' commits) has ended.
class ReplyOnce final : public core::ReplyFence {
public:
    // `what` names the route or the hook: text the server keeps for as long
    // as it runs, so it is not copied for every request.
    ReplyOnce(std::shared_ptr<ReplyTarget> target, std::string_view what) : target_(std::move(target)), what_(what) {}
    ~ReplyOnce() {
        // The exchange lets one of the destructor, the callback and fail() answer, whichever comes
        // first.
        if (!done_.exchange(true)) {
            spdlog::error("[WebServer] {} dropped its reply callback without answering", what_);
            target_->deliver(errorResponse(500));
        }
    }
    void operator()(const HttpResponsePtr& resp) {
        if (done_.exchange(true)) {
            // Tells a late answer after fail(), which is merely dropped, from a handler that
            // replied twice, which also trips the assert in debug builds.
            if (forced_.load()) {
                spdlog::warn("[WebServer] {} answered after it had failed; the answer is dropped", what_);
                return;
            }
            spdlog::error("[WebServer] {} answered a request twice", what_);
            assert(false && "a request was answered twice");
            return;
        }
        deliverWhenClear(resp ? resp : errorResponse(500));
    }
    /// The server's own answer for a handler that failed; a late answer
    /// from the handler is then dropped.
    void fail(const HttpResponsePtr& resp) {
        // Set before done_, so a handler answering at the same moment that loses the exchange
        // already sees forced_ and does not hit the assert.
        forced_.store(true);
        if (!done_.exchange(true)) deliverWhenClear(resp);
    }
    bool done() const { return done_.load(); }
    // For a hook that passes the request on: afterwards neither a late reply nor the destructor
    // sends anything.
    void markDone() { done_.store(true); }

private:
    void deliverWhenClear(HttpResponsePtr resp) {
        // Captures the target and the response rather than this object, so it does not depend on
        // ReplyOnce still existing.
        whenClear([target = target_, resp = std::move(resp)] { target->deliver(resp); });
    }

    std::shared_ptr<ReplyTarget> target_;
    std::string_view what_;
    std::atomic<bool> done_{false};
    std::atomic<bool> forced_{false};
};

// Copies of the callback share one state; when the last reference to it goes unanswered, the
// destructor sends the 500.
ResponseCallback makeCallback(const std::shared_ptr<ReplyOnce>& state) {
    return [state](const HttpResponsePtr& resp) { (*state)(resp); };
}

/// Routing of one request once the pre-routing hooks let it through.
void routeRequest(Shared& shared, const HttpRequestPtr& req, std::shared_ptr<ReplyTarget> target, bool isUpgrade) {
    if (!shared.webSockets.empty()) {
        // WebSocket paths are looked up before the router, by exact path. A request there that is
        // not a GET upgrade gets 426 and does not reach the routes.
        if (const auto ws = shared.webSockets.find(req->path()); ws != shared.webSockets.end()) {
            if (isUpgrade && req->method() == HttpMethod::Get) {
                // Passes the address of the map's own entry, so that entry has to stay in place
                // while the socket uses it.
                target->upgrade(&ws->second);
                return;
            }
            auto resp = errorResponse(426);
            resp->setHeader("Upgrade", "websocket");
            target->deliver(resp);
            return;
        }
    }
    auto match = shared.router.match(req->method(), req->path());
    switch (match.kind) {
        case RouteMatch::Kind::Handler: {
            const Route* route = match.route;
            auto state = std::make_shared<ReplyOnce>(std::move(target),
                                                     route->handlerName.empty() ? route->path : route->handlerName);
            // Lets the failure path below find out whether a copy of the callback outlived the
            // handler.
            std::weak_ptr<ReplyOnce> weakState = state;
            try {
                const core::ReplyFence::Scope fenced(*state);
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
            // If no copy was kept, the reset above has already run the destructor, which answered
            // 500, and lock() gives null. Otherwise the state is still alive and fail() answers,
            // unless the handler had replied before it threw.
            if (auto s = weakState.lock()) s->fail(errorResponse(500));
            return;
        }
        case RouteMatch::Kind::Preflight: {
            auto resp = HttpResponse::newResponse(200);
            resp->setHeader("Allow", match.allowedMethods);
            resp->setHeader("Access-Control-Allow-Methods", match.allowedMethods);
            target->deliver(resp);
            return;
        }
        case RouteMatch::Kind::MethodNotAllowed: {
            auto resp = errorResponse(405);
            resp->setHeader("Allow", match.allowedMethods);
            target->deliver(resp);
            return;
        }
        case RouteMatch::Kind::OptionsForbidden: target->deliver(errorResponse(403)); return;
        case RouteMatch::Kind::NotFound: break;
    }
    // Reached when no route matched, so routes take precedence over static files. A path that
    // resolves to no file, or a file that yields no response, ends in the 404 below.
    if (req->method() == HttpMethod::Get || req->method() == HttpMethod::Head) {
        if (const auto file = resolveStaticPath(shared.config.staticFiles, req->path())) {
            if (auto resp = makeStaticFileResponse(shared.config.staticFiles, *req, *file)) {
                target->deliver(resp);
                return;
            }
        }
    }
    target->deliver(errorResponse(404));
}

}  // namespace

void runHooks(const std::shared_ptr<Shared>& shared, const HttpRequestPtr& req, std::size_t index,
              std::shared_ptr<ReplyTarget> target, bool isUpgrade) {
    // next() comes back in with a higher index, so the checks run once per request. The first
    // check to return a response ends the request, and one that throws counts as a 500.
    if (index == 0) {
        for (const auto& check : shared->preRoutingChecks) {
            HttpResponsePtr answer;
            try {
                answer = check(req);
            } catch (const std::exception& e) {
                spdlog::error("[WebServer] Pre-routing check threw on {}: {}", req->path(), e.what());
                answer = errorResponse(500);
            }
            if (answer) {
                target->deliver(std::move(answer));
                return;
            }
        }
    }
    // With two hooks, indexes 0 and 1 run them and index 2 goes on to routing.
    if (index >= shared->preRouting.size()) {
        routeRequest(*shared, req, std::move(target), isUpgrade);
        return;
    }
    // One of reply / next, once; dropping both answers 500.
    auto state = std::make_shared<ReplyOnce>(target, "A pre-routing hook");
    ResponseCallback reply = [state](const HttpResponsePtr& resp) { (*state)(resp); };
    // Holds the target, so a hook may keep `next` and continue later. The target is moved out on
    // the first call; a second call stops at the done() test before touching it.
    std::function<void()> next = [state, shared, req, index, target = std::move(target), isUpgrade]() mutable {
        if (state->done()) {
            spdlog::error("[WebServer] A pre-routing hook both answered and continued");
            return;
        }
        // Comes before the recursion so that dropping `reply` and `next` afterwards does not send
        // a 500 for a request that moved on.
        state->markDone();
        runHooks(shared, req, index + 1, std::move(target), isUpgrade);
    };
    try {
        const core::ReplyFence::Scope fenced(*state);
        shared->preRouting[index](req, std::move(reply), std::move(next));
    } catch (const std::exception& e) {
        spdlog::error("[WebServer] Pre-routing hook threw on {}: {}", req->path(), e.what());
        // Has no effect on the client if the hook had already answered or continued before it
        // threw.
        state->fail(errorResponse(500));
    }
}

}  // namespace arvane::web::detail
