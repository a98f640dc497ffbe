#pragma once
// The running side of the configured cameras: the camera list with each
// camera's credentials, health and reachability, media tickets for the media
// proxy, WebRTC sessions through the installed relay, snapshots kept in a
// folder with an index, ONVIF discovery and set-up, and PTZ.
//
// One service lock guards the members and is never held over a network,
// relay, secret-store or file call; the snapshot lock guards the snapshot
// folder. The two are never held together. Cameras are reached only through
// the replaceable function members and the relay, which calls copy first.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "video/CameraConfig.h"
#include "video/CameraHttp.h"
#include "video/CameraRelay.h"
#include "video/OnvifSetup.h"
#include "video/Ptz.h"
#include "video/Soap.h"
#include "video/WsDiscovery.h"

namespace arvane::core {
class ISecretStore;
}

namespace arvane::video {

enum class CameraErrorKind { NotFound = 0, NotConfigured = 1, Unsupported = 2, Upstream = 3, BadRequest = 4, Busy = 5 };

struct CameraError {
    CameraErrorKind kind = CameraErrorKind::Upstream;
    std::string message;
    int httpStatus() const;
};

template <class T>
using CameraResult = std::variant<T, CameraError>;
// Nothing on success.
using CameraStatus = std::optional<CameraError>;

struct MediaSession {
    std::string mode;
    std::string ticket;
    int ttlSeconds = 0;
    std::string mediaUrl;
};

struct WebrtcAnswer {
    std::string sessionId;
    std::string answer;
};

struct SnapshotRecord {
    std::string id;
    std::string cameraId;
    std::string takenAt;
    std::string user;
    std::string alarmId;
    std::string note;
    std::string file;
};

struct ReachabilityEntry {
    std::string url;
    std::string result;
    std::int64_t checkedAt = 0;
};

class CameraService final {
public:
    using HttpFetcher = std::function<CameraHttpResult(const std::string& url, const CameraCredentials&)>;
    using ReachabilityProbe = std::function<std::string(const std::string& host, int port)>;
    using MonotonicClock = std::function<std::int64_t()>;
    using MjpegGrabber = std::function<FrameResult(const std::string& url, const CameraCredentials&)>;

    static constexpr std::int64_t kTicketLifetimeNs = 900'000'000'000;
    static constexpr std::size_t kMaxTickets = 512;
    // One user's tickets at most: past it their oldest ticket makes room, so
    // no one viewer can take every ticket of the gateway.
    static constexpr std::size_t kMaxTicketsPerUser = 64;
    static constexpr std::size_t kMaxOfferBytes = 65536;
    static constexpr std::int64_t kReachabilityCacheNs = 20'000'000'000;
    // Snapshots kept at most; at the bound the oldest makes room for the new one.
    static constexpr std::size_t kMaxSnapshots = 10000;
    // Connection tests of one camera list that run at once.
    static constexpr std::size_t kReachabilityWorkers = 8;

    CameraService();
    ~CameraService();
    CameraService(const CameraService&) = delete;
    CameraService& operator=(const CameraService&) = delete;

    // Configuration.
    void setCameras(std::vector<CameraConfig> cameras);
    void setSecretStore(const core::ISecretStore* store);
    void setRelay(std::shared_ptr<ICameraRelay> relay);
    // The running relay's settings as stored, shown beside the relay status.
    void setRelayOptions(std::function<nlohmann::json()> options);
    void setSnapshotDirectory(std::filesystem::path directory);
    void setHttpFetcher(HttpFetcher fetcher);
    void setMjpegGrabber(MjpegGrabber grabber);
    void setSoapTransport(SoapTransport transport);
    void setDiscoveryTransport(ProbeTransport transport);
    void setClock(MonotonicClock clock);
    void setReachabilityProbe(ReachabilityProbe probe);
    // Where the outbound policy of camera fetches comes from; without one the
    // default policy holds (loopback and link-local refused).
    void setOutboundPolicy(outbound::PolicySource source);
    std::shared_ptr<const outbound::OutboundPolicy> outboundPolicy() const;
    // Ends camera transfers in flight (they see a cancel) and refuses new ones.
    void stop();
    bool stopping() const { return stopping_.load(); }
    const std::atomic<bool>* cancelFlag() const { return &stopping_; }

