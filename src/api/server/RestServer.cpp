/*
 * Runs the gateway's web server from configuration to shutdown. start() sets limits, listeners,
 * hooks and routes with at most the system controller wired, then enters app.run(). activate()
 * later installs the full controllers behind the same routes and starts the status worker; stop()
 * ends both and releases the controllers last. A request meets gateFilter first, then its route's
 * access when it carries a body, then the handler; the pre-sending hook finishes the reply. Impl
 * holds the state these threads share, with separate mutexes for the document, the bound ports,
 * the sampler and the worker's sleep.
 */
#include "api/server/RestServer.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/ConfigLiveHooks.h"
#include "api/ControllerRegistry.h"
#include "api/RequestAuth.h"
#include "api/controllers/SystemController.h"
#include "api/routes/RouteRegistration.h"
#include "api/server/BodyAdmission.h"
#include "api/server/IStatusSource.h"
#include "api/server/SecurityHeaders.h"
#include "api/server/StartupGate.h"
#include "api/server/StatusSnapshot.h"
#include "api/tags/TagController.h"
#include "core/base/AtomicFile.h"
#include "security/auth/AuthManager.h"
#include "security/auth/Loopback.h"
#include "web/Application.h"
#include "web/HttpResponse.h"

namespace arvane::api {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Serves as the fallback when the configuration names no pack size and as the floor beneath a
// smaller configured one.
constexpr std::uint64_t kDefaultBodyLimit = 20ULL * 1024 * 1024;

// Throws when the file cannot be opened and when its content is not valid JSON. loadConfig passes
// both on, so callers that must survive a bad document catch them.
nlohmann::json loadJsonFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot open config file: " + path);
    return nlohmann::json::parse(in);
}

// The text is built in full before the write begins. If dump throws, for instance on a string that
// is not valid UTF-8, the existing file has not been touched.
void saveJsonFile(const std::string& path, const nlohmann::json& doc) {
    // The gateway document holds password hashes: owner-only.
    core::atomicWriteFile(path, doc.dump(2) + "\n", true);
}

// Header view of a web response for the security-header step.
class ResponseHeaders final : public IHeaderAccess {
public:
    explicit ResponseHeaders(web::HttpResponse& response) : response_(response) {}
    std::string_view get(std::string_view name) const override { return response_.getHeader(name); }
    void set(std::string_view name, std::string_view value) override {
        response_.setHeader(std::string(name), std::string(value));
    }
    void remove(std::string_view name) override { response_.removeHeader(name); }
    void setBlock(const std::shared_ptr<const web::HeaderBlock>& block) override { response_.setHeaderBlock(block); }
    int status() const override { return response_.status(); }

private:
    // Borrowed, not owned: the view must not outlive the reply it wraps, and the hook in start()
    // creates one per reply on its stack.
    web::HttpResponse& response_;
};

// The map settings as each web thread last read them: every reply needs
// them and they change only with a save or a reload, so a thread reads them
// again (under the map service's lock) only once their generation has moved.
class KeptMapHeaders {
public:
    explicit KeptMapHeaders(MapHeaderSource source)
        : source_(std::make_shared<const MapHeaderSource>(std::move(source))) {}

    // The reference points into the calling thread's kept copy. It stays valid after the call, but
    // the next call on the same thread may overwrite what it refers to.
    const MapHeaderSettings& current() const {
        static const MapHeaderSettings kNone;
        if (!source_->read) return kNone;
        struct Kept {
            // Held weakly, it tells this server's source from any made later.
            std::weak_ptr<const MapHeaderSource> source;
            std::uint64_t generation = 0;
            MapHeaderSettings maps;
        };
        // One copy per thread, shared by every KeptMapHeaders object used on that thread. This is
        // why the source has to be compared as well as the generation.
        thread_local Kept kept;
        // Taken before the read: a change under way moves it again, and the
        // next reply reads once more.
        const std::uint64_t generation = source_->generation ? source_->generation() : 0;
        // Neither side ordering before the other means both share one control block. The weak
        // pointer keeps that block allocated after its source is gone, so a later source cannot
        // turn up at the same address and pass for the old one.
        const bool sameSource = !kept.source.owner_before(source_) && !source_.owner_before(kept.source);
        if (!sameSource || kept.generation != generation || !source_->generation) {
            // The source and generation are recorded only after the read succeeded. If read
            // throws, the old marks remain and the next reply tries again. Without a generation
            // function there is nothing to compare, so the settings are read for every reply.
            kept.maps = source_->read();
            kept.source = source_;
            kept.generation = generation;
        }
        return kept.maps;
    }

private:
    std::shared_ptr<const MapHeaderSource> source_;  // shared by the hook's copies
};

std::uint64_t packUploadLimitBytes(std::int64_t maxPackMb) {
    // Zero and negative sizes become 1 MiB and the top is 8192 MiB, so the product cannot
    // overflow. A setting of 100 gives 104,857,600 bytes.
    const std::int64_t mb = std::clamp<std::int64_t>(maxPackMb, 1, 8192);
    return static_cast<std::uint64_t>(mb) * 1'048'576ULL;
}

}  // namespace

struct RestServer::Impl {
    Impl(RestServerOptions o, StartupGate& gate, ConfigDocumentIo io)
        : options(std::move(o)), gate(gate), io(std::move(io)), listeningFuture(listeningPromise.get_future().share()) {
        // The members are tested through this-> because the parameter of the same name has already
        // been moved from. A caller that passes no load or save function gets the plain file
        // versions.
        if (!this->io.load) this->io.load = loadJsonFile;
        if (!this->io.save) this->io.save = saveJsonFile;
        dispatch = std::make_shared<routes::RouteDispatch>(options.routeObserver);
    }

