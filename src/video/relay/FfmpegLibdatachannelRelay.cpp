/*
 * Serves H.264 camera streams to WebRTC viewers, with one Session per viewer. openSession reserves
 * a place, subscribes to the hub, builds a peer connection from the offer and returns the answer;
 * meanwhile onPacket caches pictures, until onViewerConnected flushes them and switches to direct
 * sending. closeSession, the reaper thread and the destructor take sessions out of the map and
 * pass them to endSession. mutex_ guards the options, the map and the count of opening sessions,
 * while a Session's own mutex guards its streaming state; where both are held, mutex_ is taken
 * first.
 */
#include "video/relay/FfmpegLibdatachannelRelay.h"

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <future>
#include <vector>

#include "video/relay/MediaLibrary.h"
#include "video/relay/RtspSource.h"
#include "video/relay/VideoOffer.h"
#include "video/relay/WebRtc.h"

namespace arvane::video {

using Clock = std::chrono::steady_clock;

// Mixes whole eight-byte blocks, then the 0 to 7 bytes left over, then shuffles the result once
// more. Blocks are assembled by shifts, least significant byte first, so the hash does not depend
// on the machine's byte order or on the key's alignment.
std::uint64_t murmurHash64A(const void* key, std::size_t length, std::uint64_t seed) {
    constexpr std::uint64_t m = 0xc6a4a7935bd1e995ULL;
    constexpr int r = 47;
    std::uint64_t h = seed ^ (length * m);
    const auto* data = static_cast<const unsigned char*>(key);
    const std::size_t blocks = length / 8;
    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint64_t k = 0;
        for (int b = 7; b >= 0; --b) k = (k << 8) | data[i * 8 + static_cast<std::size_t>(b)];
        k *= m;
        k ^= k >> r;
        k *= m;
        h ^= k;
        h *= m;
    }
    const unsigned char* tail = data + blocks * 8;
    // For 11 bytes one block is done and 11 & 7 is 3: bytes 10, 9 and 8 go in at shifts 16, 8 and
    // 0, followed by one multiply. A length divisible by 8 matches no case and skips that
    // multiply.
    switch (length & 7) {
        case 7: h ^= std::uint64_t(tail[6]) << 48; [[fallthrough]];
        case 6: h ^= std::uint64_t(tail[5]) << 40; [[fallthrough]];
        case 5: h ^= std::uint64_t(tail[4]) << 32; [[fallthrough]];
        case 4: h ^= std::uint64_t(tail[3]) << 24; [[fallthrough]];
        case 3: h ^= std::uint64_t(tail[2]) << 16; [[fallthrough]];
        case 2: h ^= std::uint64_t(tail[1]) << 8; [[fallthrough]];
        case 1:
            h ^= std::uint64_t(tail[0]);
            h *= m;
    }
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

std::uint32_t sessionSsrc(const std::string& sessionId) {
    const std::uint64_t hash = murmurHash64A(sessionId.data(), sessionId.size(), 0xc70f6907ULL);
    // The remainder is added, so it can carry: 0x0012 gives 0x4B565412, but 0xAC00 gives
    // 0x4B570000. The highest result is 0x4B5753FF.
    return 0x4B565400u + static_cast<std::uint32_t>(hash % 65536);
}

namespace {

// Twelve random bytes become 24 lowercase hex digits, high half first (0x3f gives "3f"). When
// RAND_bytes reports failure there is no identifier, and openSession refuses the viewer.
std::optional<std::string> newSessionId() {
    unsigned char bytes[12];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (const unsigned char b : bytes) {
        id += kHex[b >> 4];
        id += kHex[b & 0xf];
    }
    return id;
}

std::string hubRefusalText(HubErrorKind kind) {
    switch (kind) {
        case HubErrorKind::Limit: return "relay is at its limit";
        case HubErrorKind::Unauthorized: return "camera rejected the sign-in";
        case HubErrorKind::Unsupported: return "codec not supported by relay";
        default: return "camera offline";
    }
}

}  // namespace

FfmpegLibdatachannelRelay::FfmpegLibdatachannelRelay(RelayOptions options, SourceFactory factory,
                                                     std::optional<std::string> disabledReason)
    : options_(std::move(options)) {
    // An empty disabledReason_ means enabled, so passing an empty string skips the library check
    // and turns the relay on.
    if (disabledReason) {
        disabledReason_ = *disabledReason;
    } else {
        const MediaLibraryFacts facts = linkedMediaLibrary();
        disabledReason_ = checkMediaLibraryBuild(facts);
        if (disabledReason_.empty()) disabledReason_ = describeMediaLibrary(facts);
    }
    routeMediaLibraryLog();
    if (!factory) {
        const RtspSourceOptions sourceOptions{options_.rtspTransport, options_.openTimeoutMs, options_.readTimeoutMs};
        // The lambda keeps its own copy, so a later setOptions does not change the transport or
        // time-outs of sources made by this default factory.
        factory = [sourceOptions](const CameraConfig& camera, const CameraCredentials& credentials) {
            return std::make_unique<RtspSource>(camera, credentials, sourceOptions);
        };
    }
    hub_ = std::make_unique<StreamHub>(std::move(factory), options_.hubOptions());
    if (!disabledReason_.empty())
        spdlog::error("[CameraRelay] disabled: {}", disabledReason_);
    else
        spdlog::info("[CameraRelay] ready: {}", mediaLibraryVersionText());
    reaper_ = std::thread([this] { reaperLoop(); });
}

FfmpegLibdatachannelRelay::~FfmpegLibdatachannelRelay() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The reaper is joined before the sessions are taken, so it cannot be ending them at the same
    // time. mutex_ must be free here, because reaperLoop needs it to leave.
    if (reaper_.joinable()) reaper_.join();
    std::map<std::string, std::shared_ptr<Session>> ending;
    {
        std::lock_guard lock(mutex_);
        ending.swap(sessions_);
    }
    for (auto& [id, session] : ending) endSession(*session);
    // The hub goes last, since endSession releases subscriptions that came from it.
    hub_.reset();
}

