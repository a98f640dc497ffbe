// What the real kordo fetches over HTTP for cameras and maps, and how it
// reads what comes back: every such fetch held to the outbound policy (a
// local peer gets nothing until an allow-list entry admits it), and the
// answers of cameras that refuse a sign-in with a bare 400 or acknowledge a
// PTZ command with an empty reply; with the bounds of snapshots and of one
// user's media tickets.

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"
#include "security/auth/AuthManager.h"
#include "support/LoopbackHttpServer.h"
#include "support/PortReservation.h"
#include "support/ProcessSupport.h"

namespace {

using namespace std::chrono_literals;
using kordo::testsupport::LoopbackHttpServer;
using kordo::testsupport::ReceivedRequest;
using nlohmann::json;
namespace fs = std::filesystem;

// Only the JPEG start and end markers are real here. The tests check statuses, listings and files,
// and never decode the picture.
const std::string kJpeg = "\xff\xd8" "picture\xff\xd9";
// The eight bytes are the PNG signature, which marks the tile as a PNG by its content; the handler
// sends no Content-Type with it.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "tile";

// Puts the gateway between peers that count what reaches them: a LoopbackHttpServer inside the
// test process for pictures, streams and tiles, and the ONVIF simulator as a child process for
// SOAP. Both must be running before the gateway gets its cameras, since their ports are part of
// the camera addresses.
class OutboundFetchProcessTest : public kordo_test::RunningGatewayTest {
protected:
    OutboundFetchProcessTest() : RunningGatewayTest("kordo-outbound-fetch") {}

    // The ONVIF device simulator on a port of its own, with extra flags.
    std::string startOnvif(std::optional<kordo::testsupport::ChildProcess>& slot, const std::vector<std::string>& flags,
                           const std::string& tag) {
        const auto port = kordo::testsupport::reserveTcpPort();
        std::vector<std::string> argv{"/usr/bin/python3", kordo_test::kPeersDir + "/onvif_device.py", "--port",
                                      std::to_string(port)};
        argv.insert(argv.end(), flags.begin(), flags.end());
        // The caller owns the slot, so the simulator lives as long as the test that started it and
        // not just for this call.
        slot.emplace(dir_, argv, std::map<std::string, std::string>{}, tag);
        // A method that returns a value cannot use ASSERT_TRUE, so a simulator that fails to start
        // is recorded here and the test goes on.
        EXPECT_TRUE(slot->waitForOutput("READY", 30s)) << slot->output();
        onvifPort_ = port;
        return "http://127.0.0.1:" + std::to_string(port) + "/onvif/device_service";
    }

    // SOAP calls the simulator has received so far.
    std::size_t onvifCalls(std::uint16_t port) const {
        // The count is read over the simulator's plain HTTP side. Asking must not raise it, or the
        // check that a refused fetch leaves the count unchanged would fail. No reply counts as
        // zero.
        const auto reply = kordo::testsupport::httpRequest(port, "GET", "/requests");
        return reply ? json::parse(reply->body, nullptr, false).size() : 0;
    }

    kordo::testsupport::HttpReply get(const std::string& target) const {
        const auto reply = kordo::testsupport::httpRequest(port_, "GET", target);
        return reply ? *reply : kordo::testsupport::HttpReply{};
    }

