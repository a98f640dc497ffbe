#pragma once
// The slice of a WebRTC library that the relay calls: a peer connection that
// answers an offer with one send-only H.264 track, the track's packetizer
// chain (H.264 RTP, RTCP sender reports, NACK retransmission), its open
// event and its send buffer. The engine underneath is GStreamer's webrtcbin;
// nothing of GStreamer shows here.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace arvane::video::rtc {

enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };
enum class GatheringState { New, InProgress, Complete };

struct Configuration {
    // "stun:host[:port]" or "turn[s]:user:password@host[:port]".
    std::vector<std::string> iceServers;
    std::uint16_t portRangeBegin = 1024;
    std::uint16_t portRangeEnd = 65535;
    bool enableIceUdpMux = false;
};

struct RtpPacketizationConfig {
    std::uint32_t ssrc = 0;
    std::string cname;
    std::uint8_t payloadType = 96;
    std::uint32_t clockRate = 90000;
    std::uint8_t videoOrientationId = 0;
};

class MediaHandler {
public:
    virtual ~MediaHandler() = default;
    void addToChain(std::shared_ptr<MediaHandler> next);
    const std::shared_ptr<MediaHandler>& next() const { return next_; }

private:
    std::shared_ptr<MediaHandler> next_;
};

class H264RtpPacketizer final : public MediaHandler {
public:
    enum class Separator { LongStartSequence };
    H264RtpPacketizer(Separator separator, std::shared_ptr<RtpPacketizationConfig> config,
                      std::size_t maxFragmentSize);
    const std::shared_ptr<RtpPacketizationConfig>& config() const { return config_; }
    std::size_t maxFragmentSize() const { return maxFragmentSize_; }

private:
    std::shared_ptr<RtpPacketizationConfig> config_;
    std::size_t maxFragmentSize_;
};

class RtcpSrReporter final : public MediaHandler {
public:
    explicit RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config) : config_(std::move(config)) {}

private:
    std::shared_ptr<RtpPacketizationConfig> config_;
};

class RtcpNackResponder final : public MediaHandler {
public:
    explicit RtcpNackResponder(std::size_t maxStoredPacketCount) : maxStored_(maxStoredPacketCount) {}
    std::size_t maxStoredPacketCount() const { return maxStored_; }

private:
    std::size_t maxStored_;
};

struct VideoDescription {
    std::string mid;
    int payloadType = 96;
    std::string fmtp;
    std::uint32_t ssrc = 0;
    std::string cname;
    std::string msid;
    std::string trackId;

    explicit VideoDescription(std::string m) : mid(std::move(m)) {}
    void addH264Codec(int pt, std::string parameters = {}) {
        payloadType = pt;
        fmtp = std::move(parameters);
    }
    void addSSRC(std::uint32_t s, std::string c, std::string m, std::string t) {
        ssrc = s;
        cname = std::move(c);
        msid = std::move(m);
        trackId = std::move(t);
    }
};

class PeerConnection;
struct PeerEngine;

class Track {
public:
    explicit Track(std::shared_ptr<PeerEngine> engine) : engine_(std::move(engine)) {}
    void setMediaHandler(std::shared_ptr<MediaHandler> handler);
    void onOpen(std::function<void()> callback);
    // One access unit; `seconds` is its presentation time.
    void sendFrame(const std::uint8_t* data, std::size_t size, double seconds);
    std::size_t bufferedAmount() const;
    // Packets kept for retransmission; 0 until the answer made the sender.
    std::size_t retransmissionHistory() const;
    bool isOpen() const;
    void resetCallbacks();

private:
    std::shared_ptr<PeerEngine> engine_;
};

class PeerConnection {
public:
    // Throws std::invalid_argument for an ICE server it cannot read.
    explicit PeerConnection(const Configuration& configuration);
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    std::shared_ptr<Track> addTrack(const VideoDescription& description);
    void onStateChange(std::function<void(PeerState)> callback);
    void onGatheringStateChange(std::function<void(GatheringState)> callback);
    // Sets the browser's offer and makes the answer; throws std::runtime_error when refused.
    void setRemoteOffer(const std::string& sdp);
    std::optional<std::string> localDescription() const;
    PeerState state() const;
    void resetCallbacks();
    void close();

private:
    std::shared_ptr<PeerEngine> engine_;
};

}  // namespace arvane::video::rtc
