#pragma once
// The HTTP client side of talking to cameras: a bounded GET for still
// pictures, the first JPEG picture of an MJPEG stream, and a streaming GET
// that hands the head and each body piece to the media proxy. Every call runs
// on the calling thread with its own transfer. Credentials go out as Basic
// only over https; over plain http only Digest is offered, so a password is
// never sent in clear. Every call is held to the outbound policy it is given
// (null: the default one, which refuses loopback and link-local addresses).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "video/CameraConfig.h"

namespace arvane::outbound {
struct OutboundPolicy;
}

namespace arvane::video {

inline constexpr std::size_t kSnapshotBodyCap = 16 * 1024 * 1024;

struct CameraHttpResponse {
    std::int64_t status = 0;
    std::string contentType;
    std::string body;
};

struct ProxyHead {
    std::int64_t status = 200;
    std::string contentType;
    std::string contentRange;
    std::string acceptRanges;
    std::int64_t contentLength = -1;
};

using CameraHttpResult = std::variant<CameraHttpResponse, std::string>;

struct FrameResult {
    std::string picture;
    std::string error;  // empty when `picture` holds a JPEG
};

using HeadCallback = std::function<bool(const ProxyHead&)>;
using DataCallback = std::function<bool(const char*, std::size_t)>;
using PolicyPtr = std::shared_ptr<const outbound::OutboundPolicy>;

CameraHttpResult cameraHttpGet(const std::string& url, const CameraCredentials& credentials, long timeoutSeconds,
                               std::size_t bodyCap, const std::atomic<bool>* cancel = nullptr,
                               const PolicyPtr& policy = nullptr);
FrameResult grabMjpegFrame(const std::string& url, const CameraCredentials& credentials, long timeoutSeconds,
                           const std::atomic<bool>* cancel = nullptr, const PolicyPtr& policy = nullptr);
// Empty text on success or when a callback (or `cancel`) stopped it.
std::string streamCameraMedia(const std::string& url, const CameraCredentials& credentials,
                              const std::string& range, const HeadCallback& onHead, const DataCallback& onData,
                              const std::atomic<bool>* cancel = nullptr, const PolicyPtr& policy = nullptr);
// Start and end (one past the end marker) of the first complete JPEG picture.
std::optional<std::pair<std::size_t, std::size_t>> findJpegFrame(std::string_view bytes);

}  // namespace arvane::video