    // Holds the port of the simulator started last, so a test copies it right after startOnvif().
    std::uint16_t onvifPort_ = 0;
};

// The same doors are tried twice on one running gateway, first under the default policy and then
// with the peer allowed. Both the answer and the peer's request count are checked, because an
// error status alone would not prove that nothing was sent.
TEST_F(OutboundFetchProcessTest, EveryCameraAndTileFetchFollowsTheOutboundPolicy) {
    LoopbackHttpServer peer([](const ReceivedRequest& r) {
        // rfind with position 0 tests for a prefix, so one branch serves every tile whatever its
        // zoom, column and row.
        if (r.target.rfind("/tiles/", 0) == 0) return LoopbackHttpServer::reply(200, kPng);
        if (r.target == "/still.jpg") return LoopbackHttpServer::reply(200, kJpeg, {{"Content-Type", "image/jpeg"}});
        if (r.target == "/video.mjpg")
            return LoopbackHttpServer::reply(200, "--b\r\nContent-Type: image/jpeg\r\n\r\n" + kJpeg + "\r\n--b--",
                                             {{"Content-Type", "multipart/x-mixed-replace; boundary=b"}});
        if (r.target.rfind("/live/index.m3u8", 0) == 0)
            return LoopbackHttpServer::reply(200, "#EXTM3U\n", {{"Content-Type", "application/vnd.apple.mpegurl"}});
        if (r.target == "/clip.mp4") return LoopbackHttpServer::reply(200, "clip-bytes", {{"Content-Type", "video/mp4"}});
        return LoopbackHttpServer::reply(404);
    });
    std::optional<kordo::testsupport::ChildProcess> device;
    const std::string onvif = startOnvif(device, {}, "onvif");
    const std::uint16_t devicePort = onvifPort_;
    const json cameras = json::array({
        {{"id", "still"}, {"kind", "mjpeg"}, {"url", peer.base() + "/video.mjpg"}, {"snapshotUrl", peer.base() + "/still.jpg"}},
        {{"id", "mj"}, {"kind", "mjpeg"}, {"url", peer.base() + "/video.mjpg"}},
        {{"id", "hls"}, {"kind", "hls"}, {"url", peer.base() + "/live/index.m3u8"}},
        {{"id", "clip"}, {"kind", "file"}, {"url", peer.base() + "/clip.mp4"}},
    });
    // No outboundHttp section: the default policy.
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject(
        {{"cameras", cameras},
         {"maps", {{"source", "selfHosted"}, {"urlTemplate", peer.base() + "/tiles/{z}/{x}/{y}.png"}}}})));
    json withDome = cameras;
    withDome.push_back({{"id", "dome"}, {"kind", "onvif"}, {"url", "rtsp://127.0.0.1:1/main"}, {"username", "op"},
                        {"password", "pw"}, {"ptz", true}, {"onvifUrl", onvif}, {"profileToken", "main"}});
    ASSERT_EQ(requestAs(bearer_, "PUT", "/api/config/cameras", json{{"cameras", withDome}}).status, 200);

    // Each door that fetches: how it is asked, and its answer when refused and when admitted.
    const struct {
        const char* door;
        std::function<kordo::testsupport::HttpReply()> ask;
        // Tells which peer's counter belongs to the door: the ONVIF simulator's when true, the
        // loopback server's when false.
        bool soap;
        int refused;
        int admitted;
    } doors[] = {
        {"tile proxy", [&] { return requestAs(bearer_, "GET", "/api/maps/tiles/1/0/1"); }, false, 502, 200},
        {"still snapshot", [&] { return requestAs(bearer_, "POST", "/api/cameras/still/snapshot", json::object()); },
         false, 502, 201},
        {"MJPEG snapshot", [&] { return requestAs(bearer_, "POST", "/api/cameras/mj/snapshot", json::object()); },
         false, 502, 201},
        {"media proxy, HLS",
         [&] {
             const auto session = requestAs(bearer_, "POST", "/api/cameras/hls/session");
             // If no session was opened, the path "/none" takes the place of the media URL, so the
             // failure shows up as a wrong status under the name of this door.
             return get(json::parse(session.body).value("mediaUrl", std::string("/none")));
         },
         false, 502, 200},
        {"media proxy, file",
         [&] {
             const auto session = requestAs(bearer_, "POST", "/api/cameras/clip/session");
             return get(json::parse(session.body).value("mediaUrl", std::string("/none")));
         },
         false, 502, 200},
        {"ONVIF probe",
         [&] {
             return requestAs(bearer_, "POST", "/api/config/cameras/probe",
                              json{{"xaddr", onvif}, {"username", "op"}, {"password", "pw"}});
         },
         true, 502, 200},
        {"PTZ command", [&] { return requestAs(bearer_, "POST", "/api/cameras/dome/ptz", json{{"action", "stop"}}); },
         true, 502, 200},
        {"PTZ presets", [&] { return requestAs(bearer_, "GET", "/api/cameras/dome/ptz/presets"); }, true, 502, 200},
    };
    const auto peerSeen = [&](bool soap) { return soap ? onvifCalls(devicePort) : peer.requests().size(); };
    // The refused round has to come first, since the allow entry is saved in between and stays in
    // force. The gateway is not restarted, so the new policy must apply to fetches at once.
    for (const bool admitted : {false, true}) {
        if (admitted) {
            const auto saved = requestAs(bearer_, "PUT", "/api/config/outbound-http", json{{"allow", {"127.0.0.1"}}});
            ASSERT_EQ(saved.status, 200) << saved.body;
        }
        for (const auto& d : doors) {
            const auto before = peerSeen(d.soap);
            const auto reply = d.ask();
            EXPECT_EQ(reply.status, admitted ? d.admitted : d.refused) << d.door << ": " << reply.body;
            // Refused means that not one request arrived: a count of 4 must still be 4. Admitted
            // means at least one more, without fixing how many requests a door needs.
            EXPECT_EQ(peerSeen(d.soap) > before, admitted) << d.door;
            if (!admitted) {
                EXPECT_NE(reply.body.find("outbound HTTP settings"), std::string::npos) << d.door << ": " << reply.body;
            }
        }
    }
    // The quote closes right after the port, so the log entry names the upstream's origin and
    // leaves out the tile path.
    EXPECT_NE(kordo_->output().find("[MapService] Tile upstream 'http://127.0.0.1:" + std::to_string(peer.port()) +
                                    "' refused by the outbound HTTP settings"),
              std::string::npos);
}

