/*
 * Serves a gateway's cameras: it lists them with their state, hands out media tickets, passes
 * WebRTC offers to the relay, stores still pictures, and sends ONVIF discovery, setup and PTZ
 * requests. Work that reaches a camera follows one pattern: copy the camera and the transport
 * under `mutex_`, release it, make the slow call, then lock again to record the outcome. Health
 * notes left by snapshots, PTZ and WebRTC offers, together with cached connection tests, decide
 * the state that the list shows. Snapshots live in a folder with a JSON index, guarded by
 * `snapshotMutex_`, so disk work does not hold up the rest. The setters replace the built-in
 * transports, clock and relay.
 */
#include "video/CameraService.h"

#include <curl/curl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/base/AtomicFile.h"
#include "core/base/ISecretStore.h"

namespace arvane::video {

using nlohmann::json;

namespace {

// Nanoseconds: 600 seconds, so a learned clock offset is used for ten minutes.
constexpr std::int64_t kClockOffsetLifetimeNs = 600'000'000'000;
// These bounds are compared with std::string::size(), so they count bytes: a letter that takes two
// bytes in UTF-8 counts twice.
constexpr std::size_t kMaxAlarmId = 128;
constexpr std::size_t kMaxNote = 512;
constexpr std::size_t kMaxProbeAddress = 512;

// Changes ASCII letters alone and ignores the locale; bytes of multi-byte characters pass through
// as they are.
std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Expects the scheme in lower case. Whatever is not named here, http included, gets port 80.
int defaultPort(const std::string& scheme) {
    if (scheme == "rtsp") return 554;
    if (scheme == "rtsps") return 322;
    if (scheme == "https") return 443;
    return 80;
}

// The connection-test target of a camera URL; nothing when it cannot be tested.
std::optional<std::pair<std::string, int>> reachabilityTarget(const CameraConfig& camera) {
    // Nothing is returned here for a file source, and checkReachability then reports no error for
    // it.
    if (camera.kind == CameraKind::File) return std::nullopt;
    const std::string& url = camera.url;
    const auto sep = url.find("://");
    if (sep == std::string::npos) return std::nullopt;
    const std::string scheme = lower(url.substr(0, sep));
    std::string authority = url.substr(sep + 3);
    // The path, query and fragment are cut off before the search for '@' and ':', so such
    // characters in a path cannot be taken for credentials or a port.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The last '@' ends the user part, so a password that contains '@' goes too. For example
    // "u:p@cam:8554" becomes "cam:8554", which gives host "cam" and port 8554.
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    int port = defaultPort(scheme);
    std::string host, portText;
    // A bracketed IPv6 host holds colons of its own, so its port is looked for only right behind
    // the closing bracket. The brackets are dropped here, and testAddress puts them back.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        if (authority.compare(close, 2, "]:") == 0) portText = authority.substr(close + 2);
    } else if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
        portText = authority.substr(colon + 1);
    } else {
        host = authority;
    }
    // Without port text, as in "cam" or "cam:", the scheme's default port stays.
    if (!portText.empty()) {
        // strtol sets errno on overflow but never clears it, so an old ERANGE would otherwise
        // reject a good port.
        errno = 0;
        char* end = nullptr;
        const long value = std::strtol(portText.c_str(), &end, 10);
        if (end == portText.c_str() || errno == ERANGE || value < 1 || value > 65535) return std::nullopt;
        port = static_cast<int>(value);
    }
    if (host.empty()) return std::nullopt;
    return std::make_pair(host, port);
}

// Cuts the time down to whole seconds first, since a finer time point can make %S print a
// fraction. The format is checked at run time, so a bad one throws; takeSnapshot makes its calls
// inside a try block.
std::string utcText(std::chrono::system_clock::time_point time, const char* format) {
    return fmt::format(fmt::runtime(format), std::chrono::floor<std::chrono::seconds>(time));
}

// These member names are the stored format that loadSnapshotIndex reads back. Renaming one would
// make existing entries load with that field empty, or be skipped if it is "id" or "file".
json recordToIndexJson(const SnapshotRecord& r) {
    return json{{"id", r.id},       {"cameraId", r.cameraId}, {"takenAt", r.takenAt}, {"user", r.user},
                {"alarmId", r.alarmId}, {"note", r.note},         {"file", r.file}};
}

// Takes lower-case http or https with a non-empty authority. An '@' in the authority is refused,
// so a user name and password have to come through probeOnvif's credentials argument; an '@' later
// in the path is fine.
bool validProbeAddress(const std::string& address) {
    if (address.empty() || address.size() > kMaxProbeAddress) return false;
    if (address.rfind("http://", 0) != 0 && address.rfind("https://", 0) != 0) return false;
    const auto rest = address.substr(address.find("://") + 3);
    const auto authority = rest.substr(0, rest.find_first_of("/?#"));
    return !authority.empty() && authority.find('@') == std::string::npos;
}

}  // namespace

