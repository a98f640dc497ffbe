// The relay end to end on one machine: GStreamer's RTSP server as the camera,
// aiortc as the browser, decoding the H.264 the relay forwards.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/LogCapture.h"
#include "support/PeerProcess.h"
#include "support/PortReservation.h"
#include "video/relay/FfmpegLibdatachannelRelay.h"
#include "video/relay/RtspSource.h"
#include "video/relay/VideoOffer.h"
#include "video/relay/WebRtc.h"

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
    std::uint16_t port = kordo::testsupport::reserveTcpPort();
    std::unique_ptr<kordo::testsupport::PeerProcess> process;
    Camera() {
        process = std::make_unique<kordo::testsupport::PeerProcess>(
            std::vector<std::string>{"/usr/bin/python3", kordo::testsupport::peersDir() + "/rtsp_camera.py", std::to_string(port)});
        if (!kordo::testsupport::waitForListener(port)) throw std::runtime_error("camera peer did not start");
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
        process_ = std::make_unique<kordo::testsupport::PeerProcess>(std::vector<std::string>{
            "/usr/bin/python3", kordo::testsupport::peersDir() + "/webrtc_viewer.py", "--offer-file", (dir_ / "offer").string(),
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
    std::unique_ptr<kordo::testsupport::PeerProcess> process_;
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
    nowhere.url = "rtsp://127.0.0.1:" + std::to_string(kordo::testsupport::reserveTcpPort()) + "/live";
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

std::vector<std::string> linesStarting(const std::string& sdp, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(sdp);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

// The port of each UDP candidate line ("a=candidate:f c udp prio ip port typ ...").
std::vector<int> udpCandidatePorts(const std::string& sdp) {
    std::vector<int> ports;
    for (const auto& line : linesStarting(sdp, "a=candidate:")) {
        std::istringstream fields(line);
        std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
        if (f.size() > 5 && (f[2] == "udp" || f[2] == "UDP")) ports.push_back(std::stoi(f[5]));
    }
    return ports;
}

// An offer webrtcbin accepts from a browser that never connects.
const std::string kSilentOffer =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "a=msid-semantic: WMS\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97\r\nc=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:kT4x\r\na=ice-pwd:Wc0TiIwhVmdlOVjfDgkeuQaK\r\n"
    "a=fingerprint:sha-256 3A:1F:1B:7C:46:58:2A:AF:7B:E9:2C:F8:91:5C:5D:7E:2A:63:4F:69:1E:0E:B8:62:AE:0F:5C:"
    "6F:71:D0:21:88\r\na=setup:actpass\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:96 H264/90000\r\n"
    "a=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n"
    "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
    "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n";

TEST(Relay, AnswerNamesTheStreamAndGathersOnTheIcePort) {
    REQUIRE_PEERS();
    Camera camera;
    auto options = testOptions();
    options.icePort = kordo::testsupport::reserveUdpPort();
    FfmpegLibdatachannelRelay relay(options, {});
    Viewer viewer;
    const auto opened = relay.openSession(camera.config(), {}, viewer.offer());
    ASSERT_TRUE(std::holds_alternative<OpenedSession>(opened)) << std::get<std::string>(opened);
    const auto& [id, answer] = std::get<OpenedSession>(opened);
    const std::string ssrc = std::to_string(sessionSsrc(id));
    const auto ssrcLines = linesStarting(answer, "a=ssrc:" + ssrc + " ");
    EXPECT_NE(std::find(ssrcLines.begin(), ssrcLines.end(), "a=ssrc:" + ssrc + " cname:arvane-cam"), ssrcLines.end())
        << answer;
    EXPECT_NE(std::find(ssrcLines.begin(), ssrcLines.end(), "a=ssrc:" + ssrc + " msid:arvane-video video-" + id),
              ssrcLines.end())
        << answer;
    EXPECT_EQ(linesStarting(answer, "a=msid:"), std::vector<std::string>{"a=msid:arvane-video video-" + id});
    // Browsers take the first SSRC of the section for the video itself, and
    // the retransmission group names the video's SSRC first.
    ASSERT_FALSE(linesStarting(answer, "a=ssrc:").empty());
    EXPECT_EQ(linesStarting(answer, "a=ssrc:").front().rfind("a=ssrc:" + ssrc + " ", 0), 0u) << answer;
    for (const auto& group : linesStarting(answer, "a=ssrc-group:FID "))
        EXPECT_EQ(group.rfind("a=ssrc-group:FID " + ssrc + " ", 0), 0u) << answer;
    const auto ports = udpCandidatePorts(answer);
    ASSERT_FALSE(ports.empty()) << answer;
    for (const int port : ports) EXPECT_EQ(port, options.icePort) << answer;
    kordo::testsupport::LogCapture log;
    // One UDP port cannot serve two ICE agents: the next viewer waits its turn.
    EXPECT_EQ(std::get<std::string>(relay.openSession(camera.config(), {}, kSilentOffer)), "relay is at its limit");
    EXPECT_EQ(log.count(spdlog::level::warn, "[CameraRelay] ICE port " + std::to_string(options.icePort) +
                                                 " is taken by another viewer; viewer of 'cam' refused"),
              1u);
    viewer.answer(answer);
    EXPECT_GE(viewer.result().value("frames", 0), 10);
    // Closing the session gives the port back (its whole pipeline is freed).
    relay.closeSession(id);
    bool portFree = false;
    for (int i = 0; i < 50 && !portFree; ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(options.icePort);
        portFree = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (!portFree) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(portFree);
    Viewer next;
    const auto reopened = relay.openSession(camera.config(), {}, next.offer());
    ASSERT_TRUE(std::holds_alternative<OpenedSession>(reopened)) << std::get<std::string>(reopened);
    for (const int port : udpCandidatePorts(std::get<OpenedSession>(reopened).answer)) EXPECT_EQ(port, options.icePort);
    next.answer(std::get<OpenedSession>(reopened).answer);
    EXPECT_GE(next.result().value("frames", 0), 10);
}

// The retransmission history webrtcbin keeps is the NACK responder's, not
// its own default, once the browser's answer has made the sender.
TEST(WebRtcTrack, KeepsTheRespondersRetransmissionHistory) {
    REQUIRE_PEERS();
    Viewer viewer;
    const std::string offerSdp = viewer.offer();
    const auto analysed = analyseVideoOffer(offerSdp);
    ASSERT_TRUE(std::holds_alternative<VideoOffer>(analysed));
    const auto& offer = std::get<VideoOffer>(analysed);
    rtc::PeerConnection pc(rtc::Configuration{});
    rtc::VideoDescription media(offer.mid);
    media.addH264Codec(offer.payloadType, offer.fmtp);
    media.addSSRC(0x4B565401u, "arvane-cam", "arvane-video", "video-test");
    auto track = pc.addTrack(media);
    auto config = std::make_shared<rtc::RtpPacketizationConfig>();
    config->ssrc = 0x4B565401u;
    config->payloadType = static_cast<std::uint8_t>(offer.payloadType);
    auto chain = std::make_shared<rtc::H264RtpPacketizer>(rtc::H264RtpPacketizer::Separator::LongStartSequence,
                                                          config, 1220);
    chain->addToChain(std::make_shared<rtc::RtcpSrReporter>(config));
    chain->addToChain(std::make_shared<rtc::RtcpNackResponder>(FfmpegLibdatachannelRelay::kNackHistory));
    track->setMediaHandler(chain);
    // The answer goes without trickle, so it waits for gathering as the relay
    // does: until gathering completes or, where some interface never finishes,
    // until the bound, then answers with the candidates found by then.
    const auto gathered = std::make_shared<std::atomic<bool>>(false);
    pc.onGatheringStateChange([gathered](rtc::GatheringState state) {
        if (state == rtc::GatheringState::Complete) *gathered = true;
    });
    pc.setRemoteOffer(offerSdp);
    for (int i = 0; i < 200 && !*gathered; ++i) std::this_thread::sleep_for(50ms);
    const auto local = pc.localDescription();
    ASSERT_TRUE(local.has_value());
    ASSERT_FALSE(udpCandidatePorts(*local).empty()) << *local;
    viewer.answer(*local);
    for (int i = 0; i < 100 && !track->isOpen(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(track->isOpen());
    EXPECT_EQ(track->retransmissionHistory(), 512u);
    // A filler NAL unit: valid H.264 that decoders pass over.
    const std::vector<std::uint8_t> filler{0, 0, 0, 1, 0x0c, 0xff, 0xff, 0x80};
    for (int i = 0; i < 30; ++i) track->sendFrame(filler.data(), filler.size(), i * 0.04);
    EXPECT_EQ(track->retransmissionHistory(), 512u);
}

// A source for fault injection: pictures from memory, as fast as asked or
// paced, never ending until interrupted.
class MemorySource final : public IVideoSource {
public:
    using Next = std::function<std::optional<VideoPacket>()>;
    explicit MemorySource(Next next) : next_(std::move(next)) {}
    std::variant<SourceInfo, SourceError> open() override { return SourceInfo{"h264", 320, 240}; }
    std::variant<VideoPacket, SourceError> readPacket() override {
        while (!stopped_) {
            if (auto p = next_()) return std::move(*p);
            std::this_thread::sleep_for(5ms);
        }
        return SourceError{SourceErrorKind::Unavailable, "closed"};
    }
    void interrupt() override { stopped_ = true; }

private:
    Next next_;
    std::atomic<bool> stopped_{false};
};

// One group of pictures read from the camera, from a key frame to the next.
std::vector<VideoPacket> recordGroupOfPictures(const CameraConfig& camera) {
    RtspSource source(camera, {}, RtspSourceOptions{"tcp", 5000, 10000});
    std::vector<VideoPacket> group;
    if (!std::holds_alternative<SourceInfo>(source.open())) return group;
    for (int i = 0; i < 200; ++i) {
        auto read = source.readPacket();
        if (!std::holds_alternative<VideoPacket>(read)) break;
        auto& p = std::get<VideoPacket>(read);
        if (p.keyFrame && !group.empty()) break;
        if (p.keyFrame || !group.empty()) group.push_back(std::move(p));
    }
    return group;
}

VideoPacket picture(bool key, std::size_t size, double t) {
    VideoPacket p;
    p.keyFrame = key;
    p.data.assign(size, 0xff);
    const std::uint8_t head[] = {0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41)};
    std::copy(std::begin(head), std::end(head), p.data.begin());
    p.timestamp = t;
    return p;
}

TEST(Relay, ConcurrentOffersNeverPassTheSessionBound) {
    REQUIRE_PEERS();
    auto options = testOptions();
    options.maxSessions = 3;
    options.iceGatheringWaitMs = 500;
    std::atomic<int> n{0};
    FfmpegLibdatachannelRelay relay(options, [&](const CameraConfig&, const CameraCredentials&) {
        return std::make_unique<MemorySource>([&]() -> std::optional<VideoPacket> {
            std::this_thread::sleep_for(40ms);
            const int i = n++;
            return picture(i % 25 == 0, 1000, i * 0.04);
        });
    });
    CameraConfig camera;
    camera.id = "mem";
    camera.url = "rtsp://127.0.0.1:9/none";
    kordo::testsupport::LogCapture log;
    std::vector<std::string> outcomes(10);
    std::vector<std::thread> offers;
    for (auto& outcome : outcomes)
        offers.emplace_back([&] {
            const auto opened = relay.openSession(camera, {}, kSilentOffer);
            outcome = std::holds_alternative<OpenedSession>(opened) ? "opened" : std::get<std::string>(opened);
        });
    for (auto& t : offers) t.join();
    // Which offer got what, and what the relay said, when the counts are off.
    std::string story;
    for (const auto& outcome : outcomes) story += outcome + "; ";
    for (const auto& line : log.lines())
        if (line.find("limit of 3 reached") == std::string::npos) story += "\n" + line;
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "opened"), 3) << story;
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "relay is at its limit"), 7) << story;
    EXPECT_EQ(relay.sessionCount(), 3u) << story;
    EXPECT_EQ(log.count(spdlog::level::warn, "[CameraRelay] session limit of 3 reached; viewer of 'mem' refused"), 7u);
}

TEST(Relay, AViewerThatHasNotConnectedCachesAtMostFourMiB) {
    REQUIRE_PEERS();
    auto options = testOptions();
    options.iceGatheringWaitMs = 500;
    std::atomic<int> n{0};
    // One key frame, then 1 MiB pictures: the fifth passes the session's bound.
    FfmpegLibdatachannelRelay relay(options, [&](const CameraConfig&, const CameraCredentials&) {
        return std::make_unique<MemorySource>([&]() -> std::optional<VideoPacket> {
            std::this_thread::sleep_for(20ms);
            const int i = n++;
            return picture(i == 0, 1 << 20, i * 0.04);
        });
    });
    CameraConfig camera;
    camera.id = "mem";
    camera.url = "rtsp://127.0.0.1:9/none";
    kordo::testsupport::LogCapture log;
    const auto opened = relay.openSession(camera, {}, kSilentOffer);
    ASSERT_TRUE(std::holds_alternative<OpenedSession>(opened)) << std::get<std::string>(opened);
    const auto id = std::get<OpenedSession>(opened).sessionId;
    const std::string bound = "[CameraRelay] viewer " + id + " waited past 4194304 bytes of pictures; caching "
                              "restarts at the next key frame";
    for (int i = 0; i < 100 && log.count(bound) == 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.count(spdlog::level::warn, bound), 1u);
    EXPECT_EQ(relay.sessionState(id), "live");
}

// Pictures come in a burst far faster than the connection sends them: the
// send buffer passes its bound, pictures are dropped and sending resumes at
// a key frame, so the viewer goes on decoding.
TEST(Relay, CongestedSendBufferDropsUntilTheNextKeyFrame) {
    REQUIRE_PEERS();
    Camera camera;
    auto group = recordGroupOfPictures(camera.config());
    ASSERT_GE(group.size(), 5u);
    // Filler data makes a burst picture large without changing what it shows.
    const auto padded = [](VideoPacket p) {
        const std::uint8_t head[] = {0, 0, 0, 1, 0x0c};
        p.data.insert(p.data.end(), std::begin(head), std::end(head));
        p.data.insert(p.data.end(), 100000, 0xff);
        p.data.push_back(0x80);
        return p;
    };
    std::atomic<bool> burst{false};
    std::atomic<int> n{0};
    std::atomic<int> burstLeft{50};
    FfmpegLibdatachannelRelay relay(testOptions(), [&](const CameraConfig&, const CameraCredentials&) {
        return std::make_unique<MemorySource>([&]() -> std::optional<VideoPacket> {
            const bool inBurst = burst && burstLeft-- > 0;
            if (!inBurst) std::this_thread::sleep_for(40ms);
            const int i = n++;
            VideoPacket p = group[static_cast<std::size_t>(i) % group.size()];
            p.timestamp = i * 0.04;
            return inBurst ? padded(std::move(p)) : p;
        });
    });
    CameraConfig memory = camera.config("mem");
    kordo::testsupport::LogCapture log;
    Viewer viewer("h264", 60);
    const auto opened = relay.openSession(memory, {}, viewer.offer());
    ASSERT_TRUE(std::holds_alternative<OpenedSession>(opened)) << std::get<std::string>(opened);
    const auto id = std::get<OpenedSession>(opened).sessionId;
    viewer.answer(std::get<OpenedSession>(opened).answer);
    for (int i = 0; i < 150 && log.count("[CameraRelay] viewer " + id + " connected") == 0; ++i)
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(log.count("[CameraRelay] viewer " + id + " connected"), 1u);
    burst = true;
    const auto result = viewer.result();
    EXPECT_GE(log.count(spdlog::level::warn, "[CameraRelay] viewer " + id +
                                                 " send buffer passed 2097152 bytes; resuming at the next key frame"),
              1u);
    EXPECT_GE(result.value("frames", 0), 60) << result.dump();
    EXPECT_EQ(result.value("width", 0), 320);
    EXPECT_EQ(relay.sessionState(id), "live");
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
