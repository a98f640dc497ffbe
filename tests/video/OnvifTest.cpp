// ONVIF against a device simulator that checks the WS-Security password
// digest and the creation time against its own clock: set-up, PTZ commands
// and presets through the camera service, and the SOAP helpers they rest on.

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "outbound/OutboundPolicy.h"
#include "security/SecretsManager.h"
#include "support/LoopbackHttpServer.h"
#include "support/PeerProcess.h"
#include "support/PortReservation.h"
#include "support/TempDir.h"
#include "video/CameraService.h"
#include "video/OnvifSetup.h"
#include "video/Ptz.h"
#include "video/Soap.h"
#include "video/XmlReader.h"

namespace {

using nlohmann::json;
using namespace arvane::video;

// The devices here are local simulators, which only an allow-list entry admits.
std::shared_ptr<const arvane::outbound::OutboundPolicy> onvifLoopbackAllowed() {
    static const auto policy = std::make_shared<const arvane::outbound::OutboundPolicy>(
        *arvane::outbound::parsePolicy(json{{"allow", {"127.0.0.0/8"}}}));
    return policy;
}

// The policy goes in as the function itself, not as its result, whereas requests() below passes
// the policy object. The second argument, 1 << 20, is 1048576 and is the same figure requests()
// uses.
SoapTransport localTransport() { return curlSoapTransport(8, 1 << 20, onvifLoopbackAllowed); }

// The simulator on a free port, its clock `offsetSeconds` ahead of ours.
class OnvifDevice {
public:
    // The port has to be chosen first, because the simulator is told on its command line where to
    // listen. The wait for the listener sits in the constructor body, when the process has already
    // been started, and its result is kept for ready() instead of being thrown.
    explicit OnvifDevice(int offsetSeconds)
        : port_(kordo::testsupport::reserveTcpPort()),
          process_({"/usr/bin/python3", kordo::testsupport::peersDir() + "/onvif_device.py", "--port",
                    std::to_string(port_), "--clock-offset", std::to_string(offsetSeconds)}) {
        ready_ = kordo::testsupport::waitForListener(port_);
    }
    // Tests assert this before anything else, so a simulator that never came up stops the test
    // there and is not mistaken for a camera failure.
    bool ready() const { return ready_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/onvif/device_service"; }
    // A plain GET on the service address returns the simulator's log of the calls it has received,
    // as a JSON array. The tests read operation, accepted, contentType and envelope from its
    // entries. If the GET fails, std::get throws and the test fails with it.
    json requests() const {
        const auto reply = cameraHttpGet(url(), {}, 5, 1 << 20, nullptr, onvifLoopbackAllowed());
        return json::parse(std::get<CameraHttpResponse>(reply).body);
    }

private:
    // Must stay declared before process_: members are initialised in declaration order, and the
    // command line of process_ reads port_.
    std::uint16_t port_;
    kordo::testsupport::PeerProcess process_;
    bool ready_ = false;
};

TEST(Onvif, SetupLearnsTheCameraClockAndReadsProfiles) {
    // With the camera 90 seconds ahead, a creation time taken from our own clock would be 90
    // seconds old on arrival. The client therefore has to ask for the camera's time first and
    // shift its signatures by the difference.
    OnvifDevice device(90);
    ASSERT_TRUE(device.ready());
    const auto outcome = OnvifSetupClient(localTransport(), {}).setup(device.url(), {"op", "pw"});
    // The streamed part runs only when the assertion fails, so reading OnvifError here does not
    // throw on success.
    ASSERT_TRUE(std::holds_alternative<OnvifSetupResult>(outcome)) << std::get<OnvifError>(outcome).message;
    const auto& result = std::get<OnvifSetupResult>(outcome);
    // A bare ampersand is not allowed in XML text, so finding one here shows that the reply's
    // entities were decoded.
    EXPECT_EQ(result.manufacturer, "Acme & Sons");
    EXPECT_EQ(result.model, "Cam-9");
    // Cutting the device address at "/onvif" leaves scheme, host and port, so the media service is
    // expected on the simulator's own port.
    EXPECT_EQ(result.mediaUrl, device.url().substr(0, device.url().find("/onvif")) + "/onvif/media");
    EXPECT_EQ(result.ptzUrl, "");  // reported on another host
    // Fatal on purpose, since the lines below index up to profiles[2].
    ASSERT_EQ(result.profiles.size(), 3u);
    EXPECT_EQ(result.profiles[1].name, "sub");
    EXPECT_EQ(result.profiles[1].codec, "H264");
    EXPECT_EQ(result.profiles[2].codec, "JPEG");
    EXPECT_TRUE(result.profiles[0].ptz);
    EXPECT_EQ(result.recommended, 0);
    EXPECT_EQ(result.profiles[0].streamUri, "rtsp://127.0.0.1:554/main");
    EXPECT_EQ(result.profiles[0].snapshotUri, "http://127.0.0.1/snap.jpg");
    // A profile that ends up with no snapshot address stays in the list and does not fail the
    // set-up.
    EXPECT_EQ(result.profiles[1].snapshotUri, "");
    // Every signed call carried a creation time the camera's clock accepts.
    for (const auto& request : device.requests()) {
        // The date request is exempt because it comes before the clock is known. For that entry
        // the left side already holds, so its accepted field is not read.
        EXPECT_TRUE(request["operation"] == "GetSystemDateAndTime" || request["accepted"] == true) << request.dump();
        // SOAP 1.2 has no SOAPAction header; the action travels as a parameter of the content
        // type.
        EXPECT_NE(request["contentType"].get<std::string>().find("action=\"http://www.onvif.org/"), std::string::npos);
    }
    EXPECT_EQ(setupResultToJson(result)["profiles"][0]["streamUri"], "rtsp://127.0.0.1:554/main");
}

TEST(Onvif, SetupFailuresAreClassified) {
    // Both clocks agree here, so the password is the only thing left for the simulator to refuse.
    OnvifDevice device(0);
    ASSERT_TRUE(device.ready());
    const auto wrong = OnvifSetupClient(localTransport(), {}).setup(device.url(), {"op", "nope"});
    ASSERT_TRUE(std::holds_alternative<OnvifError>(wrong));
    EXPECT_EQ(std::get<OnvifError>(wrong).kind, OnvifErrorKind::Unauthorized);
    EXPECT_EQ(std::get<OnvifError>(wrong).message, "The camera did not accept that user name and password.");
    // Before the capabilities are asked for.
    for (const auto& request : device.requests()) EXPECT_NE(request["operation"], "GetCapabilities");

    // The port is reserved but nothing listens on it, so the connection is refused at once and no
    // timeout has to run out.
    const auto closed = "http://127.0.0.1:" + std::to_string(kordo::testsupport::reserveTcpPort()) + "/onvif";
    const auto unreachable = OnvifSetupClient(localTransport(), {}).setup(closed, {"op", "pw"});
    EXPECT_EQ(std::get<OnvifError>(unreachable).kind, OnvifErrorKind::Unreachable);
    // The scheme alone rules this address out, and the message differs from the one for a camera
    // that does not answer.
    EXPECT_EQ(std::get<OnvifError>(OnvifSetupClient(localTransport(), {}).setup("rtsp://h/x", {})).message,
              "That is not a camera address.");

    // Many cameras refuse a WS-Security token with a bare 400; a 400 that carries
    // another fault is the camera refusing the request; the default policy
    // keeps the probe off the local machine altogether.
    const std::string fault = "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body><s:Fault>"
                              "<s:Code><s:Value>s:Sender</s:Value><s:Subcode><s:Value>";
    // The subcode goes between the two halves, so the two fault rows below differ in that value
    // alone: ter:NotAuthorized blames the password, ter:InvalidArgVal the request.
    const std::string faultEnd = "</s:Value></s:Subcode></s:Code></s:Fault></s:Body></s:Envelope>";
    // Each row gives the camera's answer to the first signed call, whether the transport may reach
    // loopback, and the error the user should see.
    const struct {
        int status;
        std::string body;
        bool localAllowed;
        OnvifErrorKind kind;
        std::string message;
    } replies[] = {
        {400, "", true, OnvifErrorKind::Unauthorized, "The camera did not accept that user name and password."},
        {400, "Bad Request", true, OnvifErrorKind::Unauthorized, "The camera did not accept that user name and password."},
        {400, fault + "ter:NotAuthorized" + faultEnd, true, OnvifErrorKind::Unauthorized,
         "The camera did not accept that user name and password."},
        {400, fault + "ter:InvalidArgVal" + faultEnd, true, OnvifErrorKind::Unsupported, "The camera refused the request."},
        {403, "", true, OnvifErrorKind::Unreachable,
         "Could not reach the camera. Check that it is powered on and on this network."},
        {401, "", false, OnvifErrorKind::Unreachable,
         "The outbound HTTP settings do not allow calls to that camera address."},
    };
    for (const auto& r : replies) {
        // A new server per row keeps its request log to that row. Capturing r by reference is fine
        // because the server is gone before the loop moves on.
        kordo::testsupport::LoopbackHttpServer camera([&r](const kordo::testsupport::ReceivedRequest& request) {
            // The date request gets a reply with no clock in it. Set-up has to carry on
            // regardless, or the row's own status would never be seen.
            if (request.body.find("GetSystemDateAndTime") != std::string::npos)
                return kordo::testsupport::LoopbackHttpServer::reply(200, "<x/>");
            return kordo::testsupport::LoopbackHttpServer::reply(r.status, r.body);
        });
        // Leaving out the policy argument selects the default one. Its row holds a 401, which
        // would normally count as a password failure, so the Unreachable result shows that the
        // answer was never fetched; the empty request log below confirms it.
        const auto transport = r.localAllowed ? localTransport() : curlSoapTransport(8);
        const auto outcome = OnvifSetupClient(transport, {}).setup(camera.base() + "/onvif", {"op", "pw"});
        ASSERT_TRUE(std::holds_alternative<OnvifError>(outcome)) << r.status << " " << r.body;
        EXPECT_EQ(std::get<OnvifError>(outcome).kind, r.kind) << r.status << " " << r.body;
        EXPECT_EQ(std::get<OnvifError>(outcome).message, r.message) << r.status << " " << r.body;
        if (!r.localAllowed) {
            EXPECT_TRUE(camera.requests().empty());
        }
    }
    // The decision is made from the error text alone. 403 is left out, which is why the 403 row
    // above ends as Unreachable and not as Unauthorized.
    EXPECT_TRUE(isSoapAuthFailure("camera answered HTTP 400"));
    EXPECT_TRUE(isSoapAuthFailure("camera answered HTTP 401"));
    EXPECT_FALSE(isSoapAuthFailure("camera answered HTTP 403"));
}

// GoogleTest creates a new fixture object for each test, so secrets, cameras and the temporary
// directory never carry over from one test to the next.
class OnvifPtz : public ::testing::Test {
protected:
    void SetUp() override {
        secrets_ = std::make_unique<arvane::security::SecretsManager>(dir_.file("secrets.json"));
        secrets_->put("camera-dome-password", "pw");
        // The service gets a raw pointer and secrets_ keeps ownership, so the store has to outlive
        // the service.
        service_.setSecretStore(secrets_.get());
        service_.setOutboundPolicy(onvifLoopbackAllowed);
    }