// The switch has no default label, so a compiler can warn when a new kind is not handled; a value
// without a case falls through to 500.
int CameraError::httpStatus() const {
    switch (kind) {
        case CameraErrorKind::NotFound: return 404;
        case CameraErrorKind::NotConfigured: return 409;
        case CameraErrorKind::Unsupported: return 501;
        case CameraErrorKind::Upstream: return 502;
        case CameraErrorKind::BadRequest: return 400;
        case CameraErrorKind::Busy: return 503;
    }
    return 500;
}

// The built-in fetchers capture `this` and read `stopping_` and the policy at the time of each
// call, so a policy set later applies to the next request. outboundPolicy() locks `mutex_`, which
// is why these functions have to be called with that mutex released. The clock is the steady one:
// setting the system time does not shift ticket or cache expiry.
CameraService::CameraService()
    : relay_(std::make_shared<NullCameraRelay>()),
      httpFetcher_([this](const std::string& url, const CameraCredentials& credentials) {
          return cameraHttpGet(url, credentials, 10, kSnapshotBodyCap, &stopping_, outboundPolicy());
      }),
      mjpegGrabber_([this](const std::string& url, const CameraCredentials& credentials) {
          return grabMjpegFrame(url, credentials, 10, &stopping_, outboundPolicy());
      }),
      soapTransport_(curlSoapTransport(8, 1024 * 1024, [this] { return outboundPolicy(); })),
      discoveryTransport_(udpMulticastProbe()),
      reachabilityProbe_(&CameraService::testAddress),
      clock_([] {
          return std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
              .count();
      }) {}

CameraService::~CameraService() = default;

void CameraService::setCameras(std::vector<CameraConfig> cameras) {
    std::lock_guard lock(mutex_);
    cameras_ = std::move(cameras);
}

// Keeps a plain pointer without owning it. credentialsFor uses it after releasing the lock, so the
// store has to outlive any call in progress.
void CameraService::setSecretStore(const core::ISecretStore* store) {
    std::lock_guard lock(mutex_);
    secretStore_ = store;
}

// Null is replaced by the refusing relay, so `relay_` is never null here and the callers use it
// unchecked.
void CameraService::setRelay(std::shared_ptr<ICameraRelay> relay) {
    std::lock_guard lock(mutex_);
    relay_ = relay ? std::move(relay) : std::make_shared<NullCameraRelay>();
}

// Uses `snapshotMutex_`, not `mutex_`. A takeSnapshot already under way keeps the folder it copied
// at its start.
void CameraService::setSnapshotDirectory(std::filesystem::path directory) {
    std::lock_guard lock(snapshotMutex_);
    snapshotDirectory_ = std::move(directory);
}

void CameraService::setHttpFetcher(HttpFetcher fetcher) {
    std::lock_guard lock(mutex_);
    httpFetcher_ = std::move(fetcher);
}

void CameraService::setMjpegGrabber(MjpegGrabber grabber) {
    std::lock_guard lock(mutex_);
    mjpegGrabber_ = std::move(grabber);
}

void CameraService::setSoapTransport(SoapTransport transport) {
    std::lock_guard lock(mutex_);
    soapTransport_ = std::move(transport);
    // The stored offsets were learned through the previous transport, so they are dropped and
    // learned again on the next PTZ request.
    clockOffsets_.clear();
}

void CameraService::setDiscoveryTransport(ProbeTransport transport) {
    std::lock_guard lock(mutex_);
    discoveryTransport_ = std::move(transport);
}

void CameraService::setClock(MonotonicClock clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

void CameraService::setReachabilityProbe(ReachabilityProbe probe) {
    std::lock_guard lock(mutex_);
    // A null probe restores the built-in connection test. The cached results came from the old
    // probe and are cleared with it.
    reachabilityProbe_ = probe ? std::move(probe) : ReachabilityProbe(&CameraService::testAddress);
    reachabilityCache_.clear();
}

void CameraService::setOutboundPolicy(outbound::PolicySource source) {
    std::lock_guard lock(mutex_);
    policySource_ = std::move(source);
}

// Calls the source after the lock is released, so a source may call back into this service or take
// locks of its own. With no source, or one that returns null, the default policy applies; the
// result is meant to be non-null for the transports.
std::shared_ptr<const outbound::OutboundPolicy> CameraService::outboundPolicy() const {
    outbound::PolicySource source;
    {
        std::lock_guard lock(mutex_);
        source = policySource_;
    }
    auto policy = source ? source() : nullptr;
    return policy ? policy : outbound::defaultOutboundPolicy();
}

// Sets the flag that the two built-in picture fetchers hand on as their cancel flag. Fetchers
// given through the setters receive just the URL and credentials, so they do not see it.
void CameraService::stop() { stopping_.store(true); }

// Reads `clock_` without locking, because its callers already hold `mutex_`; call it the same way.
// Returns 0 when the clock is null.
std::int64_t CameraService::now() const { return clock_ ? clock_() : 0; }

std::vector<CameraConfig> CameraService::cameras() const {
    std::lock_guard lock(mutex_);
    return cameras_;
}

// Returns a copy, so the caller can go on using the camera after setCameras has replaced the list.
std::optional<CameraConfig> CameraService::findCamera(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& camera : cameras_)
        if (camera.id == id) return camera;
    return std::nullopt;
}

