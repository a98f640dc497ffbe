// Cameras through the real kordo: a project with one MJPEG camera, a second
// camera added over REST with its password kept in the secret store, the list
// with states, a snapshot, viewing through the ticket-checked media proxy
// (MJPEG, HLS playlist and segment, byte ranges of a file camera), and the
// refusals a browser or a lower role meets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/fixtures/GatewayFixture.h"
#include "security/auth/AuthManager.h"
#include "support/PortReservation.h"
#include "support/ProcessSupport.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The bytes open and close with the JPEG start and end markers, and the tests only compare them,
// so the text between need not decode as a picture. The literal is cut after \xd8 because a hex
// escape swallows the hex digits that follow it: the "ca" of "camera" would otherwise become part
// of the escape.
const std::string kFrame = "\xff\xd8" "camera-frame\xff\xd9";
// The cameras here are local peers, which the outbound policy admits only by an allow-list entry.
const json kLocalPeers = {{"allow", {"127.0.0.1"}}};

// Pairs the gateway of the base class with a Python HTTP camera. A test starts the camera first,
// because the project handed to the gateway needs the camera's port in its URLs. Requests then go
// two ways: requestAs() takes the bearer to send and serves the REST calls, while get() and
// openStream() send none and rely on the ticket inside a media URL.
class CameraProcessTest : public kordo_test::RunningGatewayTest {
protected:
    CameraProcessTest() : RunningGatewayTest("kordo-cameras") {}

    // The fatal check returns from this method alone, so a test has to wrap the call in
    // ASSERT_NO_FATAL_FAILURE or it would go on with an empty cameraBase_.
    void startCamera() {
        camera_.emplace(dir_, std::vector<std::string>{"/usr/bin/python3", kordo_test::kPeersDir + "/camera_http.py"},
                        std::map<std::string, std::string>{}, "camera");
        ASSERT_TRUE(camera_->waitForOutput("READY", 30s)) << camera_->output();
        const auto out = camera_->output();
        // The port is read from the camera's own output: in "READY 40123\n" the word starts at 0
        // and the newline is at 11, so 11 - 0 - 6 leaves the five digits. The newline is searched
        // from READY onwards, so earlier lines do not disturb the count.
        cameraBase_ = "http://127.0.0.1:" + out.substr(out.find("READY ") + 6, out.find('\n', out.find("READY ")) - out.find("READY ") - 6);
    }

    // Adds no Authorization header, so what a media URL yields here it yields on its ticket alone.
    // A request without a reply becomes a default reply, which spares callers the test for an
    // empty optional.
    kordo::testsupport::HttpReply get(const std::string& target, const std::map<std::string, std::string>& headers = {}) const {
        const auto reply = kordo::testsupport::httpRequest(port_, "GET", target, headers);
        return reply ? *reply : kordo::testsupport::HttpReply{};
    }

    // Sends a GET and reads only the status line; the connection stays open
    // (an unread stream) until the socket is closed.
    int openStream(const std::string& target, int& status) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A gateway that accepts the connection but never answers would block recv() for good;
        // after 20 seconds the read gives up instead.
        timeval timeout{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Zero means no answer: a failed connect, a timeout and a short read all leave it so. The
        // descriptor is returned in those cases too, and closing it is the caller's duty.
        status = 0;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return fd;
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // Twelve bytes just hold "HTTP/1.1 200": the version takes offsets 0 to 7, the blank 8 and
        // the code 9 to 11. MSG_WAITALL below gathers them even when the line arrives in pieces.
        char head[12] = {};
        if (::recv(fd, head, sizeof(head), MSG_WAITALL) == static_cast<ssize_t>(sizeof(head)))
            status = std::atoi(std::string(head + 9, 3).c_str());
        return fd;
    }

    std::optional<kordo::testsupport::ChildProcess> camera_;
    std::string cameraBase_;
};