RelayDescription FfmpegLibdatachannelRelay::describe() const {
    if (!disabledReason_.empty()) return {false, "none", "Relay disabled: " + disabledReason_};
    std::lock_guard lock(mutex_);
    return {true, "libdatachannel+ffmpeg",
            "H.264 camera relay (no transcode). Up to " + std::to_string(options_.maxCameras) + " cameras at once."};
}

RelayOptions FfmpegLibdatachannelRelay::options() const {
    std::lock_guard lock(mutex_);
    return options_;
}

// Limits are read afresh by openSession and by the reaper: a lower maxSessions ends nobody but
// refuses new viewers, while a new connect time-out also applies to viewers already waiting.
void FfmpegLibdatachannelRelay::setOptions(const RelayOptions& options) {
    std::lock_guard lock(mutex_);
    options_ = options;
    hub_->setOptions(options_.hubOptions());
}

std::size_t FfmpegLibdatachannelRelay::sessionCount() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

OpenSessionResult FfmpegLibdatachannelRelay::openSession(const CameraConfig& camera,
                                                         const CameraCredentials& credentials,
                                                         const std::string& offerSdp) {
    if (!disabledReason_.empty()) return std::string(NullCameraRelay::kRefusal);
    RelayOptions options;
    {
        std::lock_guard lock(mutex_);
        options = options_;
        // Offers still being answered hold their place, so concurrent offers
        // never take the relay past its bound.
        if (sessions_.size() + openingSessions_ >= options.maxSessions) {
            // With maxSessions at 4, three open sessions and one offer in progress make 3 + 1 >=
            // 4, so the next viewer is refused.
            spdlog::warn("[CameraRelay] session limit of {} reached; viewer of '{}' refused", options.maxSessions,
                         camera.id);
            return std::string("relay is at its limit");
        }
        // webrtcbin gives each viewer an ICE agent of its own, and two agents
        // cannot share one UDP port: a second viewer would be answered with
        // no candidate at all and never connect.
        if (options.icePort != 0 && sessions_.size() + openingSessions_ >= 1) {
            spdlog::warn("[CameraRelay] ICE port {} is taken by another viewer; viewer of '{}' refused",
                         options.icePort, camera.id);
            return std::string("relay is at its limit");
        }
        ++openingSessions_;
    }
    // Gives the place back on the early returns and on an exception. Its destructor locks mutex_,
    // so it must not run while this thread holds that mutex.
    struct Place {
        FfmpegLibdatachannelRelay& relay;
        bool held = true;
        ~Place() {
            if (!held) return;
            std::lock_guard lock(relay.mutex_);
            --relay.openingSessions_;
        }
    } place{*this};
    const auto analysed = analyseVideoOffer(offerSdp);
    if (const auto* error = std::get_if<std::string>(&analysed)) return *error;
    const auto& offer = std::get<VideoOffer>(analysed);

    const auto id = newSessionId();
    if (!id) return std::string("could not start the video connection");
    auto session = std::make_shared<Session>();
    session->id = *id;
    session->cameraId = camera.id;
    session->openedAt = Clock::now();
    // The callbacks get a weak pointer: a strong one could form a cycle from session to
    // subscription to callback and back, and keep the session alive.
    const std::weak_ptr<Session> weak = session;

    // Subscribing comes before the WebRTC set-up, so pictures are cached while the answer is
    // prepared and the viewer need not wait for the next key frame after connecting.
    auto subscribed = hub_->subscribe(
        camera, credentials, [weak](const VideoPacket& packet) { onPacket(weak, packet); },
        [this, sessionId = *id] {
            spdlog::info("[CameraRelay] viewer {} ended: the camera's stream was replaced", sessionId);
            closeSession(sessionId);
        });
    if (auto* refused = std::get_if<HubError>(&subscribed)) return hubRefusalText(refused->kind);
    {
        std::lock_guard lock(session->mutex);
        session->subscription = std::move(std::get<std::unique_ptr<StreamHub::Subscription>>(subscribed));
    }

    try {
        rtc::Configuration config;
        for (const auto& server : options.iceServers) config.iceServers.push_back(server);
        if (options.icePort != 0) {
            config.portRangeBegin = config.portRangeEnd = options.icePort;
            config.enableIceUdpMux = true;
        }
        auto pc = std::make_shared<rtc::PeerConnection>(config);
        {
            std::lock_guard lock(session->mutex);
            session->peerConnection = pc;
        }
        // The same SSRC goes into the media description and the packetizer's settings; if they
        // differed, the RTP packets would not match the track announced to the viewer.
        const std::uint32_t ssrc = sessionSsrc(*id);
        rtc::VideoDescription media(offer.mid);
        media.addH264Codec(offer.payloadType, offer.fmtp);
        media.addSSRC(ssrc, "arvane-" + camera.id, "arvane-video", "video-" + *id);
        auto track = pc->addTrack(media);
        auto rtpConfig = std::make_shared<rtc::RtpPacketizationConfig>();
        rtpConfig->ssrc = ssrc;
        rtpConfig->cname = "arvane-" + camera.id;
        rtpConfig->payloadType = static_cast<std::uint8_t>(offer.payloadType);
        rtpConfig->clockRate = 90000;
        {
            std::lock_guard lock(session->mutex);
            session->track = track;
            session->rtpConfig = rtpConfig;
        }
        auto packetizer = std::make_shared<rtc::H264RtpPacketizer>(rtc::H264RtpPacketizer::Separator::LongStartSequence,
                                                                   rtpConfig, 1220);
        packetizer->addToChain(std::make_shared<rtc::RtcpSrReporter>(rtpConfig));
        packetizer->addToChain(std::make_shared<rtc::RtcpNackResponder>(kNackHistory));
        track->setMediaHandler(packetizer);
        // This callback and the gathering one are set before the offer is applied, so that an
        // early event is not missed.
        track->onOpen([weak] { onViewerConnected(weak); });

        // Ownership is shared because a late callback can run after openSession has returned. The
        // flag admits one set_value, as a second would throw.
        auto gathered = std::make_shared<std::promise<void>>();
        auto future = gathered->get_future();
        auto fulfilled = std::make_shared<std::atomic<bool>>(false);
        pc->onGatheringStateChange([gathered, fulfilled](rtc::GatheringState state) {
            if (state == rtc::GatheringState::Complete && !fulfilled->exchange(true)) gathered->set_value();
        });
        pc->setRemoteOffer(offerSdp);
        const auto wait = options.iceGatheringWaitMs;
        if (wait <= 0 || future.wait_for(std::chrono::milliseconds(wait)) != std::future_status::ready)
            spdlog::warn("[CameraRelay] ICE gathering did not finish in {} ms; answering with what was found", wait);
        const auto local = pc->localDescription();
        if (!local) throw std::runtime_error("no local description");
        spdlog::info("[CameraRelay] viewer {} opened on '{}'", *id, camera.id);
        {
            std::lock_guard lock(mutex_);
            // Registered only now, since reaperLoop discards a session without a peer connection.
            // Adding it and dropping the reservation under one lock takes the sum from, say, 2 + 1
            // to 3 + 0, with no gap for another offer to slip into.
            sessions_[*id] = session;
            --openingSessions_;
            place.held = false;
        }
        return OpenedSession{*id, *local};
    } catch (const std::exception& e) {
        spdlog::warn("[CameraRelay] WebRTC setup failed for '{}': {}", camera.id, e.what());
        endSession(*session);
        return std::string("could not start the video connection");
    }
}

