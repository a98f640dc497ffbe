/*
 * Serves the camera endpoints, from media sessions and relayed video to snapshots and
 * configuration. A handler answers OPTIONS first, then passes refusal() and checks its input; the
 * two media handlers instead go by the ticket that session() handed out. Work that may wait on a
 * camera runs on a TaskGroup thread, through runOnWorker or runProxy, with a limit for each kind
 * of work. The controller and its workers jointly own Shared, which holds the counters and the
 * stop flag, so the destructor can signal the workers and wait for them.
 */
#include "api/cameras/CameraController.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "api/ControllerConfig.h"
#include "api/ProjectDocument.h"
#include "api/RequestAuth.h"
#include "core/base/ISecretStore.h"
#include "security/AuditLogger.h"
#include "security/auth/AuthManager.h"
#include "video/CameraConfig.h"
#include "video/CameraService.h"
#include "video/RelaySection.h"

namespace arvane::api {

using nlohmann::json;
namespace video = arvane::video;

namespace {

// Each kind of work has its own limit, counted in Shared, so sixteen open streams do not keep a
// probe or a camera list from starting.
constexpr int kMaxProxyStreams = 16;
// Counts offers still being answered, not connections already playing: the slot is free again once
// the worker has sent the answer.
constexpr int kMaxStartingOffers = 16;
constexpr int kMaxDiscoveries = 2;
constexpr int kMaxProbes = 4;
constexpr int kMaxLists = 4;
// One allowance shared by ptz, ptzPresets and snapshot: with eight of these running in whatever
// mix, a ninth is answered 503.
constexpr int kMaxCameraCalls = 8;
constexpr std::size_t kMaxMediaPath = 200;
constexpr std::size_t kMaxProbeUser = 128;
constexpr std::size_t kMaxProbePassword = 256;
// Bytes queued towards one browser before the proxy waits for it to read.
constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;
constexpr auto kStreamHandleWait = std::chrono::seconds(10);
constexpr auto kSlowViewerWait = std::chrono::seconds(30);
// Shorter than kSlowViewerWait, which works because the waits in runProxy look at the stop flag
// every 20 or 100 ms and do not sleep through to their own deadline.
constexpr auto kShutdownWait = std::chrono::seconds(20);
constexpr const char* kNoService = "Cameras are not available on this gateway.";
// Matters when the body is opened as a page of its own: sandbox denies it scripts and the
// gateway's origin, and default-src 'none' keeps it from loading anything further.
constexpr const char* kMediaCsp = "sandbox; default-src 'none'";

// For replies that did not come from cameraJsonReply. The pointer is used unchecked, so it must
// not be null.
web::HttpResponsePtr notStored(web::HttpResponsePtr reply) {
    reply->setHeader("Cache-Control", "no-store");
    return reply;
}

// The no-store header keeps a cache from replaying an old ticket, connection state or camera list;
// the error replies below get it by going through here.
web::HttpResponsePtr cameraJsonReply(const json& value, int status) {
    auto reply = web::HttpResponse::newJsonResponse(value, status);
    reply->setHeader("Cache-Control", "no-store");
    return reply;
}

web::HttpResponsePtr cameraErrorReply(int status, const std::string& text) {
    return cameraJsonReply(json{{"error", text}}, status);
}

web::HttpResponsePtr cameraErrorReply(const video::CameraError& error) {
    return cameraErrorReply(error.httpStatus(), error.message);
}

bool isOptions(const web::HttpRequestPtr& req) { return req->method() == web::HttpMethod::Options; }

// An array, a number or a body that did not parse all come back as nothing, so handlers can look
// up members in the result without testing its type again.
std::optional<json> parseBodyObject(const web::HttpRequestPtr& req) {
    const auto parsed = req->jsonBody();
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return *parsed;
}

// The member as text; nothing when present with another type.
std::optional<std::string> stringOrEmpty(const json& body, const char* key) {
    const auto it = body.find(key);
    if (it == body.end()) return std::string();
    // JSON null counts as another type: {"note": null} is refused by the caller with 400, while
    // leaving "note" out gives an empty string.
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Neither '?', '#', ':' nor '%' is in the set, so a requested file cannot add a query or a scheme
// to the camera address, and an encoded "%2e%2e" cannot slip past the plain ".." test in
// mediaFile.
bool isMediaPathChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '/';
}

// The size test must come first: with a text shorter than the suffix, the unsigned subtraction
// would wrap and compare would throw.
bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Reduces a header value to the bare type that allowedMediaType compares: "Video/MP4 ; codecs=x"
// is cut at the semicolon, loses its trailing blank and becomes "video/mp4". Without a semicolon
// the whole text is kept.
std::string lowerMediaType(const std::string& contentType) {
    std::string type = contentType.substr(0, contentType.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    for (char& c : type)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return type;
}

// What a camera of each transport may hand a browser; anything else could be
// a page or a script served from the gateway's own origin.
bool allowedMediaType(video::CameraTransport transport, const std::string& contentType) {
    const std::string type = lowerMediaType(contentType);
    // The comparison is exact, so an empty type is refused too. A type added here is served from
    // the gateway's origin, which is why text/html and the like must stay out.
    switch (transport) {
        case video::CameraTransport::Mjpeg: return type == "multipart/x-mixed-replace" || type == "image/jpeg";
        case video::CameraTransport::Hls:
            return type == "application/vnd.apple.mpegurl" || type == "application/x-mpegurl" ||
                   type == "audio/mpegurl" || type == "video/mp2t" || type == "video/mp4" || type == "audio/mp4" ||
                   type == "audio/aac" || type == "video/iso.segment" || type == "application/octet-stream";
        case video::CameraTransport::File:
            return type == "video/mp4" || type == "video/webm" || type == "video/ogg" || type == "video/quicktime" ||
                   type == "video/mp2t" || type == "image/jpeg" || type == "image/png";
        // Not reached from mediaFile, which answers 400 for a WebRTC camera before it builds a
        // proxy job.
        case video::CameraTransport::Webrtc: return false;
    }
    // Reached only by a value outside the named transports; refusing is the default.
    return false;
}

// The fixed text a browser sees for a failed camera fetch; the details go to the log.
std::string proxyFailureText(const std::string& error) {
    // These prefixes are matched against the error text of video::streamCameraMedia, so rewording
    // it there turns the answer into "camera unreachable". "camera answered HTTP 404" is passed on
    // whole, whereas the text about the outbound settings is cut back to its fixed part, dropping
    // whatever detail follows.
    if (error.rfind("camera answered HTTP ", 0) == 0) return error;
    if (error == "camera sent no data") return error;
    if (error.rfind("camera address refused by the outbound HTTP settings", 0) == 0)
        return "camera address refused by the outbound HTTP settings";
    return "camera unreachable";
}

// Threads of one kind at once, and every thread of the controller, so that
// going away can wait for them.
class TaskGroup {
public:
    // False when `counter` is at `limit` or the group is stopping.
    bool launch(std::atomic<int>& counter, int limit, std::function<void()> task) {
        if (stopping_.load()) return false;
        // Takes the slot first and gives it back if it was one too many. With a limit of 2 and two
        // workers running, fetch_add returns 2, the caller is refused and the counter drops from 3
        // to 2 again. A separate load and add would let two callers both take the last slot.
        if (counter.fetch_add(1) >= limit) {
            counter.fetch_sub(1);
            return false;
        }
        {
            std::lock_guard lock(mutex_);
            // Counted before the thread exists, so that stopAndWait cannot see zero while a worker
            // is just starting.
            ++running_;
        }
        try {
            std::thread([this, &counter, task = std::move(task)] {
                // An exception that left a thread function would end the whole process, so
                // whatever a task throws stops here and is only logged. A task that owes a browser
                // an answer has to catch its own errors first, as runOnWorker does.
                try {
                    task();
                } catch (const std::exception& e) {
                    spdlog::error("[CameraController] a camera worker failed: {}", e.what());
                } catch (...) {
                    spdlog::error("[CameraController] a camera worker failed");
                }
                // The counter is a reference into Shared. It is still valid here because the task
                // captured a shared_ptr to Shared and is destroyed only after this function body
                // has ended.
                counter.fetch_sub(1);
                std::lock_guard lock(mutex_);
                // Lowered and announced under the mutex, so stopAndWait cannot miss the last
                // worker between testing the count and going to sleep.
                --running_;
                idle_.notify_all();
            }).detach();
        } catch (const std::exception& e) {
            spdlog::error("[CameraController] could not start a camera worker: {}", e.what());
            // Without a thread nobody else will undo the two counts, so both are taken back here;
            // otherwise the slot would stay lost and shutdown would wait its full limit.
            counter.fetch_sub(1);
            std::lock_guard lock(mutex_);
            --running_;
            return false;
        }
        return true;
    }

    // Raises the flag before waiting: launch then refuses new work, and the proxy loops that poll
    // the flag give up early. The wait ends when the last worker leaves or the limit runs out; in
    // the second case the count is logged and the threads carry on.
    void stopAndWait(std::chrono::seconds limit) {
        stopping_.store(true);
        std::unique_lock lock(mutex_);
        if (!idle_.wait_for(lock, limit, [this] { return running_ == 0; }))
            spdlog::warn("[CameraController] {} camera worker(s) still running at shutdown", running_);
    }

    const std::atomic<bool>& stopping() const { return stopping_; }

private:
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable idle_;
    // Guarded by mutex_. Counts the threads of all kinds together, unlike the counters passed to
    // launch, which each cover one kind.
    int running_ = 0;
};

}  // namespace

// What the workers need after a handler has returned. They capture a shared_ptr to this and not
// the controller, so the counters and the task group outlive the last of them. The services behind
// the pointers and references are not owned and have to outlive the workers by themselves.
struct CameraController::Shared {
    Shared(const security::auth::AuthManager& auth, security::AuditLogger& audit, core::ISecretStore& secrets,
           core::ConfigService& config, video::CameraService* cameras)
        : auth(&auth), audit(audit), secrets(secrets), cameras(cameras), document(&config) {}