    // A complete PTZ camera that the tests copy and then spoil in one respect. passwordSecret
    // holds the name under which SetUp stored the password, not the password itself.
    CameraConfig dome(const std::string& onvifUrl) const {
        CameraConfig c;
        c.id = "dome";
        c.kind = CameraKind::Onvif;
        c.url = "rtsp://127.0.0.1/main";
        c.username = "op";
        c.passwordSecret = "camera-dome-password";
        c.ptz = true;
        c.onvifUrl = onvifUrl;
        // Contains characters that XML reserves, so a token pasted unescaped would break the
        // request.
        c.profileToken = "main&<1>";
        return c;
    }

    // The order of these members matters: they are destroyed from the last to the first, so
    // service_ goes before the store it points to, and the store before the directory that holds
    // its file.
    kordo::testsupport::TempDir dir_{"onvif-ptz"};
    std::unique_ptr<arvane::security::SecretsManager> secrets_;
    CameraService service_;
};

TEST_F(OnvifPtz, CommandsUseTheCameraClockAndStopOnTheirOwn) {
    // This time the camera is two minutes behind, so the correction has to work for a negative
    // difference as well.
    OnvifDevice device(-120);
    ASSERT_TRUE(device.ready());
    service_.setCameras({dome(device.url())});
    PtzCommand move;
    move.action = PtzAction::Move;
    move.pan = 0.5;
    move.tilt = -1;
    // ptz() returns an optional error, so an empty result means the camera took the command.
    EXPECT_FALSE(service_.ptz("dome", move).has_value());
    PtzCommand preset;
    preset.action = PtzAction::Preset;
    preset.preset = "a&b";
    EXPECT_FALSE(service_.ptz("dome", preset).has_value());
    const auto presets = service_.ptzPresets("dome");
    ASSERT_TRUE(std::holds_alternative<std::vector<PtzPreset>>(presets));
    const auto& list = std::get<std::vector<PtzPreset>>(presets);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].token, "1");
    EXPECT_EQ(list[0].name, "Door");
    EXPECT_EQ(list[1].name, "2");