TEST_F(OutboundFetchProcessTest, CameraAnswersAndTheBoundsOfSnapshotsAndTickets) {
    LoopbackHttpServer peer([](const ReceivedRequest& r) {
        if (r.target == "/still.jpg") return LoopbackHttpServer::reply(200, kJpeg, {{"Content-Type", "image/jpeg"}});
        if (r.target.rfind("/live/index.m3u8", 0) == 0) return LoopbackHttpServer::reply(200, "#EXTM3U\n");
        return LoopbackHttpServer::reply(404);
    });
    std::optional<kordo::testsupport::ChildProcess> device;
    const std::string onvif = startOnvif(device, {"--bare-refusals", "--empty-ptz-replies"}, "onvif-terse");
    // A full snapshot store, as ten thousand earlier snapshots left it.
    const auto snapshots = data() / "camera_snapshots";
    // The store is filled before the gateway starts, so that it finds a full index when it comes
    // up.
    fs::create_directories(snapshots);
    json index = json::array();
    for (int i = 0; i < 10000; ++i)
        index.push_back({{"id", "still-old-" + std::to_string(i)}, {"cameraId", "still"}, {"takenAt", ""}, {"user", "op"},
                         {"alarmId", ""}, {"note", ""}, {"file", "still-old-" + std::to_string(i) + ".jpg"}});
    // The stream is a temporary that closes at the end of the statement, so the index is
    // completely on disk before the gateway is started.
    std::ofstream(snapshots / "index.json") << index.dump(1);
    // Only the oldest entry gets a real picture, because it is the one whose file must be gone
    // once a new snapshot is taken.
    std::ofstream(snapshots / "still-old-0.jpg") << kJpeg;
    const json cameras = json::array({
        {{"id", "still"}, {"kind", "mjpeg"}, {"url", peer.base() + "/v.mjpg"}, {"snapshotUrl", peer.base() + "/still.jpg"}},
        {{"id", "hls"}, {"kind", "hls"}, {"url", peer.base() + "/live/index.m3u8"}},
    });
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(
        kordo_test::loopbackProject({{"cameras", cameras}, {"outboundHttp", {{"allow", {"127.0.0.1"}}}}})));
    auto accounts = kordo_test::accountStore(data());
    ASSERT_TRUE(accounts->addUser("vera", "Correct-Horse-43", "Viewer"));
    ASSERT_TRUE(accounts->saveUsers());
    const std::string viewer = kordo_test::bearerOf(*accounts, "vera", "Viewer");

    // A camera that refuses a sign-in with a bare 400 refused the sign-in; it was reached.
    const auto wrong = requestAs(bearer_, "POST", "/api/config/cameras/probe",
                                 json{{"xaddr", onvif}, {"username", "op"}, {"password", "no"}});
    EXPECT_EQ(wrong.status, 422) << wrong.body;
    EXPECT_EQ(json::parse(wrong.body).value("kind", ""), "unauthorized") << wrong.body;
    const auto right = requestAs(bearer_, "POST", "/api/config/cameras/probe",
                                 json{{"xaddr", onvif}, {"username", "op"}, {"password", "pw"}});
    // The same device accepts the right password, so the 422 above came from the sign-in and not
    // from the way this camera answers.
    EXPECT_EQ(right.status, 200) << right.body;

    // An empty 200 acknowledges a PTZ command; the camera stays healthy.
    json withDome = cameras;
    withDome.push_back({{"id", "dome"}, {"kind", "onvif"}, {"url", "rtsp://127.0.0.1:1/main"}, {"username", "op"},
                        {"password", "pw"}, {"ptz", true}, {"onvifUrl", onvif}, {"profileToken", "main"}});
    ASSERT_EQ(requestAs(bearer_, "PUT", "/api/config/cameras", json{{"cameras", withDome}}).status, 200);
    for (const json& command : {json{{"action", "move"}, {"pan", 0.5}}, json{{"action", "stop"}},
                                json{{"action", "preset"}, {"preset", "1"}}}) {
        const auto moved = requestAs(bearer_, "POST", "/api/cameras/dome/ptz", command);
        EXPECT_EQ(moved.status, 200) << command.dump() << ": " << moved.body;
    }

    // At the snapshot bound the oldest makes room for the new one.
    const auto taken = requestAs(bearer_, "POST", "/api/cameras/still/snapshot", json::object());
    ASSERT_EQ(taken.status, 201) << taken.body;
    const auto listed = json::parse(requestAs(viewer, "GET", "/api/camera-snapshots").body)["snapshots"];
    // One snapshot in and one out keeps the list at 10000. It runs from new to old: index 0 is the
    // picture just taken, and index 9999 is still-old-1, because still-old-0 made room.
    ASSERT_EQ(listed.size(), 10000u);
    EXPECT_EQ(listed[0]["snapshotId"], json::parse(taken.body)["snapshotId"]);
    EXPECT_EQ(listed[9999]["snapshotId"], "still-old-1");
    EXPECT_FALSE(fs::exists(snapshots / "still-old-0.jpg"));
    // Without a sign-in the answer is 401 even for a picture that is gone, so a stranger cannot
    // learn which snapshots exist.
    EXPECT_EQ(get("/api/camera-snapshots/still-old-0.jpg").status, 401);
    EXPECT_EQ(requestAs(viewer, "GET", "/api/camera-snapshots/still-old-0.jpg").status, 404);
    EXPECT_EQ(requestAs(viewer, "GET", json::parse(taken.body)["url"].get<std::string>()).status, 200);

    // One user's tickets are bounded: past the bound their oldest stops working, others' do not.
    const auto session = [&](const std::string& bearer) {
        return json::parse(requestAs(bearer, "POST", "/api/cameras/hls/session").body).value("mediaUrl", std::string());
    };
    // This ticket is opened before all of the viewer's. If the bound were counted over all users
    // together, this one would be the first to go, and the last check would fail.
    const std::string admins = session(bearer_);
    std::vector<std::string> mine;
    // With 65 tickets one has to go: mine[0] stops working, while mine[1] to mine[64] make up the
    // 64 that may live at once. Checking mine[1] shows that no more than one was dropped.
    for (int i = 0; i < 65; ++i) mine.push_back(session(viewer));
    EXPECT_EQ(get(mine.back()).status, 200);
    EXPECT_NE(get(mine.front()).status, 200);
    EXPECT_EQ(get(mine[1]).status, 200);
    EXPECT_EQ(get(admins).status, 200);
}

}  // namespace