    const security::auth::AuthManager* const auth;
    security::AuditLogger& audit;
    core::ISecretStore& secrets;
    // Null when the gateway has no camera service. Handlers may use it only after refusal() has
    // let them pass, or after a test of their own as in mediaFile.
    video::CameraService* const cameras;
    ProjectDocument document;

    std::atomic<int> openProxyStreams{0};
    std::atomic<int> startingWebrtcOffers{0};
    std::atomic<int> runningDiscoveries{0};
    std::atomic<int> runningProbes{0};
    std::atomic<int> runningLists{0};
    std::atomic<int> runningCameraCalls{0};
    // Declared last: destroyed first, after every thread it ran has finished.
    TaskGroup tasks;
};

namespace {

using Shared = CameraController::Shared;
using ReplyPtr = std::shared_ptr<web::ResponseCallback>;

// A reply callback is needed in two places, by the worker and by the handler that answers 503 when
// no worker could start, so both hold the same one. Only one of them may call it.
ReplyPtr share(web::ResponseCallback&& cb) { return std::make_shared<web::ResponseCallback>(std::move(cb)); }

void auditCameraAction(const Shared& s, const security::auth::TokenClaims& caller, const web::HttpRequestPtr& req,
                       const std::string& action, const std::string& target, bool ok) {
    s.audit.log(caller.username, caller.role, action, target, ok ? "success" : "failure", req->peerAddress());
}

// The shape shared by getConfig and the answer to putConfig, so a client can show a saved
// configuration without asking again. restartRequired is always false because putConfig hands the
// new list to the running service. The camera service must not be null.
json camerasConfigJson(const Shared& s, const std::vector<video::CameraConfig>& cameras) {
    json list = json::array();
    for (const auto& camera : cameras) list.push_back(video::maskedCameraJson(camera));
    return json{{"cameras", std::move(list)}, {"relay", s.cameras->relayStatus()}, {"restartRequired", false}};
}

// Runs `work` on a camera thread of the given kind, or answers 503.
void runOnWorker(const std::shared_ptr<Shared>& s, std::atomic<int>& counter, int limit, const char* busyText,
                 ReplyPtr reply, std::function<web::HttpResponsePtr()> work) {
    // The captured s keeps Shared alive until the work is done. The reply is copied into the task
    // and not moved, because it is still needed below when launch refuses.
    const bool started = s->tasks.launch(counter, limit, [s, reply, work = std::move(work)] {
        web::HttpResponsePtr answer;
        try {
            answer = work();
        } catch (const std::exception& e) {
            // Without this catch TaskGroup would only log the error and the browser would wait for
            // an answer that never comes. The details stay in the log and the client gets a fixed
            // text.
            spdlog::error("[CameraController] camera request failed: {}", e.what());
            answer = cameraErrorReply(500, "the camera request failed");
        }
        (*reply)(answer);
    });
    if (!started) (*reply)(cameraErrorReply(503, busyText));
}

// The refusal a route sends before any work: a caller without the capability
// the operation needs beyond the route's (the route admitted the caller
// first, so nobody unsigned learns what this gateway runs), or no camera
// service.
std::optional<web::HttpResponsePtr> refusal(const Shared& s, const web::HttpRequestPtr& req,
                                            std::optional<security::auth::Capability> operationNeeds,
                                            security::auth::TokenClaims* caller) {
    const security::auth::TokenClaims& admitted = admittedIdentity(*req);
    // The capability is tested before the camera service, so a caller who may not do this gets the
    // same refusal whether or not cameras are available.
    if (operationNeeds)
        if (auto refused = operationRefusal(*s.auth, admitted, {*operationNeeds})) return notStored(std::move(refused));
    // Copied out because workers use the claims for the audit log after the handler has returned.
    // Handlers that do not need to know the caller pass null.
    if (caller) *caller = admitted;
    if (s.cameras == nullptr) return cameraErrorReply(503, kNoService);
    return std::nullopt;
}

// Everything one relayed stream needs, copied into its worker. An empty contentTypeOverride means
// the camera's own type is used, and an empty range asks for no part in particular; a range is
// kept without its "bytes=" prefix.
struct ProxyJob {
    std::string upstreamUrl;
    video::CameraCredentials credentials;
    std::string range;
    std::string contentTypeOverride;
    std::string cameraId;
    video::CameraTransport transport = video::CameraTransport::Mjpeg;
    ReplyPtr reply;
};

// Fetches the camera's media and passes it to one browser, on a worker thread, until either side
// ends. streamCameraMedia calls onHead with the response head, where the reply is started and the
// browser's stream is awaited, then onData for each block; returning false from either stops the
// fetch. The browser's stream arrives on another thread through the promise.
void runProxy(Shared& s, const ProxyJob& job) {
    std::promise<web::ResponseStreamPtr> handOver;
    auto handle = handOver.get_future();
    web::ResponseStreamPtr stream;
    // Shared with the stream callback, which may run after this function has returned and so must
    // not refer to its locals.
    const auto abandoned = std::make_shared<std::atomic<bool>>(false);
    bool replyStarted = false;
    bool refusedType = false;
    // May get past the type test only once: it moves handOver away and starts the one reply this
    // job has.
    const auto onHead = [&](const video::ProxyHead& head) {
        std::string type = job.contentTypeOverride.empty() ? head.contentType : job.contentTypeOverride;
        // Tested before the reply starts, while a 502 can still be sent. An override replaces the
        // camera's own type both in this test and in the reply.
        if (!allowedMediaType(job.transport, type)) {
            refusedType = true;
            spdlog::warn("[CameraController] media proxy for camera '{}' refused the media type '{}'", job.cameraId,
                         head.contentType);
            return false;
        }
        // This local pointer keeps the promise alive during the wait below. If the callback is
        // dropped without being called, the wait therefore runs into its deadline and handle.get()
        // does not throw for a broken promise.
        auto promise = std::make_shared<std::promise<web::ResponseStreamPtr>>(std::move(handOver));
        auto reply = web::HttpResponse::newStreamResponse(
            [promise, abandoned](const web::ResponseStreamPtr& ready) {
                try {
                    promise->set_value(ready);
                } catch (const std::future_error&) {}
                // The proxy gave up waiting: nobody else will end this reply.
                if (abandoned->load() && ready) ready->close();
            },
            type);
        reply->setIdleTimeout(std::chrono::seconds(0));
        // Only 206 is passed through, because a browser needs it to accept the part it asked for;
        // any other status that gets this far becomes 200.
        reply->setStatus(head.status == 206 ? 206 : 200);
        if (!head.contentRange.empty()) reply->setHeader("Content-Range", head.contentRange);
        if (!head.acceptRanges.empty()) reply->setHeader("Accept-Ranges", head.acceptRanges);
        reply->setHeader("Cache-Control", "no-store");
        reply->setHeader("X-Content-Type-Options", "nosniff");
        reply->setHeader("Content-Security-Policy", kMediaCsp);
        (*job.reply)(reply);
        replyStarted = true;
        const auto deadline = std::chrono::steady_clock::now() + kStreamHandleWait;
        // Waits in steps of 100 ms so that a shutdown is noticed well before the ten seconds are
        // over.
        while (handle.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            if (s.tasks.stopping().load() || std::chrono::steady_clock::now() >= deadline) {
                abandoned->store(true);
                // Closes the gap between the last wait and raising the flag. The callback sets the
                // promise and then reads the flag; this side sets the flag and then looks at the
                // promise. Whichever comes second sees what the other did, so a late stream is
                // closed by at least one of them.
                if (handle.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                    if (auto late = handle.get()) late->close();
                return false;
            }
        }
        stream = handle.get();
        return stream != nullptr && stream->isOpen();
    };
    // Holds the camera back to the speed of the browser: while more than 4 MiB are queued it does
    // not return, so no more is taken from the camera. The 30 seconds start anew for each block,
    // so a slow viewer who keeps reading stays connected and one who has stopped is dropped. The
    // queue may pass the mark by one block, since the test comes before the send.
    const auto onData = [&](const char* data, std::size_t size) {
        if (!stream) return false;
        const auto deadline = std::chrono::steady_clock::now() + kSlowViewerWait;
        while (stream->pendingBytes() > kMaxQueuedBytes) {
            if (s.tasks.stopping().load() || !stream->isOpen() || std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return stream->send(std::string(data, size));
    };
    const std::string error = video::streamCameraMedia(job.upstreamUrl, job.credentials, job.range, onHead, onData,
                                                       &s.tasks.stopping(), s.cameras->outboundPolicy());
    // A refused media type counts against the camera's health too, even if the fetch itself
    // reported no error.
    s.cameras->noteHealth(job.cameraId, error.empty() && !refusedType);
    if (refusedType && !replyStarted) {
        (*job.reply)(cameraErrorReply(502, "the camera sent a media type the gateway does not pass on"));
    } else if (!error.empty()) {
        // Once the reply has started, its status is already on the way, so a later failure can
        // only be logged and the stream closed.
        spdlog::warn("[CameraController] media proxy for camera '{}' failed: {}", job.cameraId, error);
        if (!replyStarted) (*job.reply)(cameraErrorReply(502, proxyFailureText(error)));
    }
    // Ends the browser's reply on the normal and the failed path alike. stream is null if the
    // handover never succeeded; a late one was closed in onHead or by the callback.
    if (stream) stream->close();
}

}  // namespace

CameraController::CameraController(Deps deps)
    : shared_(std::make_shared<Shared>(deps.auth, deps.audit, deps.secrets, deps.config, deps.cameras)),
      saves_(deps.workers, 16, "CameraController") {}

// Workers still busy after the wait use Shared through their own pointer and not this object, so
// destroying the controller does not pull the counters or the task group from under them.
CameraController::~CameraController() { shared_->tasks.stopAndWait(kShutdownWait); }

// Leaves the refusal as it was made and only marks it no-store, as refusal() does for a missing
// capability, so that a cached refusal is not shown again after the caller has signed in.
web::HttpResponsePtr CameraController::callerRefusal(std::string_view, const std::vector<std::string>&,
                                                     const web::HttpRequest&, const VerifiedRequestCaller&,
                                                     web::HttpResponsePtr refusal) {
    return notStored(std::move(refusal));
}

void CameraController::bind(ControllerHandlers& handlers) {
    handlers["list"] = web::RouteHandler::member(this, &CameraController::list);
    handlers["session"] = web::RouteHandler::member(this, &CameraController::session);
    handlers["media"] = web::RouteHandler::member(this, &CameraController::media);
    handlers["mediaFile"] = web::RouteHandler::member(this, &CameraController::mediaFile);
    handlers["webrtcOffer"] = web::RouteHandler::member(this, &CameraController::webrtcOffer);
    handlers["webrtcState"] = web::RouteHandler::member(this, &CameraController::webrtcState);
    handlers["webrtcClose"] = web::RouteHandler::member(this, &CameraController::webrtcClose);
    handlers["ptz"] = web::RouteHandler::member(this, &CameraController::ptz);
    handlers["ptzPresets"] = web::RouteHandler::member(this, &CameraController::ptzPresets);
    handlers["snapshot"] = web::RouteHandler::member(this, &CameraController::snapshot);
    handlers["snapshots"] = web::RouteHandler::member(this, &CameraController::snapshots);
    handlers["snapshotImage"] = web::RouteHandler::member(this, &CameraController::snapshotImage);
    handlers["getConfig"] = web::RouteHandler::member(this, &CameraController::getConfig);
    // putConfig does its file and secret work in its own body and not through runOnWorker, so it
    // is the one handler wrapped by saves_, with a text of its own for when too many changes wait.
    handlers["putConfig"] = saves_.run(web::RouteHandler::member(this, &CameraController::putConfig),
                                       "Too many camera changes are waiting; try again shortly");
    handlers["discover"] = web::RouteHandler::member(this, &CameraController::discover);
    handlers["probe"] = web::RouteHandler::member(this, &CameraController::probe);
}

void CameraController::list(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    if (auto refused = refusal(*shared_, req, std::nullopt, nullptr)) return cb(*refused);
    auto s = shared_;
    runOnWorker(s, s->runningLists, kMaxLists, "too many camera lists are being built", share(std::move(cb)),
                [s] { return cameraJsonReply(s->cameras->publicList(), 200); });
}

void CameraController::session(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                               const std::string& cameraId) {
    security::auth::TokenClaims caller;
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    if (auto refused = refusal(*shared_, req, std::nullopt, &caller)) return cb(*refused);
    // Tickets are bounded per holder: the signed-in user, or for anonymous
    // viewing the client's address, so kiosks do not share one allowance.
    const std::string holder = caller.username.empty() ? "anonymous@" + req->peerAddress() : caller.username;
    auto opened = shared_->cameras->openSession(cameraId, holder);
    if (auto* error = std::get_if<video::CameraError>(&opened)) return cb(cameraErrorReply(*error));
    const auto& session = std::get<video::MediaSession>(opened);
    json body{{"mode", session.mode}, {"ticket", session.ticket}, {"ttlSeconds", session.ttlSeconds}};
    // Left out when empty, so a client has to test whether the member is there. The ticket above
    // is what the media handlers check later together with the camera id.
    if (!session.mediaUrl.empty()) body["mediaUrl"] = session.mediaUrl;
    cb(cameraJsonReply(body, 200));
}

// An empty file name stands for the playlist of an HLS camera; the other transports do not look at
// it.
void CameraController::media(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& cameraId,
                             const std::string& ticket) {
    mediaFile(req, std::move(cb), cameraId, ticket, std::string());
}

// Does not call refusal(): the ticket admits the request, not a signed-in identity, which is why
// the camera service is tested here separately. The ticket comes before the camera lookup, so
// without a valid one the answer is 401 whether or not the camera exists.
void CameraController::mediaFile(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                 const std::string& cameraId, const std::string& ticket, const std::string& file) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    auto s = shared_;
    if (s->cameras == nullptr) return cb(cameraErrorReply(503, kNoService));
    if (!s->cameras->checkTicket(cameraId, ticket)) return cb(cameraErrorReply(401, "media ticket missing or expired"));
    const auto camera = s->cameras->findCamera(cameraId);
    if (!camera) return cb(cameraErrorReply(404, "no such camera"));
    ProxyJob job;
    job.cameraId = cameraId;
    job.transport = video::cameraTransportOf(camera->kind);
    switch (job.transport) {
        case video::CameraTransport::Webrtc: return cb(cameraErrorReply(400, "this camera is played over WebRTC"));
        case video::CameraTransport::Mjpeg: job.upstreamUrl = camera->url; break;
        case video::CameraTransport::File: {
            job.upstreamUrl = camera->url;
            const std::string& range = req->getHeader("Range");
            // Only a single range is passed on: "bytes=0-1023" becomes "0-1023". A list of ranges,
            // another unit or a header over 64 characters is ignored and not refused, so the
            // browser then gets the file from its start.
            if (range.size() >= 6 && range.rfind("bytes=", 0) == 0 && range.find(',') == std::string::npos &&
                range.size() <= 64)
                job.range = range.substr(6);
            break;
        }
        case video::CameraTransport::Hls: {
            // The playlist is the configured address itself. The fixed type lets it through
            // allowedMediaType whatever label the camera puts on it, and tells the player what it
            // is.
            if (file.empty() || file == "index.m3u8") {
                job.upstreamUrl = camera->url;
                job.contentTypeOverride = "application/vnd.apple.mpegurl";
                break;
            }
            // front() is only valid because the empty name was handled above. The tests keep the
            // file at or below the playlist's directory, since it is appended to the address as it
            // stands.
            if (file.size() > kMaxMediaPath || file.front() == '/' || file.find("..") != std::string::npos ||
                !std::all_of(file.begin(), file.end(), isMediaPathChar))
                return cb(cameraErrorReply(400, "bad media path"));
            std::string base = camera->url.substr(0, camera->url.find_first_of("?#"));
            const auto scheme = base.find("://");
            const auto slash = scheme == std::string::npos ? std::string::npos : base.find('/', scheme + 3);
            const std::string directory = slash == std::string::npos ? base + "/" : base.substr(0, base.rfind('/') + 1);
            job.upstreamUrl = directory + file;
            // A playlist nested in the first one, such as "low/a.m3u8", needs the same fixed type.
            // The size test leaves out a file named just ".m3u8".
            if (file.size() > 5 && endsWith(file, ".m3u8")) job.contentTypeOverride = "application/vnd.apple.mpegurl";
            break;
        }
    }
    job.credentials = s->cameras->credentialsFor(*camera);
    job.reply = share(std::move(cb));
    // The job is copied into the worker, so job.reply is still there for the 503 below. The slot
    // is held for as long as the stream plays, not just while it opens.
    const bool started = s->tasks.launch(s->openProxyStreams, kMaxProxyStreams, [s, job] { runProxy(*s, job); });
    if (!started) (*job.reply)(cameraErrorReply(503, "too many camera streams open"));
}

void CameraController::webrtcOffer(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                   const std::string& cameraId) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    if (auto refused = refusal(*shared_, req, std::nullopt, nullptr)) return cb(*refused);
    const auto body = parseBodyObject(req);
    if (!body) return cb(cameraErrorReply(400, "Body must be a JSON object"));
    const auto sdp = stringOrEmpty(*body, "sdp");
    if (!sdp) return cb(cameraErrorReply(400, "sdp must be a string"));
    auto s = shared_;
    // An sdp missing from the body arrives here as an empty string and is left to the service to
    // judge. The sessionId in the answer is what webrtcState and webrtcClose take later.
    runOnWorker(s, s->startingWebrtcOffers, kMaxStartingOffers, "too many video connections are starting",
                share(std::move(cb)), [s, cameraId, offer = *sdp] {
                    auto answered = s->cameras->webrtcOffer(cameraId, offer);
                    if (auto* error = std::get_if<video::CameraError>(&answered)) return cameraErrorReply(*error);
                    const auto& answer = std::get<video::WebrtcAnswer>(answered);
                    return cameraJsonReply(
                        json{{"sessionId", answer.sessionId}, {"sdp", answer.answer}, {"type", "answer"}}, 200);
                });
}

void CameraController::webrtcState(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string&,
                                   const std::string& sessionId) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    if (auto refused = refusal(*shared_, req, std::nullopt, nullptr)) return cb(*refused);
    cb(cameraJsonReply(json{{"state", shared_->cameras->webrtcState(sessionId)}}, 200));
}

void CameraController::webrtcClose(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string&,
                                   const std::string& sessionId) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    if (auto refused = refusal(*shared_, req, std::nullopt, nullptr)) return cb(*refused);
    shared_->cameras->closeWebrtcSession(sessionId);
    // 204 says only that the request was carried out; whether a session with that id existed is
    // not reported, so a client may repeat the call.
    cb(web::HttpResponse::newResponse(204));
}

void CameraController::ptz(const web::HttpRequestPtr& req, web::ResponseCallback&& cb, const std::string& cameraId) {
    security::auth::TokenClaims caller;
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    // Moving a camera acts on the plant, so TagWrite is asked for on top of what the route itself
    // requires.
    if (auto refused = refusal(*shared_, req, security::auth::Capability::TagWrite, &caller)) return cb(*refused);
    const auto body = parseBodyObject(req);
    if (!body) return cb(cameraErrorReply(400, "Body must be a JSON object"));
    // Parsed before a worker is asked for, so a malformed command gets its 400 without using up a
    // camera call.
    auto parsed = video::parsePtzCommand(*body);
    if (auto* error = std::get_if<std::string>(&parsed)) return cb(cameraErrorReply(400, *error));
    const auto command = std::get<video::PtzCommand>(parsed);
    auto s = shared_;
    runOnWorker(s, s->runningCameraCalls, kMaxCameraCalls, "too many camera requests are running", share(std::move(cb)),
                [s, req, caller, cameraId, command] {
                    const auto failed = s->cameras->ptz(cameraId, command);
                    std::string target = cameraId + ":" + video::ptzActionName(command.action);
                    if (!command.preset.empty()) target += ":" + command.preset;
                    // Written for success and failure alike, before the reply is sent. Commands
                    // turned away earlier, by refusal, a bad body or a full worker limit, do not
                    // get this entry. The target joins camera id, action name and, if given, the
                    // preset with colons.
                    auditCameraAction(*s, caller, req, "CAMERA_PTZ", target, !failed);
                    if (failed) return cameraErrorReply(*failed);
                    return cameraJsonReply(json{{"ok", true}}, 200);
                });
}

void CameraController::ptzPresets(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                  const std::string& cameraId) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    if (auto refused = refusal(*shared_, req, std::nullopt, nullptr)) return cb(*refused);
    auto s = shared_;
    runOnWorker(s, s->runningCameraCalls, kMaxCameraCalls, "too many camera requests are running", share(std::move(cb)),
                [s, cameraId] {
                    auto presets = s->cameras->ptzPresets(cameraId);
                    if (auto* error = std::get_if<video::CameraError>(&presets)) return cameraErrorReply(*error);
                    json list = json::array();
                    for (const auto& p : std::get<std::vector<video::PtzPreset>>(presets))
                        list.push_back(json{{"token", p.token}, {"name", p.name}});
                    return cameraJsonReply(json{{"presets", std::move(list)}}, 200);
                });
}

