/*
 * Finds the video section of a browser's SDP offer that can be answered with H.264. The text is
 * cut into lines once, then the video sections are examined in offer order and the first usable
 * one decides the result. An examination gathers the section's attributes before it picks a
 * payload type, because the m= line lists bare numbers whose meaning comes from the rtpmap and
 * fmtp lines below it. Nothing is kept between calls.
 */
#include "video/relay/VideoOffer.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

namespace arvane::video {

namespace {

std::vector<std::string> offerLines(const std::string& offer) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The bound includes offer.size(), so text that ends in a newline still yields its last, empty
    // line: "a\r\nb\n" gives "a", "b" and "".
    while (start <= offer.size()) {
        const auto end = offer.find('\n', start);
        std::string line = offer.substr(start, end == std::string::npos ? std::string::npos : end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        lines.push_back(std::move(line));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The leading decimal number of the text: optional sign, stops at the first non-digit, none gives 0.
int leadingNumber(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > 1'000'000'000) break;
    }
    return static_cast<int>(negative ? -value : value);
}

std::vector<int> payloadTypesOf(const std::string& mline) {
    std::istringstream in(mline);
    std::string field;
    std::vector<int> types;
    for (int skipped = 0; skipped < 3 && (in >> field); ++skipped) {
    }
    while (in >> field) {
        // Three fields are already skipped, so "m=video 9 UDP/TLS/RTP/SAVPF 96 97" leaves 96 and
        // 97. The limit of nine digits keeps std::stoi within int. A field that fails the test
        // ends the list, but the types before it are kept.
        if (field.empty() || field.size() > 9 ||
            !std::all_of(field.begin(), field.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
            break;
        types.push_back(std::stoi(field));
    }
    return types;
}

std::optional<VideoOffer> examineSection(const std::vector<std::string>& lines, std::size_t mline) {
    std::string mid;
    std::string direction = "sendrecv";
    std::map<int, std::string> rtpmap;
    std::map<int, std::string> fmtp;
    for (std::size_t i = mline + 1; i < lines.size() && !startsWith(lines[i], "m="); ++i) {
        const std::string& line = lines[i];
        if (startsWith(line, "a=mid:")) {
            mid = line.substr(6);
        } else if (line == "a=sendonly" || line == "a=recvonly" || line == "a=inactive" || line == "a=sendrecv") {
            direction = line.substr(2);
        } else if (startsWith(line, "a=rtpmap:") && line.find(' ') != std::string::npos) {
            const auto space = line.find(' ');
            const int pt = leadingNumber(line.substr(9, space - 9));
            std::string encoding = line.substr(space + 1);
            // "H264/90000" is cut at the slash and then lowered to "h264", the form compared
            // below.
            encoding = encoding.substr(0, encoding.find('/'));
            std::transform(encoding.begin(), encoding.end(), encoding.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            rtpmap[pt] = encoding;
        } else if (startsWith(line, "a=fmtp:") && line.find(' ') != std::string::npos) {
            const auto space = line.find(' ');
            fmtp[leadingNumber(line.substr(7, space - 7))] = line.substr(space + 1);
        }
    }
    const auto types = payloadTypesOf(lines[mline]);
    // The direction is the browser's own: with sendonly or inactive it would receive nothing in
    // this section.
    if (direction == "sendonly" || direction == "inactive" || mid.empty() || types.empty()) return std::nullopt;
    std::optional<int> chosen;
    for (const int pt : types) {
        const auto encoding = rtpmap.find(pt);
        if (encoding == rtpmap.end() || encoding->second != "h264") continue;
        const auto params = fmtp.find(pt);
        // Packetization mode 1 ends the search at once; otherwise the first H.264 type stands.
        // With 96 in mode 0 and 97 in mode 1, 97 is chosen although 96 comes first.
        if (params != fmtp.end() && params->second.find("packetization-mode=1") != std::string::npos) {
            chosen = pt;
            break;
        }
        if (!chosen) chosen = pt;
    }
    if (!chosen) return std::nullopt;
    const auto params = fmtp.find(*chosen);
    return VideoOffer{mid, *chosen, params == fmtp.end() ? std::string() : params->second};
}

}  // namespace

std::variant<VideoOffer, std::string> analyseVideoOffer(const std::string& offer) {
    const auto lines = offerLines(offer);
    bool sawVideo = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!startsWith(lines[i], "m=video")) continue;
        sawVideo = true;
        // An unusable section does not end the search, since a later video section may still fit.
        if (auto found = examineSection(lines, i)) return *found;
    }
    return std::string(sawVideo ? "browser cannot play H.264" : "offer has no video");
}

}  // namespace arvane::video