// Asks the secret store outside the lock. A missing store, secret name or secret is no error: the
// user name is returned with an empty password.
CameraCredentials CameraService::credentialsFor(const CameraConfig& camera) const {
    const core::ISecretStore* store = nullptr;
    {
        std::lock_guard lock(mutex_);
        store = secretStore_;
    }
    CameraCredentials credentials{camera.username, {}};
    if (store != nullptr && !camera.passwordSecret.empty())
        if (auto value = store->get(camera.passwordSecret)) credentials.password = std::move(*value);
    return credentials;
}

// Remembers just the latest outcome per camera. It locks `mutex_` itself, so the callers note
// health before they take that lock.
void CameraService::noteHealth(const std::string& cameraId, bool ok) {
    std::lock_guard lock(mutex_);
    cameraHealth_[cameraId] = ok;
}

RelayDescription CameraService::relayDescription() const {
    std::shared_ptr<ICameraRelay> relay;
    {
        std::lock_guard lock(mutex_);
        // The shared pointer copy keeps this relay alive for the call below, even if setRelay
        // swaps it meanwhile.
        relay = relay_;
    }
    return relay->describe();
}

// The "options" member is present only when a callback was set. The callback runs without the
// lock, so it may use this service.
json CameraService::relayStatus() const {
    const auto description = relayDescription();
    json status{{"available", description.available}, {"name", description.name}, {"detail", description.detail}};
    std::function<json()> options;
    {
        std::lock_guard lock(mutex_);
        options = relayOptions_;
    }
    if (options) status["options"] = options();
    return status;
}

void CameraService::setRelayOptions(std::function<json()> options) {
    std::lock_guard lock(mutex_);
    relayOptions_ = std::move(options);
}

// Opens a TCP connection and sends no request; empty text means success. The http scheme merely
// carries host and port to libcurl, so an RTSP port can be tested the same way.
std::string CameraService::testAddress(const std::string& host, int port) {
    static std::once_flag once;
    // curl_global_init is run once, behind call_once, because publicList can bring several threads
    // here at the same moment.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) return "The gateway could not test the camera address.";
    // A colon in the host means an IPv6 address, which needs brackets in a URL so that its last
    // group is not read as the port.
    const std::string url = host.find(':') != std::string::npos
                                ? fmt::format("http://[{}]:{}/", host, port)
                                : fmt::format("http://{}:{}/", host, port);
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Stops after the connection is made. Without it libcurl would send an HTTP request and wait
    // for an answer that an RTSP server may not give.
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 1500L);
    // Keeps libcurl from using signals for timeouts, which is not suited to the worker threads
    // that publicList starts.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    switch (curl_easy_perform(h)) {
        case CURLE_OK: return {};
        case CURLE_COULDNT_RESOLVE_HOST: return "The camera's address does not resolve to a host.";
        case CURLE_COULDNT_CONNECT: return "The camera refused the connection.";
        case CURLE_OPERATION_TIMEDOUT: return "The camera did not answer (timed out).";
        default: return "The camera could not be reached.";
    }
}

// Returns empty text when the camera can be reached, and also when there is nothing to test.
// Results are cached per camera id, failures included, so an unreachable camera does not cost a
// full timeout on each call.
std::string CameraService::checkReachability(const CameraConfig& camera) {
    const auto target = reachabilityTarget(camera);
    if (!target) return {};
    ReachabilityProbe probe;
    {
        std::lock_guard lock(mutex_);
        probe = reachabilityProbe_;
        const auto it = reachabilityCache_.find(camera.id);
        // The entry also holds the URL it was tested with, so a camera whose URL was edited is
        // tested again at once.
        if (it != reachabilityCache_.end() && it->second.url == camera.url &&
            now() - it->second.checkedAt < kReachabilityCacheNs)
            return it->second.result;
    }
    // Probes with the lock released, since a connection may take a second or more. Two callers can
    // therefore test one camera at the same time; the later result stays in the cache.
    std::string result = probe(target->first, target->second);
    std::lock_guard lock(mutex_);
    reachabilityCache_[camera.id] = ReachabilityEntry{camera.url, result, now()};
    return result;
}

// The order of the tests decides the answer. A WebRTC camera without a working relay is
// RelayUnavailable whatever its health, and a failed health note gives Offline without a
// connection test. A good note is not enough for Online: the address must pass its test too.
CameraState CameraService::cameraState(const CameraConfig& camera) {
    if (camera.url.empty()) return CameraState::Unconfigured;
    std::shared_ptr<ICameraRelay> relay;
    std::optional<bool> health;
    {
        std::lock_guard lock(mutex_);
        relay = relay_;
        if (const auto it = cameraHealth_.find(camera.id); it != cameraHealth_.end()) health = it->second;
    }
    if (cameraTransportOf(camera.kind) == CameraTransport::Webrtc && !relay->describe().available)
        return CameraState::RelayUnavailable;
    if (health && !*health) return CameraState::Offline;
    return checkReachability(camera).empty() ? CameraState::Online : CameraState::Offline;
}