// The cache is either empty or begins with a key frame, because later pictures cannot be decoded
// without it. A new key frame restarts it, and other pictures are dropped while it is empty.
void FfmpegLibdatachannelRelay::onPacket(const std::weak_ptr<Session>& weak, const VideoPacket& packet) {
    const auto session = weak.lock();
    if (!session) return;
    std::lock_guard lock(session->mutex);
    if (session->closed) return;
    if (session->sending) {
        sendPacket(*session, packet);
        return;
    }
    if (packet.keyFrame) {
        session->cache.clear();
        session->cachedBytes = 0;
    } else if (session->cache.empty()) {
        return;
    }
    session->cachedBytes += packet.data.size();
    // With 4190000 bytes cached, a 5000-byte picture makes 4195000, over the 4194304 allowed. The
    // cache is emptied, and the check above then drops pictures until a key frame comes.
    if (session->cachedBytes <= kSessionCacheBytes) {
        session->cache.push_back(packet);
    } else {
        spdlog::warn("[CameraRelay] viewer {} waited past {} bytes of pictures; caching restarts at the next key "
                     "frame", session->id, kSessionCacheBytes);
        session->cache.clear();
        session->cachedBytes = 0;
    }
}

void FfmpegLibdatachannelRelay::onViewerConnected(const std::weak_ptr<Session>& weak) {
    const auto session = weak.lock();
    if (!session) return;
    std::lock_guard lock(session->mutex);
    if (session->closed || !session->track) return;
    // The flag is set and the cache flushed under one hold of the lock, so onPacket cannot send a
    // live picture ahead of the cached ones. everConnected is not reset later and exempts the
    // session from the reaper's connect time-out.
    session->sending = true;
    session->everConnected = true;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - session->openedAt).count();
    auto cached = std::move(session->cache);
    session->cache.clear();
    session->cachedBytes = 0;
    spdlog::info("[CameraRelay] viewer {} connected {} ms after the offer; {} cached pictures sent", session->id, ms,
                 cached.size());
    for (const auto& packet : cached) sendPacket(*session, packet);
}