// One gateway run carries all the steps, so their order matters: the cameras saved over REST feed
// the list, the snapshots and the sessions after them, and the clip camera's address is replaced
// only once the range requests are done with it.
TEST_F(CameraProcessTest, AddSeeSnapshotAndViewThroughTheProxy) {
    ASSERT_NO_FATAL_FAILURE(startCamera());
    // get() hands back a whole reply, so the stream behind it has to end, hence frames=3. The test
    // of the stream bound asks for frames=0 instead and never reads its streams out.
    const json yard{{"id", "yard"}, {"kind", "mjpeg"}, {"url", cameraBase_ + "/video.mjpg?frames=3"}};
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject({{"cameras", json::array({yard})}, {"outboundHttp", kLocalPeers}})));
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
    // The administrator's save below sends the same cameras and succeeds, so these two refusals
    // come from who is asking and not from the content.
    EXPECT_EQ(requestAs("", "PUT", "/api/config/cameras", json{{"cameras", cameras}}).status, 401);
    EXPECT_EQ(requestAs(viewer, "PUT", "/api/config/cameras", json{{"cameras", cameras}}).status, 403);
    auto tooLong = cameras;
    tooLong[1]["id"] = std::string(49, 'g');
    EXPECT_EQ(requestAs(bearer_, "PUT", "/api/config/cameras", json{{"cameras", tooLong}}).status, 400);
    const json relay{{"iceServers", json::array({{{"urls", "turn:127.0.0.1"}, {"username", "t"}, {"credential", "turnpw"}}})}};
    const auto saved = requestAs(bearer_, "PUT", "/api/config/cameras", json{{"cameras", cameras}, {"relay", relay}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.headers.at("cache-control"), "no-store");
    const auto config = json::parse(saved.body);
    // The stored password is answered as a mask of three UTF-8 characters, three bytes each. The
    // password itself has two letters, so the mask does not follow its length.
    EXPECT_EQ(config["cameras"][1]["password"], "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
    // The relay runs wherever the demux-only FFmpeg was built.
    const bool relayUp = std::filesystem::exists(KORDO_BINARY_DIR "/ffmpeg-lgpl/install/lib/libavformat.a");
    EXPECT_EQ(config["relay"]["available"], relayUp) << config["relay"].dump();
    {
        // The project holds a reference, never the password.
        std::ifstream file(data() / "arvane_project.json");
        const std::string text((std::istreambuf_iterator<char>(file)), {});
        // The quotes belong to the search: they match a JSON string that is exactly pw, not those
        // two letters inside a longer word. The relay credential is distinctive enough to be
        // searched bare.
        EXPECT_EQ(text.find("\"pw\""), std::string::npos);
        EXPECT_EQ(text.find("turnpw"), std::string::npos);
        // The reference is built from where the secret belongs: 0 is the position of the only ICE
        // server, and the next name carries the camera id "gate".
        EXPECT_NE(text.find("camera-relay-ice-0-credential"), std::string::npos);
        EXPECT_NE(text.find("camera-gate-password"), std::string::npos);
    }

    const auto list = requestAs(viewer, "GET", "/api/cameras");
    ASSERT_EQ(list.status, 200) << list.body;
    const auto listed = json::parse(list.body)["cameras"];
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0]["state"], "online");
    // The gate's RTSP address points at port 1, where no camera is started, so a working relay
    // reports it offline. Without the relay the state names that cause instead of blaming the
    // camera.
    EXPECT_EQ(listed[1]["state"], relayUp ? "offline" : "relay-unavailable");
    EXPECT_EQ(listed[2]["playback"], "hls");
    EXPECT_FALSE(listed[0].contains("url"));
    EXPECT_EQ(requestAs("", "GET", "/api/cameras").status, 401);

    // Snapshots need TagWrite; the gate's picture comes through Digest.
    EXPECT_EQ(requestAs(viewer, "POST", "/api/cameras/gate/snapshot").status, 403);
    // The alarm id ties this snapshot to a-1. The yard snapshot taken later has none, which is why
    // the filtered list further down must hold exactly one entry.
    const auto shot = requestAs(bearer_, "POST", "/api/cameras/gate/snapshot", json{{"alarmId", "a-1"}});
    ASSERT_EQ(shot.status, 201) << shot.body;
    const auto record = json::parse(shot.body);
    const auto image = requestAs(viewer, "GET", record["url"].get<std::string>());
    EXPECT_EQ(image.status, 200);
    EXPECT_EQ(image.body, kFrame);
    EXPECT_EQ(image.headers.at("content-type"), "image/jpeg");
    // The yard camera has no snapshotUrl, so its still has to come out of the MJPEG stream.
    const auto fromMjpeg = requestAs(bearer_, "POST", "/api/cameras/yard/snapshot");
    ASSERT_EQ(fromMjpeg.status, 201) << fromMjpeg.body;
    const auto snapshots = json::parse(requestAs(viewer, "GET", "/api/camera-snapshots?alarmId=a-1").body);
    ASSERT_EQ(snapshots["snapshots"].size(), 1u);
    EXPECT_EQ(snapshots["snapshots"][0]["cameraId"], "gate");
    EXPECT_TRUE(std::filesystem::exists(data() / "camera_snapshots" / "index.json"));
    // The picture is removed behind the gateway's back while the index written earlier stays in
    // place; the answer must be a plain 404.
    std::filesystem::remove(data() / "camera_snapshots" / (record["snapshotId"].get<std::string>() + ".jpg"));
    EXPECT_EQ(requestAs(viewer, "GET", record["url"].get<std::string>()).status, 404);
    // %2F is an encoded slash, so the name would lead up to the index file. That file was just
    // shown to exist, so a 404 here is a refusal and not a missing file.
    const int traversal = requestAs(viewer, "GET", "/api/camera-snapshots/..%2Findex.json").status;
    EXPECT_TRUE(traversal == 400 || traversal == 404) << traversal;
    // Closing a session that does not exist succeeds, so a viewer may hang up twice without
    // meeting an error.
    EXPECT_EQ(requestAs(viewer, "DELETE", "/api/cameras/gate/webrtc/nosuch").status, 204);
    EXPECT_EQ(json::parse(requestAs(viewer, "GET", "/api/cameras/gate/webrtc/nosuch").body)["state"], "closed");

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
    // The frame is searched for and not compared with the whole body, because the multipart
    // boundaries and part headers surround it.
    EXPECT_NE(mjpeg.body.find(kFrame), std::string::npos);
    const std::string ticket = session["ticket"];
    EXPECT_EQ(get("/api/cameras/dock/media/" + ticket).status, 401);  // a ticket of another camera
    EXPECT_EQ(get("/api/cameras/yard/media/" + std::string(32, '0')).status, 401);

    const auto hls = json::parse(requestAs(viewer, "POST", "/api/cameras/dock/session").body);
    const auto playlist = get(hls["mediaUrl"].get<std::string>());
    EXPECT_EQ(playlist.status, 200);
    EXPECT_EQ(playlist.headers.at("content-type"), "application/vnd.apple.mpegurl");
    // The saved address ends in ?token=abc. Finding that query in the playlist shows that the
    // proxy passed it on to the camera.
    EXPECT_NE(playlist.body.find("query=token=abc"), std::string::npos);
    const auto segment = get(hls["mediaUrl"].get<std::string>() + "/seg1.ts");
    EXPECT_EQ(segment.status, 200);
    EXPECT_EQ(segment.headers.at("content-type"), "video/mp2t");
    EXPECT_EQ(get(hls["mediaUrl"].get<std::string>() + "/" + std::string(201, 'a')).status, 400);
    // A file the camera does not have is a fault upstream and gives 502, while the overlong name
    // above is the caller's own mistake and gives 400.
    EXPECT_EQ(get(hls["mediaUrl"].get<std::string>() + "/missing.ts").status, 502);

    const auto clip = json::parse(requestAs(viewer, "POST", "/api/cameras/clip/session").body);
    const auto range = get(clip["mediaUrl"].get<std::string>(), {{"Range", "bytes=100-199"}});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.headers.at("content-range"), "bytes 100-199/1000");
    // Two ranges in one header are not served as parts: the reply is 200, not 206. HTTP lets a
    // server ignore a Range header in this way.
    EXPECT_EQ(get(clip["mediaUrl"].get<std::string>(), {{"Range", "bytes=0-1,5-6"}}).status, 200);

    // A camera may not put a page under the gateway's origin.
    json withPage = cameras;
    // Index 3 is the clip camera. Its kind stays "file" and the save is accepted, so the page is
    // caught only when the media request sees what the camera really sends.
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
    // Browsers send a CORS preflight without credentials, so OPTIONS has to succeed where a GET
    // without a token gets 401.
    EXPECT_EQ(requestAs("", "OPTIONS", "/api/cameras").status, 200);
    ASSERT_NO_FATAL_FAILURE(stopGateway());
}

