// The RTSP source against GStreamer's RTSP server as the camera.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/LogCapture.h"
#include "support/PeerProcess.h"
#include "support/PortReservation.h"
#include "video/relay/H264.h"
#include "video/relay/RtspSource.h"

namespace arvane::video {
namespace {

using namespace std::chrono_literals;

// Drives RtspSource over real RTSP against a Python GStreamer process on loopback and checks what
// open, readPacket and interrupt give back. Each test first passes REQUIRE_PEER, which skips it
// when FFmpeg is not built in or when the import probe here exits non-zero. It then starts an
// RtspCamera, whose extra arguments choose the behaviour under test, and builds a source from its
// config. The camera is declared before the source, so the source is destroyed first, while its
// peer still runs.
bool cameraPeerAvailable() {
    return std::system("/usr/bin/python3 -c 'import gi; gi.require_version(\"GstRtspServer\", \"1.0\"); "
                       "from gi.repository import GstRtspServer' >/dev/null 2>&1") == 0;
}

// The camera peer on a free loopback port, killed when the test ends.
struct RtspCamera {
    // Initialised before the constructor body runs, which needs the number for the peer's argument
    // list.
    std::uint16_t port = kordo::testsupport::reserveTcpPort();
    std::unique_ptr<kordo::testsupport::PeerProcess> process;
    explicit RtspCamera(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{"/usr/bin/python3", kordo::testsupport::peersDir() + "/rtsp_camera.py", std::to_string(port)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process = std::make_unique<kordo::testsupport::PeerProcess>(argv);
        // Returning only once the port accepts connections lets a test open the source at once. If
        // this throws, the process member is already built and is destroyed with its peer.
        if (!kordo::testsupport::waitForListener(port)) throw std::runtime_error("camera peer did not start");
    }
    CameraConfig config() const {
        CameraConfig c;
        c.id = "cam";
        c.url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
        return c;
    }
};

#define REQUIRE_PEER()                                                                          \
    if (!KORDO_HAVE_FFMPEG) GTEST_SKIP() << "the demux-only FFmpeg is not built";              \
    if (!cameraPeerAvailable()) GTEST_SKIP() << "GStreamer's RTSP server (python3-gi) is missing"

TEST(RtspSourceCamera, ReadsWholeAccessUnitsWithParameterSetsOnKeyFrames) {
    REQUIRE_PEER();
    RtspCamera camera;
    RtspSource source(camera.config(), {}, {"tcp", 5000, 5000});
    const auto opened = source.open();
    // The streamed message is evaluated only when the assertion fails, so std::get never meets the
    // wrong alternative on success.
    ASSERT_TRUE(std::holds_alternative<SourceInfo>(opened)) << std::get<SourceError>(opened).message;
    EXPECT_EQ(std::get<SourceInfo>(opened).codec, "h264");
    int keyFrames = 0;
    long sliceCount = 0;
    // Below any valid timestamp, so it marks that no picture has been read: the first packet
    // passes the order check and is the one that must start at 0.
    double last = -1;
    for (int i = 0; i < 60; ++i) {
        auto read = source.readPacket();
        ASSERT_TRUE(std::holds_alternative<VideoPacket>(read)) << std::get<SourceError>(read).message;
        const auto& p = std::get<VideoPacket>(read);
        EXPECT_GE(p.timestamp, last);
        if (last < 0) {
            EXPECT_EQ(p.timestamp, 0.0);
        }
        last = p.timestamp;
        const auto types = nalUnitTypes(p.data.data(), p.data.size());
        ASSERT_FALSE(types.empty());
        // Compared as equality, so both a missing flag and a false one fail.
        EXPECT_EQ(p.keyFrame, containsIdr(p.data.data(), p.data.size()));
        if (p.keyFrame) {
            ++keyFrames;
            EXPECT_TRUE(containsSps(p.data.data(), p.data.size()));
        }
        // One picture per access unit: the encoder cuts every picture into the
        // same number of slices, all IDR or none.
        const auto slices = std::count_if(types.begin(), types.end(), [](int t) { return t == 1 || t == 5; });
        const auto idr = std::count(types.begin(), types.end(), 5);
        EXPECT_TRUE(idr == 0 || idr == slices);
        // The first picture sets the slice count for the rest. Two pictures merged into one packet
        // would raise it, and a split picture would lower it.
        if (sliceCount == 0) sliceCount = slices;
        EXPECT_EQ(slices, sliceCount);
    }
    EXPECT_GE(keyFrames, 1);
    // Sixty pictures span 59 gaps of 0.04 s, so the last is due near 2.36 s; 1.5 leaves room for
    // an uneven start.
    EXPECT_GT(last, 1.5);  // 60 pictures at 25 a second
}

// A camera whose pictures pass the 8 MiB an access unit may hold: each is cut
// at the bound, the cut is logged once, and reading goes on.
TEST(RtspSourceCamera, AccessUnitsStopAtTheirBound) {
    REQUIRE_PEER();
    RtspCamera camera({"--oversize"});
    kordo::testsupport::LogCapture log;
    RtspSource source(camera.config(), {}, {"tcp", 10000, 10000});
    const auto opened = source.open();
    ASSERT_TRUE(std::holds_alternative<SourceInfo>(opened)) << std::get<SourceError>(opened).message;
    constexpr std::size_t kBound = 8388608;
    for (int i = 0; i < 3; ++i) {
        auto read = source.readPacket();
        ASSERT_TRUE(std::holds_alternative<VideoPacket>(read)) << std::get<SourceError>(read).message;
        const auto& p = std::get<VideoPacket>(read);
        EXPECT_TRUE(p.keyFrame);
        EXPECT_LE(p.data.size(), kBound + 1024) << "parameter sets aside, no more than the bound";
        // With the check above, the size must lie between 8323072 and 8389632 bytes, so a picture
        // cut far too early fails as well.
        EXPECT_GT(p.data.size(), kBound - 65536);
    }
    // Three oversized pictures were read, yet the warning must appear once.
    EXPECT_EQ(log.count(spdlog::level::warn, "[StreamHub] 'cam' access unit passed 8388608 bytes; the excess is dropped"),
              1u);
}

TEST(RtspSourceCamera, SignInRefusedAndAcceptedWithEncodedPassword) {
    REQUIRE_PEER();
    RtspCamera camera({"--user", "op", "--password", "p@ss w"});
    {
        // The inner block destroys the refused source before the second sign-in starts.
        RtspSource source(camera.config(), {"op", "wrong"}, {"tcp", 5000, 5000});
        const auto opened = source.open();
        ASSERT_TRUE(std::holds_alternative<SourceError>(opened));
        const auto& error = std::get<SourceError>(opened);
        EXPECT_EQ(error.kind, SourceErrorKind::Unauthorized);
        // rfind with position 0 matches only at the start, so this is a prefix test: the message
        // must open with host and port.
        EXPECT_EQ(error.message.rfind("cannot open 127.0.0.1:" + std::to_string(camera.port) + ": ", 0), 0u)
            << error.message;
        EXPECT_EQ(error.message.find("wrong"), std::string::npos);
    }
    // The @ and the space cannot stand unescaped in the user part of a URL; an @ there would be
    // taken for the start of the host.
    RtspSource source(camera.config(), {"op", "p@ss w"}, {"tcp", 5000, 5000});
    const auto opened = source.open();
    ASSERT_TRUE(std::holds_alternative<SourceInfo>(opened)) << std::get<SourceError>(opened).message;
}

TEST(RtspSourceCamera, OtherCodecIsUnsupported) {
    REQUIRE_PEER();
    RtspCamera camera({"--codec", "vp8"});
    RtspSource source(camera.config(), {}, {"tcp", 5000, 5000});
    const auto opened = source.open();
    ASSERT_TRUE(std::holds_alternative<SourceError>(opened));
    EXPECT_EQ(std::get<SourceError>(opened).kind, SourceErrorKind::Unsupported);
    EXPECT_EQ(std::get<SourceError>(opened).message, "camera sends vp8, not H.264");
}

TEST(RtspSourceCamera, InterruptEndsABlockedReadAndUnreachableFailsFast) {
    REQUIRE_PEER();
    // At one picture a second, the reader is most likely waiting when the interrupt comes after
    // 300 ms.
    RtspCamera camera({"--fps", "1"});
    RtspSource source(camera.config(), {}, {"tcp", 5000, 30000});
    ASSERT_TRUE(std::holds_alternative<SourceInfo>(source.open()));
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        source.interrupt();
    });
    std::variant<VideoPacket, SourceError> read;
    // Pictures that arrive before the interrupt are discarded. The loop ends on the first error,
    // so the SourceError read below is certain to be there.
    do read = source.readPacket();
    while (std::holds_alternative<VideoPacket>(read));
    stopper.join();
    EXPECT_EQ(std::get<SourceError>(read).message, "closed");

    CameraConfig nowhere;
    nowhere.id = "gone";
    // Nothing is started on this port, so the connection has no listener to reach.
    nowhere.url = "rtsp://127.0.0.1:" + std::to_string(kordo::testsupport::reserveTcpPort()) + "/live";
    RtspSource refused(nowhere, {"u", "secret"}, {"tcp", 1000, 1000});
    const auto opened = refused.open();
    ASSERT_TRUE(std::holds_alternative<SourceError>(opened));
    EXPECT_EQ(std::get<SourceError>(opened).kind, SourceErrorKind::Unavailable);
    EXPECT_EQ(std::get<SourceError>(opened).message.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace arvane::video
