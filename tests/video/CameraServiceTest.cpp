// The camera service: states from real connection tests, media tickets on a
// test clock, WebRTC through the null relay, and snapshots from a real local
// camera into a real folder.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "outbound/OutboundPolicy.h"
#include "security/SecretsManager.h"
#include "support/LoopbackHttpServer.h"
#include "support/PortReservation.h"
#include "video/CameraService.h"

namespace {

using kordo::testsupport::LoopbackHttpServer;
using kordo::testsupport::ReceivedRequest;
using nlohmann::json;
using namespace arvane::video;

// The JPEG start and end markers around filler bytes, enough for a body to be accepted as a
// picture. The page served below lacks them and is refused.
const std::string kCameraJpeg = std::string("\xFF\xD8", 2) + "picture" + std::string("\xFF\xD9", 2);

CameraConfig camera(const std::string& id, CameraKind kind, const std::string& url) {
    CameraConfig c;
    c.id = id;
    c.name = id;
    c.kind = kind;
    c.url = url;
    return c;
}

// The cameras of these tests are local servers, which only an allow-list entry admits.
std::shared_ptr<const arvane::outbound::OutboundPolicy> loopbackAllowed() {
    // Built on the first call and shared afterwards. The fixture passes the function itself, so
    // the service asks for the policy through it.
    static const auto policy = std::make_shared<const arvane::outbound::OutboundPolicy>(
        *arvane::outbound::parsePolicy(json{{"allow", {"127.0.0.0/8"}}}));
    return policy;
}

// Gives each test a fresh service with a clock the test moves by hand and a folder of its own.
// Relay, secret store, snapshot folder and cameras are left unset, and each test supplies the ones
// it is about.
class CameraServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        service_.setOutboundPolicy(loopbackAllowed);
        dir_ = std::filesystem::temp_directory_path() /
               ("kordo-camera-service-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A snapshot index left by an aborted run would otherwise be counted by the listing
        // checks.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        service_.setClock([this] { return clock_.load(); });
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
    // Nanoseconds, starting at one second. It is declared before service_ and so destroyed after
    // it, which keeps the clock callback valid for the whole life of the service. Being atomic, it
    // can be read from another thread while a test moves it.
    std::atomic<std::int64_t> clock_{1'000'000'000};
    CameraService service_;
};

TEST_F(CameraServiceTest, ListStatesComeFromUrlRelayHealthAndConnectionTests) {
    // Answers with an empty body; for a connection test it is enough that the port accepts.
    LoopbackHttpServer live([](const ReceivedRequest&) { return LoopbackHttpServer::reply(200); });
    // Nothing listens on this port, so connecting is refused at once.
    const std::string deadUrl = "http://127.0.0.1:" + std::to_string(kordo::testsupport::reserveTcpPort()) + "/v";
    // One camera for each rule, in the same order as the expected rows below. The RTSP camera gets
    // its state from the missing relay, and the file camera stays online although its url is the
    // dead one.
    service_.setCameras({camera("empty", CameraKind::Mjpeg, ""), camera("rtsp", CameraKind::Rtsp, "rtsp://127.0.0.1/x"),
                         camera("live", CameraKind::Mjpeg, live.base() + "/v"),
                         camera("dead", CameraKind::Mjpeg, deadUrl), camera("sick", CameraKind::Hls, live.base() + "/i"),
                         camera("file", CameraKind::File, deadUrl)});
    // The host of "sick" answers, so only this note can make it offline, and its reason differs
    // from that of a refused connection.
    service_.noteHealth("sick", false);
    // A missing url outranks bad health: "empty" is still listed as unconfigured.
    service_.noteHealth("empty", false);
    const auto list = service_.publicList()["cameras"];
    ASSERT_EQ(list.size(), 6u);
    // A null reason means that the key must be absent, not merely empty.
    const struct {
        const char* state;
        const char* reason;
    } expected[] = {
        {"unconfigured", nullptr},
        {"relay-unavailable", nullptr},
        {"online", nullptr},
        {"offline", "The camera refused the connection."},
        {"offline", "The camera stopped answering when the gateway last tried to stream it."},
        {"online", nullptr},  // file cameras are never tested
    };
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i]["state"], expected[i].state) << list[i].dump();
        if (expected[i].reason)
            EXPECT_EQ(list[i]["reason"], expected[i].reason) << list[i].dump();
        else
            EXPECT_FALSE(list[i].contains("reason")) << list[i].dump();
        // The public list does not give away where a camera lives.
        EXPECT_FALSE(list[i].contains("url"));
    }
}