void CameraController::snapshot(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                const std::string& cameraId) {
    security::auth::TokenClaims caller;
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    if (auto refused = refusal(*shared_, req, std::nullopt, &caller)) return cb(*refused);
    // The body is optional: with none, both members below come out as empty strings and the
    // snapshot is taken without alarm or note. A body that is there must be a JSON object.
    json body = json::object();
    if (req->bodyLength() > 0) {
        const auto parsed = parseBodyObject(req);
        if (!parsed) return cb(cameraErrorReply(400, "Body must be a JSON object"));
        body = *parsed;
    }
    const auto alarmId = stringOrEmpty(body, "alarmId");
    const auto note = stringOrEmpty(body, "note");
    if (!alarmId || !note) return cb(cameraErrorReply(400, "alarmId and note must be strings"));
    auto s = shared_;
    runOnWorker(s, s->runningCameraCalls, kMaxCameraCalls, "too many camera requests are running", share(std::move(cb)),
                [s, req, caller, cameraId, alarm = *alarmId, text = *note] {
                    auto taken = s->cameras->takeSnapshot(cameraId, caller.username, alarm, text);
                    std::string target = cameraId;
                    if (!alarm.empty()) target += " alarm=" + alarm;
                    // The file name is known only after success, so a failed snapshot is logged
                    // with the camera and, if given, the alarm: "cam1 alarm=42".
                    if (auto* record = std::get_if<video::SnapshotRecord>(&taken)) target += " file=" + record->file;
                    auditCameraAction(*s, caller, req, "CAMERA_SNAPSHOT", target,
                                      std::holds_alternative<video::SnapshotRecord>(taken));
                    if (auto* error = std::get_if<video::CameraError>(&taken)) return cameraErrorReply(*error);
                    return cameraJsonReply(video::snapshotRecordToJson(std::get<video::SnapshotRecord>(taken)), 201);
                });
}

