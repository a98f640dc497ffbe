/*
 * Shares one camera connection among many viewers. Each stream has a reader thread that opens a
 * source, hands pictures to the subscribers and reconnects after a loss, while one watcher thread
 * closes streams left without viewers. mutex_ guards the stream table and its state, changed_
 * announces changes, and each entry's own mutex covers its callback. Whichever thread takes a
 * stream out of streams_ also joins its reader, after releasing mutex_, because the reader needs
 * that lock to finish.
 */
#include "video/relay/StreamHub.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <vector>

namespace arvane::video {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Viewers get one of three fixed texts; the source's own message, which can name the host, is not
// passed on.
HubError failureFor(SourceErrorKind kind) {
    switch (kind) {
        case SourceErrorKind::Unauthorized:
            return {HubErrorKind::Unauthorized, "camera rejected the sign-in"};
        case SourceErrorKind::Unsupported:
            return {HubErrorKind::Unsupported, "codec not supported by relay"};
        default:
            return {HubErrorKind::Unavailable, "camera offline"};
    }
}

}  // namespace

// Calls back into the hub through a plain pointer, so the hub has to outlive its subscriptions.
StreamHub::Subscription::~Subscription() {
    if (hub_ != nullptr) hub_->unsubscribe(cameraId_, id_);
}

StreamHub::StreamHub(SourceFactory factory, HubOptions options)
    : factory_(std::move(factory)), options_(options) {
    // Started in the body, when the members the loop uses have been constructed.
    watcher_ = std::thread([this] { idleWatcherLoop(); });
}

StreamHub::~StreamHub() {
    std::vector<std::shared_ptr<Stream>> kept;
    {
        // Setting the flags under the lock means a thread that has just checked them cannot miss
        // the notification below. Interrupting the sources ends blocked opens and reads, so the
        // joins do not have to sit out their timeouts.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& [id, stream] : streams_) {
            stream->stopRequested = true;
            if (stream->source != nullptr) stream->source->interrupt();
            kept.push_back(stream);
        }
        streams_.clear();
    }
    changed_.notify_all();
    // Joined before the kept readers; the watcher may itself still be joining a stream it removed
    // earlier, which is no longer in streams_ and so not in kept.
    if (watcher_.joinable()) watcher_.join();
    for (auto& stream : kept)
        if (stream->reader.joinable()) stream->reader.join();
}

// Needs mutex_ held: the reader sets and clears stream->source under it, so the pointer is either
// null or a live source. It does not wait for the reader; the caller keeps its own shared_ptr and
// joins after unlocking.
void StreamHub::detachLocked(const std::shared_ptr<Stream>& stream) {
    stream->stopRequested = true;
    if (stream->source != nullptr) stream->source->interrupt();
    streams_.erase(stream->cameraId);
}