TEST_F(CameraServiceTest, ConnectionTestsAreCachedPerUrlAndTargetTheRightPort) {
    // Filled by the probe below and cleared before each case, so its size tells whether the
    // service tested a host or answered without doing so.
    std::vector<std::pair<std::string, int>> probed;
    std::mutex m;
    // Replaces the real connection; an empty text means reachable. The lock allows for a call from
    // a thread other than the test's.
    service_.setReachabilityProbe([&](const std::string& host, int port) {
        std::lock_guard lock(m);
        probed.emplace_back(host, port);
        return std::string();
    });
    // Without a port in the url the scheme decides: 554 for rtsp, 322 for rtsps, 443 for https and
    // 80 for an unknown scheme. A login in front of the host is dropped, and so are the brackets
    // of an IPv6 address.
    const struct {
        CameraKind kind;
        std::string url;
        std::string host;
        int port;
    } cases[] = {
        {CameraKind::Rtsp, "rtsp://u:p@cam.local/stream", "cam.local", 554},
        {CameraKind::Rtsp, "rtsps://h/x", "h", 322},
        {CameraKind::Hls, "https://h/x", "h", 443},
        {CameraKind::Mjpeg, "weird://h", "h", 80},
        {CameraKind::Mjpeg, "http://[::1]:8554/x", "::1", 8554},
    };
    for (const auto& c : cases) {
        probed.clear();
        // The id is "c" in all cases, so a result cached under the id alone would leave the probe
        // uncalled from the second case on.
        service_.checkReachability(camera("c", c.kind, c.url));
        ASSERT_EQ(probed.size(), 1u) << c.url;
        EXPECT_EQ(probed[0], std::make_pair(c.host, c.port)) << c.url;
    }
    // Port 0, a port above 65535, a port that is no number, an unclosed bracket, a missing scheme
    // and an empty host. None of them gives a target to test, so the answer is the empty text and
    // the probe is not called.
    for (const std::string url : {"http://h:0/", "http://h:70000/", "http://h:ab/", "http://[::1/", "nourl", "http:///x"}) {
        probed.clear();
        EXPECT_EQ(service_.checkReachability(camera("n", CameraKind::Mjpeg, url)), "") << url;
        EXPECT_TRUE(probed.empty()) << url;
    }
    probed.clear();
    const auto a = camera("cached", CameraKind::Mjpeg, "http://h/a");
    service_.checkReachability(a);
    // After 19 seconds the earlier result still stands, so the next call adds no probe.
    clock_ += 19'000'000'000;
    service_.checkReachability(a);
    EXPECT_EQ(probed.size(), 1u);
    service_.checkReachability(camera("cached", CameraKind::Mjpeg, "http://h/b"));  // a new URL tests again
    EXPECT_EQ(probed.size(), 2u);
    // The second url was tested at 19 seconds, so this makes its result exactly 20 seconds old,
    // which is already too old to reuse.
    clock_ += 20'000'000'000;
    service_.checkReachability(camera("cached", CameraKind::Mjpeg, "http://h/b"));
    EXPECT_EQ(probed.size(), 3u);
}

TEST_F(CameraServiceTest, UnresolvableHostIsReportedInPlainWords) {
    // The .invalid domain is reserved and has no hosts. This calls the real test, not a probe set
    // by a test, and so does the next line.
    EXPECT_EQ(CameraService::testAddress("no-such-host.invalid", 80), "The camera's address does not resolve to a host.");
    EXPECT_EQ(CameraService::testAddress("127.0.0.1", kordo::testsupport::reserveTcpPort()),
              "The camera refused the connection.");
}