// The connection error comes first because it is the more exact one; the health text is used when
// the address answers but the last real use failed. Empty text means there is no reason to give.
std::string CameraService::stateReason(const CameraConfig& camera) {
    if (camera.url.empty()) return {};
    if (auto text = checkReachability(camera); !text.empty()) return text;
    std::lock_guard lock(mutex_);
    if (const auto it = cameraHealth_.find(camera.id); it != cameraHealth_.end() && !it->second)
        return "The camera stopped answering when the gateway last tried to stream it.";
    return {};
}

// Works in two passes: threads first test the cameras in parallel to fill the cache, then one
// thread builds the JSON in list order, mostly from cached results. Slow cameras thus wait side by
// side rather than one after another.
json CameraService::publicList() {
    const auto list = cameras();
    {
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> workers;
        // The calling thread tests too, so the helpers are one fewer.
        const std::size_t count = std::min(kReachabilityWorkers - 1, list.size());
        // Reserved before the first thread starts, so adding a worker later needs no reallocation
        // that could fail while threads are running.
        workers.reserve(count);
        const auto work = [&] {
            // The atomic counter gives each index to exactly one thread: if two threads start
            // together, one gets 0 and the other 1, and whichever finishes first takes 2.
            for (std::size_t i = next++; i < list.size(); i = next++) {
                // An exception that leaves a thread function ends the whole process, so a failed
                // test is logged here and the loop goes on.
                try {
                    checkReachability(list[i]);
                } catch (const std::exception& e) {
                    spdlog::warn("[CameraService] connection test of camera '{}' failed: {}", list[i].id, e.what());
                }
            }
        };
        for (std::size_t w = 0; w < count; ++w) {
            try {
                workers.emplace_back(work);
            } catch (const std::system_error& e) {
                // Fewer helpers only make the list slower; this thread tests what is left.
                spdlog::warn("[CameraService] could not start a connection test thread: {}", e.what());
                break;
            }
        }
        work();
        // The workers hold references to `next` and `list`, and destroying a thread that was not
        // joined terminates the program, so all are joined before this block ends.
        for (auto& worker : workers) worker.join();
    }
    json cameras = json::array();
    for (const auto& camera : list) {
        const auto state = cameraState(camera);
        json entry = publicCameraJson(camera, state);
        if (state == CameraState::Offline) entry["reason"] = stateReason(camera);
        cameras.push_back(std::move(entry));
    }
    return json{{"cameras", std::move(cameras)}};
}