// Joins or starts the camera's stream, waits until it is live or an attempt fails, then replays
// the cache to the new viewer before returning. The callback therefore runs on the calling thread
// first and on the reader thread afterwards.
std::variant<std::unique_ptr<StreamHub::Subscription>, HubError> StreamHub::subscribe(
    const CameraConfig& camera, const CameraCredentials& credentials, Callback callback, EndedCallback ended) {
    auto entry = std::make_shared<Entry>();
    entry->callback = std::move(callback);
    entry->ended = std::move(ended);
    std::unique_lock lock(mutex_);
    if (stopping_) return HubError{HubErrorKind::Unavailable, "relay is shutting down"};

    auto found = streams_.find(camera.id);
    if (found != streams_.end()) {
        const auto& existing = *found->second;
        // A changed password counts as a change too, since the running reader keeps using the
        // credentials it was started with.
        if (existing.config.url != camera.url || existing.credentials.username != credentials.username ||
            existing.credentials.password != credentials.password) {
            // The camera now points elsewhere: the old stream's viewers would
            // keep watching a picture that is no longer this camera's.
            auto replaced = found->second;
            detachLocked(replaced);
            std::vector<std::shared_ptr<Entry>> orphans;
            for (auto& [id, orphan] : replaced->subscribers) orphans.push_back(orphan);
            replaced->subscribers.clear();
            // The reader takes mutex_ on its way out, so joining it with the lock held would
            // deadlock. The ended callbacks also run unlocked, after the join, when the old reader
            // can no longer deliver a picture.
            lock.unlock();
            changed_.notify_all();
            if (replaced->reader.joinable()) replaced->reader.join();
            spdlog::info("[StreamHub] '{}' replaced; {} viewer(s) of the old stream ended", camera.id, orphans.size());
            for (auto& orphan : orphans)
                if (orphan->ended) orphan->ended();
            lock.lock();
            if (stopping_) return HubError{HubErrorKind::Unavailable, "relay is shutting down"};
        }
        // The old iterator died with the erase, and another caller may have started a stream for
        // this id while the lock was released.
        found = streams_.find(camera.id);
    }

    std::shared_ptr<Stream> stream;
    if (found == streams_.end()) {
        // Only a new stream counts against this limit; joining a running one is still possible
        // when it is reached.
        if (streams_.size() >= options_.maxCameras) {
            spdlog::warn("[StreamHub] camera limit of {} streams reached; '{}' refused", options_.maxCameras,
                         camera.id);
            return HubError{HubErrorKind::Limit, "too many cameras are streaming"};
        }
        stream = std::make_shared<Stream>();
        stream->cameraId = camera.id;
        stream->config = camera;
        stream->credentials = credentials;
        streams_[camera.id] = stream;
        // The thread holds its own shared_ptr, so the stream outlives its removal from the map.
        // The reader's first step needs mutex_, so it cannot move on until this call waits or
        // returns.
        stream->reader = std::thread([this, stream] { readerLoop(stream); });
    } else {
        stream = found->second;
    }
    if (stream->subscribers.size() >= options_.maxViewersPerCamera) {
        spdlog::warn("[StreamHub] viewer limit of {} reached on '{}'", options_.maxViewersPerCamera, camera.id);
        return HubError{HubErrorKind::Limit, "too many viewers on this camera"};
    }

    const std::uint64_t id = nextSubscriptionId_++;
    // Registered before the wait, so the watcher sees a viewer and leaves the stream alone while
    // it connects. The entry gets no pictures until joined is set.
    stream->subscribers[id] = entry;
    stream->idleSince.reset();
    // An attempt that ends after this point raises the counter, which tells a fresh failure from
    // an old one: with 3 saved, a failed open makes it 4 and the caller gets the error without
    // waiting out subscribeWaitMs.
    const std::uint64_t saved = stream->attempts;
    const auto deadline = Clock::now() + milliseconds(options_.subscribeWaitMs);

    std::optional<HubError> failure;
    for (;;) {
        // Comes first because a detached stream may still say Live. The shared_ptr keeps it
        // readable after its removal from the map.
        if (stream->stopRequested) {
            if (stream->state == StreamState::Unsupported)
                failure = failureFor(SourceErrorKind::Unsupported);
            else if (stream->attempts > saved)
                failure = failureFor(stream->lastErrorKind);
            else
                failure = HubError{HubErrorKind::Unavailable, "camera offline"};
            break;
        }
        if (stream->state == StreamState::Live) break;
        // A stream already known to be unsupported refuses new viewers at once instead of waiting
        // for its next attempt.
        if (stream->state == StreamState::Unsupported) {
            failure = failureFor(SourceErrorKind::Unsupported);
            break;
        }
        if (stream->attempts > saved) {
            failure = failureFor(stream->lastErrorKind);
            break;
        }
        if (stopping_ || Clock::now() >= deadline) {
            failure = HubError{HubErrorKind::Unavailable, "camera offline"};
            break;
        }
        changed_.wait_until(lock, deadline);
    }

    if (failure) {
        stream->subscribers.erase(id);
        // Dated back by the full idle time, so the watcher can close the stream on its next pass:
        // with idleMs at 10000 it already counts as 10 seconds idle.
        if (stream->subscribers.empty()) stream->idleSince = Clock::now() - milliseconds(options_.idleMs);
        lock.unlock();
        changed_.notify_all();
        return *failure;
    }

    // The cache copy and the join happen under one lock, and the replay holds
    // the entry's mutex before the hub mutex is released: the reader's next
    // picture waits for the replay and is not in the copy.
    std::vector<VideoPacket> replay(stream->cache.begin(), stream->cache.end());
    entry->joined = true;
    // Cannot block for long on the reader, which picks up only entries whose joined flag it has
    // seen under mutex_, still held here.
    std::unique_lock entryLock(entry->mutex);
    lock.unlock();
    for (const auto& packet : replay) {
        // Skips pictures that depend on a key frame this viewer has not had.
        if (entry->awaitingKeyFrame && !packet.keyFrame) continue;
        entry->awaitingKeyFrame = false;
        entry->callback(packet);
    }
    entryLock.unlock();
    return std::make_unique<Subscription>(this, camera.id, id);
}