    const auto requests = device.requests();
    // Three signed calls are expected: the move, the preset and the preset list. Date requests are
    // skipped, so the test does not fix how often the clock is asked for.
    int signedCalls = 0;
    for (const auto& request : requests) {
        if (request["operation"] == "GetSystemDateAndTime") continue;
        ++signedCalls;
        EXPECT_TRUE(request["accepted"].get<bool>()) << request.dump();
        const std::string envelope = request["envelope"];
        // The token main&<1> has to arrive as main&amp;&lt;1&gt; in all three calls, the preset
        // list included.
        EXPECT_NE(envelope.find("<tptz:ProfileToken>main&amp;&lt;1&gt;</tptz:ProfileToken>"), std::string::npos);
        if (request["operation"] == "ContinuousMove") {
            // Speeds are written with three decimals, so 0.5 becomes 0.500 and -1 becomes -1.000.
            // Zoom was never set on the command and goes out as 0.000.
            EXPECT_NE(envelope.find("<tt:PanTilt x=\"0.500\" y=\"-1.000\"/><tt:Zoom x=\"0.000\"/>"), std::string::npos);
            // PT10S is the XML duration for ten seconds. It makes the camera end the move by
            // itself if no stop ever reaches it.
            EXPECT_NE(envelope.find("<tptz:Timeout>PT10S</tptz:Timeout>"), std::string::npos);
        }
        if (request["operation"] == "GotoPreset") {
            EXPECT_NE(envelope.find("<tptz:PresetToken>a&amp;b</tptz:PresetToken>"), std::string::npos);
        }
    }
    EXPECT_EQ(signedCalls, 3);
}

