// Live video through the real kordo: GStreamer's RTSP server is the camera,
// aiortc viewers post their offers over REST and decode the H.264 the relay
// forwards. One RTSP connection serves every viewer; the viewer bound, the
// sign-in and capability checks and a VP8-only browser are refused.

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"
#include "security/auth/AuthManager.h"
#include "support/PeerNamespace.h"
#include "support/PortReservation.h"
#include "support/ProcessSupport.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Looks for the FFmpeg library in the build tree first, and only then asks Python to import the
// peers' modules. The exit status is 0 only if every import works, and the output is discarded so
// that a skipped test stays quiet.
bool peersAvailable() {
    return std::filesystem::exists(KORDO_BINARY_DIR "/ffmpeg-lgpl/install/lib/libavformat.a") &&
           std::system("/usr/bin/python3 -c 'import aiortc, gi; gi.require_version(\"GstRtspServer\", \"1.0\"); "
                       "from gi.repository import GstRtspServer' >/dev/null 2>&1") == 0;
}

using kordo::testsupport::waitFor;

// The search goes on one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa". The log lines counted here do not overlap.
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// The tabs webrtc_browser.mjs reports, a JSON array at the end of its output.
void readTabs(const std::string& out, json& tabs) {
    // The array is taken from the first '[' to the last ']', so the script must print no bracket
    // ahead of it. The result goes out through a parameter because ASSERT_NE needs a function that
    // returns void.
    const auto open = out.find('[');
    ASSERT_NE(open, std::string::npos) << out;
    tabs = json::parse(out.substr(open, out.rfind(']') - open + 1));
}

// What a tab that watched the 320x240 camera and hung up must show.
void expectWatched(const json& tab) {
    // Each field has a default that fails its check, so a tab that reports an error in place of a
    // result shows up with its whole dump and not as a missing key. The 20 frames match the last
    // argument that the tests give the browser script.
    EXPECT_EQ(tab.value("status", 0), 200) << tab.dump();
    EXPECT_GE(tab.value("framesDecoded", 0), 20) << tab.dump();
    EXPECT_EQ(tab.value("frameWidth", 0), 320) << tab.dump();
    EXPECT_EQ(tab.value("frameHeight", 0), 240) << tab.dump();
    EXPECT_EQ(tab.value("closed", 0), 204) << tab.dump();
}

// Joins three processes: the RTSP camera, the gateway, and viewers that negotiate over REST and
// receive the video. The camera starts first because its URL goes into the project. What the
// viewers cannot see, such as how many RTSP connections were opened, the tests read from the
// gateway's log.
class VideoRelayProcessTest : public kordo_test::RunningGatewayTest {
protected:
    VideoRelayProcessTest() : RunningGatewayTest("kordo-video-relay") {}

    void startCamera() {
        const auto port = kordo::testsupport::reserveTcpPort();
        camera_.emplace(dir_, std::vector<std::string>{"/usr/bin/python3", kordo_test::kPeersDir + "/rtsp_camera.py",
                                                       std::to_string(port)},
                        std::map<std::string, std::string>{}, "camera");
        ASSERT_TRUE(camera_->waitForOutput("READY", 30s)) << camera_->output();
        cameraUrl_ = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
    }

