#pragma once
// One upstream connection per camera, shared by all of its viewers. Each
// stream has a reader thread that hands every access unit, unchanged, to the
// stream's subscribers; lost streams reconnect with a doubling back-off, the
// pictures since the last key frame are kept so a new viewer starts at once,
// and a stream without viewers is closed after the idle time.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "video/relay/RelayOptions.h"
#include "video/relay/VideoSource.h"

namespace arvane::video {

enum class StreamState : int { Connecting = 0, Live = 1, Retrying = 2, Unsupported = 3 };
enum class HubErrorKind : int { Limit = 0, Unavailable = 1, Unauthorized = 2, Unsupported = 3 };

struct HubError {
    HubErrorKind kind = HubErrorKind::Unavailable;
    std::string message;
};

class StreamHub {
public:
    using Callback = std::function<void(const VideoPacket&)>;
    // Called once, without hub locks, when the subscriber's stream is replaced
    // by one for another URL or credentials: the subscription gets nothing more.
    using EndedCallback = std::function<void()>;

    class Subscription {
    public:
        Subscription(StreamHub* hub, std::string cameraId, std::uint64_t id)
            : hub_(hub), cameraId_(std::move(cameraId)), id_(id) {}
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        const std::string& cameraId() const { return cameraId_; }
        std::uint64_t id() const { return id_; }

    private:
        StreamHub* hub_;
        std::string cameraId_;
        std::uint64_t id_;
    };

    StreamHub(SourceFactory factory, HubOptions options);
    ~StreamHub();
    StreamHub(const StreamHub&) = delete;
    StreamHub& operator=(const StreamHub&) = delete;

    // Blocks up to subscribeWaitMs. On success the cached pictures have been
    // handed to the callback on this thread before it returns.
    std::variant<std::unique_ptr<Subscription>, HubError> subscribe(const CameraConfig& camera,
                                                                     const CameraCredentials& credentials,
                                                                     Callback callback, EndedCallback ended = {});
    void unsubscribe(const std::string& cameraId, std::uint64_t subscriptionId);
    StreamState subscriptionState(const Subscription& subscription) const;
    void setOptions(const HubOptions& options);

    HubOptions options() const;
    std::size_t streamCount() const;
    std::size_t viewerCount(const std::string& cameraId) const;
    std::optional<StreamState> streamState(const std::string& cameraId) const;

private:
    struct Entry {
        std::mutex mutex;
        Callback callback;
        EndedCallback ended;
        bool awaitingKeyFrame = true;
        // Under the hub mutex: receives live pictures. Set only once the cache
        // replay is under way, so a picture is neither missed nor given twice.
        bool joined = false;
    };
    struct Stream {
        std::string cameraId;
        CameraConfig config;
        CameraCredentials credentials;
        std::thread reader;
        bool stopRequested = false;
        StreamState state = StreamState::Connecting;
        std::map<std::uint64_t, std::shared_ptr<Entry>> subscribers;
        std::deque<VideoPacket> cache;
        std::uint64_t cacheBytes = 0;
        bool cacheOverflowed = false;
        IVideoSource* source = nullptr;
        std::uint64_t attempts = 0;
        SourceErrorKind lastErrorKind = SourceErrorKind::Unavailable;
        std::optional<std::chrono::steady_clock::time_point> idleSince;
    };

    void readerLoop(std::shared_ptr<Stream> stream);
    void idleWatcherLoop();
    void updateCache(Stream& stream, const VideoPacket& packet);
    // Removes the stream under the lock; the caller joins it after unlocking.
    void detachLocked(const std::shared_ptr<Stream>& stream);

    SourceFactory factory_;
    HubOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::shared_ptr<Stream>> streams_;
    std::uint64_t nextSubscriptionId_ = 1;
    bool stopping_ = false;
    std::thread watcher_;
};

}  // namespace arvane::video