// Ids come from one counter for the whole hub, so a subscription to a replaced stream matches no
// entry in its successor.
void StreamHub::unsubscribe(const std::string& cameraId, std::uint64_t subscriptionId) {
    std::shared_ptr<Entry> removed;
    {
        std::lock_guard lock(mutex_);
        const auto found = streams_.find(cameraId);
        if (found == streams_.end()) return;
        auto& stream = *found->second;
        if (const auto it = stream.subscribers.find(subscriptionId); it != stream.subscribers.end()) {
            removed = it->second;
            stream.subscribers.erase(it);
        }
        // A live stream gets the full idle time, so a viewer who returns soon finds it running.
        // One that is not live is dated back and can go on the watcher's next pass.
        if (stream.subscribers.empty())
            stream.idleSince =
                stream.state == StreamState::Live ? Clock::now() : Clock::now() - milliseconds(options_.idleMs);
    }
    if (removed) {
        // Waits for a callback of this entry that is already running.
        std::lock_guard wait(removed->mutex);
    }
    changed_.notify_all();
}

// Looks the stream up by camera id, so after a replacement it reports the new stream's state. A
// stream that is gone reads as Retrying.
StreamState StreamHub::subscriptionState(const Subscription& subscription) const {
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(subscription.cameraId());
    return found == streams_.end() ? StreamState::Retrying : found->second->state;
}

void StreamHub::setOptions(const HubOptions& options) {
    {
        std::lock_guard lock(mutex_);
        options_ = options;
    }
    // Wakes the watcher to apply a new idleMs. Waits already under way keep the deadline they
    // computed, and streams above a lowered limit are not closed.
    changed_.notify_all();
}

HubOptions StreamHub::options() const {
    std::lock_guard lock(mutex_);
    return options_;
}

std::size_t StreamHub::streamCount() const {
    std::lock_guard lock(mutex_);
    return streams_.size();
}

// Includes viewers still waiting in subscribe(), since they are registered before the stream is
// live.
std::size_t StreamHub::viewerCount(const std::string& cameraId) const {
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(cameraId);
    return found == streams_.end() ? 0 : found->second->subscribers.size();
}

std::optional<StreamState> StreamHub::streamState(const std::string& cameraId) const {
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(cameraId);
    if (found == streams_.end()) return std::nullopt;
    return found->second->state;
}

// Needs mutex_ held. The cache is either empty or begins with a key frame, so a replay can be
// decoded from its first picture, and cacheBytes is the sum of the sizes held.
void StreamHub::updateCache(Stream& stream, const VideoPacket& packet) {
    if (packet.keyFrame) {
        stream.cache.clear();
        stream.cacheOverflowed = false;
        stream.cacheBytes = 0;
    } else if (stream.cache.empty() || stream.cacheOverflowed) {
        return;
    }
    stream.cache.push_back(packet);
    stream.cacheBytes += packet.data.size();
    // With a limit of 4194304, a key frame of 3000000 bytes and later pictures of 1200000 add up
    // to 4200000 and empty the cache. Viewers who join before the next key frame get no replay.
    if (stream.cacheBytes > options_.cacheLimitBytes) {
        spdlog::warn("[StreamHub] '{}' cache passed {} bytes; cleared until the next key frame", stream.cameraId,
                     options_.cacheLimitBytes);
        stream.cache.clear();
        stream.cacheBytes = 0;
        stream.cacheOverflowed = true;
    }
}