// For WebRTC the session carries just the mode, and playback continues through webrtcOffer. Other
// transports get a ticket bound to camera and user, which is also part of the media URL and is
// later verified by checkTicket.
CameraResult<MediaSession> CameraService::openSession(const std::string& cameraId, const std::string& user) {
    const auto camera = findCamera(cameraId);
    if (!camera) return CameraError{CameraErrorKind::NotFound, "no such camera"};
    if (camera->url.empty()) return CameraError{CameraErrorKind::NotConfigured, "camera has no stream URL"};
    const auto transport = cameraTransportOf(camera->kind);
    MediaSession session;
    session.mode = cameraTransportName(transport);
    if (transport == CameraTransport::Webrtc) {
        if (!relayDescription().available) return CameraError{CameraErrorKind::Unsupported, "relay not installed"};
        return session;
    }
    std::string ticket;
    try {
        // 16 random bytes give a ticket of 32 hex digits. It is drawn before the lock is taken,
        // and a failing random source becomes an error result.
        ticket = randomHexString(16);
    } catch (const std::exception&) {
        return CameraError{CameraErrorKind::Upstream, "could not open a camera session"};
    }
    std::lock_guard lock(mutex_);
    // One clock reading serves the sweep, the issue time and the expiry, so they agree with one
    // another.
    const auto at = now();
    // Expired tickets go first, so they count neither toward the user's bound nor toward the
    // total.
    std::erase_if(mediaTickets_, [at](const auto& entry) { return entry.second.expiresAt <= at; });
    // The user's oldest ticket goes first, so a user's bound never refuses them.
    auto oldest = mediaTickets_.end();
    std::size_t held = 0;
    for (auto it = mediaTickets_.begin(); it != mediaTickets_.end(); ++it) {
        if (it->second.user != user) continue;
        ++held;
        if (oldest == mediaTickets_.end() || it->second.issuedAt < oldest->second.issuedAt) oldest = it;
    }
    // Withdrawing one ticket is enough because one is added per call: a user at the bound drops to
    // one below it and is back at the bound after the insert.
    if (held >= kMaxTicketsPerUser && oldest != mediaTickets_.end()) {
        spdlog::info("[CameraService] user '{}' holds {} media tickets; the oldest was withdrawn", user, held);
        mediaTickets_.erase(oldest);
    }
    // Unlike the bound per user, the total bound refuses the request; tickets of other users are
    // not withdrawn to make room.
    if (mediaTickets_.size() >= kMaxTickets)
        return CameraError{CameraErrorKind::Upstream, "too many open camera sessions"};
    mediaTickets_[ticket] = MediaTicket{at + kTicketLifetimeNs, at, cameraId, user};
    session.ticket = ticket;
    session.ttlSeconds = static_cast<int>(kTicketLifetimeNs / 1'000'000'000);
    session.mediaUrl = "/api/cameras/" + cameraId + "/media/" + ticket;
    return session;
}

// A valid ticket is not used up, so a player can make many requests with it until it expires. An
// expired one is erased on sight, while one shown for the wrong camera is refused but kept.
bool CameraService::checkTicket(const std::string& cameraId, const std::string& ticket) {
    std::lock_guard lock(mutex_);
    const auto it = mediaTickets_.find(ticket);
    if (it == mediaTickets_.end()) return false;
    if (now() >= it->second.expiresAt) {
        mediaTickets_.erase(it);
        return false;
    }
    return it->second.cameraId == cameraId;
}

// On success the session id is remembered, which webrtcState and closeWebrtcSession require before
// they ask the relay. On failure the relay's error text selects the error kind, so the phrases
// compared below are a contract with the relay: rewording one there changes the HTTP status here.
CameraResult<WebrtcAnswer> CameraService::webrtcOffer(const std::string& cameraId, const std::string& offer) {
    const auto camera = findCamera(cameraId);
    if (!camera) return CameraError{CameraErrorKind::NotFound, "no such camera"};
    if (cameraTransportOf(camera->kind) != CameraTransport::Webrtc)
        return CameraError{CameraErrorKind::BadRequest, "this camera is not played over WebRTC"};
    if (camera->url.empty()) return CameraError{CameraErrorKind::NotConfigured, "camera has no stream URL"};
    if (offer.empty() || offer.size() > kMaxOfferBytes)
        return CameraError{CameraErrorKind::BadRequest, "sdp is required (max 64 KB)"};
    std::shared_ptr<ICameraRelay> relay;
    {
        std::lock_guard lock(mutex_);
        relay = relay_;
    }
    auto opened = relay->openSession(*camera, credentialsFor(*camera), offer);
    if (auto* session = std::get_if<OpenedSession>(&opened)) {
        noteHealth(cameraId, true);
        std::lock_guard lock(mutex_);
        webrtcSessions_[session->sessionId] = cameraId;
        return WebrtcAnswer{session->sessionId, session->answer};
    }
    const std::string text = std::get<std::string>(opened);
    if (text == NullCameraRelay::kRefusal || text.find("codec not supported") != std::string::npos)
        return CameraError{CameraErrorKind::Unsupported, text};
    // Tested after the refusal texts and before the health note, so a full relay is not held
    // against the camera. A text such as "session limit reached" gives Busy, which is HTTP 503.
    if (text.find("limit") != std::string::npos || text.find("too many") != std::string::npos)
        return CameraError{CameraErrorKind::Busy, text};
    // An offer the relay cannot answer is the browser's limit, not the camera's:
    // a failure like any other, but the camera keeps its health.
    if (text == "browser cannot play H.264" || text == "offer has no video")
        return CameraError{CameraErrorKind::Upstream, text};
    noteHealth(cameraId, false);
    return CameraError{CameraErrorKind::Upstream, text};
}

std::string CameraService::webrtcState(const std::string& sessionId) {
    std::shared_ptr<ICameraRelay> relay;
    {
        std::lock_guard lock(mutex_);
        // An id that was never opened here, or was already closed, is "closed" without asking the
        // relay.
        if (webrtcSessions_.count(sessionId) == 0) return "closed";
        relay = relay_;
    }
    return relay->sessionState(sessionId);
}

void CameraService::closeWebrtcSession(const std::string& sessionId) {
    std::shared_ptr<ICameraRelay> relay;
    {
        std::lock_guard lock(mutex_);
        // Erasing under the lock lets one caller win: a second close of the same id finds nothing
        // and returns, so the relay is told once.
        if (webrtcSessions_.erase(sessionId) == 0) return;
        relay = relay_;
    }
    relay->closeSession(sessionId);
}

// A snapshot URL takes precedence over the stream, whatever the camera kind. Without one, an MJPEG
// camera supplies the first picture of its stream, and other kinds are unsupported.
CameraResult<std::string> CameraService::fetchSnapshot(const CameraConfig& camera) {
    const auto credentials = credentialsFor(camera);
    HttpFetcher fetcher;
    MjpegGrabber grabber;
    {
        std::lock_guard lock(mutex_);
        fetcher = httpFetcher_;
        grabber = mjpegGrabber_;
    }
    if (!camera.snapshotUrl.empty()) {
        auto fetched = fetcher(camera.snapshotUrl, credentials);
        if (auto* error = std::get_if<std::string>(&fetched)) return CameraError{CameraErrorKind::Upstream, *error};
        auto& response = std::get<CameraHttpResponse>(fetched);
        if (response.status < 200 || response.status > 299)
            return CameraError{CameraErrorKind::Upstream, "camera answered HTTP " + std::to_string(response.status)};
        // Looks at the bytes rather than the content type, so an HTML login page sent with status
        // 200 is refused. The body is then returned whole, not cut to the frame that was found.
        if (!findJpegFrame(response.body)) return CameraError{CameraErrorKind::Upstream, "camera did not return a JPEG"};
        return std::move(response.body);
    }
    if (camera.kind == CameraKind::Mjpeg) {
        auto frame = grabber(camera.url, credentials);
        if (!frame.error.empty()) return CameraError{CameraErrorKind::Upstream, frame.error};
        return std::move(frame.picture);
    }
    return CameraError{CameraErrorKind::Unsupported, "This camera doesn't provide snapshots"};
}

// Checks the request and the folder before contacting the camera, fetches with no lock held, then
// stores picture and index under `snapshotMutex_`. Failures come back as a CameraError; exceptions
// from the storage steps are logged and turned into one.
CameraResult<SnapshotRecord> CameraService::takeSnapshot(const std::string& cameraId, const std::string& user,
                                                         const std::string& alarmId, const std::string& note) {
    const auto camera = findCamera(cameraId);
    if (!camera) return CameraError{CameraErrorKind::NotFound, "no such camera"};
    if (camera->url.empty() && camera->snapshotUrl.empty())
        return CameraError{CameraErrorKind::NotConfigured, "camera has no stream URL"};
    if (alarmId.size() > kMaxAlarmId || note.size() > kMaxNote)
        return CameraError{CameraErrorKind::BadRequest, "alarmId or note too long"};
    std::filesystem::path folder;
    {
        std::lock_guard lock(snapshotMutex_);
        folder = snapshotDirectory_;
    }
    if (folder.empty()) return CameraError{CameraErrorKind::NotConfigured, "snapshot storage is not configured"};
    auto picture = fetchSnapshot(*camera);
    noteHealth(cameraId, std::holds_alternative<std::string>(picture));
    if (auto* error = std::get_if<CameraError>(&picture)) return *error;

    SnapshotRecord record;
    try {
        // The id and the takenAt text come from the same reading, so they name the same second.
        // The random part of the id keeps two pictures taken within that second apart.
        const auto taken = std::chrono::system_clock::now();
        record.id = cameraId + "-" + utcText(taken, "{:%Y%m%dT%H%M%SZ}") + "-" + randomHexString(16);
        record.takenAt = utcText(taken, "{:%Y-%m-%dT%H:%M:%SZ}");
    } catch (const std::exception& e) {
        spdlog::error("[CameraService] snapshot store failed: {}", e.what());
        return CameraError{CameraErrorKind::Upstream, "could not store the snapshot"};
    }
    record.cameraId = cameraId;
    record.user = user;
    record.alarmId = alarmId;
    record.note = note;
    record.file = record.id + ".jpg";

    // Held from reading the index to writing it back. Otherwise two snapshots stored at once could
    // both start from the same list, and the later write would lose the other's record.
    std::lock_guard lock(snapshotMutex_);
    try {
        std::filesystem::create_directories(folder);
        auto records = loadSnapshotIndex(folder);
        // A try block of its own lets a failed picture write report a different text from a failed
        // folder or index. The picture is written before the index, so a failure here leaves no
        // entry that names a missing file.
        try {
            core::atomicWriteFile(folder / record.file, std::get<std::string>(picture));
        } catch (const std::exception& e) {
            spdlog::error("[CameraService] snapshot write failed: {}", e.what());
            return CameraError{CameraErrorKind::Upstream, "could not write the snapshot"};
        }
        // At the bound the oldest make room; their pictures go once the index no longer names them.
        std::vector<SnapshotRecord> dropped;
        if (records.size() >= kMaxSnapshots) {
            // The extra one is the place for the new record. With the index exactly at the bound
            // this is 1, with two entries over it 3, and after the push below the index holds
            // exactly the bound.
            const auto excess = static_cast<std::ptrdiff_t>(records.size() - kMaxSnapshots + 1);
            dropped.assign(records.begin(), records.begin() + excess);
            records.erase(records.begin(), records.begin() + excess);
        }
        records.push_back(record);
        writeSnapshotIndex(folder, records);
        for (const auto& old : dropped) {
            std::error_code ignored;
            // These names were read from a file on disk, so one with a path separator or ".." is
            // not deleted, as it could point outside the folder. Its record is dropped from the
            // index all the same.
            const bool plainName = old.file.find_first_of("/\\") == std::string::npos &&
                                   old.file.find("..") == std::string::npos;
            // The error code overload does not throw on a failed delete, so an old picture that
            // cannot be removed does not fail the new snapshot.
            if (plainName && old.file != record.file) std::filesystem::remove(folder / old.file, ignored);
            spdlog::info("[CameraService] snapshot store at its bound of {}; removed the oldest snapshot '{}'",
                         kMaxSnapshots, old.id);
        }
    } catch (const std::exception& e) {
        spdlog::error("[CameraService] snapshot store failed: {}", e.what());
        return CameraError{CameraErrorKind::Upstream, "could not store the snapshot"};
    }
    return record;
}

// Takes no lock; its callers hold `snapshotMutex_`. Entries come back in file order, oldest first,
// because takeSnapshot appends; both the bound there and the reversal in listSnapshots rely on
// that. A missing file gives an empty list, and text that is not JSON is logged and gives one too.
std::vector<SnapshotRecord> CameraService::loadSnapshotIndex(const std::filesystem::path& folder) const {
    std::vector<SnapshotRecord> records;
    std::ifstream in(folder / "index.json", std::ios::binary);
    if (!in) return records;
    std::ostringstream text;
    text << in.rdbuf();
    try {
        const json value = json::parse(text.str());
        if (!value.is_array()) return records;
        for (const auto& element : value) {
            if (!element.is_object()) throw std::runtime_error("an index entry is not an object");
            // An absent member reads as empty text, while one of another type throws and ends the
            // loading at that entry.
            auto field = [&element](const char* key) {
                const auto it = element.find(key);
                if (it == element.end()) return std::string();
                if (!it->is_string()) throw std::runtime_error(std::string("index member ") + key + " is not text");
                return it->get<std::string>();
            };
            SnapshotRecord r{field("id"),      field("cameraId"), field("takenAt"), field("user"),
                             field("alarmId"), field("note"),     field("file")};
            // A record without id or file cannot be served, so it is skipped, and it disappears
            // from the file at the next write.
            if (r.id.empty() || r.file.empty()) continue;
            records.push_back(std::move(r));
        }
    } catch (const std::exception& e) {
        spdlog::warn("[CameraService] snapshot index unreadable: {}", e.what());
    }
    return records;
}

// Writes the whole index anew, so `records` must be the complete list. dump() throws on text that
// is not valid UTF-8, which takeSnapshot catches.
void CameraService::writeSnapshotIndex(const std::filesystem::path& folder, const std::vector<SnapshotRecord>& records) {
    json array = json::array();
    for (const auto& r : records) array.push_back(recordToIndexJson(r));
    core::atomicWriteFile(folder / "index.json", array.dump(1));
}

// An empty filter matches every record, and two filters must both match. The result is newest
// first, the reverse of the stored order.
std::vector<SnapshotRecord> CameraService::listSnapshots(const std::string& alarmId, const std::string& cameraId) {
    std::lock_guard lock(snapshotMutex_);
    if (snapshotDirectory_.empty()) return {};
    std::vector<SnapshotRecord> kept;
    for (auto& r : loadSnapshotIndex(snapshotDirectory_))
        if ((alarmId.empty() || r.alarmId == alarmId) && (cameraId.empty() || r.cameraId == cameraId))
            kept.push_back(std::move(r));
    std::reverse(kept.begin(), kept.end());
    return kept;
}

// Returns a path only for a bare name that a record holds, so the caller's text cannot lead out of
// the folder, and a file there that no record names gives nothing. It does not check that the
// picture still exists.
std::optional<std::filesystem::path> CameraService::snapshotPath(const std::string& name) {
    if (name.empty() || name.find_first_of("/\\") != std::string::npos || name.find("..") != std::string::npos)
        return std::nullopt;
    std::lock_guard lock(snapshotMutex_);
    if (snapshotDirectory_.empty()) return std::nullopt;
    for (const auto& r : loadSnapshotIndex(snapshotDirectory_))
        if (r.file == name) return snapshotDirectory_ / name;
    return std::nullopt;
}

// The transport is copied so that `mutex_` is free during the wait for answers.
std::vector<DiscoveredCamera> CameraService::discover(int waitMs) {
    ProbeTransport transport;
    {
        std::lock_guard lock(mutex_);
        transport = discoveryTransport_;
    }
    return discoverOnvif(transport, waitMs);
}

// Meant for an address not yet configured as a camera, so it takes its credentials from the caller
// and touches neither health nor the clock offsets.
OnvifSetupOutcome CameraService::probeOnvif(const std::string& address, const CameraCredentials& credentials) {
    if (!validProbeAddress(address)) return OnvifError{OnvifErrorKind::Unreachable, kNotACameraAddress};
    SoapTransport transport;
    {
        std::lock_guard lock(mutex_);
        transport = soapTransport_;
    }
    return OnvifSetupClient(std::move(transport), {}).setup(address, credentials);
}

// The common gate of ptz and ptzPresets. On success it returns a copy with a non-empty ONVIF URL.
CameraResult<CameraConfig> CameraService::ptzCamera(const std::string& cameraId) const {
    const auto camera = findCamera(cameraId);
    if (!camera) return CameraError{CameraErrorKind::NotFound, "no such camera"};
    if (!camera->ptz) return CameraError{CameraErrorKind::Unsupported, "camera does not support PTZ"};
    if (camera->onvifUrl.empty()) return CameraError{CameraErrorKind::NotConfigured, "camera has no ONVIF service URL"};
    return *camera;
}

std::chrono::nanoseconds CameraService::clockOffsetFor(const CameraConfig& camera, const SoapTransport& transport) {
    // The URL is part of the key, so a camera moved to another address learns a new offset instead
    // of using the old device's.
    const std::string key = camera.id + "\n" + camera.onvifUrl;
    {
        std::lock_guard lock(mutex_);
        const auto it = clockOffsets_.find(key);
        if (it != clockOffsets_.end() && now() - it->second.learnedAt < kClockOffsetLifetimeNs)
            return it->second.offset;
    }
    const auto learned = learnClockOffset(transport, camera.onvifUrl);
    std::lock_guard lock(mutex_);
    auto& entry = clockOffsets_[key];
    // When nothing could be learned, zero is stored, and it is kept for the same ten minutes, so a
    // camera that does not tell its time is not asked before each command.
    entry.offset = learned.value_or(std::chrono::nanoseconds(0));
    entry.learnedAt = now();
    return entry.offset;
}

CameraResult<std::vector<PtzPreset>> CameraService::ptzPresets(const std::string& cameraId) {
    auto checked = ptzCamera(cameraId);
    if (auto* error = std::get_if<CameraError>(&checked)) return *error;
    // A reference into `checked`, which therefore has to stay alive and unmoved to the end of the
    // method.
    const auto& camera = std::get<CameraConfig>(checked);
    SoapTransport transport;
    {
        std::lock_guard lock(mutex_);
        transport = soapTransport_;
    }
    const auto credentials = credentialsFor(camera);
    try {
        // clockOffsetFor may itself contact the camera, so it is called inside the try block as
        // well.
        auto presets = onvifGetPresets(transport, camera, credentials, clockOffsetFor(camera, transport));
        if (auto* text = std::get_if<std::string>(&presets)) return CameraError{CameraErrorKind::Upstream, *text};
        return std::get<std::vector<PtzPreset>>(std::move(presets));
    } catch (const std::exception& e) {
        spdlog::warn("[CameraService] preset request for camera '{}' failed: {}", cameraId, e.what());
        return CameraError{CameraErrorKind::Upstream, "the PTZ request could not be made"};
    }
}

// Returns nullopt on success. Unlike ptzPresets it notes the camera's health, so a failed command
// shows the camera as offline in the list until a later success is noted.
CameraStatus CameraService::ptz(const std::string& cameraId, const PtzCommand& command) {
    auto checked = ptzCamera(cameraId);
    if (auto* error = std::get_if<CameraError>(&checked)) return *error;
    const auto& camera = std::get<CameraConfig>(checked);
    SoapTransport transport;
    {
        std::lock_guard lock(mutex_);
        transport = soapTransport_;
    }
    const auto credentials = credentialsFor(camera);
    std::string error;
    try {
        error = onvifPtzCommand(transport, camera, credentials, command, clockOffsetFor(camera, transport));
    } catch (const std::exception& e) {
        spdlog::warn("[CameraService] PTZ request for camera '{}' failed: {}", cameraId, e.what());
        error = "the PTZ request could not be made";
    }
    noteHealth(cameraId, error.empty());
    if (!error.empty()) return CameraError{CameraErrorKind::Upstream, error};
    return std::nullopt;
}

// Returns two lower-case hex digits per byte, and empty text for 0. It throws when the random
// source fails instead of returning predictable text, so callers need a catch.
std::string CameraService::randomHexString(std::size_t bytes) {
    std::string raw(bytes, '\0');
    if (bytes > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
        throw std::runtime_error("the random source failed");
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (const char c : raw) {
        // A plain char may be signed; without the cast a byte of 0x80 or more could give a
        // negative index. For 0xA7 the high half is 10, giving 'a', and the low half is 7, giving
        // '7'.
        const auto b = static_cast<unsigned char>(c);
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

// The form for API clients, apart from the stored one: the id is named "snapshotId", and the file
// name appears as the end of the URL, the name that snapshotPath looks up.
json snapshotRecordToJson(const SnapshotRecord& r) {
    return json{{"snapshotId", r.id}, {"cameraId", r.cameraId}, {"takenAt", r.takenAt}, {"user", r.user},
                {"alarmId", r.alarmId}, {"note", r.note}, {"url", "/api/camera-snapshots/" + r.file}};
}

}  // namespace arvane::video