// Callers hold session.mutex. waitKeyFrame holds back pictures that build on ones the viewer did
// not get; it starts true, so the first picture handed to the track is a key frame.
void FfmpegLibdatachannelRelay::sendPacket(Session& session, const VideoPacket& packet) {
    if (!session.track) return;
    if (packet.keyFrame)
        session.waitKeyFrame = false;
    else if (session.waitKeyFrame)
        return;
    // At 2100000 bytes buffered the limit of 2097152 is passed and the picture is dropped, even a
    // key frame. waitKeyFrame is then set again, so sending resumes with a later key frame.
    if (session.track->bufferedAmount() > kSendBufferLimit) {
        if (!session.waitKeyFrame)
            spdlog::warn("[CameraRelay] viewer {} send buffer passed {} bytes; resuming at the next key frame",
                         session.id, kSendBufferLimit);
        session.waitKeyFrame = true;
        return;
    }
    try {
        session.track->sendFrame(packet.data.data(), packet.data.size(), packet.timestamp);
    } catch (const std::exception& e) {
        spdlog::debug("[CameraRelay] send failed on {}: {}", session.id, e.what());
    }
}

// The handles are moved out under the lock and released after it, because releasing them may wait
// for a callback that itself needs session.mutex. `closed` turns late callbacks into no-ops, and a
// second call finds null handles and skips them.
void FfmpegLibdatachannelRelay::endSession(Session& session) {
    std::unique_ptr<StreamHub::Subscription> subscription;
    std::shared_ptr<rtc::PeerConnection> pc;
    std::shared_ptr<rtc::Track> track;
    {
        std::lock_guard lock(session.mutex);
        session.closed = true;
        session.sending = false;
        session.cache.clear();
        session.cachedBytes = 0;
        subscription = std::move(session.subscription);
        pc = std::move(session.peerConnection);
        track = std::move(session.track);
    }
    // The supply of packets is cut before the track and connection are torn down.
    subscription.reset();
    if (track) track->resetCallbacks();
    if (pc) {
        pc->resetCallbacks();
        pc->close();
    }
}

