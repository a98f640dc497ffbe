/*
 * Judges the two values a client declares about itself in the handshake query. The version text
 * becomes a verdict plus a sentence for people, and the application name becomes an enum value
 * that can be turned back into text. Everything is computed from the arguments, with no state kept
 * between calls.
 */
#include "websocket/ProtocolVersion.h"
#include "core/base/Ascii.h"

#include <limits>

namespace arvane::websocket {

namespace {

// The UTF-8 bytes of a dash, spelled out so that the encoding of the source does not matter.
constexpr std::string_view kDash = " \xE2\x80\x94 ";

// Makes client text fit for a message: 16 bytes at most, "?" for each byte outside printable
// ASCII, "~" when cut. A multi-byte character therefore cannot be split into invalid UTF-8.
std::string quoted(std::string_view text) {
    std::string q;
    for (const char c : text.substr(0, 16)) {
        const auto b = static_cast<unsigned char>(c);
        q.push_back(b >= 0x20 && b <= 0x7E ? c : '?');
    }
    if (text.size() > 16) q.push_back('~');
    return q;
}

}  // namespace

ProtocolNegotiation negotiateProtocol(std::string_view declared, std::int32_t serverVersion) {
    // Starts with verdict Compatible but `compatible` false, so each refusing branch has to set
    // its own verdict.
    ProtocolNegotiation n;
    const std::string server = std::to_string(serverVersion);
    if (declared.empty()) {
        n.verdict = ProtocolVerdict::Undeclared;
        n.explanation = "client declared no protocol version; this Kordo speaks protocol " + server +
                        std::string(kDash) + "upgrade the client";
        return n;
    }
    std::int64_t value = 0;
    bool readable = true;
    // Digits only: a sign or a blank makes the text malformed, while "01" reads as 1.
    for (const char c : declared) {
        if (c < '0' || c > '9') {
            readable = false;
            break;
        }
        value = value * 10 + (c - '0');
        // Checked after every digit, so `value` stays far below the 64-bit limit however long the
        // text is.
        if (value > std::numeric_limits<std::int32_t>::max()) {
            readable = false;
            break;
        }
    }
    if (!readable) {
        n.verdict = ProtocolVerdict::Malformed;
        n.explanation = "client sent an unreadable protocol version '" + quoted(declared) +
                        "'; this Kordo speaks protocol " + server;
        return n;
    }
    const std::string client = std::to_string(value);
    if (value == serverVersion) {
        n.compatible = true;
        n.explanation = "protocol " + server;
    } else if (value < serverVersion) {
        n.verdict = ProtocolVerdict::ClientTooOld;
        n.explanation = "client speaks protocol " + client + ", this Kordo speaks " + server + std::string(kDash) +
                        "upgrade the client";
    } else {
        n.verdict = ProtocolVerdict::ClientTooNew;
        n.explanation =
            "client speaks protocol " + client + ", this Kordo speaks " + server + std::string(kDash) + "upgrade Kordo";
    }
    return n;
}

std::string_view protocolVerdictName(ProtocolVerdict verdict) {
    switch (verdict) {
        case ProtocolVerdict::Compatible: return "compatible";
        case ProtocolVerdict::Undeclared: return "undeclared";
        case ProtocolVerdict::ClientTooOld: return "client-too-old";
        case ProtocolVerdict::ClientTooNew: return "client-too-new";
        case ProtocolVerdict::Malformed: return "malformed";
    }
    // Reached only by a value outside the enum.
    return "unknown";
}

// Ignores case. Empty or unknown text gives Unknown and is no reason to refuse; a new kind also
// needs its line in clientKindName.
ClientKind parseClientKind(std::string_view text) {
    const std::string lower = core::lowerAscii(text);
    if (lower == "vantrell") return ClientKind::Vantrell;
    if (lower == "zorv") return ClientKind::Zorv;
    if (lower == "brisal") return ClientKind::Brisal;
    if (lower == "wendloria") return ClientKind::Wendloria;
    if (lower == "designer") return ClientKind::Designer;
    return ClientKind::Unknown;
}

std::string_view clientKindName(ClientKind kind) {
    switch (kind) {
        case ClientKind::Vantrell: return "vantrell";
        case ClientKind::Zorv: return "zorv";
        case ClientKind::Brisal: return "brisal";
        case ClientKind::Wendloria: return "wendloria";
        case ClientKind::Designer: return "designer";
        default: return "unknown";
    }
}

}  // namespace arvane::websocket
