/*
 * Builds and runs an HTTP and WebSocket server around one shared state object, which the setters
 * fill and the connections then work from. Setters write plain fields without a lock, so
 * configuration belongs before run(). run() opens the listeners on the main loop's context, starts
 * the IO threads, hands connections to their loops in turn, and then blocks in the main loop.
 * stop() sets a flag and stops that loop, which lets run() go on to tear everything down on its
 * own thread.
 */
#include "web/Application.h"

#include "web/MimeTypes.h"
#include "web/detail/Listener.h"
#include "web/detail/Loop.h"
#include "web/detail/ServerState.h"

#include <boost/asio/ip/address.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace arvane::web {

namespace {

/// The default overall cap leaves room in the process's descriptor table
/// for files, databases and outbound connections.
std::size_t connectionCapFromFileLimit(std::size_t fallback) {
    rlimit limit{};
    // With no finite soft limit to work from, because the call failed or the limit is unlimited,
    // the configured cap stands.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return fallback;
    const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
    constexpr std::size_t kReserved = 256;
    // Large tables give up a fixed reserve, small ones half. With a fallback of 10000, 1024
    // descriptors give 768, 512 give 256, 20 give 10 raised to 16, and 65536 give 65280 cut to
    // 10000. The fallback must be at least 16, since std::clamp needs its bounds in order.
    return std::clamp<std::size_t>(descriptors > 2 * kReserved ? descriptors - kReserved : descriptors / 2, 16,
                                   fallback);
}

}  // namespace

// ioLoops and ioThreads are parallel: thread i runs loop i, and teardown() relies on that when it
// waits and joins. The atomics are the flags and the counter that may be touched from several
// threads; boundPorts is guarded by portsMutex instead.
struct Application::Impl {
    std::shared_ptr<detail::Shared> shared = std::make_shared<detail::Shared>();
    std::shared_ptr<detail::Loop> main = std::make_shared<detail::Loop>();
    std::vector<std::shared_ptr<detail::Loop>> ioLoops;
    std::vector<std::thread> ioThreads;
    std::vector<std::unique_ptr<detail::Listener>> listeners;
    std::vector<std::function<void()>> beginningHooks;
    std::size_t threadNum = 4;
    std::atomic<bool> running{false};
    std::atomic<bool> stopRequested{false};
    // Set by the first run() and not cleared again, so an Application serves for one run even if
    // that run failed or returned early.
    std::atomic<bool> ran{false};
    std::atomic<std::size_t> nextLoop{0};
    mutable std::mutex portsMutex;
    std::vector<std::uint16_t> boundPorts;

    // Runs before any setter, so what is set here are defaults that setFileTypes() and setLimits()
    // replace outright.
    Impl() {
        shared->config.staticFiles.fileTypes = {
            "html", "js",   "css", "xml", "xsl", "txt",  "svg", "ttf", "otf",  "woff2",       "woff", "eot",  "png",
            "jpg",  "jpeg", "gif", "bmp", "ico", "icns", "mjs", "pbf", "json", "webmanifest", "map",  "wasm", "webp"};
        auto& limits = shared->config.limits;
        limits.maxConnections = connectionCapFromFileLimit(limits.maxConnections);
    }

    // Ports are read back only once every listener is open, so a listener that throws leaves
    // boundPorts untouched. The lock is needed because boundPorts() may be called from another
    // thread meanwhile.
    void openListeners() {
        for (auto& l : listeners) l->open(main->ioc());
        std::lock_guard lock(portsMutex);
        boundPorts.clear();
        for (const auto& l : listeners) boundPorts.push_back(l->boundPort());
    }