TEST_F(CameraProcessTest, PtzProbeAndTheStreamBound) {
    ASSERT_NO_FATAL_FAILURE(startCamera());
    const auto onvifPort = kordo::testsupport::reserveTcpPort();
    // The device is started with a clock offset of 45, and the probe with the right password must
    // still sign in to it.
    kordo::testsupport::ChildProcess device(dir_,
                                    {"/usr/bin/python3", kordo_test::kPeersDir + "/onvif_device.py", "--port",
                                     std::to_string(onvifPort), "--clock-offset", "45"},
                                    {}, "onvif");
    ASSERT_TRUE(device.waitForOutput("READY", 30s)) << device.output();
    const std::string onvif = "http://127.0.0.1:" + std::to_string(onvifPort) + "/onvif/device_service";
    const json live{{"id", "live"}, {"kind", "mjpeg"}, {"url", cameraBase_ + "/video.mjpg?frames=0&real=1"}};
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject({{"cameras", json::array({live})}, {"outboundHttp", kLocalPeers}})));
    auto accounts = kordo_test::accountStore(data());
    ASSERT_TRUE(accounts->addUser("vera", "Correct-Horse-43", "Viewer"));
    ASSERT_TRUE(accounts->saveUsers());
    const std::string viewer = kordo_test::bearerOf(*accounts, "vera", "Viewer");

    // Set-up of the ONVIF camera, then PTZ with its password from the secret store.
    const auto probed = requestAs(bearer_, "POST", "/api/config/cameras/probe",
                                  json{{"xaddr", onvif}, {"username", "op"}, {"password", "pw"}});
    ASSERT_EQ(probed.status, 200) << probed.body;
    EXPECT_EQ(json::parse(probed.body)["model"], "Cam-9");
    const auto wrong = requestAs(bearer_, "POST", "/api/config/cameras/probe",
                                 json{{"xaddr", onvif}, {"username", "op"}, {"password", "no"}});
    // A wrong password is told apart from a camera that cannot be reached: 422 with "unauthorized"
    // here, 502 with "unreachable" in the test above.
    EXPECT_EQ(wrong.status, 422);
    EXPECT_EQ(json::parse(wrong.body)["kind"], "unauthorized");
    const json dome{{"id", "dome"}, {"kind", "onvif"}, {"url", "rtsp://127.0.0.1:1/main"}, {"username", "op"},
                    {"password", "pw"}, {"ptz", true}, {"onvifUrl", onvif}, {"profileToken", "main"}};
    ASSERT_EQ(requestAs(bearer_, "PUT", "/api/config/cameras", json{{"cameras", json::array({live, dome})}}).status, 200);
    const json move{{"action", "move"}, {"pan", 0.25}};
    EXPECT_EQ(requestAs(viewer, "POST", "/api/cameras/dome/ptz", move).status, 403);
    const auto moved = requestAs(bearer_, "POST", "/api/cameras/dome/ptz", move);
    EXPECT_EQ(moved.status, 200) << moved.body;
    EXPECT_EQ(requestAs(bearer_, "POST", "/api/cameras/dome/ptz", json{{"action", "spin"}}).status, 400);
    EXPECT_EQ(requestAs(bearer_, "POST", "/api/cameras/dome/ptz", json{{"action", "preset"}, {"preset", "1"}}).status, 200);
    const auto audit = requestAs(bearer_, "GET", "/api/audit/log");
    ASSERT_EQ(audit.status, 200) << audit.body;
    for (const char* entry : {"dome:move", "dome:preset:1", "2 camera(s)", "CAMERA_PROBE"})
        EXPECT_NE(audit.body.find(entry), std::string::npos) << entry;
    EXPECT_EQ(audit.body.find("spin"), std::string::npos);  // a refused command is not audited
    const auto presets = requestAs(viewer, "GET", "/api/cameras/dome/ptz/presets");
    ASSERT_EQ(presets.status, 200) << presets.body;
    EXPECT_EQ(json::parse(presets.body)["presets"][0]["name"], "Door");
    // An offer without video is the browser's limit: a failed offer (502), not a missing feature.
    const auto offer = requestAs(viewer, "POST", "/api/cameras/dome/webrtc/offer", json{{"sdp", "v=0"}});
    const std::string offerError = json::parse(offer.body).value("error", "");
    // The branch follows the gateway's own answer, so the test passes in builds with and without
    // the media library. In the other branch "v=0" has no m=video line, which makes the offer
    // fail.
    if (offerError == "relay not installed") {
        EXPECT_EQ(offer.status, 501);  // a build without the media library
    } else {
        EXPECT_EQ(offerError, "offer has no video");
        EXPECT_EQ(offer.status, 502);
    }
    EXPECT_EQ(requestAs(viewer, "POST", "/api/cameras/dome/webrtc/offer", json::array()).status, 400);

    const auto session = json::parse(requestAs(viewer, "POST", "/api/cameras/live/session").body);

    // Sixteen streams run at once; the seventeenth is refused.
    std::vector<int> streams;
    for (int i = 0; i < 16; ++i) {
        int status = 0;
        // Each descriptor is kept, because closing one would free a place and let the seventeenth
        // stream in. All of them use the same ticket, so the bound counts running streams and not
        // tickets.
        streams.push_back(openStream(session["mediaUrl"].get<std::string>(), status));
        EXPECT_EQ(status, 200) << i;
    }
    int status = 0;
    streams.push_back(openStream(session["mediaUrl"].get<std::string>(), status));
    EXPECT_EQ(status, 503);
    // A stop while streams run ends them and exits cleanly.
    ASSERT_NO_FATAL_FAILURE(stopGateway());
    for (const int fd : streams) ::close(fd);
}

