#pragma once
// A camera's live video as the stream hub reads it: one connection attempt per
// source object, H.264 access units in Annex B form, never decoded.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "video/CameraConfig.h"

namespace arvane::video {

struct VideoPacket {
    std::vector<std::uint8_t> data;
    bool keyFrame = false;
    double timestamp = 0.0;
};

struct SourceInfo {
    std::string codec;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

enum class SourceErrorKind : std::int32_t { Unavailable = 0, Unauthorized = 1, Unsupported = 2 };

struct SourceError {
    SourceErrorKind kind = SourceErrorKind::Unavailable;
    std::string message;
};

class IVideoSource {
public:
    virtual ~IVideoSource() = default;
    virtual std::variant<SourceInfo, SourceError> open() = 0;
    virtual std::variant<VideoPacket, SourceError> readPacket() = 0;
    // Any thread, any time: the call in progress and every later one fail promptly.
    virtual void interrupt() = 0;
};

using SourceFactory =
    std::function<std::unique_ptr<IVideoSource>(const CameraConfig&, const CameraCredentials&)>;

}  // namespace arvane::video
