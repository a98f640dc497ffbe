// The camera routes' own bounds over HTTP: searches, probes and WebRTC offers
// run off the web threads, a fixed number at a time, and the next one is
// refused at once while the web threads go on serving. The network side is a
// held gate (the searches, the camera's SOAP service and the video relay do
// not answer until the test lets them).

#include <condition_variable>
#include <future>
#include <mutex>

#include "api/cameras/CameraController.h"
#include "api/tags/TagApiFixture.h"
#include "video/CameraService.h"

namespace arvane::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Holds every caller until opened; counts who is waiting.
class Gate {
public:
    // The caller is counted and announced before it blocks, so a test can learn that a call has
    // really arrived. Once the gate is open the condition holds at once and later callers go
    // straight through.
    void pass() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --waiting_;
    }
    // Gives false after 20 seconds instead of hanging the test. The count falls again as released
    // callers leave, so the question is useful only while the gate is shut.
    bool waitForWaiting(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return waiting_ >= count; });
    }
    // There is no way to shut the gate again: calls made after this are answered without a pause.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

// A relay that answers once the gate opens; the video relay itself is not built here.
class HeldRelay final : public video::ICameraRelay {
public:
    explicit HeldRelay(Gate& gate) : gate_(gate) {}
    video::RelayDescription describe() const override { return {true, "held", "test relay"}; }
    // The session id comes from the length of the offer, so a test can foretell it: the offer
    // "vvv" has 3 characters and gives "s-3".
    video::OpenSessionResult openSession(const video::CameraConfig&, const video::CameraCredentials&,
                                         const std::string& offer) override {
        gate_.pass();
        return video::OpenedSession{"s-" + std::to_string(offer.size()), "v=0 answer"};
    }
    void closeSession(const std::string& id) override {
        std::lock_guard lock(mutex_);
        closed_.push_back(id);
    }
    std::string sessionState(const std::string&) const override { return "connecting"; }
    video::RelaySnapshotResult snapshot(const video::CameraConfig&, const video::CameraCredentials&) override {
        return std::string("no");
    }
    // Returns a copy taken under the lock, since the server may close sessions on its own threads
    // while the test reads the list.
    std::vector<std::string> closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    Gate& gate_;
    std::mutex mutex_;
    std::vector<std::string> closed_;
};

class CameraHttp : public ::testing::Test {
protected:
    void SetUp() override {
        video::CameraConfig dome;
        dome.id = "dome";
        dome.name = "Dome";
        dome.kind = video::CameraKind::Rtsp;
        dome.url = "rtsp://127.0.0.1:1/live";
        cameras_.setCameras({dome});
        // The search, the SOAP service and the relay share one gate, so their waiting calls add up
        // in a single count.
        cameras_.setDiscoveryTransport([this](const std::string&, int) {
            gate_.pass();
            return std::vector<std::string>{};
        });
        // The reply carries only an error text; the probe route turns it into a 502 of kind
        // "unreachable", as the first test checks.
        cameras_.setSoapTransport([this](const video::SoapRequest&) {
            gate_.pass();
            return video::SoapReply{{}, "camera unreachable: held"};
        });
        relay_ = std::make_shared<HeldRelay>(gate_);
        cameras_.setRelay(relay_);
    }

    // The inner function keeps its own copy of parts, because the reference passed to the outer
    // one need not live until the controller is made. It also holds this fixture by pointer, so
    // the fixture must outlive the server.
    TagApiServer::Extension withCameras() {
        return [this](TagApiServer&, TestParts& parts, api::ControllerProviders& providers) {
            providers.add(api::kCameraControllerRow, [this, parts](const api::ControllerConfig&) {
                return std::make_unique<api::CameraController>(api::CameraController::Deps{.auth = *parts.auth,
                                                                                           .audit = *parts.audit,
                                                                                           .secrets = *parts.secrets,
                                                                                           .config = *parts.config,
                                                                                           .cameras = &cameras_});
            });
        };
    }

    // Comes first because the relay and the camera transports refer to it; members are destroyed
    // in reverse order, so the gate goes last.
    Gate gate_;
    std::shared_ptr<HeldRelay> relay_;
    video::CameraService cameras_;  // outlives the server below, which each test makes
};

