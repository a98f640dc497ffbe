#pragma once
// One RTSP or RTSPS connection attempt to a camera through FFmpeg's demuxer:
// H.264 access units joined from the demuxer's packets, never decoded. The
// source does not reconnect; the stream hub makes a new one for that.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "video/relay/VideoSource.h"

struct AVFormatContext;

namespace arvane::video {

struct RtspSourceOptions {
    std::string transport = "tcp";
    std::int64_t openTimeoutMs = 5000;
    std::int64_t readTimeoutMs = 10000;
};

// Credentials percent-encoded into the URL handed to the demuxer (never logged).
std::string insertCredentials(const std::string& url, const CameraCredentials& credentials);
std::string percentEncodeCredential(const std::string& text);
// The host and port of a stream URL, without user information.
std::string streamHostPart(const std::string& url);

// The text with the user information of every URL in it replaced by "***".
std::string redactUrlCredentials(std::string text);
// Sends FFmpeg's own log lines to ours, URLs redacted; idempotent.
void routeMediaLibraryLog();

// The largest access unit kept; bytes beyond it are dropped until the picture changes.
inline constexpr std::size_t kMaxAccessUnitBytes = 8388608;

class RtspSource final : public IVideoSource {
public:
    RtspSource(CameraConfig camera, CameraCredentials credentials, RtspSourceOptions options);
    ~RtspSource() override;
    RtspSource(const RtspSource&) = delete;
    RtspSource& operator=(const RtspSource&) = delete;

    std::variant<SourceInfo, SourceError> open() override;
    std::variant<VideoPacket, SourceError> readPacket() override;
    void interrupt() override;

    static int interruptCallback(void* opaque);
    SourceError makeSourceError(int code, const std::string& word) const;

private:
    void armDeadline(std::int64_t ms);

    CameraConfig camera_;
    CameraCredentials credentials_;
    RtspSourceOptions options_;
    AVFormatContext* context_ = nullptr;
    int videoStream_ = -1;
    std::vector<std::uint8_t> parameterSets_;
    std::atomic<bool> interrupted_{false};
    std::atomic<std::int64_t> deadline_{0};
    std::vector<std::uint8_t> pending_;
    std::int64_t pendingTimestamp_ = 0;
    double timeOrigin_ = -1.0;
    double lastTime_ = 0.0;
    bool droppedOversize_ = false;
};

}  // namespace arvane::video