TEST_F(OnvifPtz, RefusalsAndCameraFailures) {
    OnvifDevice device(0);
    ASSERT_TRUE(device.ready());
    auto noService = dome("");
    noService.id = "bare";
    // Differs from dome() only in its id and the ptz flag. The service address still works, so the
    // refusal must come from the flag.
    auto noPtz = dome(device.url());
    noPtz.id = "fixed";
    noPtz.ptz = false;
    auto wrongPassword = dome(device.url());
    wrongPassword.id = "locked";
    wrongPassword.passwordSecret = "";
    service_.setCameras({noService, noPtz, wrongPassword});
    const PtzCommand stop;
    // An unknown id must produce an error as well, since the optional is dereferenced directly
    // here and in the next two checks.
    EXPECT_EQ(service_.ptz("nope", stop)->httpStatus(), 404);
    EXPECT_EQ(service_.ptz("fixed", stop)->message, "camera does not support PTZ");
    EXPECT_EQ(service_.ptz("bare", stop)->httpStatus(), 409);
    const auto locked = service_.ptz("locked", stop);
    ASSERT_TRUE(locked.has_value());
    // The camera's own status appears only in the message. The caller gets 502, because the
    // failure lies with the device behind the service and not with the caller's request.
    EXPECT_EQ(locked->message, "camera answered HTTP 400");
    EXPECT_EQ(locked->httpStatus(), 502);
}