void CameraController::snapshots(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    if (auto refused = refusal(*shared_, req, std::nullopt, nullptr)) return cb(*refused);
    json list = json::array();
    for (const auto& record :
         shared_->cameras->listSnapshots(req->getParameter("alarmId"), req->getParameter("cameraId")))
        list.push_back(video::snapshotRecordToJson(record));
    cb(cameraJsonReply(json{{"snapshots", std::move(list)}}, 200));
}

void CameraController::snapshotImage(const web::HttpRequestPtr& req, web::ResponseCallback&& cb,
                                     const std::string& snapshotId) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    if (auto refused = refusal(*shared_, req, std::nullopt, nullptr)) return cb(*refused);
    const auto path = shared_->cameras->snapshotPath(snapshotId);
    std::error_code ec;
    // The error_code overload reports a vanished or unreadable file as false and does not throw,
    // so a record whose image is gone is answered 404 like an unknown id.
    if (!path || !std::filesystem::is_regular_file(*path, ec)) return cb(cameraErrorReply(404, "no such snapshot"));
    auto reply = web::HttpResponse::newFileResponse(path->string(), "image/jpeg");
    // Unlike the other camera replies this one may be kept, for 3600 seconds or one hour, but
    // private limits that to the viewer's own browser and keeps shared caches out.
    reply->setHeader("Cache-Control", "private, max-age=3600");
    reply->setHeader("X-Content-Type-Options", "nosniff");
    reply->setHeader("Content-Security-Policy", kMediaCsp);
    cb(reply);
}