// One pass of the outer loop is one connection attempt: create a source, open it, deliver until an
// error, record the outcome, wait. Blocking calls and viewer callbacks run without mutex_, so the
// rest of the hub stays responsive meanwhile.
void StreamHub::readerLoop(std::shared_ptr<Stream> stream) {
    std::int64_t backoff = 0;
    try {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stream->stopRequested || stopping_) return;
                stream->state = StreamState::Connecting;
                if (backoff == 0) backoff = options_.reconnectMinMs;
            }
            std::unique_ptr<IVideoSource> source = factory_ ? factory_(stream->config, stream->credentials) : nullptr;
            bool opened = false;
            SourceError openError{SourceErrorKind::Unavailable, "no source"};
            if (source) {
                {
                    std::lock_guard lock(mutex_);
                    if (stream->stopRequested || stopping_) return;  // the source dies outside the lock
                    // Published before open(), so that another thread can interrupt the connection
                    // attempt itself.
                    stream->source = source.get();
                }
                auto result = source->open();
                if (auto* info = std::get_if<SourceInfo>(&result)) {
                    opened = true;
                    {
                        std::lock_guard lock(mutex_);
                        // Pictures from an earlier connection must not be replayed in front of the
                        // new one's.
                        stream->cache.clear();
                        stream->cacheBytes = 0;
                        stream->cacheOverflowed = false;
                        stream->state = StreamState::Live;
                    }
                    changed_.notify_all();
                    spdlog::info("[StreamHub] '{}' live ({}x{})", stream->cameraId, info->width, info->height);
                    bool first = true;
                    for (;;) {
                        auto read = source->readPacket();
                        if (auto* error = std::get_if<SourceError>(&read)) {
                            std::lock_guard lock(mutex_);
                            stream->lastErrorKind = error->kind;
                            break;
                        }
                        const auto& packet = std::get<VideoPacket>(read);
                        // A delivered picture, not a mere open, resets the delay; a camera that
                        // accepts connections but sends nothing keeps backing off.
                        if (first) backoff = 0;
                        first = false;
                        // Copying the shared pointers lets the callbacks run without mutex_ and
                        // keeps each entry alive if its viewer leaves meanwhile.
                        std::vector<std::shared_ptr<Entry>> targets;
                        {
                            std::lock_guard lock(mutex_);
                            if (stream->stopRequested) break;
                            updateCache(*stream, packet);
                            for (auto& [id, entry] : stream->subscribers)
                                if (entry->joined) targets.push_back(entry);
                        }
                        for (auto& entry : targets) {
                            std::lock_guard entryLock(entry->mutex);
                            if (entry->awaitingKeyFrame && !packet.keyFrame) continue;
                            entry->awaitingKeyFrame = false;
                            // Caught per viewer, so that a failing callback does not cost the
                            // others their stream.
                            try {
                                entry->callback(packet);
                            } catch (const std::exception& e) {
                                spdlog::error("[StreamHub] '{}' viewer callback threw: {}", stream->cameraId, e.what());
                            }
                        }
                    }
                } else {
                    openError = std::get<SourceError>(result);
                }
            }
            {
                std::unique_lock lock(mutex_);
                // Cleared under the lock before the source is destroyed, so that detachLocked and
                // the destructor cannot interrupt a dead object.
                stream->source = nullptr;
                if (stream->stopRequested || stopping_) {
                    lock.unlock();
                    source.reset();
                    return;
                }
                // Counts ended streams as well as failed opens; callers waiting in subscribe()
                // compare it with the value they saved.
                ++stream->attempts;
                if (opened) {
                    stream->state = StreamState::Retrying;
                    spdlog::warn("[StreamHub] '{}' stream ended; reconnecting", stream->cameraId);
                } else {
                    stream->lastErrorKind = openError.kind;
                    stream->state = openError.kind == SourceErrorKind::Unsupported ? StreamState::Unsupported
                                                                                    : StreamState::Retrying;
                    spdlog::warn("[StreamHub] '{}' could not open: {}", stream->cameraId, openError.message);
                }
            }
            changed_.notify_all();
            // Closes the old connection before the pause, so it is not held open while waiting to
            // reconnect.
            source.reset();
            std::unique_lock lock(mutex_);
            if (backoff == 0) backoff = options_.reconnectMinMs;
            // With limits of 1000 and 30000 the pauses are 1000, 2000, 4000, 8000, 16000, then
            // 30000. An unsupported codec waits the maximum straight away, as a quick retry is
            // unlikely to change it.
            const std::int64_t delay = stream->state == StreamState::Unsupported ? options_.reconnectMaxMs : backoff;
            const auto until = Clock::now() + milliseconds(delay);
            // changed_ is notified for many reasons; the predicate makes only a stop cut the pause
            // short.
            changed_.wait_until(lock, until, [&] { return stream->stopRequested || stopping_; });
            backoff = std::min(2 * backoff, options_.reconnectMaxMs);
        }
    } catch (const std::exception& e) {
        spdlog::error("[StreamHub] '{}' reader stopped: {}", stream->cameraId, e.what());
    }
}

void StreamHub::idleWatcherLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Wakes at least every 50 ms because no notification marks the moment an idle time runs
        // out.
        changed_.wait_until(lock, Clock::now() + milliseconds(50));
        if (stopping_) return;
        std::vector<std::shared_ptr<Stream>> removed;
        const auto now = Clock::now();
        for (auto& [id, stream] : streams_)
            if (stream->subscribers.empty() && stream->idleSince && now - *stream->idleSince >= milliseconds(options_.idleMs))
                removed.push_back(stream);
        if (removed.empty()) continue;
        // A separate pass, since detachLocked erases from streams_ and would invalidate the
        // iteration above.
        for (auto& stream : removed) detachLocked(stream);
        lock.unlock();
        // Wakes readers in their reconnect pause, so the joins below do not wait for it to run
        // out.
        changed_.notify_all();
        for (auto& stream : removed) {
            if (stream->reader.joinable()) stream->reader.join();
            spdlog::info("[StreamHub] '{}' idle; upstream closed", stream->cameraId);
        }
        lock.lock();
    }
}

}  // namespace arvane::video
