// Camera HTTP against real loopback servers: bounded GETs, the first JPEG of
// an MJPEG stream, the streaming GET of the media proxy, and which sign-in a
// camera gets over plain http.

#include <functional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "outbound/OutboundPolicy.h"
#include "support/LoopbackHttpServer.h"
#include "video/CameraHttp.h"

namespace {

using kordo::testsupport::LoopbackHttpServer;
using kordo::testsupport::ReceivedRequest;
using namespace arvane::video;

// A picture as the code under test sees it: the JPEG start marker FF D8, some bytes, and the end
// marker FF D9, 11 bytes in all. Nothing here decodes it as an image.
const std::string kJpeg = std::string("\xFF\xD8", 2) + "picture" + std::string("\xFF\xD9", 2);

// Pass only sections that parsePolicy accepts, since its result is dereferenced directly.
PolicyPtr policyOf(const nlohmann::json& section) {
    return std::make_shared<const arvane::outbound::OutboundPolicy>(*arvane::outbound::parsePolicy(section));
}

// The cameras here are local servers, which only an allow-list entry admits.
const PolicyPtr kLocal = policyOf({{"allow", {"127.0.0.0/8"}}});

TEST(CameraHttp, GetReturnsStatusBodyAndHonoursTheCap) {
    // Paths other than the two named ones get exactly 100 bytes, which the size checks below rely
    // on.
    LoopbackHttpServer server([](const ReceivedRequest& r) {
        if (r.target == "/missing") return LoopbackHttpServer::reply(404, "<html>no</html>", {{"Content-Type", "text/html"}});
        if (r.target == "/moved") return LoopbackHttpServer::reply(302, "", {{"Location", "/elsewhere"}});
        return LoopbackHttpServer::reply(200, std::string(100, 'x'));
    });
    // The result is either a response or an error text. A 404 counts as a response, with its
    // status, type and body handed on.
    const auto missing = cameraHttpGet(server.base() + "/missing", {}, 5, 1000, nullptr, kLocal);
    ASSERT_TRUE(std::holds_alternative<CameraHttpResponse>(missing));
    EXPECT_EQ(std::get<CameraHttpResponse>(missing).status, 404);
    EXPECT_EQ(std::get<CameraHttpResponse>(missing).contentType, "text/html");
    EXPECT_EQ(std::get<CameraHttpResponse>(missing).body, "<html>no</html>");
    // A redirect is returned as it is. Had it been followed, "/elsewhere" would have answered 200.
    EXPECT_EQ(std::get<CameraHttpResponse>(cameraHttpGet(server.base() + "/moved", {}, 5, 1000, nullptr, kLocal)).status, 302);
    // The cap is inclusive: 100 bytes pass with a cap of 100, while a cap of 99 turns the same
    // answer into an error text instead of a shortened body.
    EXPECT_EQ(std::get<CameraHttpResponse>(cameraHttpGet(server.base() + "/x", {}, 5, 100, nullptr, kLocal)).body.size(), 100u);
    const auto over = cameraHttpGet(server.base() + "/x", {}, 5, 99, nullptr, kLocal);
    ASSERT_TRUE(std::holds_alternative<std::string>(over));
    EXPECT_EQ(std::get<std::string>(over), "response larger than the allowed size");
}

TEST(CameraHttp, PlainHttpNeverSendsBasicCredentials) {
    // Accepts whatever authorization header arrives, so a password sent in Basic form would show
    // up as a 200 as well as in the recorded requests.
    LoopbackHttpServer basic([](const ReceivedRequest& r) {
        if (r.hasHeader("authorization")) return LoopbackHttpServer::reply(200, kJpeg);
        return LoopbackHttpServer::reply(401, "", {{"WWW-Authenticate", "Basic realm=\"cam\""}});
    });
    // The camera's 401 comes back as an ordinary response, because the offered sign-in is one the
    // client will not use over plain http.
    const auto refused = cameraHttpGet(basic.base() + "/snap", {"op", "pw"}, 5, 1000, nullptr, kLocal);
    EXPECT_EQ(std::get<CameraHttpResponse>(refused).status, 401);
    for (const auto& r : basic.requests()) EXPECT_FALSE(r.hasHeader("authorization"));

    // Looks only at the scheme of the header and does not verify the digest, so this checks that a
    // Digest answer is sent, not that its hash is right.
    LoopbackHttpServer digest([](const ReceivedRequest& r) {
        if (r.header("authorization").rfind("Digest ", 0) == 0) return LoopbackHttpServer::reply(200, kJpeg);
        return LoopbackHttpServer::reply(
            401, "", {{"WWW-Authenticate", "Digest realm=\"cam\", nonce=\"abc\", qop=\"auth\", algorithm=MD5"}});
    });
    const auto ok = cameraHttpGet(digest.base() + "/snap", {"op", "pw"}, 5, 1000, nullptr, kLocal);
    EXPECT_EQ(std::get<CameraHttpResponse>(ok).status, 200);
    const auto seen = digest.requests();
    // The first request goes out without a Digest answer and draws the challenge; the second
    // answers it.
    ASSERT_EQ(seen.size(), 2u);
    // Digest carries the user name in clear but the password only as part of a hash, so "op" must
    // be found and "pw" must not.
    EXPECT_NE(seen[1].header("authorization").find("username=\"op\""), std::string::npos);
    EXPECT_EQ(seen[1].header("authorization").find("pw"), std::string::npos);

    // An empty user name sends nothing even with a password.
    LoopbackHttpServer open([](const ReceivedRequest&) { return LoopbackHttpServer::reply(200, kJpeg); });
    // The result does not matter here, only the request the server recorded.
    cameraHttpGet(open.base() + "/snap", {"", "pw"}, 5, 1000, nullptr, kLocal);
    EXPECT_FALSE(open.requests().at(0).hasHeader("authorization"));
}

TEST(CameraHttp, MjpegGrabTakesTheFirstCompletePicture) {
    // Holds stray bytes, a start marker, a second start marker, an end marker, more stray bytes
    // and then a whole second picture. The markers are separate strings because a hex escape
    // swallows following hex digits: "\xD8" directly followed by "a" would be read as one escape.
    const std::string stream = "--frame\r\nContent-Type: image/jpeg\r\n\r\nxx" + std::string("\xFF\xD8", 2) + "a" +
                               std::string("\xFF\xD8", 2) + "b" + std::string("\xFF\xD9", 2) + "tail" + kJpeg;
    // Refers to the text above, which is declared first and therefore outlives the server.
    LoopbackHttpServer server([&](const ReceivedRequest& r) {
        if (r.target == "/html") return LoopbackHttpServer::reply(200, "<html>error</html>");
        return LoopbackHttpServer::reply(200, stream, {{"Content-Type", "multipart/x-mixed-replace; boundary=frame"}});
    });
    const auto frame = grabMjpegFrame(server.base() + "/video", {}, 5, nullptr, kLocal);
    EXPECT_EQ(frame.error, "");
    // The picture runs from the first start marker to the first end marker after it. The inner
    // start marker does not begin a new picture, and the later one is not reached.
    EXPECT_EQ(frame.picture, std::string("\xFF\xD8", 2) + "a" + std::string("\xFF\xD8", 2) + "b" +
                                 std::string("\xFF\xD9", 2));
    // A 200 without a picture is still a failure.
    EXPECT_EQ(grabMjpegFrame(server.base() + "/html", {}, 5, nullptr, kLocal).error, "no JPEG frame in the stream");
    // Loopback is allowed by this policy, so the failure comes from connecting, not from a
    // refusal. Only the start of the text is compared, as the rest depends on the cause.
    EXPECT_EQ(grabMjpegFrame("http://127.0.0.1:1/x", {}, 5, nullptr, kLocal).error.rfind("camera unreachable: ", 0), 0u);
}

TEST(CameraHttp, StreamHandsOnHeadAndBodyOrTheCamerasRefusal) {
    LoopbackHttpServer server([](const ReceivedRequest& r) {
        if (r.target == "/locked") return LoopbackHttpServer::reply(401, "denied");
        if (r.target == "/empty") return LoopbackHttpServer::reply(200, "");
        // Offers the partial answer only when a range is asked for, so a 206 below shows that the
        // range reached the camera.
        if (r.hasHeader("range"))
            return LoopbackHttpServer::reply(206, "0123456789",
                                             {{"Content-Type", "video/mp4"}, {"Content-Range", "bytes 100-109/1000"},
                                              {"Accept-Ranges", "bytes"}});
        return LoopbackHttpServer::reply(200, "whole", {{"Content-Type", "video/mp4"}});
    });
    // These three are shared by the calls below, which is why heads and body are reset between
    // them.
    ProxyHead head;
    std::string body;
    int heads = 0;
    auto onHead = [&](const ProxyHead& h) {
        head = h;
        ++heads;
        return true;
    };
    auto onData = [&](const char* data, std::size_t size) {
        body.append(data, size);
        return true;
    };
    // The range goes in without its unit, and the function puts "bytes=" in front. Both ends
    // count, so 100-109 is ten bytes.
    EXPECT_EQ(streamCameraMedia(server.base() + "/f", {}, "100-109", onHead, onData, nullptr, kLocal), "");
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.contentRange, "bytes 100-109/1000");
    EXPECT_EQ(head.acceptRanges, "bytes");
    EXPECT_EQ(server.requests().back().header("range"), "bytes=100-109");
    EXPECT_EQ(body, "0123456789");

