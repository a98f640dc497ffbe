// Cameras through the real kordo: a project with one MJPEG camera, a second
// camera added over REST with its password kept in the secret store, the list
// with states, a snapshot, viewing through the ticket-checked media proxy
// (MJPEG, HLS playlist and segment, byte ranges of a file camera), and the
// refusals a browser or a lower role meets.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bootstrap/ProcessSupport.h"
#include "app/fixtures/GatewayFixture.h"
#include "security/auth/AuthManager.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kFrame = "\xff\xd8" "camera-frame\xff\xd9";

class CameraProcessTest : public kordo_test::RunningGatewayTest {
protected:
    CameraProcessTest() : RunningGatewayTest("kordo-cameras") {}

    void startCamera() {
        camera_.emplace(dir_, std::vector<std::string>{"/usr/bin/python3", kordo_test::kPeersDir + "/camera_http.py"},
                        std::map<std::string, std::string>{}, "camera");
        ASSERT_TRUE(camera_->waitForOutput("READY", 30s)) << camera_->output();
        const auto out = camera_->output();
        cameraBase_ = "http://127.0.0.1:" + out.substr(out.find("READY ") + 6, out.find('\n', out.find("READY ")) - out.find("READY ") - 6);
    }

    kordo_test::HttpReply get(const std::string& target, const std::map<std::string, std::string>& headers = {}) const {
        const auto reply = kordo_test::httpRequest(port_, "GET", target, headers);
        return reply ? *reply : kordo_test::HttpReply{};
    }

    std::optional<kordo_test::ChildProcess> camera_;
    std::string cameraBase_;
};

