// The stream hub against scripted sources: one upstream per camera, the
// key-frame cache for late joiners, limits, replacement and idle closing.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/LogCapture.h"
#include "video/relay/StreamHub.h"

namespace arvane::video {
namespace {

using namespace std::chrono_literals;

// A camera whose pictures the test hands over one by one.
struct Feed {
    // Guards the queue, holdOpen once a source is running, and the interrupted_ flag of the
    // sources on this feed. The one condition variable serves new pictures, release and interrupt
    // alike, hence notify_all.
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<VideoPacket> queue;
    // Set before subscribing, because open reads it after letting go of the mutex.
    std::optional<SourceError> openError;
    bool holdOpen = false;  // open waits until released
    std::atomic<int> opens{0};
    // Raised by the source's destructor on whichever thread drops it, so it is atomic. Tests read
    // it to see that the hub has let go of a source.
    std::atomic<int> destroyed{0};

    // Every byte of the picture is the tag, so its first byte identifies it later. The size must
    // be at least 1, and matters only against the cache limit: at 4 bytes each, 16 pictures make
    // up the 64 bytes of fastOptions.
    void push(bool key, std::uint8_t tag, std::size_t size = 4) {
        std::lock_guard lock(mutex);
        VideoPacket p;
        p.keyFrame = key;
        p.data.assign(size, tag);
        queue.push_back(std::move(p));
        cv.notify_all();
    }
};

// Plays a Feed to the hub. Once interrupted it stays so: each later read returns "closed" at once,
// even with pictures still queued. It only refers to the feed, which the fixture's map keeps alive
// beyond the hub.
class ScriptedSource final : public IVideoSource {
public:
    explicit ScriptedSource(Feed& feed) : feed_(feed) {}
    ~ScriptedSource() override { ++feed_.destroyed; }
    std::variant<SourceInfo, SourceError> open() override {
        {
            std::unique_lock lock(feed_.mutex);
            // An interrupt also ends the wait, so a source still held in open can be shut down
            // without a release. open then goes on as usual, and the next read reports the
            // closing.
            feed_.cv.wait(lock, [&] { return !feed_.holdOpen || interrupted_; });
        }
        ++feed_.opens;
        if (feed_.openError) return *feed_.openError;
        return SourceInfo{"h264", 640, 480};
    }
    std::variant<VideoPacket, SourceError> readPacket() override {
        std::unique_lock lock(feed_.mutex);
        feed_.cv.wait(lock, [&] { return interrupted_ || !feed_.queue.empty(); });
        if (interrupted_) return SourceError{SourceErrorKind::Unavailable, "closed"};
        auto p = std::move(feed_.queue.front());
        feed_.queue.pop_front();
        return p;
    }
    void interrupt() override {
        // Setting the flag under the mutex keeps it from falling between a waiter's check and its
        // sleep, where the wake-up would be lost.
        std::lock_guard lock(feed_.mutex);
        interrupted_ = true;
        feed_.cv.notify_all();
    }

private:
    Feed& feed_;
    bool interrupted_ = false;
};

// Collects the tags a viewer's callback receives. The callback may run on another thread while the
// test polls, so get returns a copy made under the lock.
struct Received {
    std::mutex mutex;
    std::vector<std::uint8_t> tags;
    void add(const VideoPacket& p) {
        std::lock_guard lock(mutex);
        tags.push_back(p.data.front());
    }
    std::vector<std::uint8_t> get() {
        std::lock_guard lock(mutex);
        return tags;
    }
};

// Polls every 10 ms for about 3 s and returns as soon as the condition holds. The last call gives
// it one more chance after the final sleep.
bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 300; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// Small bounds that tests can reach exactly: two cameras with two viewers each allow 4
// subscriptions. The idle and reconnect times are far below the 3 s that eventually waits.
HubOptions fastOptions() {
    HubOptions o;
    o.maxCameras = 2;
    o.maxViewersPerCamera = 2;
    o.idleMs = 200;
    o.reconnectMinMs = 50;
    o.reconnectMaxMs = 200;
    o.subscribeWaitMs = 1000;
    o.cacheLimitBytes = 64;
    return o;
}

// Gives each test a factory whose sources read from feeds looked up by URL. The hub is local to
// the test body, so the fixture members that the factory uses through this outlive it.
class StreamHubTest : public ::testing::Test {
protected:
    std::map<std::string, std::shared_ptr<Feed>> feeds;
    std::mutex feedsMutex;
    // Counts calls, also those that return no source, so a shared stream shows as a count that
    // does not rise.
    std::atomic<int> factoryCalls{0};