// What a camera sends back for a command: only a fault is a refusal, and an
// empty 2xx reply is how many cameras acknowledge one.
TEST_F(OnvifPtz, OnlyAFaultRefusesACommand) {
    // An empty error column means the command counts as accepted. A body of nothing but white
    // space is treated like an empty one, while text that is not XML is refused just like a fault.
    // The 500 row shows that an empty body acknowledges a command only with a success status.
    const struct {
        int status;
        std::string body;
        std::string error;
    } replies[] = {
        {200, "", ""},
        {204, "", ""},
        {200, " \r\n", ""},
        {200, "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body/></s:Envelope>", ""},
        {200, "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body><s:Fault/></s:Body></s:Envelope>",
         "camera rejected the PTZ request"},
        {200, "not xml", "camera rejected the PTZ request"},
        {500, "", "camera answered HTTP 500"},
    };
    for (const auto& r : replies) {
        kordo::testsupport::LoopbackHttpServer camera([&r](const kordo::testsupport::ReceivedRequest& request) {
            if (request.body.find("GetSystemDateAndTime") != std::string::npos)
                return kordo::testsupport::LoopbackHttpServer::reply(200, "<x/>");
            return kordo::testsupport::LoopbackHttpServer::reply(r.status, r.body);
        });
        // Each pass has a new server address, so the camera is configured again under the same id.
        service_.setCameras({dome(camera.base() + "/onvif/ptz")});
        const auto error = service_.ptz("dome", PtzCommand{});
        EXPECT_EQ(error ? error->message : std::string(), r.error) << r.status << " '" << r.body << "'";
    }
}

TEST(Onvif, PtzBodiesAreCheckedBeforeAnythingIsSent) {
    // Actions are matched exactly, with no change of case and no trimming, so "MOVE" and " move"
    // are both refused. Numbers sent as strings are not converted.
    const struct {
        json body;
        std::string error;
    } refused[] = {
        {json::array(), "body must be an object"},
        {json{{"action", "MOVE"}}, "action must be move, stop or preset"},
        {json{{"action", " move"}}, "action must be move, stop or preset"},
        {json{{"action", 5}}, "action must be move, stop or preset"},
        {json::object(), "action must be move, stop or preset"},
        {json{{"action", "move"}, {"pan", "0.5"}}, "pan, tilt and zoom must be numbers"},
        {json{{"action", "move"}, {"tilt", nullptr}}, "pan, tilt and zoom must be numbers"},
        {json{{"action", "preset"}, {"preset", ""}}, "preset token is required"},
        {json{{"action", "preset"}, {"preset", 7}}, "preset token is required"},
        {json{{"action", "preset"}, {"preset", std::string(65, 'p')}}, "preset token too long"},
    };
    for (const auto& c : refused) {
        const auto parsed = parsePtzCommand(c.body);
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.body.dump();
        EXPECT_EQ(std::get<std::string>(parsed), c.error) << c.body.dump();
    }
    // Out-of-range speeds are clamped, not refused: 5 becomes 1 and -7 becomes -1, while 0.25
    // passes unchanged.
    const auto clamped = std::get<PtzCommand>(parsePtzCommand(json{{"action", "move"}, {"pan", 5}, {"tilt", -7}, {"zoom", 0.25}}));
    EXPECT_EQ(clamped.pan, 1);
    EXPECT_EQ(clamped.tilt, -1);
    EXPECT_EQ(clamped.zoom, 0.25);
    // A stop does not look at the speeds, so a pan that would get a move refused does no harm
    // here.
    EXPECT_EQ(std::get<PtzCommand>(parsePtzCommand(json{{"action", "stop"}, {"pan", "x"}})).action, PtzAction::Stop);
    // 64 characters is the longest token accepted; the table above refuses 65.
    EXPECT_EQ(std::get<PtzCommand>(parsePtzCommand(json{{"action", "preset"}, {"preset", std::string(64, 'p')}})).preset.size(),
              64u);
}

