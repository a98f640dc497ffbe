#pragma once
// What the relay needs of a browser's SDP offer: a video section the browser
// receives in, and an H.264 payload type it can decode.

#include <string>
#include <variant>

namespace arvane::video {

struct VideoOffer {
    std::string mid;
    int payloadType = 0;
    std::string fmtp;
};

// The offer, or "offer has no video" / "browser cannot play H.264". Never throws.
std::variant<VideoOffer, std::string> analyseVideoOffer(const std::string& offer);

}  // namespace arvane::video