    // Creates the feed on first use, so a test can script a camera before or after subscribing and
    // reach the same object as its source. The lock is there because the factory may look feeds up
    // from another thread.
    std::shared_ptr<Feed> feed(const std::string& url) {
        std::lock_guard lock(feedsMutex);
        auto& f = feeds[url];
        if (!f) f = std::make_shared<Feed>();
        return f;
    }
    SourceFactory factory() {
        return [this](const CameraConfig& camera, const CameraCredentials&) -> std::unique_ptr<IVideoSource> {
            ++factoryCalls;
            // Stands for a camera that no source can be made for; RefusalsByKind expects "camera
            // offline" from it.
            if (camera.url == "none") return nullptr;
            return std::make_unique<ScriptedSource>(*feed(camera.url));
        };
    }
    static CameraConfig camera(const std::string& id, const std::string& url) {
        CameraConfig c;
        c.id = id;
        c.url = url;
        return c;
    }
};

TEST_F(StreamHubTest, LateJoinerGetsCacheFromKeyFrameAndSharesTheUpstream) {
    StreamHub hub(factory(), fastOptions());
    Received first, second;
    auto a = hub.subscribe(camera("c1", "u1"), {}, [&](const VideoPacket& p) { first.add(p); });
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<StreamHub::Subscription>>(a));
    auto f = feed("u1");
    f->push(false, 1);  // before any key frame: nobody gets it
    f->push(true, 2);
    f->push(false, 3);
    // Two, not three, because picture 1 is dropped. Waiting here makes sure the hub has handled
    // pictures 2 and 3 before the second viewer joins.
    ASSERT_TRUE(eventually([&] { return first.get().size() == 2; }));
    auto b = hub.subscribe(camera("c1", "u1"), {}, [&](const VideoPacket& p) { second.add(p); });
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<StreamHub::Subscription>>(b));
    // Checked without waiting: the cached pictures must have reached the callback by the time
    // subscribe returns.
    EXPECT_EQ(second.get(), (std::vector<std::uint8_t>{2, 3}));
    f->push(false, 4);
    ASSERT_TRUE(eventually([&] { return second.get().size() == 3; }));
    EXPECT_EQ(first.get(), (std::vector<std::uint8_t>{2, 3, 4}));
    EXPECT_EQ(second.get(), (std::vector<std::uint8_t>{2, 3, 4}));
    EXPECT_EQ(factoryCalls.load(), 1);
    EXPECT_EQ(hub.viewerCount("c1"), 2u);
}