    std::unique_ptr<kordo::testsupport::ChildProcess> viewer(const std::string& token, const std::string& tag,
                                                     std::vector<std::string> extra = {}) {
        // The viewer script wants the bare token, so everything up to the first blank is cut off:
        // "Bearer abc" becomes "abc". A string without a blank passes whole, since npos + 1 is 0.
        std::vector<std::string> argv{"/usr/bin/python3", kordo_test::kPeersDir + "/webrtc_viewer.py", "--gateway",
                                      "http://127.0.0.1:" + std::to_string(port_), "--camera", "yard", "--token", token.substr(token.find(' ') + 1),
                                      "--seconds", "30"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<kordo::testsupport::ChildProcess>(dir_, argv, std::map<std::string, std::string>{}, tag);
    }

    static json resultOf(kordo::testsupport::ChildProcess& process) {
        if (!process.waitForOutput("\"frames\"", 60s)) return json();
        const auto out = process.output();
        // The result line is recognised by its first key, so the viewer has to print "frames"
        // ahead of its other fields. The text up to the newline is parsed, and later output is
        // ignored.
        const auto start = out.find("{\"frames\"");
        return json::parse(out.substr(start, out.find('\n', start) - start));
    }

    std::string log() const { return kordo_->output(); }

    std::optional<kordo::testsupport::ChildProcess> camera_;
    std::string cameraUrl_;
};

// The steps build on each other: two viewers fill the bound, a third is refused, both leave, and
// only then can the upstream fall idle. The VP8 viewer and the new settings come last, so they do
// not disturb the counts taken from the log.
TEST_F(VideoRelayProcessTest, ViewersShareOneRtspConnectionWithinTheBound) {
    if (!peersAvailable()) GTEST_SKIP() << "needs the demux-only FFmpeg, aiortc and GStreamer's RTSP server";
    ASSERT_NO_FATAL_FAILURE(startCamera());
    const json yard{{"id", "yard"}, {"kind", "rtsp"}, {"url", cameraUrl_}};
    // Small values bring both limits within reach: two viewers fill the camera, and one second
    // without viewers closes the upstream.
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject(
        {{"cameras", json::array({yard})}, {"cameraRelay", {{"maxViewersPerCamera", 2}, {"idleSeconds", 1}}}})));
    auto accounts = kordo_test::accountStore(data());
    const std::string vera = kordo_test::bearerOf(*accounts, "vera", "Viewer");
    // A role without any capability separates the two refusals: bob is signed in and gets 403,
    // while a request without a token gets 401.
    accounts->addRole("Blind", {});
    ASSERT_TRUE(accounts->addUser("bob", "Correct-Horse-42", "Blind") && accounts->saveUsers());
    const std::string blind = kordo_test::bearerOf(*accounts, "bob", "Blind");

    const auto config = requestAs(bearer_, "GET", "/api/config/cameras");
    ASSERT_EQ(config.status, 200) << config.body;
    const auto relay = json::parse(config.body)["relay"];
    EXPECT_EQ(relay["available"], true) << config.body;
    EXPECT_EQ(relay["options"]["maxViewersPerCamera"], 2) << config.body;
    EXPECT_EQ(relay["options"]["idleSeconds"], 1) << config.body;

    // A complete H.264 offer, so that the refusals below come from the caller's rights or from the
    // viewer bound and never from the offer itself.
    const json offer{{"sdp", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=recvonly\r\n"
                             "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"}};
    EXPECT_EQ(requestAs("", "POST", "/api/cameras/yard/webrtc/offer", offer).status, 401);
    EXPECT_EQ(requestAs(blind, "POST", "/api/cameras/yard/webrtc/offer", offer).status, 403);
    // One byte more than 64 KiB (65536 + 1), sent by a user who may watch, so only the size can be
    // the reason for the 400.
    json huge{{"sdp", std::string(65537, 'v')}};
    EXPECT_EQ(requestAs(vera, "POST", "/api/cameras/yard/webrtc/offer", huge).status, 400);

    // Two browser tabs at once, kept open until the bound has been tried: on
    // a busy machine their 25 frames can be in before the third offer is made.
    const std::string release = (dir_ / "release-viewers").string();
    auto first = viewer(vera, "viewer1", {"--frames", "25", "--hold-until", release});
    auto second = viewer(vera, "viewer2", {"--frames", "25", "--hold-until", release});
    // The log shows when both viewers hold their places; their own results appear only at the end.
    // Trying the third offer earlier could find a place still free.
    ASSERT_TRUE(waitFor([&] { return occurrences(log(), "[CameraRelay] viewer ") >= 2 &&
                                                 occurrences(log(), " opened on 'yard'") >= 2; },
                                    60s))
        << log();
    const auto third = requestAs(vera, "POST", "/api/cameras/yard/webrtc/offer", offer);
    EXPECT_EQ(third.status, 503) << third.body << "\n" << log();
    EXPECT_EQ(json::parse(third.body)["error"], "relay is at its limit");
    EXPECT_NE(log().find("[StreamHub] viewer limit of 2 reached on 'yard'"), std::string::npos) << log();
    // The file's appearance lets the two held viewers finish. It is written only after the third
    // offer has been answered, because a viewer leaving earlier would free a place. The temporary
    // stream closes at once, so the file is complete.
    std::ofstream(release) << "done\n";

    for (auto* process : {first.get(), second.get()}) {
        const auto result = resultOf(*process);
        EXPECT_EQ(result.value("status", 0), 200) << process->output();
        EXPECT_GE(result.value("frames", 0), 25) << result.dump();
        EXPECT_EQ(result.value("width", 0), 320);
        EXPECT_EQ(result.value("height", 0), 240);
        EXPECT_EQ(result.value("closed", 0), 204);
    }
    // Two viewers have watched, yet the stream went live once: the second joined the connection
    // that the first had opened.
    EXPECT_EQ(occurrences(log(), "[StreamHub] 'yard' live"), 1u) << log();

    // Both closed their sessions: the upstream closes after the idle second.
    EXPECT_TRUE(waitFor([&] { return log().find("[StreamHub] 'yard' idle; upstream closed") !=
                                                 std::string::npos; },
                                    20s))
        << log();

    // A browser that offers only VP8: a failed offer, and no fault of the camera.
    auto vp8 = viewer(vera, "viewer3", {"--codec", "vp8"});
    const auto refused = resultOf(*vp8);
    EXPECT_EQ(refused.value("status", 0), 502) << refused.dump();
    EXPECT_EQ(refused["reply"]["error"], "browser cannot play H.264");
    const auto listed = json::parse(requestAs(bearer_, "GET", "/api/cameras").body)["cameras"];
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    // Neither the refused browser nor the closed idle upstream may count against the camera, so it
    // is still listed as online.
    EXPECT_EQ(listed[0]["state"], "online") << listed.dump();
    // The text is the part that the test passwords have in common, so bob's would be found in the
    // log as well.
    EXPECT_EQ(log().find("Correct-Horse"), std::string::npos);

    // New relay settings apply to the running relay.
    const auto saved = requestAs(bearer_, "PUT", "/api/config/cameras",
                                 json{{"cameras", json::array({yard})}, {"relay", {{"maxViewersPerCamera", 3}}}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    const auto after = json::parse(requestAs(bearer_, "GET", "/api/config/cameras").body)["relay"];
    EXPECT_EQ(after["options"]["maxViewersPerCamera"], 3) << after.dump();
    stopGateway();
}

TEST_F(VideoRelayProcessTest, ChromiumTabsDecodeH264FromOneRtspConnection) {
    if (!peersAvailable() || !kordo::testsupport::chromiumAvailable())
        GTEST_SKIP() << "needs the demux-only FFmpeg, GStreamer's RTSP server and Chromium with playwright-core";
    ASSERT_NO_FATAL_FAILURE(startCamera());
    const json yard{{"id", "yard"}, {"kind", "rtsp"}, {"url", cameraUrl_}};
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject({{"cameras", json::array({yard})}})));
    const std::string token = bearer_.substr(bearer_.find(' ') + 1);
    // The last two arguments are the number of tabs and the frames each has to decode; the checks
    // below expect the same 3 and 20.
    kordo::testsupport::ChildProcess browser(dir_,
                                     {"node", kordo_test::kPeersDir + "/webrtc_browser.mjs",
                                      "http://127.0.0.1:" + std::to_string(port_), "yard", token, "3", "20"},
                                     {}, "browser");
    EXPECT_EQ(browser.wait(120s), 0) << browser.output();
    json tabs;
    ASSERT_NO_FATAL_FAILURE(readTabs(browser.output(), tabs));
    ASSERT_EQ(tabs.size(), 3u) << tabs.dump();
    for (const auto& tab : tabs) expectWatched(tab);
    // Three tabs in one browser are three viewers for the relay, but they must still share one
    // RTSP connection.
    EXPECT_EQ(occurrences(log(), "[StreamHub] 'yard' live"), 1u) << log();
    stopGateway();
}