// Whoever erases the session from the map under mutex_ is the one to end it, so this and the
// reaper cannot both do so. An unknown or already removed identifier is ignored.
void FfmpegLibdatachannelRelay::closeSession(const std::string& sessionId) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        const auto found = sessions_.find(sessionId);
        if (found == sessions_.end()) return;
        session = found->second;
        sessions_.erase(found);
    }
    endSession(*session);
}

std::string FfmpegLibdatachannelRelay::sessionState(const std::string& sessionId) const {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        const auto found = sessions_.find(sessionId);
        if (found == sessions_.end()) return "closed";
        session = found->second;
    }
    std::lock_guard lock(session->mutex);
    if (!session->subscription) return "closed";
    // The session's mutex stays held during this call, so endSession cannot release the
    // subscription meanwhile.
    switch (hub_->subscriptionState(*session->subscription)) {
        case StreamState::Connecting: return "connecting";
        case StreamState::Retrying: return "retrying";
        case StreamState::Unsupported: return "codec";
        default: return "live";
    }
}

RelaySnapshotResult FfmpegLibdatachannelRelay::snapshot(const CameraConfig&, const CameraCredentials&) {
    return std::string("This camera doesn't provide snapshots");
}

void FfmpegLibdatachannelRelay::reaperLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_until(lock, Clock::now() + std::chrono::milliseconds(500));
        if (stopping_) break;
        const auto now = Clock::now();
        std::vector<std::shared_ptr<Session>> collected;
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            auto& session = *it->second;
            bool stays = false;
            {
                std::lock_guard sessionLock(session.mutex);
                // With a limit of 15 s, a viewer who opened 15.2 s ago and never connected is
                // collected; one who has connected is judged by the connection's state alone.
                const bool timedOut = !session.everConnected &&
                                      now - session.openedAt > std::chrono::seconds(options_.connectTimeoutSeconds);
                const auto state = session.peerConnection ? session.peerConnection->state() : rtc::PeerState::Closed;
                stays = session.peerConnection && state != rtc::PeerState::Failed &&
                        state != rtc::PeerState::Closed && !timedOut;
            }
            if (stays) {
                ++it;
            } else {
                collected.push_back(it->second);
                it = sessions_.erase(it);
            }
        }
        if (collected.empty()) continue;
        // Sessions are ended without mutex_, so other calls are not held up while connections
        // close. clear() comes before locking again, so that last references are not dropped under
        // the lock.
        lock.unlock();
        for (auto& session : collected) {
            spdlog::info("[CameraRelay] viewer {} ended", session->id);
            endSession(*session);
        }
        collected.clear();
        lock.lock();
    }
}

}  // namespace arvane::video