TEST_F(StreamHubTest, JoinWhileFramesFlowNeitherLosesNorDoublesAPicture) {
    StreamHub hub(factory(), fastOptions());
    auto f = feed("u1");
    std::atomic<bool> run{true};
    Received anchor;
    // Stays subscribed throughout, so the stream keeps running between the joiners.
    auto a = hub.subscribe(camera("c1", "u1"), {}, [&](const VideoPacket& p) { anchor.add(p); });
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<StreamHub::Subscription>>(a));
    std::thread pusher([&] {
        std::uint8_t tag = 1;
        while (run) {
            // Tags 1, 9, 17 and so on to 249 are key frames, and 250 is followed by 1, again a key
            // frame. A group is at most 8 pictures, or 32 bytes, so the 64-byte cache limit is not
            // passed.
            f->push(tag % 8 == 1, tag);
            tag = static_cast<std::uint8_t>(tag % 250 + 1);
            std::this_thread::sleep_for(200us);
        }
    });
    for (int round = 0; round < 20; ++round) {
        Received joiner;
        auto b = hub.subscribe(camera("c1", "u1"), {}, [&](const VideoPacket& p) { joiner.add(p); });
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<StreamHub::Subscription>>(b));
        std::this_thread::sleep_for(3ms);
        // Assigning an error to the variant destroys the subscription it held, which ends this
        // viewer before its pictures are compared.
        b = HubError{};
        const auto got = joiner.get();
        // Each tag must follow the one before: 5 then 7 is a lost picture, 5 then 5 a doubled one,
        // and 250 then 1 is right. A joiner with fewer than two pictures passes.
        for (std::size_t i = 1; i < got.size(); ++i)
            ASSERT_EQ(got[i], static_cast<std::uint8_t>(got[i - 1] % 250 + 1)) << "round " << round << " at " << i;
    }
    run = false;
    pusher.join();
}

TEST_F(StreamHubTest, FirstViewerOfAStreamThatGoesLiveGetsEachPictureOnce) {
    StreamHub hub(factory(), fastOptions());
    for (int round = 0; round < 30; ++round) {
        const std::string url = "slow" + std::to_string(round);
        auto f = feed(url);
        // With open held, all three pictures are queued before the stream goes live. They then
        // arrive just as the first subscribe completes, when a picture could reach the viewer both
        // from the cache and live.
        f->holdOpen = true;
        f->push(true, 1);
        f->push(false, 2);
        f->push(false, 3);
        Received got;
        std::thread release([&] {
            // Gives subscribe time to start waiting on the held open before it is released.
            std::this_thread::sleep_for(2ms);
            std::lock_guard lock(f->mutex);
            f->holdOpen = false;
            f->cv.notify_all();
        });
        // Only two ids are used, which stays within the limit of 2 cameras. From the third round
        // on an id comes back with a new URL.
        auto s = hub.subscribe(camera("c" + std::to_string(round % 2), url), {}, [&](const VideoPacket& p) { got.add(p); });
        release.join();
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<StreamHub::Subscription>>(s));
        // At least 3 rather than exactly 3, so a doubled picture ends the wait and is then caught
        // by the comparison.
        ASSERT_TRUE(eventually([&] { return got.get().size() >= 3; }));
        // Leaves time for a surplus picture to turn up before the exact comparison.
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(got.get(), (std::vector<std::uint8_t>{1, 2, 3})) << "round " << round;
    }
}

TEST_F(StreamHubTest, CacheOverflowEmptiesUntilNextKeyFrame) {
    kordo::testsupport::LogCapture log;
    StreamHub hub(factory(), fastOptions());
    Received first;
    auto a = hub.subscribe(camera("c1", "u1"), {}, [&](const VideoPacket& p) { first.add(p); });
    auto f = feed("u1");
    f->push(true, 1, 100);  // alone beyond the 64-byte limit
    f->push(false, 2);
    // The limit concerns the cache only: the viewer already there still gets the large picture and
    // the one after it.
    ASSERT_TRUE(eventually([&] { return first.get().size() == 2; }));
    Received late;
    auto b = hub.subscribe(camera("c1", "u1"), {}, [&](const VideoPacket& p) { late.add(p); });
    // Picture 2 was not cached either, since without its key frame it would be of no use to a late
    // viewer.
    EXPECT_TRUE(late.get().empty());
    f->push(false, 3);
    f->push(true, 4);
    // Picture 3 is withheld from the late viewer, which starts at key frame 4.
    ASSERT_TRUE(eventually([&] { return late.get().size() == 1; }));
    EXPECT_EQ(late.get(), (std::vector<std::uint8_t>{4}));
    EXPECT_EQ(log.count(spdlog::level::warn, "[StreamHub] 'c1' cache passed 64 bytes; cleared until the next key frame"),
              1u);
}