// The browser on a host of its own: a network namespace joined by a veth
// pair, with its default route through this host. The gateway listens only
// on its end of the pair, and the video crosses the pair as it would cross a
// network to an operator's machine.
TEST_F(VideoRelayProcessTest, ChromiumOnAnotherHostDecodesH264) {
    if (!peersAvailable() || !kordo::testsupport::chromiumAvailable())
        GTEST_SKIP() << "needs the demux-only FFmpeg, GStreamer's RTSP server and Chromium with playwright-core";
    kordo::testsupport::PeerNamespace operatorHost;
    // Setting up a network namespace can be impossible on a machine; the object then gives the
    // reason, and the test is skipped rather than failed.
    if (!operatorHost.unavailable().empty()) GTEST_SKIP() << operatorHost.unavailable();
    ASSERT_TRUE(operatorHost.addDefaultRoute());
    ASSERT_NO_FATAL_FAILURE(startCamera());
    const json yard{{"id", "yard"}, {"kind", "rtsp"}, {"url", cameraUrl_}};
    auto project = kordo_test::loopbackProject({{"cameras", json::array({yard})}});
    project["kordo"]["bindAddress"] = operatorHost.hostIp();
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(project));
    const std::string token = bearer_.substr(bearer_.find(' ') + 1);
    // "ip netns exec" runs the browser script inside the namespace, so its requests and its video
    // use that network and not this host's loopback.
    kordo::testsupport::ChildProcess browser(dir_,
                                     {"ip", "netns", "exec", operatorHost.name(), "node",
                                      kordo_test::kPeersDir + "/webrtc_browser.mjs",
                                      "http://" + operatorHost.hostIp() + ":" + std::to_string(port_), "yard", token,
                                      "2", "20"},
                                     {}, "browser");
    EXPECT_EQ(browser.wait(120s), 0) << browser.output();
    json tabs;
    ASSERT_NO_FATAL_FAILURE(readTabs(browser.output(), tabs));
    ASSERT_EQ(tabs.size(), 2u) << tabs.dump();
    for (const auto& tab : tabs) {
        expectWatched(tab);
        // The video reached the browser on its own host's address.
        EXPECT_EQ(tab.value("localAddress", ""), operatorHost.peerIp()) << tab.dump();
    }
    EXPECT_EQ(occurrences(log(), "[StreamHub] 'yard' live"), 1u) << log();
    stopGateway();
}

}  // namespace