TEST(Onvif, RepliesAreReadWithAParserNotPatterns) {
    // A document type declaration is refused outright, so entities defined by the sender are never
    // expanded.
    EXPECT_FALSE(XmlDocument::parse("<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>").has_value());
    EXPECT_FALSE(XmlDocument::parse(std::string(kMaxXmlBytes + 1, ' ')).has_value());
    EXPECT_FALSE(XmlDocument::parse("<a><b></a>").has_value());
    const auto doc = XmlDocument::parse("<s:E xmlns:s=\"u\" xmlns:t=\"v\"><MediaUri><t:Uri> a&amp;b </t:Uri></MediaUri>"
                                        "<Name>x</Name><NameSuffix>y</NameSuffix></s:E>");
    ASSERT_TRUE(doc.has_value());
    // The search goes by local name, ignores the prefix and descends below the root. It matches
    // whole names, so MediaUri is not taken for Uri. The text is decoded but not trimmed.
    EXPECT_EQ(doc->root().find("Uri")->text(), " a&b ");
    EXPECT_EQ(doc->root().findAll("Name").size(), 1u);
    // The fault is recognised under any prefix and even in a made-up namespace. A reply that
    // cannot be parsed counts as a fault too.
    EXPECT_TRUE(soapReplyIsFault("<env:Envelope xmlns:env=\"e\"><env:Body><env:Fault/></env:Body></env:Envelope>"));
    EXPECT_FALSE(soapReplyIsFault("<Envelope><Body><StopResponse/></Body></Envelope>"));
    EXPECT_TRUE(soapReplyIsFault("not xml"));
    // 2025 is not a leap year, so 29 February does not exist, and the time has no minutes or
    // seconds. The result is no clock at all, not a guessed one.
    EXPECT_EQ(parseCameraClock("<a><UTCDateTime><Date><Year>2025</Year><Month>2</Month><Day>29</Day></Date>"
                               "<Time><Hour>1</Hour></Time></UTCDateTime></a>"),
              std::nullopt);

    // Port and user info are dropped, but the brackets of an IPv6 host stay. A bare address with
    // several colons is kept whole, so its last group is not cut off as a port, and an unclosed
    // bracket yields no host.
    const struct {
        std::string url;
        std::string host;
    } hosts[] = {{"http://cam:80/x", "cam"},       {"http://[fe80::1]:80/", "[fe80::1]"}, {"fe80::1:2", "fe80::1:2"},
                 {"cam.local", "cam.local"},        {"http://[::1/x", ""},                 {"http://u:p@h:1/", "h"}};
    for (const auto& h : hosts) EXPECT_EQ(urlHost(h.url), h.host) << h.url;
    // Hosts are compared without regard to case and the URL comes back unchanged. Another scheme
    // or another host gives an empty string, the same outcome as ptzUrl in the set-up test.
    EXPECT_EQ(sameHostHttpUrl("http://CAM/x", "cam"), "http://CAM/x");
    EXPECT_EQ(sameHostHttpUrl("rtsp://cam/x", "cam"), "");
    EXPECT_EQ(sameHostHttpUrl("http://other/x", "cam"), "");
}

}  // namespace