// Many viewers at once on more cameras than allowed: no more streams and no
// more viewers than the bounds, each refusal logged.
TEST_F(StreamHubTest, BoundsHoldUnderConcurrentSubscribes) {
    kordo::testsupport::LogCapture log;
    StreamHub hub(factory(), fastOptions());
    std::mutex mutex;
    std::vector<std::unique_ptr<StreamHub::Subscription>> kept;
    std::map<std::string, int> refusals;
    std::atomic<std::size_t> mostStreams{0};
    std::vector<std::thread> viewers;
    // Six viewers for each of the four ids c0 to c3, against room for two cameras.
    for (int i = 0; i < 24; ++i)
        viewers.emplace_back([&, i] {
            const std::string id = "c" + std::to_string(i % 4);
            auto result = hub.subscribe(camera(id, "u" + id), {}, [](const VideoPacket&) {});
            // Sampled right after each thread's own subscribe, to catch a moment with too many
            // streams that the final count would miss.
            const auto streams = hub.streamCount();
            // Keeps the highest count seen. A failed exchange reloads seen, so the loop ends once
            // this value is stored or another thread has stored one at least as high.
            for (auto seen = mostStreams.load(); streams > seen && !mostStreams.compare_exchange_weak(seen, streams);) {
            }
            std::lock_guard lock(mutex);
            if (auto* s = std::get_if<std::unique_ptr<StreamHub::Subscription>>(&result))
                kept.push_back(std::move(*s));
            else
                ++refusals[std::get<HubError>(result).message];
        });
    for (auto& t : viewers) t.join();
    EXPECT_LE(mostStreams.load(), 2u);
    EXPECT_EQ(hub.streamCount(), 2u);
    // Accepted subscriptions are held to the end, so no place is freed and taken again: 2 streams
    // with 2 viewers each make exactly 4.
    EXPECT_EQ(kept.size(), 4u);
    for (const auto* id : {"c0", "c1", "c2", "c3"}) EXPECT_LE(hub.viewerCount(id), 2u) << id;
    // The other 24 - 4 = 20 must carry one of these two messages; a refusal for another reason
    // would leave the sum short.
    EXPECT_EQ(refusals["too many cameras are streaming"] + refusals["too many viewers on this camera"], 20);
    EXPECT_EQ(log.count(spdlog::level::warn, "[StreamHub] camera limit of 2 streams reached"),
              static_cast<std::size_t>(refusals["too many cameras are streaming"]));
    EXPECT_EQ(log.count(spdlog::level::warn, "[StreamHub] viewer limit of 2 reached on"),
              static_cast<std::size_t>(refusals["too many viewers on this camera"]));
    kept.clear();
}

TEST_F(StreamHubTest, RefusalsByKind) {
    StreamHub hub(factory(), fastOptions());
    // Returns the error's message, not its HubErrorKind, or "ok" when there is a subscription.
    auto kindOf = [](auto& result) {
        return std::holds_alternative<HubError>(result) ? std::get<HubError>(result).message : std::string("ok");
    };
    feed("bad")->openError = SourceError{SourceErrorKind::Unauthorized, "cannot open cam: 401"};
    auto r1 = hub.subscribe(camera("auth", "bad"), {}, [](const VideoPacket&) {});
    EXPECT_EQ(kindOf(r1), "camera rejected the sign-in");
    feed("hevc")->openError = SourceError{SourceErrorKind::Unsupported, "camera sends hevc, not H.264"};
    auto r2 = hub.subscribe(camera("codec", "hevc"), {}, [](const VideoPacket&) {});
    EXPECT_EQ(kindOf(r2), "codec not supported by relay");
    // Failed streams close within the watcher's pass, freeing camera slots.
    ASSERT_TRUE(eventually([&] { return hub.streamCount() == 0; }));
    auto r3 = hub.subscribe(camera("nosrc", "none"), {}, [](const VideoPacket&) {});
    EXPECT_EQ(kindOf(r3), "camera offline");
    // Both camera places must be free again, or c1 and c2 below would be refused.
    ASSERT_TRUE(eventually([&] { return hub.streamCount() == 0; }));

    auto a = hub.subscribe(camera("c1", "u1"), {}, [](const VideoPacket&) {});
    auto b = hub.subscribe(camera("c2", "u2"), {}, [](const VideoPacket&) {});
    auto c = hub.subscribe(camera("c3", "u3"), {}, [](const VideoPacket&) {});
    EXPECT_EQ(kindOf(c), "too many cameras are streaming");
    // A camera that is already streaming takes another viewer even though the camera limit is
    // reached.
    auto a2 = hub.subscribe(camera("c1", "u1"), {}, [](const VideoPacket&) {});
    EXPECT_EQ(kindOf(a2), "ok");
    // The third viewer on c1, after a and a2, goes past the limit of 2.
    auto a3 = hub.subscribe(camera("c1", "u1"), {}, [](const VideoPacket&) {});
    EXPECT_EQ(kindOf(a3), "too many viewers on this camera");
    EXPECT_EQ(std::get<HubError>(a3).kind, HubErrorKind::Limit);
}