void CameraController::getConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    if (auto refused = refusal(*shared_, req, std::nullopt, nullptr)) return cb(*refused);
    cb(cameraJsonReply(camerasConfigJson(*shared_, shared_->cameras->cameras()), 200));
}

// Saves in a fixed order: the project document first, then the passwords, then the live camera
// list, and last the success entry in the audit log. Each step relies on the one before, and a
// failure returns at once without running the later ones.
void CameraController::putConfig(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    security::auth::TokenClaims caller;
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    if (auto refused = refusal(*shared_, req, std::nullopt, &caller)) return cb(*refused);
    auto& s = *shared_;
    const auto body = parseBodyObject(req);
    if (!body || !body->contains("cameras"))
        return cb(cameraErrorReply(400, "Body must be an object with a cameras array"));
    if (!s.document.available())
        return cb(cameraErrorReply(503, "The camera configuration cannot be saved: no project file is configured."));
    // Declared outside the edit because its secret changes and camera list are used after the
    // document has been written.
    video::CameraSaveResult saved;
    std::string refusal;
    try {
        const bool changed = s.document.edit([&](json& doc) {
            // A project without cameras yet counts as an empty list, so the first save takes the
            // same path as later ones.
            const auto existing = doc.contains("cameras") ? doc["cameras"] : json::array();
            saved = video::saveCameras(existing, (*body)["cameras"], &s.secrets);
            if (!saved.error.empty()) {
                refusal = saved.error;
                return false;
            }
            doc["cameras"] = saved.cameras;
            // The relay part is optional: if it is missing or not an object, the stored relay
            // section stays untouched and only the cameras are saved.
            if (const auto relay = body->find("relay"); relay != body->end() && relay->is_object()) {
                auto relaySaved = video::saveRelaySection(doc.contains("cameraRelay") ? doc["cameraRelay"] : json(),
                                                          *relay, &s.secrets);
                // doc already holds the new cameras at this point, so refusing the whole save
                // counts on edit not keeping the document when the function returns false.
                if (!relaySaved.error.empty()) {
                    refusal = relaySaved.error;
                    return false;
                }
                doc["cameraRelay"] = std::move(relaySaved.section);
                // Joined to the camera changes so that both sets of secrets are applied together,
                // after the document is written.
                saved.secretChanges.insert(saved.secretChanges.end(), relaySaved.secretChanges.begin(),
                                           relaySaved.secretChanges.end());
            }
            return true;
        });
        if (!changed) return cb(cameraErrorReply(400, refusal));
    } catch (const std::exception& e) {
        spdlog::error("[CameraController] camera config not saved: {}", e.what());
        auditCameraAction(s, caller, req, "CAMERAS_CONFIG_SAVE", "cameras", false);
        return cb(cameraErrorReply(500, "the camera configuration could not be saved"));
    }
    // The passwords change only now that the document that refers to them is on disk.
    try {
        video::applySecretChanges(s.secrets, saved.secretChanges);
    } catch (const std::exception& e) {
        // At this point the document is already saved, so the reply says which half failed. The
        // return also skips setCameras, and the running service goes on with its previous list.
        spdlog::error("[CameraController] camera config saved, but a camera password was not stored: {}", e.what());
        auditCameraAction(s, caller, req, "CAMERAS_CONFIG_SAVE", "cameras", false);
        return cb(
            cameraErrorReply(500, "the camera configuration was saved, but a camera password could not be stored"));
    }
    // Built from the list that was stored, not from the request body, so the running service works
    // with what the project document now says.
    auto parsed = video::parseCameras(saved.cameras);
    const auto count = parsed.cameras.size();
    s.cameras->setCameras(parsed.cameras);
    auditCameraAction(s, caller, req, "CAMERAS_CONFIG_SAVE", std::to_string(count) + " camera(s)", true);
    spdlog::info("[CameraController] camera config saved and applied live ({} camera(s)).", count);
    cb(cameraJsonReply(camerasConfigJson(s, parsed.cameras), 200));
}