    RestServerOptions options;
    StartupGate& gate;
    settings::HttpsListenerState https;
    // load and save take a path and are filled in by the constructor if empty. snapshot may stay
    // empty, and its users then fall back to loading the document.
    ConfigDocumentIo io;
    RestServerServices services;
    RestServerHooks hooks;
    ControllerConfig controllerConfig;
    // The wired tag controller, owned by `dispatch`'s wiring; null before
    // `activate` and once the controllers are released.
    std::atomic<TagController*> tagController{nullptr};
    // What the configuration routes hand saved settings to, as `activate` made it.
    ConfigLiveHooks configHooks;
    StatusBoard statusBoard;
    std::chrono::system_clock::time_point startTime = std::chrono::system_clock::now();
    // Held by ensureGatewayName across its read and its write, and by the other places in this
    // class that load the document while the server may be saving it.
    mutable std::mutex documentMutex;

    // Must stay declared before the future: members are initialised in declaration order, and the
    // constructor takes the future from this promise.
    std::promise<void> listeningPromise;
    std::shared_future<void> listeningFuture;
    // A promise can be fulfilled once, and a second set_value throws. The flag lets the listening
    // hook and each exit path of start() signal without knowing which came first.
    std::atomic<bool> listeningSignalled{false};

    std::unique_ptr<web::Application> app = std::make_unique<web::Application>();
    std::shared_ptr<routes::RouteDispatch> dispatch;
    // Positions in boundPorts, in the order the listeners were added; -1 means that listener was
    // not opened.
    int httpsListenerIndex = -1;
    int plainListenerIndex = -1;
    std::vector<std::uint16_t> boundPorts;
    std::mutex boundPortsMutex;

    // Status worker.
    std::atomic<bool> statusRunning{false};
    // Joined by stopStatusWorker. A std::thread destroyed or assigned over while still joinable
    // ends the process, so that call has to come before both.
    std::thread statusThread;
    std::mutex statusWaitMutex;
    std::condition_variable statusWake;
    // Guards the CPU baseline and the cached thread count below.
    std::mutex samplerMutex;
    SteadyClock::time_point lastCpuSampleTime = SteadyClock::now();
    std::int64_t lastCpuMicros = 0;
    std::int32_t cachedThreads = 0;
    // Starts ten seconds in the past so that the first round already counts as due for a thread
    // count.
    SteadyClock::time_point threadsReadAt = SteadyClock::now() - std::chrono::seconds(10);

    void signalListening() {
        if (!listeningSignalled.exchange(true)) listeningPromise.set_value();
    }
};

namespace {

// User and system time of the whole process added together, over all its threads. A failed call
// gives 0, which sampleCpuPercent turns into 0 percent by clamping the negative difference.
std::int64_t processCpuMicros() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    const auto micros = [](const timeval& tv) { return static_cast<std::int64_t>(tv.tv_sec) * 1'000'000 + tv.tv_usec; };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

}  // namespace

RestServer::RestServer(RestServerOptions options, StartupGate& gate, ConfigDocumentIo io)
    : impl_(std::make_unique<Impl>(std::move(options), gate, std::move(io))) {
    // Sets the baseline beside the sample time taken when Impl was built, so the first reading
    // covers the time since construction and not the CPU time the process had used before.
    impl_->lastCpuMicros = processCpuMicros();
}

RestServer::~RestServer() {
    // The worker goes first because it reads the services and publishes to the board through
    // impl_. After an earlier stop() these steps find the worker flag cleared and the wiring
    // already empty.
    stopStatusWorker();
    if (impl_->app) impl_->app->stop();
    releaseControllers();
}

nlohmann::json RestServer::loadConfig() const { return impl_->io.load(impl_->options.configPath); }

// With a snapshot function the caller shares the current document without copying it. Without one,
// each call reads and parses the file, so it costs more and can throw.
std::shared_ptr<const nlohmann::json> RestServer::configView() const {
    if (impl_->io.snapshot) return impl_->io.snapshot();
    return std::make_shared<const nlohmann::json>(loadConfig());
}

void RestServer::saveConfig(const nlohmann::json& doc) const { impl_->io.save(impl_->options.configPath, doc); }

settings::HttpsListenerState& RestServer::https() { return impl_->https; }

std::string RestServer::generateGatewayName() {
    std::random_device rd;
    std::mt19937 gen(rd());
    // Both ends are included: 0 to 35 indexes the 36 characters and never the terminating zero of
    // the array. Eight picks allow about 2.8 trillion names; nothing checks that a name is unused
    // elsewhere.
    std::uniform_int_distribution<int> pick(0, 35);
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = "Kordo-";
    for (int i = 0; i < 8; ++i) name += kAlphabet[pick(gen)];
    return name;
}

void RestServer::ensureGatewayName() {
    // Held from the read to the save, so the document written back is the one that was read plus
    // the name, as far as users of this mutex are concerned.
    std::lock_guard lock(impl_->documentMutex);
    try {
        const auto view = configView();
        const nlohmann::json::json_pointer ptr("/kordo/name");
        std::string name;
        // A name of another type than string throws here. The catch below then logs it and leaves
        // the document unchanged, and the server starts all the same.
        if (view->contains(ptr)) name = view->at(ptr).get<std::string>();
        if (name.empty()) {
            name = generateGatewayName();
            // The view is shared and const, so the name goes into a private copy that is then
            // saved as a whole.
            nlohmann::json doc = *view;
            doc["kordo"]["name"] = name;
            saveConfig(doc);
            spdlog::info("[RestServer] Generated kordo name '{}' (first run).", name);
        }
    } catch (const std::exception& e) {
        spdlog::warn("[RestServer] Could not persist kordo name: {}", e.what());
    }
}