TEST_F(CameraProcessTest, AddSeeSnapshotAndViewThroughTheProxy) {
    ASSERT_NO_FATAL_FAILURE(startCamera());
    const json yard{{"id", "yard"}, {"kind", "mjpeg"}, {"url", cameraBase_ + "/video.mjpg?frames=3"}};
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject({{"cameras", json::array({yard})}})));
    auto accounts = kordo_test::accountStore(data());
    ASSERT_TRUE(accounts->addUser("vera", "Correct-Horse-43", "Viewer"));
    ASSERT_TRUE(accounts->saveUsers());
    const std::string viewer = kordo_test::bearerOf(*accounts, "vera", "Viewer");

    // Add a Digest-protected still camera, an HLS camera and a file camera over REST.
    const json cameras = json::array(
        {yard,
         {{"id", "gate"}, {"kind", "rtsp"}, {"url", "rtsp://127.0.0.1:1/x"}, {"username", "op"}, {"password", "pw"},
          {"snapshotUrl", cameraBase_ + "/auth/still.jpg"}},
         {{"id", "dock"}, {"kind", "hls"}, {"url", cameraBase_ + "/live/index.m3u8?token=abc"}},
         {{"id", "clip"}, {"kind", "file"}, {"url", cameraBase_ + "/clip.mp4"}}});
    EXPECT_EQ(requestAs("", "PUT", "/api/config/cameras", json{{"cameras", cameras}}).status, 401);
    EXPECT_EQ(requestAs(viewer, "PUT", "/api/config/cameras", json{{"cameras", cameras}}).status, 403);
    auto tooLong = cameras;
    tooLong[1]["id"] = std::string(49, 'g');
    EXPECT_EQ(requestAs(bearer_, "PUT", "/api/config/cameras", json{{"cameras", tooLong}}).status, 400);
    const auto saved = requestAs(bearer_, "PUT", "/api/config/cameras", json{{"cameras", cameras}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.headers.at("cache-control"), "no-store");
    const auto config = json::parse(saved.body);
    EXPECT_EQ(config["cameras"][1]["password"], "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
    EXPECT_EQ(config["relay"]["available"], false);
    {
        // The project holds a reference, never the password.
        std::ifstream file(data() / "arvane_project.json");
        const std::string text((std::istreambuf_iterator<char>(file)), {});
        EXPECT_EQ(text.find("\"pw\""), std::string::npos);
        EXPECT_NE(text.find("camera-gate-password"), std::string::npos);
    }

    const auto list = requestAs(viewer, "GET", "/api/cameras");
    ASSERT_EQ(list.status, 200) << list.body;
    const auto listed = json::parse(list.body)["cameras"];
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0]["state"], "online");
    EXPECT_EQ(listed[1]["state"], "relay-unavailable");
    EXPECT_EQ(listed[2]["playback"], "hls");
    EXPECT_FALSE(listed[0].contains("url"));
    EXPECT_EQ(requestAs("", "GET", "/api/cameras").status, 401);

    // Snapshots need TagWrite; the gate's picture comes through Digest.
    EXPECT_EQ(requestAs(viewer, "POST", "/api/cameras/gate/snapshot").status, 403);
    const auto shot = requestAs(bearer_, "POST", "/api/cameras/gate/snapshot", json{{"alarmId", "a-1"}});
    ASSERT_EQ(shot.status, 201) << shot.body;
    const auto record = json::parse(shot.body);
    const auto image = requestAs(viewer, "GET", record["url"].get<std::string>());
    EXPECT_EQ(image.status, 200);
    EXPECT_EQ(image.body, kFrame);
    EXPECT_EQ(image.headers.at("content-type"), "image/jpeg");
    const auto fromMjpeg = requestAs(bearer_, "POST", "/api/cameras/yard/snapshot");
    ASSERT_EQ(fromMjpeg.status, 201) << fromMjpeg.body;
    const auto snapshots = json::parse(requestAs(viewer, "GET", "/api/camera-snapshots?alarmId=a-1").body);
    ASSERT_EQ(snapshots["snapshots"].size(), 1u);
    EXPECT_EQ(snapshots["snapshots"][0]["cameraId"], "gate");
    EXPECT_TRUE(std::filesystem::exists(data() / "camera_snapshots" / "index.json"));

    // Viewing: a ticket per camera, checked on every media request.
    const auto opened = requestAs(viewer, "POST", "/api/cameras/yard/session");
    ASSERT_EQ(opened.status, 200) << opened.body;
    const auto session = json::parse(opened.body);
    EXPECT_EQ(session["mode"], "mjpeg");
    EXPECT_EQ(session["ttlSeconds"], 900);
    const auto mjpeg = get(session["mediaUrl"].get<std::string>());
    EXPECT_EQ(mjpeg.status, 200);
    EXPECT_EQ(mjpeg.headers.at("transfer-encoding"), "chunked");
    EXPECT_EQ(mjpeg.headers.at("x-content-type-options"), "nosniff");
    EXPECT_NE(mjpeg.headers.at("content-security-policy").find("sandbox"), std::string::npos);
    EXPECT_NE(mjpeg.body.find(kFrame), std::string::npos);
    const std::string ticket = session["ticket"];
    EXPECT_EQ(get("/api/cameras/dock/media/" + ticket).status, 401);  // a ticket of another camera
    EXPECT_EQ(get("/api/cameras/yard/media/" + std::string(32, '0')).status, 401);

    const auto hls = json::parse(requestAs(viewer, "POST", "/api/cameras/dock/session").body);
    const auto playlist = get(hls["mediaUrl"].get<std::string>());
    EXPECT_EQ(playlist.status, 200);
    EXPECT_EQ(playlist.headers.at("content-type"), "application/vnd.apple.mpegurl");
    EXPECT_NE(playlist.body.find("query=token=abc"), std::string::npos);
    const auto segment = get(hls["mediaUrl"].get<std::string>() + "/seg1.ts");
    EXPECT_EQ(segment.status, 200);
    EXPECT_EQ(segment.headers.at("content-type"), "video/mp2t");
    EXPECT_EQ(get(hls["mediaUrl"].get<std::string>() + "/" + std::string(201, 'a')).status, 400);
    EXPECT_EQ(get(hls["mediaUrl"].get<std::string>() + "/missing.ts").status, 502);

    const auto clip = json::parse(requestAs(viewer, "POST", "/api/cameras/clip/session").body);
    const auto range = get(clip["mediaUrl"].get<std::string>(), {{"Range", "bytes=100-199"}});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.headers.at("content-range"), "bytes 100-199/1000");
    EXPECT_EQ(get(clip["mediaUrl"].get<std::string>(), {{"Range", "bytes=0-1,5-6"}}).status, 200);

    // A camera may not put a page under the gateway's origin.
    json withPage = cameras;
    withPage[3]["url"] = cameraBase_ + "/page.html";
    ASSERT_EQ(requestAs(bearer_, "PUT", "/api/config/cameras", json{{"cameras", withPage}}).status, 200);
    const auto page = json::parse(requestAs(viewer, "POST", "/api/cameras/clip/session").body);
    EXPECT_EQ(get(page["mediaUrl"].get<std::string>()).status, 502);

    // Bounds and probes: a probe's user name over 128 bytes is refused before any work.
    EXPECT_EQ(requestAs(bearer_, "POST", "/api/config/cameras/probe",
                        json{{"xaddr", "http://127.0.0.1:1/onvif"}, {"username", std::string(129, 'u')}})
                  .status,
              400);
    const auto refusedProbe =
        requestAs(bearer_, "POST", "/api/config/cameras/probe", json{{"xaddr", "ftp://127.0.0.1/onvif"}});
    EXPECT_EQ(refusedProbe.status, 502);
    EXPECT_EQ(json::parse(refusedProbe.body)["kind"], "unreachable");
    EXPECT_EQ(requestAs("", "OPTIONS", "/api/cameras").status, 200);
    ASSERT_NO_FATAL_FAILURE(stopGateway());
}

TEST_F(CameraProcessTest, AnInvalidStoredSectionStartsWithoutCameras) {
    const json bad = json::array({{{"id", "Bad Id"}, {"kind", "mjpeg"}}});
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject({{"cameras", bad}})));
    const auto list = requestAs(bearer_, "GET", "/api/cameras");
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(json::parse(list.body)["cameras"].size(), 0u);
    EXPECT_NE(kordo_->output().find("[CameraController] stored cameras ignored"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(stopGateway());
}

}  // namespace