    heads = 0;
    // On a refusal the head callback is not called, so the caller has not yet begun an answer and
    // can still choose its own.
    EXPECT_EQ(streamCameraMedia(server.base() + "/locked", {}, "", onHead, onData, nullptr, kLocal), "camera answered HTTP 401");
    EXPECT_EQ(heads, 0);
    // A 200 with an empty body is reported as a failure too.
    EXPECT_EQ(streamCameraMedia(server.base() + "/empty", {}, "", onHead, onData, nullptr, kLocal), "camera sent no data");
    body.clear();
    EXPECT_EQ(streamCameraMedia(server.base() + "/whole", {}, "", onHead, onData, nullptr, kLocal), "");
    // The length comes from the camera's head: "whole" has five bytes.
    EXPECT_EQ(head.contentLength, 5);
    EXPECT_EQ(body, "whole");
    // A body callback that stops the transfer is no failure.
    EXPECT_EQ(streamCameraMedia(server.base() + "/whole", {}, "", onHead, [](const char*, std::size_t) { return false; },
                                nullptr, kLocal),
              "");
}

// Every way the gateway fetches from a camera over HTTP is held to the outbound
// policy: refused destinations get no request at all.
TEST(CameraHttp, EveryFetchIsHeldToTheOutboundPolicy) {
    // One server records the requests of all fetches and cases, so arrivals are judged by how far
    // its count grows.
    LoopbackHttpServer server([](const ReceivedRequest&) { return LoopbackHttpServer::reply(200, kJpeg); });
    const std::string port = std::to_string(server.port());
    // Keeps the loopback allow entry and adds only the reason, so a refusal can come from nothing
    // but the invalid settings.
    arvane::outbound::OutboundPolicy invalid = *kLocal;
    invalid.invalidReason = "maxConcurrent must be a whole number";
    const PolicyPtr refuseAll = std::make_shared<const arvane::outbound::OutboundPolicy>(invalid);
    using Fetch = std::function<std::string(const std::string& url, const PolicyPtr&)>;
    // Wraps the three fetch functions, whose results differ in type, into one shape: an error text
    // that is empty on success.
    const std::pair<const char*, Fetch> fetches[] = {
        {"still picture",
         [](const std::string& url, const PolicyPtr& policy) {
             const auto got = cameraHttpGet(url, {}, 5, 1000, nullptr, policy);
             return std::holds_alternative<std::string>(got) ? std::get<std::string>(got) : std::string();
         }},
        {"MJPEG frame",
         [](const std::string& url, const PolicyPtr& policy) { return grabMjpegFrame(url, {}, 5, nullptr, policy).error; }},
        {"media stream",
         [](const std::string& url, const PolicyPtr& policy) {
             return streamCameraMedia(
                 url, {}, "", [](const ProxyHead&) { return true; }, [](const char*, std::size_t) { return true; },
                 nullptr, policy);
         }},
    };
    const struct {
        std::string url;
        PolicyPtr policy;
        bool reaches;
    } cases[] = {
        {"http://127.0.0.1:" + port + "/v", nullptr, false},          // the default policy
        {"http://0x7f.1:" + port + "/v", nullptr, false},             // another spelling of it
        {"http://localhost:" + port + "/v", nullptr, false},          // a name that resolves to it
        {"http://[::1]:" + port + "/v", nullptr, false},
        {"http://169.254.169.254/latest/meta-data/", kLocal, false},  // cloud metadata, never sent
        {"http://127.0.0.1:" + port + "/v", policyOf({{"allow", {"127.0.0.0/8"}}, {"deny", {"127.0.0.1"}}}), false},
        {"http://127.0.0.1:" + port + "/v", refuseAll, false},  // settings that do not validate
        {"http://127.0.0.1:" + port + "/v", kLocal, true},
    };
    // Three fetches times eight cases, so a fetch path that skipped the policy would fail under
    // its own name.
    for (const auto& [name, fetch] : fetches) {
        for (const auto& c : cases) {
            const auto before = server.requests().size();
            const std::string error = fetch(c.url, c.policy);
            // Asks for growth rather than for exactly one request, since how many requests a fetch
            // needs is not the point here.
            EXPECT_EQ(server.requests().size() > before, c.reaches) << name << " " << c.url;
            if (c.reaches)
                EXPECT_EQ(error, "") << name << " " << c.url;
            else
                EXPECT_EQ(error.rfind("camera address refused by the outbound HTTP settings: ", 0), 0u)
                    << name << " " << c.url << ": " << error;
        }
    }
}

TEST(CameraHttp, JpegFrameNeedsAnEndMarkerAfterTheFirstStart) {
    // A lone FF after the start is only half an end marker, as happens when a stream is cut off in
    // mid-picture.
    EXPECT_FALSE(findJpegFrame(std::string("\xFF\xD8\xFF", 3)).has_value());
    EXPECT_FALSE(findJpegFrame("plain text").has_value());
    const auto frame = findJpegFrame("ab" + kJpeg);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->first, 2u);
    // The second number is the offset just past the end marker, not a length: two bytes of "ab"
    // plus 11 of picture give 13.
    EXPECT_EQ(frame->second, 2 + kJpeg.size());
}

}  // namespace
