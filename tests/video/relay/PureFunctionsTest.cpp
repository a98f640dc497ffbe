// The relay's settings reader, the H.264 helpers, the offer analysis and the
// media library check: pure functions of their input.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "video/relay/H264.h"
#include "video/relay/MediaLibrary.h"
#include "video/relay/RelayOptions.h"
#include "video/relay/RtspSource.h"
#include "video/relay/VideoOffer.h"

namespace arvane::video {
namespace {

using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

TEST(RelayOptions, ClampsTruncatesAndFallsBack) {
    const auto o = parseRelayOptions(json{{"maxCameras", 0}, {"maxViewersPerCamera", 1000}, {"maxSessions", 3.9},
                                          {"idleSeconds", 0.5}, {"reconnectMinMs", 5000}, {"reconnectMaxMs", 2000},
                                          {"icePort", 50000.7}, {"rtspTransport", "udp"},
                                          {"iceServers", json::array({"stun:a", "", 5, "turn:b"})}});
    EXPECT_EQ(o.maxCameras, 1u);
    EXPECT_EQ(o.maxViewersPerCamera, 256u);
    EXPECT_EQ(o.maxSessions, 3u);
    EXPECT_EQ(o.idleMs, 1000);
    EXPECT_EQ(o.reconnectMinMs, 5000);
    EXPECT_EQ(o.reconnectMaxMs, 5000);
    EXPECT_EQ(o.icePort, 50000);
    EXPECT_EQ(o.rtspTransport, "udp");
    EXPECT_EQ(o.iceServers, (std::vector<std::string>{"stun:a", "turn:b"}));

    const auto d = parseRelayOptions(json{{"maxCameras", "5"}, {"reconnectMinMs", 50}, {"reconnectMaxMs", 10000000},
                                          {"icePort", true}, {"rtspTransport", "UDP"}, {"iceServers", "stun:x"}});
    EXPECT_EQ(d.maxCameras, 8u);
    EXPECT_EQ(d.reconnectMinMs, 100);
    EXPECT_EQ(d.reconnectMaxMs, 600000);
    EXPECT_EQ(d.icePort, 0);
    EXPECT_EQ(d.rtspTransport, "tcp");
    EXPECT_TRUE(d.iceServers.empty());
    EXPECT_EQ(parseRelayOptions(json{{"icePort", -5}}).icePort, 0);
    EXPECT_EQ(parseRelayOptions(json{{"icePort", 70000}}).icePort, 65535);
    EXPECT_EQ(parseRelayOptions(json{{"maxCameras", 1000}}).maxCameras, 64u);
    EXPECT_EQ(parseRelayOptions(json::array()).maxCameras, 8u);
    EXPECT_THROW(parseRelayOptions(json{{"rtspTransport", 5}}), nlohmann::json::type_error);
}

TEST(RelayOptions, WrittenFormReadsBackTheSame) {
    const auto o = parseRelayOptions(json{{"maxCameras", 3}, {"idleSeconds", 0.5}, {"rtspTransport", "udp"},
                                          {"iceServers", json::array({"stun:s"})}, {"icePort", 4000}});
    const json written = relayOptionsToJson(o);
    EXPECT_EQ(written.size(), 9u);
    EXPECT_EQ(written["idleSeconds"], 1);
    const auto back = parseRelayOptions(written);
    EXPECT_EQ(relayOptionsToJson(back), written);
    EXPECT_EQ(back.subscribeWaitMs, 5000);
    EXPECT_EQ(back.cacheLimitBytes, 4194304u);
}

TEST(H264, DecoderConfigToAnnexB) {
    EXPECT_TRUE(parseAvcDecoderConfig(Bytes{1, 0x64, 0, 0x1f, 0xff, 0xe0, 0}.data(), 7).empty());
    EXPECT_TRUE(parseAvcDecoderConfig(Bytes{1, 0x64, 0, 0x1f, 0xff, 0xe1, 0}.data(), 7).empty());
    const Bytes record{1, 0x64, 0, 0x1f, 0xff, 0xe1, 0, 4, 0x67, 1, 2, 3, 1, 0, 2, 0x68, 9, 0xAA};
    EXPECT_EQ(parseAvcDecoderConfig(record.data(), record.size()),
              (Bytes{0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x68, 9}));
    const Bytes spsOnly(record.begin(), record.begin() + 12);
    EXPECT_EQ(parseAvcDecoderConfig(spsOnly.data(), spsOnly.size()), (Bytes{0, 0, 0, 1, 0x67, 1, 2, 3}));
    const Bytes truncatedPps(record.begin(), record.begin() + 16);
    EXPECT_TRUE(parseAvcDecoderConfig(truncatedPps.data(), truncatedPps.size()).empty());
    Bytes notVersion1 = record;
    notVersion1[0] = 0;
    EXPECT_TRUE(parseAvcDecoderConfig(notVersion1.data(), notVersion1.size()).empty());
}

TEST(H264, NalUnitTypes) {
    const Bytes au{0, 0, 0, 1, 0x67, 5, 0, 0, 0, 1, 0x68, 6, 0, 0, 1, 0x65, 7};
    EXPECT_EQ(nalUnitTypes(au.data(), au.size()), (std::vector<int>{7, 8, 5}));
    EXPECT_TRUE(containsIdr(au.data(), au.size()));
    EXPECT_TRUE(containsSps(au.data(), au.size()));
    const Bytes chained{0, 0, 1, 0, 0, 1, 0x65};
    EXPECT_EQ(nalUnitTypes(chained.data(), chained.size()), (std::vector<int>{0, 5}));
    const Bytes trailing{0, 0, 1, 0x41, 0, 0, 1};
    EXPECT_EQ(nalUnitTypes(trailing.data(), trailing.size()), (std::vector<int>{1}));
    const Bytes emulation{0, 0, 3, 0x65};
    EXPECT_FALSE(containsIdr(emulation.data(), emulation.size()));
    EXPECT_TRUE(nalUnitTypes(trailing.data(), 2).empty());
}

const char* kOfferTail = "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=0\r\n"
                         "a=rtpmap:98 h264/90000\r\na=fmtp:98 profile-level-id=42e01f;packetization-mode=1\r\n"
                         "a=rtpmap:100 VP8/90000\r\n";

TEST(VideoOffer, PicksTheH264PayloadTheBrowserCanDecode) {
    const std::string offer = std::string("v=0\r\na=sendonly\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 98 100\r\na=mid:0 \r\n"
                                          "a=recvonly\r\n") + kOfferTail;
    const auto result = analyseVideoOffer(offer);
    ASSERT_TRUE(std::holds_alternative<VideoOffer>(result));
    const auto& v = std::get<VideoOffer>(result);
    EXPECT_EQ(v.mid, "0");
    EXPECT_EQ(v.payloadType, 98);
    EXPECT_EQ(v.fmtp, "profile-level-id=42e01f;packetization-mode=1");

    std::string lf = offer;
    for (auto pos = lf.find("\r\n"); pos != std::string::npos; pos = lf.find("\r\n")) lf.erase(pos, 1);
    EXPECT_EQ(std::get<VideoOffer>(analyseVideoOffer(lf)).payloadType, 98);
}

TEST(VideoOffer, Refusals) {
    struct Case {
        std::string offer;
        std::string expected;  // error text, or "pt=N mid=M" on success
    };
    const std::vector<Case> cases{
        {"", "offer has no video"},
        {"v=0\nm=audio 9 RTP/AVP 111\na=mid:a\na=rtpmap:111 opus/48000\n", "offer has no video"},
        {"m=video 9 RTP/AVP 100\na=mid:v\na=rtpmap:100 VP8/90000\n", "browser cannot play H.264"},
        {"m=video 9 RTP/AVP 96\na=rtpmap:96 H264/90000\n", "browser cannot play H.264"},
        {"m=video 9 RTP/AVP 96\na=mid:\na=rtpmap:96 H264/90000\n", "browser cannot play H.264"},
        {"m=video 9 RTP/AVP 96\na=mid:v\na=sendonly\na=rtpmap:96 H264/90000\n", "browser cannot play H.264"},
        {"m=video 9 RTP/AVP 96\na=mid:v\na=inactive\na=rtpmap:96 H264/90000\n", "browser cannot play H.264"},
        {"m=video 9 RTP/AVP 96\na=mid:v\na=fmtp:96 x=1\n", "browser cannot play H.264"},
        {"m=video 0 RTP/AVP 96\na=mid:v\na=rtpmap:96 H264/90000\n", "pt=96 mid=v fmtp="},
        {"m=video 9 RTP/AVP 100\na=mid:a\na=rtpmap:100 VP8/90000\nm=video 9 RTP/AVP 102\na=mid:b\n"
         "a=rtpmap:102 H264/90000\na=fmtp:102 packetization-mode=0\n",
         "pt=102 mid=b fmtp=packetization-mode=0"},
    };
    for (const auto& c : cases) {
        const auto result = analyseVideoOffer(c.offer);
        std::string got;
        if (const auto* v = std::get_if<VideoOffer>(&result))
            got = "pt=" + std::to_string(v->payloadType) + " mid=" + v->mid + " fmtp=" + v->fmtp;
        else
            got = std::get<std::string>(result);
        EXPECT_EQ(got, c.expected) << c.offer;
    }
}

TEST(MediaLibrary, RefusesWhatMayNotBeShipped) {
    MediaLibraryFacts facts{"LGPL version 2.1 or later", "--disable-gpl", "--enable-openssl", 0, 0, 0, 0, "5.1.9"};
    EXPECT_EQ(checkMediaLibraryBuild(facts), "");
    EXPECT_EQ(describeMediaLibrary(facts), "");
    EXPECT_EQ(mediaLibraryVersionText(facts), "FFmpeg avformat 5.1.9 (LGPL version 2.1 or later)");

    auto gpl = facts;
    gpl.license = "GPL version 2 or later";
    EXPECT_EQ(checkMediaLibraryBuild(gpl), "FFmpeg reports license 'GPL version 2 or later': it was built with GPL "
                                           "or nonfree components and must not be shipped");
    gpl.license = "LGP";
    EXPECT_EQ(checkMediaLibraryBuild(gpl).rfind("FFmpeg reports license 'LGP'", 0), 0u);

    struct Case {
        std::string configuration;
        std::string named;
    };
    for (const Case& c : std::vector<Case>{{"--enable-version3", "--enable-version3"},
                                           {"--enable-libx265 --enable-nonfree", "--enable-nonfree"},
                                           {"--enable-gplv3", "--enable-gpl"},
                                           {"--enable-libx264", "--enable-libx264"}}) {
        auto f = facts;
        f.codecConfiguration = c.configuration;
        EXPECT_EQ(checkMediaLibraryBuild(f), "FFmpeg was configured with " + c.named + " and must not be shipped");
    }
    auto muxers = facts;
    muxers.muxers = 2;
    EXPECT_EQ(checkMediaLibraryBuild(muxers), "");
    EXPECT_EQ(describeMediaLibrary(muxers),
              "FFmpeg contains 0 decoders, 0 encoders, 0 parsers and 2 muxers; Arvane ships a demux-only build");
}

TEST(MediaLibrary, LinkedBuildIsDemuxOnlyLgpl) {
#if KORDO_HAVE_FFMPEG
    const auto facts = linkedMediaLibrary();
    EXPECT_EQ(checkMediaLibraryBuild(facts), "");
    EXPECT_EQ(describeMediaLibrary(facts), "");
#else
    GTEST_SKIP() << "the demux-only FFmpeg is not built (scripts/build-ffmpeg)";
#endif
}

TEST(RtspSource, CredentialsInUrlAndHostInMessages) {
    EXPECT_EQ(insertCredentials("rtsp://cam:554/s", {"", "pw"}), "rtsp://cam:554/s");
    EXPECT_EQ(insertCredentials("rtsp://cam:554/s", {"admin", ""}), "rtsp://admin@cam:554/s");
    EXPECT_EQ(insertCredentials("rtsp://cam/s", {"a b", "p@ss w\xE9"}), "rtsp://a%20b:p%40ss%20w%E9@cam/s");
    EXPECT_EQ(insertCredentials("cam/s", {"u", "p"}), "cam/s");
    EXPECT_EQ(streamHostPart("rtsp://u:p@cam:554/live?x=1"), "cam:554");
    EXPECT_EQ(redactUrlCredentials("Connection to rtsp://op:p%40ss@cam:554/live failed; tcp://h:1?timeout=5"),
              "Connection to rtsp://***@cam:554/live failed; tcp://h:1?timeout=5");
    EXPECT_EQ(redactUrlCredentials("rtsps://a:b@c rtsp://d@e/x"), "rtsps://***@c rtsp://***@e/x");
    EXPECT_EQ(streamHostPart("rtsp://cam:554/p@th"), "cam:554");

    struct Case {
        std::string url;
        bool schemeRefused;
    };
    for (const Case& c : std::vector<Case>{{"RTSP://cam/s", true}, {"http://cam/s", true}, {"rtsp:/", true},
                                           {"rtsps://", false}}) {
        CameraConfig cam;
        cam.id = "c";
        cam.url = c.url;
        RtspSource source(cam, {}, {"tcp", 300, 300});
        const auto result = source.open();
        ASSERT_TRUE(std::holds_alternative<SourceError>(result)) << c.url;
        EXPECT_EQ(std::get<SourceError>(result).message == "stream URL is not rtsp://", c.schemeRefused) << c.url;
    }
}

}  // namespace
}  // namespace arvane::video