void CameraController::discover(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    if (auto refused = refusal(*shared_, req, std::nullopt, nullptr)) return cb(*refused);
    auto s = shared_;
    // The slot is held for the whole search, so with two searches under way a third caller is told
    // to try again and does not queue.
    runOnWorker(s, s->runningDiscoveries, kMaxDiscoveries, "A search is already running. Try again in a moment.",
                share(std::move(cb)), [s] {
                    json found = json::array();
                    for (const auto& camera : s->cameras->discover(2500))
                        found.push_back(video::discoveredCameraToJson(camera));
                    return cameraJsonReply(json{{"cameras", std::move(found)}}, 200);
                });
}

void CameraController::probe(const web::HttpRequestPtr& req, web::ResponseCallback&& cb) {
    security::auth::TokenClaims caller;
    if (isOptions(req)) return cb(web::HttpResponse::newResponse(200));
    if (auto refused = refusal(*shared_, req, std::nullopt, &caller)) return cb(*refused);
    const auto body = parseBodyObject(req);
    if (!body) return cb(cameraErrorReply(400, "Body must be a JSON object"));
    const auto xaddr = stringOrEmpty(*body, "xaddr");
    const auto username = stringOrEmpty(*body, "username");
    const auto password = stringOrEmpty(*body, "password");
    if (!xaddr || !username || !password)
        return cb(cameraErrorReply(400, "xaddr, username and password must be strings"));
    // A user name of 128 bytes passes and one of 129 is refused. Members that were left out are
    // empty strings here and pass.
    if (username->size() > kMaxProbeUser || password->size() > kMaxProbePassword)
        return cb(cameraErrorReply(400, "User name or password too long"));
    auto s = shared_;
    runOnWorker(s, s->runningProbes, kMaxProbes, "Too many cameras are being set up. Try again in a moment.",
                share(std::move(cb)),
                [s, req, caller, address = *xaddr, credentials = video::CameraCredentials{*username, *password}] {
                    const auto outcome = s->cameras->probeOnvif(address, credentials);
                    const bool ok = std::holds_alternative<video::OnvifSetupResult>(outcome);
                    // The address comes from the request and its length was not limited above, so
                    // the log entry keeps only its first 512 bytes. The user name and password are
                    // not written to it.
                    auditCameraAction(*s, caller, req, "CAMERA_PROBE", address.substr(0, 512), ok);
                    if (ok)
                        return cameraJsonReply(video::setupResultToJson(std::get<video::OnvifSetupResult>(outcome)),
                                               200);
                    const auto& error = std::get<video::OnvifError>(outcome);
                    // 502 means the camera could not be reached; every other kind gives 422, so a
                    // client can tell a wrong address from a camera that was reached but could not
                    // be set up. The kind member carries the exact reason.
                    const int status = error.kind == video::OnvifErrorKind::Unreachable ? 502 : 422;
                    return cameraJsonReply(
                        json{{"error", error.message}, {"kind", video::onvifErrorKindName(error.kind)}}, status);
                });
}

}  // namespace arvane::api
