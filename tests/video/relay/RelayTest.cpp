// The relay end to end on one machine: GStreamer's RTSP server as the camera,
// aiortc as the browser, decoding the H.264 the relay forwards.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "outbound/support/ChildProcess.h"
#include "video/relay/FfmpegLibdatachannelRelay.h"
#include "video/relay/RtspSource.h"

namespace arvane::video {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

bool peersAvailable() {
    return std::system("/usr/bin/python3 -c 'import aiortc, gi; gi.require_version(\"GstRtspServer\", \"1.0\"); "
                       "from gi.repository import GstRtspServer' >/dev/null 2>&1") == 0 &&
           std::system("gst-inspect-1.0 webrtcbin >/dev/null 2>&1") == 0;
}

#define REQUIRE_PEERS()                                                                            \
    if (!KORDO_HAVE_FFMPEG) GTEST_SKIP() << "the demux-only FFmpeg is not built";                 \
    if (!peersAvailable()) GTEST_SKIP() << "aiortc, GStreamer's RTSP server or webrtcbin is missing"

std::optional<std::string> readWhenPresent(const fs::path& path, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (fs::exists(path)) {
            std::ifstream in(path);
            std::stringstream text;
            text << in.rdbuf();
            return text.str();
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

void writeFile(const fs::path& path, const std::string& text) {
    {
        std::ofstream out(path.string() + ".tmp");
        out << text;
    }
    fs::rename(path.string() + ".tmp", path);
}

struct Camera {
    std::uint16_t port = test::freeLoopbackPort();
    std::unique_ptr<test::ChildProcess> process;
    Camera() {
        process = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", test::peersDir() + "/rtsp_camera.py", std::to_string(port)});
        if (!test::waitForListener(port)) throw std::runtime_error("camera peer did not start");
    }
    CameraConfig config(const std::string& id = "cam") const {
        CameraConfig c;
        c.id = id;
        c.url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
        return c;
    }
};

// One aiortc viewer exchanging its offer and the answer through files.
class Viewer {
public:
    explicit Viewer(std::string codec = "h264", int frames = 10) {
        static std::atomic<int> counter{0};
        dir_ = fs::temp_directory_path() / ("kordo-viewer-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        fs::create_directories(dir_);
        process_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{
            "/usr/bin/python3", test::peersDir() + "/webrtc_viewer.py", "--offer-file", (dir_ / "offer").string(),
            "--answer-file", (dir_ / "answer").string(), "--result-file", (dir_ / "result").string(), "--codec", codec,
            "--frames", std::to_string(frames), "--seconds", "20"});
    }
    ~Viewer() {
        process_.reset();
        fs::remove_all(dir_);
    }
    std::string offer() { return readWhenPresent(dir_ / "offer", 15s).value_or(""); }
    void answer(const std::string& sdp) { writeFile(dir_ / "answer", sdp); }
    json result() {
        const auto text = readWhenPresent(dir_ / "result", 30s);
        return text ? json::parse(*text) : json();
    }

private:
    fs::path dir_;
    std::unique_ptr<test::ChildProcess> process_;
};

RelayOptions testOptions() {
    RelayOptions o;
    o.iceGatheringWaitMs = 3000;
    return o;
}

TEST(Relay, ViewersDecodeTheCameraThroughOneRtspConnection) {
    REQUIRE_PEERS();
    Camera camera;
    std::atomic<int> connections{0};
    const RtspSourceOptions sourceOptions{"tcp", 5000, 10000};
    FfmpegLibdatachannelRelay relay(testOptions(), [&](const CameraConfig& c, const CameraCredentials& cr) {
        ++connections;
        return std::make_unique<RtspSource>(c, cr, sourceOptions);
    });
    ASSERT_TRUE(relay.describe().available) << relay.describe().detail;
    EXPECT_EQ(relay.describe().detail, "H.264 camera relay (no transcode). Up to 8 cameras at once.");

    Viewer first, second;
    std::vector<std::string> ids;
    for (Viewer* viewer : {&first, &second}) {
        const auto opened = relay.openSession(camera.config(), {}, viewer->offer());
        ASSERT_TRUE(std::holds_alternative<OpenedSession>(opened)) << std::get<std::string>(opened);
        const auto& session = std::get<OpenedSession>(opened);
        EXPECT_EQ(session.sessionId.size(), 24u);
        EXPECT_NE(session.answer.find("a=sendonly"), std::string::npos);
        EXPECT_NE(session.answer.find("a=candidate"), std::string::npos) << session.answer;
        viewer->answer(session.answer);
        ids.push_back(session.sessionId);
    }
    for (Viewer* viewer : {&first, &second}) {
        const auto result = viewer->result();
        EXPECT_GE(result.value("frames", 0), 10) << result.dump();
        EXPECT_EQ(result.value("width", 0), 320);
        EXPECT_EQ(result.value("height", 0), 240);
    }
    EXPECT_EQ(connections.load(), 1);
    EXPECT_EQ(relay.sessionState(ids[0]), "live");
    relay.closeSession(ids[0]);
    relay.closeSession(ids[0]);
    EXPECT_EQ(relay.sessionState(ids[0]), "closed");
    EXPECT_EQ(relay.sessionCount(), 1u);
    EXPECT_EQ(relay.hub().viewerCount("cam"), 1u);
}

TEST(Relay, RefusalsBeforeAndDuringSetup) {
    REQUIRE_PEERS();
    Camera camera;
    const std::string h264Offer = "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=recvonly\r\n"
                                  "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n";
    {
        FfmpegLibdatachannelRelay disabled(testOptions(), {}, std::string("FFmpeg reports license 'GPL'"));
        EXPECT_FALSE(disabled.describe().available);
        EXPECT_EQ(disabled.describe().name, "none");
        EXPECT_EQ(disabled.describe().detail, "Relay disabled: FFmpeg reports license 'GPL'");
        EXPECT_EQ(std::get<std::string>(disabled.openSession(camera.config(), {}, "garbage")), "relay not installed");
        auto changed = disabled.options();
        changed.maxCameras = 3;
        disabled.setOptions(changed);
        EXPECT_EQ(disabled.options().maxCameras, 3u);
    }
    FfmpegLibdatachannelRelay relay(testOptions(), {});
    ASSERT_TRUE(relay.describe().available) << relay.describe().detail;
    Viewer vp8("vp8");
    EXPECT_EQ(std::get<std::string>(relay.openSession(camera.config(), {}, vp8.offer())), "browser cannot play H.264");

    auto options = relay.options();
    options.iceServers = {"http://not-an-ice-server"};
    options.maxCameras = 3;
    relay.setOptions(options);
    EXPECT_EQ(relay.describe().detail, "H.264 camera relay (no transcode). Up to 3 cameras at once.");
    EXPECT_EQ(std::get<std::string>(relay.openSession(camera.config(), {}, h264Offer)),
              "could not start the video connection");
    EXPECT_EQ(relay.hub().viewerCount("cam"), 0u);  // the subscription was released

    CameraConfig nowhere = camera.config("gone");
    nowhere.url = "rtsp://127.0.0.1:" + std::to_string(test::freeLoopbackPort()) + "/live";
    EXPECT_EQ(std::get<std::string>(relay.openSession(nowhere, {}, h264Offer)), "camera offline");

    options.iceServers.clear();
    options.maxSessions = 1;
    relay.setOptions(options);
    Viewer viewer;
    const auto opened = relay.openSession(camera.config(), {}, viewer.offer());
    ASSERT_TRUE(std::holds_alternative<OpenedSession>(opened)) << std::get<std::string>(opened);
    EXPECT_EQ(std::get<std::string>(relay.openSession(camera.config(), {}, h264Offer)), "relay is at its limit");
}

TEST(Relay, ReaperEndsAViewerThatNeverConnects) {
    REQUIRE_PEERS();
    Camera camera;
    auto options = testOptions();
    options.connectTimeoutSeconds = 1;
    FfmpegLibdatachannelRelay relay(options, {});
    Viewer viewer;
    const auto opened = relay.openSession(camera.config(), {}, viewer.offer());
    ASSERT_TRUE(std::holds_alternative<OpenedSession>(opened)) << std::get<std::string>(opened);
    const auto id = std::get<OpenedSession>(opened).sessionId;  // the answer is never handed over
    EXPECT_EQ(relay.sessionState(id), "live");
    for (int i = 0; i < 40 && relay.sessionCount() != 0; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(relay.sessionCount(), 0u);
    EXPECT_EQ(relay.sessionState(id), "closed");
    EXPECT_EQ(relay.hub().viewerCount("cam"), 0u);
}

TEST(Relay, ACameraMovedToAnotherStreamEndsItsViewers) {
    REQUIRE_PEERS();
    Camera before, after;
    FfmpegLibdatachannelRelay relay(testOptions(), {});
    Viewer old, fresh;
    const auto first = relay.openSession(before.config(), {}, old.offer());
    ASSERT_TRUE(std::holds_alternative<OpenedSession>(first)) << std::get<std::string>(first);
    const auto oldId = std::get<OpenedSession>(first).sessionId;
    // Same camera id, new address: the old viewers would otherwise keep
    // watching a picture that is no longer this camera's.
    const auto second = relay.openSession(after.config(), {}, fresh.offer());
    ASSERT_TRUE(std::holds_alternative<OpenedSession>(second)) << std::get<std::string>(second);
    EXPECT_EQ(relay.sessionState(oldId), "closed");
    EXPECT_EQ(relay.sessionState(std::get<OpenedSession>(second).sessionId), "live");
    EXPECT_EQ(relay.sessionCount(), 1u);
    EXPECT_EQ(relay.hub().viewerCount("cam"), 1u);
}

TEST(Relay, SsrcStaysInItsRange) {
    const std::uint32_t base = 0x4B565400u;
    for (const std::string id : {"000000000000000000000000", "ffffffffffffffffffffffff", "0123456789abcdef01234567"}) {
        const auto ssrc = sessionSsrc(id);
        EXPECT_GE(ssrc, base);
        EXPECT_LE(ssrc, base + 65535);
    }
    EXPECT_NE(sessionSsrc("000000000000000000000000"), sessionSsrc("000000000000000000000001"));
    // MurmurHash64A reference value for "hello" with seed 0.
    EXPECT_EQ(murmurHash64A("hello", 5, 0), 0x1e68d17c457bf117ULL);
}

}  // namespace
}  // namespace arvane::video