// What a browser gets from the proxy: the MJPEG stream decodes in an <img>,
// and hls.js loads the playlist and its segment beside it with one ticket.
TEST_F(CameraProcessTest, BrowsersPlayMjpegAndHlsThroughTheProxy) {
    if (!std::filesystem::exists(kordo_test::kPeersDir + "/node_modules/playwright-core") ||
        !std::filesystem::exists(kordo_test::kPeersDir + "/node_modules/hls.js") ||
        !std::filesystem::exists("/usr/bin/chromium"))
        GTEST_SKIP() << "needs Chromium and the npm test peers (npm ci in tests/peers)";
    ASSERT_NO_FATAL_FAILURE(startCamera());
    const json cameras = json::array({{{"id", "live"}, {"kind", "mjpeg"}, {"url", cameraBase_ + "/video.mjpg?frames=0&real=1"}},
                                      {{"id", "dock"}, {"kind", "hls"}, {"url", cameraBase_ + "/live/index.m3u8"}}});
    ASSERT_NO_FATAL_FAILURE(startGatewayWith(kordo_test::loopbackProject({{"cameras", cameras}, {"outboundHttp", kLocalPeers}})));
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    // Runs the browser script and cuts its JSON result out of the output, from the first '{' to
    // the last '}'. For "log\n{"width":16}" these are at 4 and 15, so 15 - 4 + 1 gives 12
    // characters. Output without a brace becomes an empty object, and the checks then report their
    // defaults.
    const auto run = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{"node", kordo_test::kPeersDir + "/camera_browser.mjs"};
        argv.insert(argv.end(), args.begin(), args.end());
        kordo::testsupport::ChildProcess browser(dir_, argv, {}, "browser");
        EXPECT_EQ(browser.wait(90s), 0) << browser.output();
        const auto out = browser.output();
        const auto open = out.find('{');
        return open == std::string::npos ? json::object() : json::parse(out.substr(open, out.rfind('}') - open + 1));
    };

    const auto mjpeg = json::parse(requestAs(bearer_, "POST", "/api/cameras/live/session").body);
    const auto shown = run({"mjpeg", base + mjpeg["mediaUrl"].get<std::string>(),
                            base + "/api/cameras/live/media/" + std::string(32, 'f')});
    EXPECT_EQ(shown.value("width", 0), 16) << shown.dump();
    EXPECT_EQ(shown.value("height", 0), 12) << shown.dump();
    // The default is -1 because 0 is the expected answer: an image refused for its made-up ticket
    // has no width, and a result that lacks the field must not pass for that.
    EXPECT_EQ(shown.value("refusedWidth", -1), 0) << shown.dump();

    const auto hls = json::parse(requestAs(bearer_, "POST", "/api/cameras/dock/session").body);
    // The file name is needed for relative addresses. Beside ".../<ticket>/index.m3u8" the name
    // seg1.ts resolves to ".../<ticket>/seg1.ts"; without it, seg1.ts would take the place of the
    // ticket.
    const std::string playlist = base + hls["mediaUrl"].get<std::string>() + "/index.m3u8";
    const auto played = run({"hls", base, playlist});
    EXPECT_EQ(played.value("supported", false), true) << played.dump();
    EXPECT_EQ(played.value("levels", 0), 1) << played.dump();
    ASSERT_EQ(played["fragments"].size(), 1u) << played.dump();
    EXPECT_EQ(played["fragments"][0]["url"], base + hls["mediaUrl"].get<std::string>() + "/seg1.ts");
    EXPECT_EQ(played["fragments"][0]["bytes"], 188);
    ASSERT_NO_FATAL_FAILURE(stopGateway());
}

// The same kind of mistake is answered with 400 over REST, but in a stored project it must not
// stop the gateway: it starts, lists no cameras and says so in its log.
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