    // Runs on the thread that called run(), after the main loop has returned. The order matters:
    // listeners close first so that no new connections join the sessions being wound down, and the
    // IO loops must keep running until those sessions have had their chance to finish.
    void teardown() {
        shared->stopping.store(true);
        for (auto& l : listeners) l->close();
        // Requests under way are answered and streams ended before anything
        // is cut; whatever is still open after the grace is closed, then the
        // loops drain, and a loop that does not drain in time is stopped.
        for (auto& s : shared->liveSessions()) s->beginShutdown();
        const auto answered = std::chrono::steady_clock::now() + detail::kShutdownAnswerGrace + detail::kCloseGrace;
        // Polls so that shutdown goes on as soon as the last session is gone; the deadline is only
        // the upper bound.
        while (shared->trackedSessions() > 0 && std::chrono::steady_clock::now() < answered) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (auto& s : shared->liveSessions()) s->abort();
        for (auto& loop : ioLoops) loop->releaseGuard();
        // One deadline covers all loops together, so a server with many threads does not wait the
        // grace once per thread. An io_context reports stopped() once its run() has no work left,
        // which is why the guards are released first.
        const auto deadline = std::chrono::steady_clock::now() + detail::kCloseGrace;
        for (std::size_t i = 0; i < ioThreads.size(); ++i) {
            while (!ioLoops[i]->ioc().stopped() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ioLoops[i]->stop();
            ioThreads[i].join();
        }
        ioThreads.clear();
        {
            // Changed only after every IO thread is joined, and under postMutex, so code holding
            // that mutex sees a value that cannot change beneath it.
            std::unique_lock lock(shared->postMutex);
            shared->loopsAlive = false;
        }
        // Cleared last, so isRunning() stays true while connections are still being drained.
        running.store(false);
    }
};

Application::Application() : impl_(std::make_unique<Impl>()) {}

// run() works through a reference into impl_ and joins the IO threads itself, so destroying the
// object while run() is still active would leave it using freed state.
Application::~Application() {
    stop();
    impl_->main->stop();
}

Application& Application::addListener(ListenerOptions listener) {
    impl_->listeners.push_back(std::make_unique<detail::Listener>(std::move(listener)));
    return *this;
}

Application& Application::addListener(std::string address, std::uint16_t port, bool useTls, std::string certPath,
                                      std::string keyPath) {
    return addListener(ListenerOptions{std::move(address), port, useTls, std::move(certPath), std::move(keyPath)});
}

// Zero is raised to one because run() picks a loop with a modulo by the number of loops.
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
// Extensions are stored in lower case, so "PNG" becomes "png". The unsigned char parameter keeps
// bytes above 127 from reaching std::tolower as negative values, which is undefined behaviour.
Application& Application::setFileTypes(std::vector<std::string> extensions) {
    for (auto& e : extensions) {
        std::transform(e.begin(), e.end(), e.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    impl_->shared->config.staticFiles.fileTypes = std::move(extensions);
    return *this;
}
Application& Application::registerCustomExtensionMime(std::string extension, std::string mime) {
    registerMimeType(extension, std::move(mime));
    auto& types = impl_->shared->config.staticFiles.fileTypes;
    // An empty list means any extension may be served. Adding one entry to it would turn it into a
    // list that allows that entry alone, so it is left empty.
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
Application& Application::setWebSocketBudget(WebSocketBudgetLimits limits) {
    impl_->shared->wsBudget.setLimits(limits);
    return *this;
}
const WebSocketBudget& Application::webSocketBudget() const { return impl_->shared->wsBudget; }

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
// Endpoints live in a table of their own, so the duplicate check does not look at HTTP routes with
// the same path. A repeated path throws and leaves the first registration in place.
Application& Application::registerWebSocket(std::string path, WebSocketHandlers handlers, std::string handlerName) {
    if (path.empty() || path.front() != '/')
        throw std::invalid_argument("WebSocket path '" + path + "' must begin with '/'");
    if (!impl_->shared->webSockets.emplace(path, std::move(handlers)).second)
        throw std::invalid_argument("WebSocket path '" + path + "' declared twice");
    (void)handlerName;
    return *this;
}
const Router& Application::router() const { return impl_->shared->router; }

Application& Application::setBodyLimitForPrefix(std::string pathPrefix, std::size_t bytes) {
    impl_->shared->bodyCaps.emplace_back(std::move(pathPrefix), bytes);
    return *this;
}
Application& Application::setTakesNoBody(std::string handlerName) {
    impl_->shared->bodylessHandlers.push_back(std::move(handlerName));
    return *this;
}
// Replaces the whole struct, including the connection cap derived from the descriptor limit. A
// caller who wants to keep that cap should start from a copy of limits().
Application& Application::setLimits(ServerLimits limits) {
    impl_->shared->config.limits = limits;
    return *this;
}
const ServerLimits& Application::limits() const { return impl_->shared->config.limits; }

Application& Application::registerHeaderHook(HeaderHook hook) {
    impl_->shared->headerHooks.push_back(std::move(hook));
    return *this;
}
Application& Application::registerPreRoutingHook(PreRoutingHook hook) {
    impl_->shared->preRouting.push_back(std::move(hook));
    return *this;
}
Application& Application::registerPreRoutingCheck(PreRoutingCheck check) {
    impl_->shared->preRoutingChecks.push_back(std::move(check));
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

// Startup goes from what can fail to what must be undone: listeners open before any thread exists,
// so a failure needs no joins. Once the IO threads are started, the path out leads through
// teardown(), since destroying a joinable std::thread ends the process.
void Application::run() {
    auto& d = *impl_;
    if (d.ran.exchange(true)) throw std::logic_error("Application::run called twice");
    if (d.stopRequested.load()) return;
    try {
        d.openListeners();
    } catch (...) {
        for (auto& l : d.listeners) l->close();
        throw;
    }
    d.running.store(true);
    auto& limits = d.shared->config.limits;
    if (limits.maxConnections > 0) {
        // Applied here rather than in setLimits() so that it works on the final values. A total of
        // 10000 gives a quarter of 2500 and leaves 256 alone; a total of 768 lowers 256 to 192; a
        // total of 3 still allows 1. A per-address bound of zero also becomes the quarter, unless
        // the total cap is off too.
        const std::size_t quarter = std::max<std::size_t>(1, limits.maxConnections / 4);
        if (limits.maxConnectionsPerAddress == 0 || limits.maxConnectionsPerAddress > quarter)
            limits.maxConnectionsPerAddress = quarter;
    }
    // The list is complete before any connection is accepted and is not resized afterwards, so the
    // picker below can index it without a lock.
    for (std::size_t i = 0; i < d.threadNum; ++i) d.ioLoops.push_back(std::make_shared<detail::Loop>());
    for (auto& loop : d.ioLoops) d.ioThreads.emplace_back([loop] { loop->run(); });
    for (auto& l : d.listeners) {
        // Round robin: with four loops, successive calls to the picker yield 0, 1, 2, 3, then 0
        // again.
        l->accept(
            d.shared, [&d] { return d.ioLoops[d.nextLoop.fetch_add(1) % d.ioLoops.size()]; }, d.stopRequested);
    }
    // Queued rather than called, so the hooks run on the main loop once it starts; a stop() that
    // arrived during startup skips them along with the loop.
    for (auto& hook : d.beginningHooks) d.main->queueInLoop(hook);
    if (!d.stopRequested.load()) d.main->run();
    d.teardown();
}

// The flag is set before the loop is stopped, so a run() that has not yet reached its checks still
// sees the request. This does not wait for teardown; the return of run() marks the end of that.
void Application::stop() {
    impl_->stopRequested.store(true);
    impl_->main->stop();
}

bool Application::isRunning() const { return impl_->running.load(); }

// Returns a copy made under the lock. It is empty until the listeners are open, and the ports stay
// listed after the server has stopped.
std::vector<std::uint16_t> Application::boundPorts() const {
    std::lock_guard lock(impl_->portsMutex);
    return impl_->boundPorts;
}

std::size_t Application::openConnections() const { return impl_->shared->openConnections(); }

EventLoop& Application::mainLoop() { return *impl_->main; }

HttpResponsePtr Application::staticFileResponse(const HttpRequestPtr& request,
                                                const std::filesystem::path& file) const {
    auto resp = detail::makeStaticFileResponse(impl_->shared->config.staticFiles, *request, file);
    return resp ? resp : detail::errorResponse(404);
}

// Brackets are stripped, so "[::1]" is read as "::1". Only literals are parsed and no name is
// looked up: "localhost" and empty text fail to parse and give false, without an exception thanks
// to the error code overload.
bool isLoopbackAddress(std::string_view address) {
    boost::system::error_code ec;
    auto text = detail::unmapAddress(std::string(address));
    if (!text.empty() && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    const auto a = boost::asio::ip::make_address(text, ec);
    return !ec && a.is_loopback();
}

}  // namespace arvane::web