TEST_F(CameraServiceTest, TicketsExpireBelongToOneCameraAndAreCapped) {
    // The four cameras cover the outcomes of opening a session: "a" and "b" get tickets, "w" needs
    // a relay that is not there, and "n" has no url.
    service_.setCameras({camera("a", CameraKind::Mjpeg, "http://h/a"), camera("b", CameraKind::Hls, "http://h/b"),
                         camera("w", CameraKind::Rtsp, "rtsp://h/w"), camera("n", CameraKind::File, "")});
    auto opened = service_.openSession("a", "vera");
    ASSERT_TRUE(std::holds_alternative<MediaSession>(opened));
    const auto session = std::get<MediaSession>(opened);
    EXPECT_EQ(session.mode, "mjpeg");
    // 32 lowercase hex digits, that is 128 bits.
    EXPECT_EQ(session.ticket.size(), 32u);
    EXPECT_EQ(session.ticket.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(session.ttlSeconds, 900);
    EXPECT_EQ(session.mediaUrl, "/api/cameras/a/media/" + session.ticket);
    // A ticket is not used up by a check; a player may come back with it while it is valid.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(service_.checkTicket("a", session.ticket));
    // Asking with the wrong camera is refused but does not spoil the ticket, as the next line
    // shows.
    EXPECT_FALSE(service_.checkTicket("b", session.ticket));
    EXPECT_TRUE(service_.checkTicket("a", session.ticket));
    // Moves to exactly the end of the lifetime, which already counts as expired.
    clock_ += CameraService::kTicketLifetimeNs;
    EXPECT_FALSE(service_.checkTicket("a", session.ticket));
    // By the clock the ticket would now be valid again for one nanosecond. It stays refused
    // because the failed check above removed it.
    clock_ -= 1;  // gone for good, not merely expired
    EXPECT_FALSE(service_.checkTicket("a", session.ticket));

    // Throws if a session was opened after all, which fails the test.
    const auto error = [](const CameraResult<MediaSession>& r) { return std::get<CameraError>(r); };
    EXPECT_EQ(error(service_.openSession("zz", "vera")).httpStatus(), 404);
    EXPECT_EQ(error(service_.openSession("n", "vera")).message, "camera has no stream URL");
    EXPECT_EQ(error(service_.openSession("w", "vera")).message, "relay not installed");
    EXPECT_EQ(error(service_.openSession("w", "vera")).httpStatus(), 501);

    // The gateway's tickets come from many users; their oldest go when they expire.
    const std::size_t users = CameraService::kMaxTickets / CameraService::kMaxTicketsPerUser;
    std::string first;
    for (std::size_t i = 0; i < CameraService::kMaxTickets; ++i) {
        auto r = service_.openSession("b", "user-" + std::to_string(i % users));
        ASSERT_TRUE(std::holds_alternative<MediaSession>(r)) << i;
        if (i == 0) first = std::get<MediaSession>(r).ticket;
        // Gives each ticket its own age, so that it is clear which one is the oldest.
        clock_ += 1;
    }
    // This user has no ticket that could be withdrawn, and other users' tickets are not taken
    // away, so the request is refused.
    EXPECT_EQ(error(service_.openSession("b", "another")).message, "too many open camera sessions");
    EXPECT_EQ(error(service_.openSession("b", "another")).httpStatus(), 502);
    // With N tickets and a lifetime L, the first was opened at T and the clock now stands at T +
    // N. Adding L - N + 1 gives T + L + 1, so the first ticket is past its lifetime while nearly
    // all the others are still valid.
    clock_ += CameraService::kTicketLifetimeNs - static_cast<std::int64_t>(CameraService::kMaxTickets) + 1;
    // Opening a session drops expired tickets before counting, which makes room again.
    EXPECT_TRUE(std::holds_alternative<MediaSession>(service_.openSession("b", "another")));
    EXPECT_FALSE(service_.checkTicket("b", first));
}

TEST_F(CameraServiceTest, OneUserHoldsAtMostTheirShareOfTickets) {
    service_.setCameras({camera("b", CameraKind::Hls, "http://h/b")});
    std::vector<std::string> tickets;
    // As many tickets as the whole gateway may hold, all for one user, and none of the requests is
    // refused.
    for (std::size_t i = 0; i < CameraService::kMaxTickets; ++i) {
        auto r = service_.openSession("b", "greedy");
        ASSERT_TRUE(std::holds_alternative<MediaSession>(r)) << i;
        tickets.push_back(std::get<MediaSession>(r).ticket);
        clock_ += 1;
    }
    // Each ticket past the user's share withdrew that user's oldest; the newest still work.
    std::size_t live = 0;
    // Checks all tickets, including the withdrawn ones, so the sum is the number this user really
    // holds.
    for (const auto& ticket : tickets) live += service_.checkTicket("b", ticket) ? 1 : 0;
    // Withdrawn tickets no longer count towards the total either. That leaves kMaxTickets minus
    // one share, which the last loop fills exactly.
    EXPECT_EQ(live, CameraService::kMaxTicketsPerUser);
    EXPECT_FALSE(service_.checkTicket("b", tickets.front()));
    EXPECT_TRUE(service_.checkTicket("b", tickets.back()));
    // Everyone else still gets in.
    for (std::size_t i = 0; i < CameraService::kMaxTickets - CameraService::kMaxTicketsPerUser; ++i)
        ASSERT_TRUE(std::holds_alternative<MediaSession>(service_.openSession("b", "other-" + std::to_string(i % 7))))
            << i;
}

TEST_F(CameraServiceTest, WebrtcOffersReachTheNullRelayAndKeepHealth) {
    // An ONVIF camera is played through the relay, an MJPEG camera is not.
    service_.setCameras({camera("w", CameraKind::Onvif, "rtsp://h/w"), camera("m", CameraKind::Mjpeg, "http://h/m")});
    // "v=0" is only the opening of a session description. The service checks that the offer is
    // there and not too long, and leaves its content to the relay.
    const auto refused = std::get<CameraError>(service_.webrtcOffer("w", "v=0"));
    EXPECT_EQ(refused.message, "relay not installed");
    EXPECT_EQ(refused.httpStatus(), 501);
    EXPECT_EQ(std::get<CameraError>(service_.webrtcOffer("w", "")).message, "sdp is required (max 64 KB)");
    // 64 KB is 65536 bytes and the bound is inclusive. One byte more is refused by the service
    // itself with 400, while the next line gets as far as the relay.
    EXPECT_EQ(std::get<CameraError>(service_.webrtcOffer("w", std::string(65537, 'v'))).httpStatus(), 400);
    EXPECT_EQ(std::get<CameraError>(service_.webrtcOffer("w", std::string(65536, 'v'))).message, "relay not installed");
    EXPECT_EQ(std::get<CameraError>(service_.webrtcOffer("m", "v=0")).message, "this camera is not played over WebRTC");
    // An unknown session reads as closed instead of raising an error, and closing one does
    // nothing, so a viewer may close twice.
    EXPECT_EQ(service_.webrtcState("unknown"), "closed");
    service_.closeWebrtcSession("unknown");
    const auto status = service_.relayStatus();
    EXPECT_EQ(status["available"], false);
    EXPECT_EQ(status["name"], "none");
    // Pins the explanation by its length, so rewording the null relay's text means changing this
    // number.
    EXPECT_EQ(status["detail"].get<std::string>().size(), 157u);
}

// A relay that refuses every viewer with one text, to see how the service
// turns relay texts into statuses.
class RefusingRelay final : public ICameraRelay {
public:
    explicit RefusingRelay(std::string text) : text_(std::move(text)) {}
    // Reports itself as available; otherwise the service could answer "relay not installed"
    // without asking it.
    RelayDescription describe() const override { return {true, "test", ""}; }
    // The result is either a session or a text, and returning the text is the refusal.
    OpenSessionResult openSession(const CameraConfig&, const CameraCredentials&, const std::string&) override {
        return text_;
    }
    void closeSession(const std::string&) override {}
    std::string sessionState(const std::string&) const override { return "closed"; }
    RelaySnapshotResult snapshot(const CameraConfig&, const CameraCredentials&) override {
        return text_;
    }

private:
    std::string text_;
};

TEST_F(CameraServiceTest, RelayRefusalsBecomeStatuses) {
    service_.setCameras({camera("w", CameraKind::Rtsp, "rtsp://h/w")});
    // The host counts as reachable throughout, so an offline state below can come only from the
    // refused offer.
    service_.setReachabilityProbe([](const std::string&, int) { return std::string(); });
    // What the browser cannot play is no fault of the camera: it keeps its health.
    const struct {
        // The service has only this text to go by, so a relay that words a refusal differently may
        // get another status. Unsupported codecs give 501, a full relay gives 503 and the rest
        // here give 502.
        std::string text;
        int status;
        // True when the camera itself failed, and then the refusal also marks it unhealthy.
        bool cameraBlamed;
    } cases[] = {{"browser cannot play H.264", 502, false},     {"offer has no video", 502, false},
                 {"codec not supported by relay", 501, false},  {"relay is at its limit", 503, false},
                 {"camera offline", 502, true},                  {"camera rejected the sign-in", 502, true},
                 {"could not start the video connection", 502, true}};
    const auto w = *service_.findCamera("w");
    for (const auto& c : cases) {
        // Undoes the mark that an earlier round may have left, so the state checked below belongs
        // to this text alone.
        service_.noteHealth("w", true);
        service_.setRelay(std::make_shared<RefusingRelay>(c.text));
        const auto refused = std::get<CameraError>(service_.webrtcOffer("w", "v=0"));
        EXPECT_EQ(refused.message, c.text);
        EXPECT_EQ(refused.httpStatus(), c.status) << c.text;
        EXPECT_EQ(service_.cameraState(w), c.cameraBlamed ? CameraState::Offline : CameraState::Online) << c.text;
    }
}

TEST_F(CameraServiceTest, SnapshotsAreFetchedStoredIndexedAndFound) {
    // Counts the requests that reach the camera, to show that a refusal came before the fetch.
    int hits = 0;
    // "/still" puts three bytes in front of the picture, which makes its answer distinguishable
    // from the one taken out of "/stream".
    LoopbackHttpServer cam([&](const ReceivedRequest& r) {
        ++hits;
        if (r.target == "/still")
            return LoopbackHttpServer::reply(200, "pre" + kCameraJpeg, {{"Content-Type", "image/jpeg"}});
        if (r.target == "/page") return LoopbackHttpServer::reply(200, "<html></html>");
        if (r.target == "/stream") return LoopbackHttpServer::reply(200, "--b\r\n\r\n" + kCameraJpeg + "--b");
        return LoopbackHttpServer::reply(404);
    });
    // Has both a stream and a snapshotUrl, and the stored bytes below show that the snapshotUrl is
    // preferred.
    auto still = camera("door-1", CameraKind::Mjpeg, cam.base() + "/stream");
    still.snapshotUrl = cam.base() + "/still";
    // An RTSP camera with a snapshotUrl is fetched over HTTP and needs no relay for it.
    auto page = camera("page", CameraKind::Rtsp, "rtsp://h/x");
    page.snapshotUrl = cam.base() + "/page";
    // Its stream would give a picture, but a failing snapshotUrl is reported and the stream is not
    // tried instead.
    auto missing = camera("missing", CameraKind::Mjpeg, cam.base() + "/stream");
    missing.snapshotUrl = cam.base() + "/nothing";
    service_.setCameras({still, camera("mj", CameraKind::Mjpeg, cam.base() + "/stream"), page, missing,
                         camera("rtsp", CameraKind::Rtsp, "rtsp://h/x"), camera("none", CameraKind::Mjpeg, "")});

    // The folder is checked before the camera is asked, hence no hits. Listing without a folder
    // gives an empty list, not an error.
    const auto noFolder = std::get<CameraError>(service_.takeSnapshot("door-1", "op", "", ""));
    EXPECT_EQ(noFolder.message, "snapshot storage is not configured");
    EXPECT_EQ(hits, 0);
    EXPECT_TRUE(service_.listSnapshots("", "").empty());

    const auto folder = dir_ / "camera_snapshots";
    // The folder does not exist yet; the service creates it when it stores the first picture.
    service_.setSnapshotDirectory(folder);
    // The longest alarm id and note that are accepted; the table below tries one character more of
    // each.
    auto taken = service_.takeSnapshot("door-1", "op", std::string(128, 'a'), std::string(512, 'n'));
    ASSERT_TRUE(std::holds_alternative<SnapshotRecord>(taken)) << std::get<CameraError>(taken).message;
    const auto first = std::get<SnapshotRecord>(taken);
    EXPECT_EQ(first.id.rfind("door-1-", 0), 0u);
    // The id consists of the camera id, a time stamp, and 32 hex digits. The stamp written here
    // serves only for its length: 24 characters up to the last dash, 56 with the digits.
    EXPECT_EQ(first.id.size(), std::string("door-1-20250314T093015Z-").size() + 32);  // 128 random bits
    EXPECT_EQ(first.file, first.id + ".jpg");
    std::ifstream picture(folder / first.file, std::ios::binary);
    // The body is stored as the camera sent it, including the bytes before the start marker.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(picture), {}), "pre" + kCameraJpeg);
    // No snapshotUrl here, so the picture is taken from the MJPEG stream.
    ASSERT_TRUE(std::holds_alternative<SnapshotRecord>(service_.takeSnapshot("mj", "op", "alarm-7", "")));

    // The order of checks shows in the second row: an alarm id of 200 characters is too long, yet
    // the missing url is reported first.
    const struct {
        std::string id;
        std::string alarm;
        std::string note;
        std::string error;
        int status;
    } refusals[] = {
        {"nope", "", "", "no such camera", 404},
        {"none", std::string(200, 'a'), "", "camera has no stream URL", 409},
        {"door-1", std::string(129, 'a'), "", "alarmId or note too long", 400},
        {"door-1", "", std::string(513, 'n'), "alarmId or note too long", 400},
        {"rtsp", "", "", "This camera doesn't provide snapshots", 501},
        {"page", "", "", "camera did not return a JPEG", 502},
        {"missing", "", "", "camera answered HTTP 404", 502},
    };
    for (const auto& r : refusals) {
        const auto e = std::get<CameraError>(service_.takeSnapshot(r.id, "op", r.alarm, r.note));
        EXPECT_EQ(e.message, r.error) << r.id;
        EXPECT_EQ(e.httpStatus(), r.status) << r.id;
    }
    // A failed fetch marks the camera unhealthy while its host still answers.
    EXPECT_EQ(service_.cameraState(missing), CameraState::Offline);
    EXPECT_EQ(service_.stateReason(missing), "The camera stopped answering when the gateway last tried to stream it.");

    const auto all = service_.listSnapshots("", "");
    // Only the two successful snapshots are listed; none of the refusals left a record.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].cameraId, "mj");  // newest stored first
    EXPECT_EQ(service_.listSnapshots("alarm-7", "").size(), 1u);
    // Both filters have to match, and an empty one matches everything: the picture with this alarm
    // belongs to "mj".
    EXPECT_EQ(service_.listSnapshots("alarm-7", "door-1").size(), 0u);
    EXPECT_EQ(service_.snapshotPath(first.file), folder / first.file);
    // A path is given only for a recorded picture. Names with separators are refused, and so is
    // index.json, although that file does exist in the folder.
    for (const std::string name : {"../index.json", "a/b.jpg", "a\\b.jpg", "", "index.json"})
        EXPECT_FALSE(service_.snapshotPath(name).has_value()) << name;

    // The file keeps the oldest entry first, the reverse of what listSnapshots returns, so index 0
    // is the picture of "door-1".
    const auto index = json::parse(std::ifstream(folder / "index.json"));
    ASSERT_EQ(index.size(), 2u);
    EXPECT_EQ(index[0]["alarmId"], std::string(128, 'a'));
    EXPECT_EQ(snapshotRecordToJson(first)["url"], "/api/camera-snapshots/" + first.file);
}

TEST_F(CameraServiceTest, UnreadableIndexKeepsWhatCameBeforeTheFault) {
    const auto folder = dir_ / "snaps";
    std::filesystem::create_directories(folder);
    service_.setSnapshotDirectory(folder);
    // The second entry has no file name and the third has a number for one. Reading stops at the
    // first fault but keeps the entry before it. The unnamed stream closes at the end of the
    // statement, so the text is on disk before the list is read.
    std::ofstream(folder / "index.json") << R"([{"id":"a","file":"a.jpg","cameraId":"c"},{"id":"b"},{"id":"x","file":5}])";
    const auto listed = service_.listSnapshots("", "");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, "a");
    // The index is read again for each listing, so the new content counts without setting the
    // folder anew. Valid JSON that is not an array gives an empty list.
    std::ofstream(folder / "index.json", std::ios::trunc) << R"({"not":"an array"})";
    EXPECT_TRUE(service_.listSnapshots("", "").empty());
}

