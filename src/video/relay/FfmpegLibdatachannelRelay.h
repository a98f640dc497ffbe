#pragma once
// The working video relay: each camera's RTSP stream is read once (stream
// hub) and its H.264 pictures go, without transcoding, to every viewer's
// WebRTC peer connection. A reaper ends viewers whose connection failed or
// never opened. The name is the one the camera service and settings know it by.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "video/CameraRelay.h"
#include "video/relay/RelayOptions.h"
#include "video/relay/StreamHub.h"

namespace arvane::video {

namespace rtc {
class PeerConnection;
class Track;
struct RtpPacketizationConfig;
}  // namespace rtc

// The session's RTP SSRC: "KVT\0" plus the low 16 bits of MurmurHash64A of the identifier.
std::uint32_t sessionSsrc(const std::string& sessionId);
std::uint64_t murmurHash64A(const void* key, std::size_t length, std::uint64_t seed);

class FfmpegLibdatachannelRelay final : public ICameraRelay {
public:
    static constexpr std::size_t kSessionCacheBytes = 4194304;
    static constexpr std::size_t kSendBufferLimit = 2097152;
    static constexpr std::size_t kNackHistory = 512;

    // An empty factory reads cameras over RTSP with the options' transport and time-outs.
    // `disabledReason`, when given, replaces the media library check (tests).
    FfmpegLibdatachannelRelay(RelayOptions options, SourceFactory factory,
                              std::optional<std::string> disabledReason = std::nullopt);
    ~FfmpegLibdatachannelRelay() override;

    RelayDescription describe() const override;
    OpenSessionResult openSession(const CameraConfig& camera, const CameraCredentials& credentials,
                                  const std::string& offerSdp) override;
    void closeSession(const std::string& sessionId) override;
    std::string sessionState(const std::string& sessionId) const override;
    RelaySnapshotResult snapshot(const CameraConfig& camera, const CameraCredentials& credentials) override;

    RelayOptions options() const;
    void setOptions(const RelayOptions& options);
    std::size_t sessionCount() const;
    const StreamHub& hub() const { return *hub_; }

private:
    struct Session {
        std::string id;
        std::string cameraId;
        std::chrono::steady_clock::time_point openedAt;
        std::shared_ptr<rtc::PeerConnection> peerConnection;
        std::shared_ptr<rtc::Track> track;
        std::unique_ptr<StreamHub::Subscription> subscription;
        mutable std::mutex mutex;
        bool sending = false;
        bool everConnected = false;
        bool closed = false;
        bool waitKeyFrame = true;
        std::list<VideoPacket> cache;
        std::uint64_t cachedBytes = 0;
        std::shared_ptr<rtc::RtpPacketizationConfig> rtpConfig;
    };

    void endSession(Session& session);
    void reaperLoop();
    static void onPacket(const std::weak_ptr<Session>& weak, const VideoPacket& packet);
    static void onViewerConnected(const std::weak_ptr<Session>& weak);
    static void sendPacket(Session& session, const VideoPacket& packet);

    mutable std::mutex mutex_;
    RelayOptions options_;
    std::string disabledReason_;
    std::unique_ptr<StreamHub> hub_;
    std::map<std::string, std::shared_ptr<Session>> sessions_;
    std::size_t openingSessions_ = 0;
    bool stopping_ = false;
    std::condition_variable wake_;
    std::thread reaper_;
};

}  // namespace arvane::video