    // Lookups.
    std::vector<CameraConfig> cameras() const;
    std::optional<CameraConfig> findCamera(const std::string& id) const;
    CameraCredentials credentialsFor(const CameraConfig& camera) const;
    void noteHealth(const std::string& cameraId, bool ok);

    // Relay.
    RelayDescription relayDescription() const;
    nlohmann::json relayStatus() const;

    // States and reachability.
    static std::string testAddress(const std::string& host, int port);
    std::string checkReachability(const CameraConfig& camera);
    CameraState cameraState(const CameraConfig& camera);
    std::string stateReason(const CameraConfig& camera);
    nlohmann::json publicList();

    // Viewing.
    // `holder` is who the ticket counts against (a user, or an anonymous client).
    CameraResult<MediaSession> openSession(const std::string& cameraId, const std::string& holder);
    bool checkTicket(const std::string& cameraId, const std::string& ticket);
    CameraResult<WebrtcAnswer> webrtcOffer(const std::string& cameraId, const std::string& offer);
    std::string webrtcState(const std::string& sessionId);
    void closeWebrtcSession(const std::string& sessionId);

    // Snapshots.
    CameraResult<std::string> fetchSnapshot(const CameraConfig& camera);
    CameraResult<SnapshotRecord> takeSnapshot(const std::string& cameraId, const std::string& user,
                                              const std::string& alarmId, const std::string& note);
    std::vector<SnapshotRecord> listSnapshots(const std::string& alarmId, const std::string& cameraId);
    std::optional<std::filesystem::path> snapshotPath(const std::string& name);

    // Discovery, set-up and PTZ.
    std::vector<DiscoveredCamera> discover(int waitMs);
    OnvifSetupOutcome probeOnvif(const std::string& address, const CameraCredentials& credentials);
    CameraResult<std::vector<PtzPreset>> ptzPresets(const std::string& cameraId);
    CameraStatus ptz(const std::string& cameraId, const PtzCommand& command);

    static std::string randomHexString(std::size_t bytes);

private:
    std::int64_t now() const;
    CameraResult<CameraConfig> ptzCamera(const std::string& cameraId) const;
    std::chrono::nanoseconds clockOffsetFor(const CameraConfig& camera, const SoapTransport& transport);
    std::vector<SnapshotRecord> loadSnapshotIndex(const std::filesystem::path& folder) const;
    static void writeSnapshotIndex(const std::filesystem::path& folder, const std::vector<SnapshotRecord>& records);

    struct ClockOffset {
        std::chrono::nanoseconds offset{0};
        std::int64_t learnedAt = 0;
    };

    mutable std::mutex mutex_;
    std::vector<CameraConfig> cameras_;
    std::map<std::string, bool> cameraHealth_;
    std::map<std::string, ReachabilityEntry> reachabilityCache_;
    const core::ISecretStore* secretStore_ = nullptr;
    std::shared_ptr<ICameraRelay> relay_;
    std::function<nlohmann::json()> relayOptions_;
    HttpFetcher httpFetcher_;
    MjpegGrabber mjpegGrabber_;
    SoapTransport soapTransport_;
    ProbeTransport discoveryTransport_;
    ReachabilityProbe reachabilityProbe_;
    MonotonicClock clock_;
    struct MediaTicket {
        std::int64_t expiresAt = 0;
        std::int64_t issuedAt = 0;
        std::string cameraId;
        std::string user;
    };
    std::map<std::string, MediaTicket> mediaTickets_;
    outbound::PolicySource policySource_;
    std::map<std::string, std::string> webrtcSessions_;
    std::map<std::string, ClockOffset> clockOffsets_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex snapshotMutex_;
    std::filesystem::path snapshotDirectory_;
};

nlohmann::json snapshotRecordToJson(const SnapshotRecord& record);

}  // namespace arvane::video