TEST_F(CameraServiceTest, AtTheSnapshotBoundTheOldestMakesRoom) {
    LoopbackHttpServer cam([](const ReceivedRequest&) { return LoopbackHttpServer::reply(200, kCameraJpeg); });
    auto still = camera("c", CameraKind::Mjpeg, cam.base() + "/v");
    still.snapshotUrl = cam.base() + "/still";
    service_.setCameras({still});
    const auto folder = dir_ / "snaps";
    std::filesystem::create_directories(folder);
    service_.setSnapshotDirectory(folder);
    // Fills the index to its limit by hand, oldest first; an id and a file name are enough for an
    // entry to be listed.
    json full = json::array();
    for (std::size_t i = 0; i < CameraService::kMaxSnapshots; ++i)
        full.push_back({{"id", "c-" + std::to_string(i)}, {"file", "c-" + std::to_string(i) + ".jpg"}});
    std::ofstream(folder / "index.json") << full.dump();
    // Only the two oldest entries need pictures on disk, because the two rounds below remove
    // exactly those.
    for (const char* name : {"c-0.jpg", "c-1.jpg"}) std::ofstream(folder / name) << kCameraJpeg;

    // The first round drops c-0, leaving c-1 as the oldest, and the second drops c-1, leaving c-2.
    // The picture file goes together with its entry, and the total stays at the limit.
    for (int round = 0; round < 2; ++round) {
        const auto taken = service_.takeSnapshot("c", "op", "", "");
        ASSERT_TRUE(std::holds_alternative<SnapshotRecord>(taken)) << std::get<CameraError>(taken).message;
        const auto listed = service_.listSnapshots("", "");
        ASSERT_EQ(listed.size(), CameraService::kMaxSnapshots);
        EXPECT_EQ(listed.front().id, std::get<SnapshotRecord>(taken).id);
        EXPECT_EQ(listed.back().id, "c-" + std::to_string(round + 1));
        EXPECT_FALSE(std::filesystem::exists(folder / ("c-" + std::to_string(round) + ".jpg")));
        EXPECT_TRUE(std::filesystem::exists(folder / std::get<SnapshotRecord>(taken).file));
    }
    // With its entry gone from the index, the name no longer leads to a path.
    EXPECT_FALSE(service_.snapshotPath("c-0.jpg").has_value());
}