TEST_F(CameraHttp, SearchesAndProbesAreBoundedAndAnsweredOffTheWebThreads) {
    TagApiServer gw(json::object(), withCameras());
    std::vector<std::future<HttpReply>> searches;
    // std::launch::async is needed: a deferred call would not start until get(), and the gate
    // would wait for callers that never come.
    for (int i = 0; i < 2; ++i)
        searches.push_back(
            std::async(std::launch::async, [&] { return gw.call("POST", "/api/config/cameras/discover", "Admin"); }));
    // Both searches must be inside the gate before the next is sent. Otherwise the third could
    // find a free place and hang instead of being refused.
    ASSERT_TRUE(gate_.waitForWaiting(2));
    const auto third = gw.call("POST", "/api/config/cameras/discover", "Admin");
    EXPECT_EQ(third.status, 503);
    EXPECT_EQ(bodyOf(third)["error"], "A search is already running. Try again in a moment.");

    const json probe{{"xaddr", "http://127.0.0.1:1/onvif/device_service"}, {"username", "op"}, {"password", "pw"}};
    std::vector<std::future<HttpReply>> probes;
    for (int i = 0; i < 4; ++i)
        probes.push_back(std::async(std::launch::async,
                                    [&] { return gw.call("POST", "/api/config/cameras/probe", "Admin", probe); }));
    // The two held searches plus four probes make six. That the probes got in at all shows they
    // have a limit apart from the searches.
    ASSERT_TRUE(gate_.waitForWaiting(6));
    // The fifth probe, with four still held.
    EXPECT_EQ(gw.call("POST", "/api/config/cameras/probe", "Admin", probe).status, 503);
    // 129 characters draw the length error although all four probe places are taken, so the fields
    // are checked before a place is asked for. The Operator's 403 below shows the same for the
    // role.
    json longUser = probe;
    longUser["username"] = std::string(129, 'u');
    EXPECT_EQ(bodyOf(gw.call("POST", "/api/config/cameras/probe", "Admin", longUser))["error"],
              "User name or password too long");
    EXPECT_EQ(gw.call("POST", "/api/config/cameras/probe", "Operator", probe).status, 403);
    // The web threads still serve while six camera calls hang.
    EXPECT_EQ(gw.call("GET", "/api/config/cameras", "Admin").status, 200);

    gate_.open();
    for (auto& s : searches) {
        const auto reply = s.get();
        EXPECT_EQ(reply.status, 200);
        // The held search returns no answers, so the finished reply is an empty list and not an
        // error.
        EXPECT_EQ(bodyOf(reply), (json{{"cameras", json::array()}}));
        EXPECT_EQ(reply.headers.at("cache-control"), "no-store");
    }
    for (auto& p : probes) {
        const auto reply = p.get();
        EXPECT_EQ(reply.status, 502);
        EXPECT_EQ(bodyOf(reply)["kind"], "unreachable");
    }
}

TEST_F(CameraHttp, OffersAreBoundedAndSessionsAskTheRelay) {
    TagApiServer gw(json::object(), withCameras());
    std::vector<std::future<HttpReply>> offers;
    // The offers are 1 to 16 characters long, which gives each held call its own session id, "s-1"
    // to "s-16".
    for (int i = 0; i < 16; ++i)
        offers.push_back(std::async(std::launch::async, [&, i] {
            return gw.call("POST", "/api/cameras/dome/webrtc/offer", "Viewer", json{{"sdp", std::string(i + 1, 'v')}});
        }));
    ASSERT_TRUE(gate_.waitForWaiting(16));
    // Sixteen offers are waiting, so this one must be turned away at once; were it let in, the
    // call would block here with the gate still shut.
    const auto seventeenth = gw.call("POST", "/api/cameras/dome/webrtc/offer", "Viewer", json{{"sdp", "v"}});
    EXPECT_EQ(seventeenth.status, 503);
    EXPECT_EQ(bodyOf(seventeenth)["error"], "too many video connections are starting");
    // A number for sdp gives 400 and not 503 while every place is taken: the body is judged before
    // the limit.
    EXPECT_EQ(gw.call("POST", "/api/cameras/dome/webrtc/offer", "Viewer", json{{"sdp", 5}}).status, 400);
    gate_.open();
    for (auto& o : offers) EXPECT_EQ(o.get().status, 200);
    // With the gate open and the earlier offers finished, places are free again and this call
    // returns directly.
    const auto answered = gw.call("POST", "/api/cameras/dome/webrtc/offer", "Viewer", json{{"sdp", "vvv"}});
    EXPECT_EQ(bodyOf(answered), (json{{"sessionId", "s-3"}, {"sdp", "v=0 answer"}, {"type", "answer"}}));
    EXPECT_EQ(bodyOf(gw.call("GET", "/api/cameras/dome/webrtc/s-3", "Viewer"))["state"], "connecting");
    EXPECT_EQ(gw.call("DELETE", "/api/cameras/dome/webrtc/s-3", "Viewer").status, 204);
    // The test relay would still say "connecting" for any id, so "closed" shows that an ended
    // session is no longer asked of it.
    EXPECT_EQ(bodyOf(gw.call("GET", "/api/cameras/dome/webrtc/s-3", "Viewer"))["state"], "closed");
    // Deleting an unknown session also answers 204, so a repeated delete does no harm. The list
    // below shows that the relay never heard of it.
    EXPECT_EQ(gw.call("DELETE", "/api/cameras/dome/webrtc/unknown", "Viewer").status, 204);
    EXPECT_EQ(relay_->closed(), std::vector<std::string>{"s-3"});
    // With a relay, a WebRTC camera's session carries no ticket.
    EXPECT_EQ(bodyOf(gw.call("POST", "/api/cameras/dome/session", "Viewer")),
              (json{{"mode", "webrtc"}, {"ticket", ""}, {"ttlSeconds", 0}}));
}

// The controller is registered with a null camera service, and its routes must answer 503 instead
// of using the pointer.
TEST_F(CameraHttp, WithoutACameraServiceEveryRouteSaysSo) {
    TagApiServer gw(json::object(), [](TagApiServer&, TestParts& parts, api::ControllerProviders& providers) {
        providers.add(api::kCameraControllerRow, [parts](const api::ControllerConfig&) {
            return std::make_unique<api::CameraController>(api::CameraController::Deps{.auth = *parts.auth,
                                                                                       .audit = *parts.audit,
                                                                                       .secrets = *parts.secrets,
                                                                                       .config = *parts.config,
                                                                                       .cameras = nullptr});
        });
    });
    EXPECT_EQ(gw.call("GET", "/api/cameras", "Admin").status, 503);
    // Sent without a role, yet the answer is 503 and not 401: on this route the missing service is
    // reported to an anonymous caller too.
    EXPECT_EQ(gw.call("GET", "/api/cameras/x/media/t").status, 503);
    // OPTIONS needs neither a role nor the camera service.
    EXPECT_EQ(gw.call("OPTIONS", "/api/config/cameras").status, 200);
}

}  // namespace
}  // namespace arvane::test
