#pragma once
// The video relay as the camera service sees it: it plays WebRTC cameras to
// browsers. The service always holds one; without a working relay it holds
// the NullCameraRelay, which refuses every session.

#include <string>
#include <variant>

#include "video/CameraConfig.h"

namespace arvane::video {

struct RelayDescription {
    bool available = false;
    std::string name;
    std::string detail;
};

struct OpenedSession {
    std::string sessionId;
    std::string answer;
};

// A session, or the relay's error text.
using OpenSessionResult = std::variant<OpenedSession, std::string>;
// A still picture the relay took from a camera's stream.
struct RelayPicture {
    std::string bytes;
};

// The picture, or the relay's error text.
using RelaySnapshotResult = std::variant<RelayPicture, std::string>;

class ICameraRelay {
public:
    virtual ~ICameraRelay() = default;
    virtual RelayDescription describe() const = 0;
    virtual OpenSessionResult openSession(const CameraConfig& camera, const CameraCredentials& credentials,
                                          const std::string& offerSdp) = 0;
    virtual void closeSession(const std::string& sessionId) = 0;
    virtual std::string sessionState(const std::string& sessionId) const = 0;
    virtual RelaySnapshotResult snapshot(const CameraConfig& camera, const CameraCredentials& credentials) = 0;
};

class NullCameraRelay final : public ICameraRelay {
public:
    static constexpr const char* kRefusal = "relay not installed";

    RelayDescription describe() const override;
    OpenSessionResult openSession(const CameraConfig& camera, const CameraCredentials& credentials,
                                  const std::string& offerSdp) override;
    void closeSession(const std::string& sessionId) override;
    std::string sessionState(const std::string& sessionId) const override;
    RelaySnapshotResult snapshot(const CameraConfig& camera, const CameraCredentials& credentials) override;
};

}  // namespace arvane::video