TEST_F(CameraServiceTest, CredentialsComeFromTheSecretStoreOnly) {
    auto c = camera("c", CameraKind::Mjpeg, "http://h/");
    c.username = "op";
    c.passwordSecret = "camera-c-password";
    // Without a store the reference cannot be resolved, and the password is empty rather than the
    // name of the secret.
    EXPECT_EQ(service_.credentialsFor(c).password, "");
    arvane::security::SecretsManager secrets((dir_ / "secrets.json").string());
    secrets.put("camera-c-password", "pw");
    // The service gets a pointer and does not own the store, so the store has to live as long as
    // credentials are looked up.
    service_.setSecretStore(&secrets);
    EXPECT_EQ(service_.credentialsFor(c).username, "op");
    EXPECT_EQ(service_.credentialsFor(c).password, "pw");
    service_.setCameras({c});
    // Ids are compared by exact case.
    EXPECT_FALSE(service_.findCamera("C").has_value());
}

TEST_F(CameraServiceTest, ProbeRefusesAddressesThatAreNoCameraWithoutSending) {
    int sent = 0;
    // Takes the place of the network and counts what would have been sent. The reply is a failure,
    // which is enough because only the sending matters here.
    service_.setSoapTransport([&](const SoapRequest&) {
        ++sent;
        return SoapReply{{}, "camera unreachable: refused"};
    });
    for (const std::string& address : std::vector<std::string>{"ftp://h/onvif", "http://u:p@h/onvif", "http:///onvif",
                                                                 "http://h/" + std::string(504, 'x')}) {
        const auto outcome = service_.probeOnvif(address, {});
        ASSERT_TRUE(std::holds_alternative<OnvifError>(outcome)) << address;
        EXPECT_EQ(std::get<OnvifError>(outcome).message, "That is not a camera address.");
    }
    EXPECT_EQ(sent, 0);
    // A proper address does reach the transport, which shows that the zero above is not due to a
    // transport that was not connected. After the failed reply the probe gives up without a second
    // request.
    service_.probeOnvif("https://h/onvif/device_service", {});
    EXPECT_EQ(sent, 1);
}

}  // namespace