TEST_F(StreamHubTest, ReplacedStreamEndsItsViewersAndIdleStreamCloses) {
    StreamHub hub(factory(), fastOptions());
    std::atomic<int> ended{0};
    auto a = hub.subscribe(camera("c1", "u1"), {}, [](const VideoPacket&) {}, [&] { ++ended; });
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<StreamHub::Subscription>>(a));
    auto renamed = camera("c1", "u1");
    renamed.name = "other name";
    // Only the name differs, so the running stream is shared and the factory is not called again.
    auto same = hub.subscribe(renamed, {}, [](const VideoPacket&) {});
    EXPECT_EQ(factoryCalls.load(), 1);
    same = HubError{};
    // The same id with another URL replaces the stream instead of joining it.
    auto moved = hub.subscribe(camera("c1", "u1b"), {}, [](const VideoPacket&) {});
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<StreamHub::Subscription>>(moved));
    // Read without waiting, as is the destroyed count below: the old viewers must have been told
    // and the old source destroyed before subscribe returns.
    EXPECT_EQ(ended.load(), 1);
    EXPECT_EQ(factoryCalls.load(), 2);
    EXPECT_EQ(feed("u1")->destroyed.load(), 1);
    a = HubError{};  // the old handle finds nothing to remove
    // The new stream has the same id as the old one, so dropping the old handle must not take away
    // the new viewer.
    EXPECT_EQ(hub.viewerCount("c1"), 1u);

    moved = HubError{};
    EXPECT_EQ(hub.streamCount(), 1u);  // kept idleMs after the last viewer
    ASSERT_TRUE(eventually([&] { return hub.streamCount() == 0; }));
    // Waited for separately, which allows the source to be destroyed a little after its stream
    // leaves the count.
    EXPECT_TRUE(eventually([&] { return feed("u1b")->destroyed.load() == 1; }));
}

TEST_F(StreamHubTest, DestructorInterruptsBlockedReaders) {
    // Held by pointer so that the test decides when the destructor runs.
    auto hub = std::make_unique<StreamHub>(factory(), fastOptions());
    auto a = hub->subscribe(camera("c1", "u1"), {}, [](const VideoPacket&) {});
    auto b = hub->subscribe(camera("c2", "u2"), {}, [](const VideoPacket&) {});
    // Both handles go before the hub does. The streams stay open for the idle time of 200 ms, so
    // their readers are still there when the hub is destroyed.
    a = HubError{};
    b = HubError{};
    hub.reset();  // returns only once both readers, blocked in readPacket, have ended
    // No waiting here: the counts must be right as soon as the destructor returns. Nothing was
    // pushed to either feed, so only an interrupt could wake the readers.
    EXPECT_EQ(feed("u1")->destroyed.load(), 1);
    EXPECT_EQ(feed("u2")->destroyed.load(), 1);
}

}  // namespace
}  // namespace arvane::video