// With port 8080 and httpsPort 8443, production opens both, or HTTPS alone when httpDisable is
// set. With httpsPort 0, production serves HTTPS on 8080 itself, while devMode serves plain HTTP
// there. tlsDisable comes before all of these and leaves one plain listener on 8080. The branches
// are tried in this order, and httpDisable is read only once devMode has been ruled out.
ListenerPlan RestServer::planListeners(std::uint16_t port) const {
    const auto& o = impl_->options;
    ListenerPlan plan;
    const auto both = [&](std::uint16_t https, std::uint16_t http) {
        plan.https = true;
        plan.httpsPort = https;
        plan.http = true;
        plan.httpPort = http;
    };
    if (o.tlsDisable) {
        plan.http = true;
        plan.httpPort = port;
    } else if (o.devMode && o.httpsPort != 0 && o.httpsPort != port) {
        both(o.httpsPort, port);
    } else if (o.devMode) {
        plan.http = true;
        plan.httpPort = port;
    } else if (o.httpsPort == 0) {
        plan.https = true;
        plan.httpsPort = port;
    } else if (o.httpDisable || o.httpsPort == port) {
        // Equal ports cannot carry two listeners, so HTTPS takes the port and the plain one is
        // dropped.
        plan.https = true;
        plan.httpsPort = o.httpsPort;
    } else {
        both(o.httpsPort, port);
    }
    return plan;
}

// A maxPackMb of 500 gives 524,288,000 bytes, while 5 gives the 20 MiB default because the larger
// value wins. A missing, fractional or text value also gives the default, and so does a document
// that is not an object.
std::uint64_t RestServer::bodyLimitFromConfig(const nlohmann::json& doc) {
    if (doc.is_object()) {
        const auto maps = doc.find("maps");
        if (maps != doc.end() && maps->is_object()) {
            const auto mb = maps->find("maxPackMb");
            if (mb != maps->end() && mb->is_number_integer()) {
                // Read as 64-bit: a huge value clamps to the cap instead of wrapping.
                const std::int64_t value =
                    mb->is_number_unsigned()
                        ? static_cast<std::int64_t>(std::min<std::uint64_t>(mb->get<std::uint64_t>(), INT64_MAX))
                        : mb->get<std::int64_t>();
                return std::max(packUploadLimitBytes(value), kDefaultBodyLimit);
            }
        }
    }
    return kDefaultBodyLimit;
}

// Returns the path of the first SQLite connection that has one; a connection without a type, or
// with an empty type, counts as SQLite. Other types and empty paths are passed over, and an empty
// result means none was found.
std::string RestServer::historianDbPathFromConfig(const nlohmann::json& doc) {
    try {
        if (!doc.is_object()) return {};
        const auto historian = doc.find("historian");
        if (historian == doc.end() || !historian->is_object()) return {};
        const auto conns = historian->find("connections");
        if (conns == historian->end() || !conns->is_array()) return {};
        for (const auto& c : *conns) {
            const std::string type = c.value("type", std::string("sqlite"));
            if (type == "sqlite" || type.empty()) {
                const std::string path = c.value("dbPath", std::string());
                if (!path.empty()) return path;
            }
        }
    } catch (const std::exception&) {
        // A connection of the wrong shape ends the search.
    }
    return {};
}

HttpsRedirectDecision RestServer::httpsRedirect(bool httpsOnlyOn, bool overTls, bool peerIsLoopback,
                                                std::uint16_t httpsPort, std::string_view host, std::string_view path,
                                                std::string_view query) {
    // The braces fill HttpsRedirectInput by position. The three leading flags are all bool, so
    // swapping them here or in the struct would still compile and change the decision.
    return decideHttpsRedirect({httpsOnlyOn, overTls, peerIsLoopback, httpsPort, host, path, query});
}

// Also returns when start() has failed, since every way out of it signals. A caller that needs to
// know whether a port is open has to ask boundPlainPort or boundTlsPort.
void RestServer::waitUntilListening() { impl_->listeningFuture.wait(); }

std::uint16_t RestServer::boundPlainPort() const {
    std::lock_guard lock(impl_->boundPortsMutex);
    // Gives 0 when no plain listener was opened and also until the ports have been recorded after
    // binding, so 0 before waitUntilListening returns says nothing about the configuration.
    const int i = impl_->plainListenerIndex;
    return i >= 0 && i < static_cast<int>(impl_->boundPorts.size()) ? impl_->boundPorts[i] : 0;
}

std::uint16_t RestServer::boundTlsPort() const {
    std::lock_guard lock(impl_->boundPortsMutex);
    const int i = impl_->httpsListenerIndex;
    return i >= 0 && i < static_cast<int>(impl_->boundPorts.size()) ? impl_->boundPorts[i] : 0;
}

TagController* RestServer::tagController() const { return impl_->tagController; }

const ConfigLiveHooks& RestServer::configHooks() const { return impl_->configHooks; }

StartupGate& RestServer::startupGate() const { return impl_->gate; }

const StatusBoard& RestServer::statusBoard() const { return impl_->statusBoard; }

const ControllerConfig& RestServer::controllerConfig() const { return impl_->controllerConfig; }

namespace {

// The web framework refuses a method no route of a fixed path lists with a
// plain-text 405. Under /api/ the refusal is answered as the API answers
// every error: JSON that names the methods the path takes, never cached.
void answerMethodRefusalAsJson(const web::HttpRequest& req, web::HttpResponse& resp) {
    if (resp.status() != 405 || !req.path().starts_with("/api/")) return;
    // A 405 that already carries another content type, such as a handler's own JSON, is left as it
    // is.
    if (!resp.contentType().starts_with("text/plain")) return;
    const std::string allowed = resp.getHeader("Allow");
    // The path comes from the client and may hold bytes that are not UTF-8. The replace handler
    // swaps them for a substitute character where the default would throw inside the sending hook;
    // the message is also kept to ASCII by escaping.
    resp.setBody(nlohmann::json{{"error", "METHOD_NOT_ALLOWED"},
                                {"message", std::string(req.methodString()) + " is not allowed on " + req.path() +
                                                (allowed.empty() ? "." : "; use " + allowed + ".")}}
                     .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
    resp.setContentType("application/json; charset=utf-8");
    resp.setHeader("Cache-Control", "no-store");
}

web::HttpResponsePtr textReply(int status, std::string body, std::string contentType) {
    return web::HttpResponse::newTextResponse(std::move(body), status, std::move(contentType));
}

// What the start-up gate, the HTTPS switch and the front-end's routing answer
// for a request before its route does; null lets the route answer.
web::HttpResponsePtr gateFilter(web::Application& app, StartupGate& gate, const settings::HttpsListenerState& https,
                                const fs::path& webRoot, const fs::path& indexPath, const web::HttpRequestPtr& req) {
    const std::string& path = req->path();
    const auto cls = StartupGate::classifyPath(path);

    // Comes before everything else, so no later step joins a path with ".." or control bytes to
    // the web root or copies it into a redirect.
    if (containsPathTraversal(path)) {
        spdlog::warn("[RestServer] Rejected path traversal in request: '{}'", path);
        return textReply(400, "Bad Request", "text/plain");
    }

    // Only an HTTPS-only gateway asked over plain HTTP has anything to decide.
    if (https.httpsOnly() && !req->isSecure()) {
        const auto decision =
            decideHttpsRedirect({true, false, security::auth::isLoopbackAddress(req->peerAddress()),
                                 https.boundPort(), req->getHeader("Host"), path, req->query()});
        if (decision.kind == HttpsRedirectDecision::Kind::Redirect) {
            // 308 keeps the method and body, where 301 lets a client turn a POST into a GET. A 308
            // may be cached by default, so no-store keeps browsers from following it after the
            // switch has been turned off.
            auto r = web::HttpResponse::newResponse(308);
            r->setHeader("Location", decision.location);
            r->setHeader("Cache-Control", "no-store");
            return r;
        }
        if (decision.kind == HttpsRedirectDecision::Kind::Refuse) {
            return web::HttpResponse::newJsonResponse(nlohmann::json{{"error", decision.message}}, 403);
        }
    }

    // Answered here in both states of the gate: 503 while it is closed and 200 once open, with the
    // gate's own JSON as the body.
    if (cls == GatePathClass::StartupStatus) {
        auto r = textReply(gate.isOpen() ? 200 : 503, gate.statusJson(), "application/json");
        r->setHeader("Cache-Control", "no-store");
        return r;
    }
    // Health paths go on to their route even while the gate is closed, which is why start() wires
    // an early system controller.
    if (cls == GatePathClass::Health) {
        return nullptr;
    }

    const auto method = req->method();
    if (!gate.isOpen()) {
        // A browser gets the splash page and anything else gets JSON, both as 503 with a retry
        // after two seconds. Either way the request ends here, so no route but the health ones is
        // reached before the gate opens.
        if (cls == GatePathClass::Page && (method == web::HttpMethod::Get || method == web::HttpMethod::Head)) {
            auto r = textReply(503, StartupGate::splashPage(), "text/html; charset=utf-8");
            r->setHeader("Retry-After", "2");
            r->setHeader("Content-Security-Policy", StartupGate::splashCsp());
            return r;
        }
        auto r = textReply(503, gate.failureJson(), "application/json");
        r->setHeader("Retry-After", "2");
        r->setHeader("Cache-Control", "no-store");
        return r;
    }

    // From here on only GET requests for page paths remain. API and socket requests, and other
    // methods, go to the routes to be accepted or refused there.
    if (method != web::HttpMethod::Get || cls == GatePathClass::ApiOrSocket) {
        return nullptr;
    }

    if (path.size() > 1) {
        // The leading slash is cut off because joining an absolute path with "/" would discard
        // webRoot and yield that path alone.
        const fs::path candidate = webRoot / path.substr(1);
        std::error_code ec;
        if (isInsideWebRoot(webRoot, candidate) && fs::is_regular_file(candidate, ec) && !ec) {
            // An existing file is left to the framework's own static serving.
            return nullptr;
        }
    }
    const auto index = resolveDirectoryIndex(webRoot, path);
    if (index.kind == DirectoryIndexResult::Kind::Redirect) {
        auto r = web::HttpResponse::newResponse(301);
        // The query is carried over, so "/docs?x=1" leads to "/docs/?x=1".
        std::string location = index.text;
        if (!req->query().empty()) location += "?" + req->query();
        r->setHeader("Location", location);
        return r;
    }
    if (index.kind == DirectoryIndexResult::Kind::ServeFile) {
        return app.staticFileResponse(req, index.text);
    }
    // A page path that matches no file gets the front-end's index.html, so its client-side routes
    // survive a reload. As a result a mistyped page address does not end in a 404 from here.
    spdlog::debug("[RestServer] SPA catch-all: serving index.html for path: {}", path);
    std::error_code ec;
    if (!indexPath.empty() && fs::is_regular_file(indexPath, ec)) {
        return app.staticFileResponse(req, indexPath);
    }
    return textReply(503, "Frontend build not found — run 'npm run build' in web/", "text/plain; charset=utf-8");
}

}  // namespace

// Everything set on the application has to be in place before app.run() at the end. Both try
// blocks exist so that a failure wakes threads in waitUntilListening before the exception leaves;
// otherwise they would wait forever.
void RestServer::start() {
    auto& o = impl_->options;
    auto& app = *impl_->app;
    try {
        ensureGatewayName();

        // The root is served even when it is missing at start: an uploaded
        // favicon creates it, and a front-end build may land there later.
        fs::path webRoot;
        std::error_code ec;
        if (!o.webRoot.empty()) {
            // Made absolute once, so a later change of the working directory does not move the
            // root. If that fails the configured path is used as given.
            webRoot = fs::absolute(o.webRoot, ec);
            if (ec) webRoot = fs::path(o.webRoot);
            app.setDocumentRoot(webRoot.string());
        }
        if (!webRoot.empty() && fs::exists(webRoot, ec)) {
            spdlog::info("[RestServer] Serving static files from: {}", webRoot.string());
        } else {
            spdlog::error("[RestServer] Static files path '{}' NOT FOUND.", o.webRoot);
        }
        // Stays empty without a web root, and gateFilter then answers page requests with its 503
        // about the missing build.
        const fs::path indexPath = webRoot.empty() ? fs::path() : webRoot / "index.html";
        app.setHomePage("index.html");
        app.setFileTypes(staticFileExtensions());
        app.registerCustomExtensionMime("pbf", "application/x-protobuf");

        // Only upload routes get the map-pack limit; everything else is refused
        // above the default at the header stage.
        std::uint64_t uploadLimit = kDefaultBodyLimit;
        try {
            // A document that cannot be read leaves the 20 MiB default in force and does not stop
            // the server from starting.
            uploadLimit = bodyLimitFromConfig(*configView());
        } catch (const std::exception&) {}
        // Upload routes take up to `uploadLimit`; every other body is JSON and
        // gets a far smaller cap, sign-in and commissioning the smallest.
        app.setClientMaxBodySize(kJsonBodyLimit);
        for (const auto& [prefix, cap] : signInBodyCaps()) app.setBodyLimitForPrefix(std::string(prefix), cap);
        // Starts from the application's current limits, so values that neither the upload size nor
        // an environment variable touches keep what the web layer set.
        app.setLimits(gatewayServerLimits(app.limits(), uploadLimit));
        app.setThreadNum(4);
        if (!o.uploadDir.empty()) {
            // Spooling into a folder that does not exist fails every large upload.
            std::error_code dirEc;
            fs::create_directories(o.uploadDir, dirEc);
            if (dirEc)
                spdlog::error("[RestServer] Cannot create the upload spool '{}': {}", o.uploadDir, dirEc.message());
            app.setUploadPath(o.uploadDir);
            spdlog::info("[RestServer] Multipart upload spool: {}", o.uploadDir);
        }

        const HeaderSettings headerSettings{o.devMode, o.devOrigin};
        app.registerPreSendingHook([headerSettings, maps = KeptMapHeaders(o.mapHeaders)](
                                       const web::HttpRequestPtr& req, const web::HttpResponsePtr& resp) {
            // Runs before the header step because it changes the body, the content type and the
            // caching header, and applySecurityHeaders should see the reply as it will be sent.
            answerMethodRefusalAsJson(*req, *resp);
            ResponseHeaders headers(*resp);
            applySecurityHeaders({req->isSecure(), req->path(), req->getHeader("Host"), req->getHeader("Origin")},
                                 headers, headerSettings, maps.current());
        });

        const ListenerPlan plan = planListeners(o.port);
        bool certUsable = false;
        if (plan.https) {
            certUsable = ensureTlsFiles(o.tlsCertPath, o.tlsKeyPath, !o.tlsPathsConfigured);
            // Fatal only when HTTPS was to be the sole listener. If a plain one is planned too,
            // the server comes up with that alone and logs the skipped HTTPS listener below.
            if (!certUsable && !plan.http) {
                throw std::runtime_error(
                    "[RestServer] TLS certificate unavailable and kordo.tlsDisable is not set — refusing "
                    "to serve plain HTTP in production. Fix the certs directory permissions, configure "
                    "kordo.tlsCertPath/tlsKeyPath, or set kordo.tlsDisable=true to run behind a "
                    "TLS-terminating proxy.");
            }
        }

        // Counts listeners actually added, since their order is the order of the bound ports. With
        // a usable certificate HTTPS is 0 and plain HTTP is 1; when HTTPS was skipped the plain
        // listener is 0. A listener added without counting would shift the ports reported for
        // those after it.
        int listenerCount = 0;
        if (plan.https) {
            if (certUsable) {
                app.addListener(o.bindAddress, plan.httpsPort, true, o.tlsCertPath, o.tlsKeyPath);
                impl_->httpsListenerIndex = listenerCount++;
                spdlog::info("[RestServer] HTTPS listener on {}:{} (TLS on by default).", o.bindAddress,
                             plan.httpsPort);
            } else {
                spdlog::error("[RestServer] HTTPS cert unavailable on {}:{} — HTTPS listener skipped.", o.bindAddress,
                              plan.httpsPort);
            }
        }

        try {
            // Read before the hooks and the listeners run, so the first request already meets the
            // configured switch. An unreadable document is ignored here.
            const auto view = configView();
            const nlohmann::json& doc = *view;
            if (doc.is_object()) {
                const auto kordo = doc.find("kordo");
                if (kordo != doc.end() && kordo->is_object()) {
                    const auto flag = kordo->find("httpsOnly");
                    // A missing key turns the switch off. A value that is not a boolean changes
                    // nothing and leaves the switch as it was.
                    if (flag == kordo->end())
                        impl_->https.setHttpsOnly(false);
                    else if (flag->is_boolean())
                        impl_->https.setHttpsOnly(flag->get<bool>());
                }
            }
        } catch (const std::exception&) {}

        if (plan.http) {
            app.addListener(o.bindAddress, plan.httpPort, false);
            impl_->plainListenerIndex = listenerCount++;
            if (o.tlsDisable) {
                spdlog::warn(
                    "[RestServer] kordo.tlsDisable=true — PLAIN HTTP on {}:{} with NO transport "
                    "encryption. Use only behind a TLS-terminating reverse proxy on a trusted network "
                    "segment.",
                    o.bindAddress, plan.httpPort);
            } else if (o.devMode) {
                spdlog::warn(
                    "[RestServer] devMode: plain HTTP listener on {}:{} is ACTIVE for the Vite dev "
                    "server. Disable devMode before production deployment.",
                    o.bindAddress, plan.httpPort);
            } else {
                spdlog::warn(
                    "[RestServer] Plain HTTP on {}:{} is ACTIVE alongside HTTPS on {}. Credentials sent "
                    "to the HTTP port cross the network in cleartext; set kordo.httpDisable=true to "
                    "serve HTTPS only.",
                    o.bindAddress, plan.httpPort, plan.httpsPort);
            }
        } else if (plan.https) {
            spdlog::info("[RestServer] Plain HTTP is NOT open; HTTPS only.");
        }

        // Until `activate` brings the controllers, the health routes answer from
        // the server's own parts; every other route says it is not available.
        ControllerProviders early;
        // Only added when the route table has the system controller, so a server given a smaller
        // table, as a test might, starts without it.
        if (findRow(o.routes, kSystemControllerRow.name) != nullptr)
            early.add(kSystemControllerRow, [this](const ControllerConfig& config) {
                // Refers to the gate and the status board, which exist for the server's whole
                // life. The authentication manager, the audit log and the shutdown action are left
                // empty because they arrive with activate().
                return std::make_unique<SystemController>(SystemController::Deps{
                    .gate = impl_->gate,
                    .statusBoard = impl_->statusBoard,
                    .tagsServed = false,
                    .auth = nullptr,
                    .endpoints = {.audit = nullptr, .chain = {}, .logPath = config.logPath, .shutdownAction = {}}});
            });
        // The historian path is left empty at this stage; activate() builds the configuration
        // again with the path it finds in the document.
        impl_->dispatch->installControllers(wireAllControllers(
            o.routes, early,
            ControllerConfig{o.configPath, o.port, o.logPath, o.webRoot, {}, o.tlsDisable, o.devMode}));
        // Routes are registered once, against the dispatch and not against controllers. This lets
        // activate() swap the controllers while the server is running.
        routes::registerAllRoutes(app, o.routes, uploadLimit, impl_->dispatch);

        // The application and the HTTPS state are captured by reference and belong to impl_. The
        // two paths are locals of start(), so the hook takes copies.
        app.registerPreRoutingCheck(
            [&app, &gate = impl_->gate, &https = impl_->https, webRoot, indexPath](const web::HttpRequestPtr& req) {
                return gateFilter(app, gate, https, webRoot, indexPath, req);
            });
        // Before a body is read: whatever the gate would answer, it answers now;
        // then the route's access from the table (token, capability, or the
        // target's own public-write decision) refuses a body its caller may not send.
        app.registerHeaderHook([this, &app, webRoot, indexPath](
                                   const web::HttpRequestPtr& req,
                                   const web::RouteMatch& match) -> web::HttpResponsePtr {
            if (auto gateReply = gateFilter(app, impl_->gate, impl_->https, webRoot, indexPath, req)) return gateReply;
            // Static files and other matches without a handler have no declared access to check.
            if (match.kind != web::RouteMatch::Kind::Handler || match.route == nullptr) return nullptr;
            // Whatever else happens, a body without a token spools against the
            // anonymous quota only.
            req->setAnonymous(req->getHeader("Authorization").empty());
            const security::auth::AuthManager* auth = impl_->dispatch->authManager();
            if (auth == nullptr) return nullptr;  // the handler answers for a missing manager
            // Held for as long as the decision takes, so no controller can go meanwhile.
            const auto wired = impl_->dispatch->wired();
            return headerStageAnswer(req, match.route->handlerName, match.args,
                                     impl_->dispatch->declaredAccess(match.route->handlerName), *auth, wired.get());
        });
        spdlog::info(
            "[RestServer] Bound to {} — startup gate CLOSED; serving the startup page until bootstrap "
            "completes.",
            o.bindAddress);

        const bool httpsBound = plan.https && certUsable;
        app.registerBeginningHook([this, httpsBound] {
            {
                // The inner block must end before boundTlsPort is called: that method locks the
                // same mutex, which is not recursive, and would deadlock.
                std::lock_guard lock(impl_->boundPortsMutex);
                impl_->boundPorts = impl_->app->boundPorts();
            }
            // The port is taken from what was really bound and not from the plan, as the two
            // differ when port 0 asks the system to choose. This also makes the HTTPS redirect
            // possible, since decideHttpsRedirect does nothing while the port is 0.
            if (httpsBound) impl_->https.setBoundPort(boundTlsPort());
            if (impl_->https.httpsOnly() && impl_->https.boundPort() == 0)
                spdlog::warn(
                    "[RestServer] kordo.httpsOnly is set but no HTTPS listener is bound; plain HTTP stays "
                    "served.");
            // Comes last in the hook, so a thread released by waitUntilListening finds the ports
            // already stored.
            impl_->signalListening();
        });
    } catch (...) {
        impl_->signalListening();
        throw;
    }

    try {
        app.run();
    } catch (...) {
        impl_->signalListening();
        throw;
    }
    // Covers a run that ended without reaching the listening hook. If the hook did run, this call
    // has no effect.
    impl_->signalListening();
}

void RestServer::stop() {
    stopStatusWorker();
    impl_->app->stop();
    // Requests under way are answered while their controllers still exist;
    // the server's own stop bounds how long that may take.
    while (impl_->app->isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Reached only when the application reports that it is no longer running, so handlers do not
    // lose their controller halfway through a request.
    releaseControllers();
}

void RestServer::releaseControllers() {
    // The controllers join their workers as they go, outside the dispatch's lock,
    // and before the services they use are taken down.
    impl_->tagController = nullptr;
    // Hands back the wiring that was installed, so its destruction happens here. A header check
    // still holding its own share keeps the controllers alive until it lets go. A second call gets
    // null back, and the reset does nothing.
    auto wired = impl_->dispatch->installControllers(nullptr);
    wired.reset();
}

void RestServer::setWebSocketHandlers(web::WebSocketHandlers handlers) {
    impl_->dispatch->setWebSocketHandlers(std::move(handlers));
}

// Call this before activate(): the tag reload hook is copied there, so a later change would not
// reach it. The historian hook is looked up each time it is used.
void RestServer::setHooks(RestServerHooks hooks) { impl_->hooks = std::move(hooks); }

// Nothing is returned for a missing key, a fraction or text. An unsigned value above the signed
// 64-bit maximum becomes that maximum and does not turn negative.
std::optional<std::int64_t> RestServer::flushIntervalFromSection(const nlohmann::json& section) {
    if (!section.is_object()) return std::nullopt;
    const auto it = section.find("flushIntervalMs");
    if (it == section.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned())
        return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
    return it->get<std::int64_t>();
}

void RestServer::applyHistorianSection(const nlohmann::json& section) {
    const auto& set = impl_->hooks.setHistorianFlushInterval;
    if (!set) return;
    const auto value = flushIntervalFromSection(section);
    if (!value) return;
    // The setter returns the interval it put in force, which may differ from the one asked for;
    // the log names the former.
    const std::int64_t inForce = set(*value);
    spdlog::info("[Historian] Flush interval set to {} ms.", inForce);
}

void RestServer::activate(ControllerProviders providers, RestServerServices services) {
    // Stored before the status worker starts at the end, because that thread reads the services
    // without a lock.
    impl_->services = services;
    impl_->dispatch->setAuthManager(services.authManager);
    const auto& o = impl_->options;

    std::string historianDbPath;
    {
        std::lock_guard lock(impl_->documentMutex);
        try {
            // An unreadable document leaves the path empty, and the activation goes on.
            historianDbPath = historianDbPathFromConfig(*configView());
        } catch (const std::exception&) {}
    }

    // Tag definitions change through the configuration API and through the tag
    // API alike: both re-apply tag policies and alarm limits the same way. The
    // configuration controllers take their copy of these hooks when they are
    // made; they capture this server, whose controllers go before it does.
    const auto reloadTagConfig = [reload = impl_->hooks.reloadTagConfig](const nlohmann::json& doc) {
        if (reload) reload(doc);
    };
    // Starts from the caller's hooks if there are any, then sets the tag and historian hooks to
    // this server's own, replacing what the caller had in those two. This must be finished before
    // wireAllControllers, since the controllers copy the hooks while they are being made.
    impl_->configHooks = services.configLiveHooks != nullptr ? *services.configLiveHooks : ConfigLiveHooks{};
    impl_->configHooks.tagConfigChanged = reloadTagConfig;
    impl_->configHooks.historianChanged = [this](const nlohmann::json& section) { applyHistorianSection(section); };

    impl_->controllerConfig =
        ControllerConfig{o.configPath, o.port, o.logPath, o.webRoot, historianDbPath, o.tlsDisable, o.devMode};
    const auto wired = wireAllControllers(o.routes, providers, impl_->controllerConfig, services.workspaceGate);
    impl_->dispatch->installControllers(wired);
    spdlog::info("[RestServer] Wired {} controllers from the compiled-in registry.", wired->names().size());

    // The cast yields null when the table has no tag controller or it is of another type;
    // tagController() then returns null as it did before activation.
    auto* tags = dynamic_cast<TagController*>(wired->controller("TagController"));
    if (tags != nullptr) tags->setOnTagTreeChanged(reloadTagConfig);
    impl_->tagController = tags;

    startStatusWorker();
    spdlog::info("[RestServer] Controllers activated — awaiting startup-gate open.");
}

// Percent of one core, so several busy threads can exceed 100. One second of CPU time over two
// seconds of clock time gives 1,000,000 / 1,000,000 / 2 * 100 = 50.
double RestServer::sampleCpuPercent() {
    const auto now = SteadyClock::now();
    const std::int64_t total = processCpuMicros();
    std::lock_guard lock(impl_->samplerMutex);
    const double elapsed = std::chrono::duration<double>(now - impl_->lastCpuSampleTime).count();
    // Too short an interval would magnify noise or divide by zero. The baseline is left alone
    // here, so the time skipped is counted by the next sample.
    if (elapsed < 0.01) return 0;
    double percent = static_cast<double>(total - impl_->lastCpuMicros) / 1'000'000.0 / elapsed * 100.0;
    percent = std::clamp(percent, 0.0, 9999.0);
    impl_->lastCpuSampleTime = now;
    impl_->lastCpuMicros = total;
    return percent;
}

void RestServer::startStatusWorker() {
    // A second activation returns here and keeps the running worker; assigning a new thread over a
    // joinable one would end the process.
    if (impl_->statusRunning.exchange(true)) return;
    impl_->statusThread = std::thread([this] {
        while (impl_->statusRunning.load()) {
            try {
                // Built afresh each round. If a step throws, the catch logs it, nothing is
                // published, and the board keeps the previous snapshot until the next round.
                SystemStatusSnapshot s;
                s.uptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() -
                                                                                   impl_->startTime)
                                      .count();
                if (const IStatusSource* src = impl_->services.statusSource) {
                    s.tagCount = src->tagCount();
                    s.historianRunning = src->historianRunning();
                    s.scriptEngineRunning = src->scriptEngineRunning();
                    s.historianConnections = src->historianConnections();
                    if (const auto devices = src->deviceStatus()) {
                        const auto [total, connected] = countConnectedDevices(*devices);
                        s.deviceTotal = total;
                        s.devicesConnected = connected;
                    }
                }
                s.cpuPercent = sampleCpuPercent();
                s.memoryMb = readProcessRssMb();
                {
                    std::lock_guard lock(impl_->samplerMutex);
                    const auto now = SteadyClock::now();
                    // The thread count is read about every ten seconds and reused in between. A
                    // count of 0 is treated as not yet read and tried again in the next round.
                    if (impl_->cachedThreads == 0 || now - impl_->threadsReadAt >= std::chrono::seconds(10)) {
                        impl_->cachedThreads = parseThreads(readProcSelfStatus());
                        impl_->threadsReadAt = now;
                    }
                    s.threadCount = impl_->cachedThreads;
                }
                s.processId = static_cast<std::int32_t>(::getpid());
                s.osName = "Linux";
                {
                    // One shared snapshot every two seconds, never a copy of a
                    // document that grows with every tag.
                    try {
                        std::shared_ptr<const nlohmann::json> doc;
                        // A shared snapshot needs no lock here; loading the file does, so it does
                        // not overlap ensureGatewayName saving it. A name that is missing or not a
                        // string leaves the field at its default.
                        if (impl_->io.snapshot) {
                            doc = impl_->io.snapshot();
                        } else {
                            std::lock_guard lock(impl_->documentMutex);
                            doc = std::make_shared<const nlohmann::json>(loadConfig());
                        }
                        const nlohmann::json::json_pointer ptr("/kordo/name");
                        if (doc && doc->contains(ptr) && doc->at(ptr).is_string())
                            s.name = doc->at(ptr).get<std::string>();
                    } catch (const std::exception&) {}
                }
                if (const IStatusSource* src = impl_->services.statusSource) {
                    // A tag of another type than the field leaves the field as it was.
                    const auto read = [src](const char* path, auto& out) {
                        using Field = std::decay_t<decltype(out)>;
                        // The variant must hold exactly the field's type: a tag with an integer
                        // value does not fill a floating-point field, and no conversion is tried.
                        if (auto v = src->readTag(path); v && std::holds_alternative<Field>(*v))
                            out = std::get<Field>(*v);
                    };
                    read("[SYSTEM]HandleCount", s.handleCount);
                    read("[SYSTEM]MemoryTrendMbPerHour", s.memoryTrendMbPerHour);
                    read("[SYSTEM]ResourceHealth", s.resourceHealth);
                    read("[SYSTEM]MemoryGrowthState", s.memoryGrowthState);
                    read("[SYSTEM]MemoryGrowthNote", s.memoryGrowthNote);
                    read("[SYSTEM]MemoryFloorMb", s.memoryFloorMb);
                    read("[SYSTEM]MemoryBaselineMb", s.memoryBaselineMb);
                    read("[SYSTEM]MemoryTrendFit", s.memoryTrendFit);
                    read("[SYSTEM]MemoryTrendWindowMin", s.memoryTrendWindowMin);
                }
                impl_->statusBoard.publish(s);
            } catch (const std::exception& e) {
                spdlog::warn("[RestServer] Status sampling failed: {}", e.what());
            }
            std::unique_lock lock(impl_->statusWaitMutex);
            // The two seconds begin after the sampling, so a slow round pushes the next one back.
            // The predicate ends the wait early on shutdown and ignores spurious wake-ups.
            impl_->statusWake.wait_for(lock, std::chrono::seconds(2), [this] { return !impl_->statusRunning.load(); });
        }
    });
    spdlog::info("[RestServer] Status worker started.");
}

void RestServer::stopStatusWorker() {
    // The exchange makes repeated calls harmless: only the call that finds the flag set goes on to
    // join the thread, so stop() followed by the destructor joins once.
    if (!impl_->statusRunning.exchange(false)) return;
    { std::lock_guard lock(impl_->statusWaitMutex); }
    // Taking and dropping the wait mutex first means the worker is either already asleep or has
    // yet to test the flag. Without it, the notice could fall between the test and the sleep, and
    // the join would wait out the full two seconds.
    impl_->statusWake.notify_all();
    if (impl_->statusThread.joinable()) impl_->statusThread.join();
    spdlog::info("[RestServer] Status worker stopped.");
}

}  // namespace arvane::api
