/*
 * Builds and takes apart FINS frames, their FINS/TCP envelope and the value bytes they carry. On
 * the way out, encodeValue produces the data for buildMemoryAreaWrite, and wrapTcpFrame puts the
 * envelope around the finished command. On the way back, checkTcpHeader gives the length to
 * expect, unwrapTcpFrame removes the envelope, answersCommand matches the reply to its command,
 * and the response parsers check the end code before decodeValue reads the data. The response
 * parsers and answersCommand use offsets into the bare FINS frame, so the 16-byte envelope must be
 * gone before they run.
 */
#include "drivers/fins/FinsProtocol.h"

#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "drivers/DriverSupport.h"

namespace arvane::drivers::FinsProtocol {

namespace {

constexpr std::uint8_t kMagic[4] = {'F', 'I', 'N', 'S'};
constexpr std::uint32_t kNodeAddressRequest = 0;
constexpr std::uint32_t kNodeAddressResponse = 1;
constexpr std::uint32_t kFrameRelay = 2;
// The network-relay bit of the main code, and the CPU fatal and non-fatal
// error flags of the sub code: they report on the path and the unit, not on
// the command's own outcome.
constexpr std::uint8_t kMainCodeMask = 0x7F;
constexpr std::uint8_t kSubCodeMask = 0x3F;

// The counter is signed because the loop ends when it falls below zero.
void appendBigEndian32(FinsBytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
}

// Does no bounds check: the caller must have made sure that four bytes exist from at onwards. The
// casts keep a top byte of 0x80 or more from being shifted into the sign bit of an int.
std::uint32_t be32(const FinsBytes& b, std::size_t at) {
    return (static_cast<std::uint32_t>(b[at]) << 24) | (static_cast<std::uint32_t>(b[at + 1]) << 16) |
           (static_cast<std::uint32_t>(b[at + 2]) << 8) | b[at + 3];
}

bool hasMagic(const FinsBytes& b) {
    return b.size() >= 4 && std::equal(std::begin(kMagic), std::end(kMagic), b.begin());
}

// Shared body of the read and write commands, which differ in src, the second command byte, and in
// the data that a write appends. Ten header bytes and eight command bytes make 18: reading 2 words
// from DM word 100 ends in 01 01 82 00 64 00 00 02. Word and count are cut to 16 bits and the bit
// number to 8, so a larger value would wrap around.
FinsBytes memoryAreaCommand(const FinsHeaderFields& header, std::uint8_t src, OmronArea area, std::int32_t word,
                            std::int32_t bit, bool isBit, std::uint32_t count) {
    FinsBytes frame = buildHeader(header);
    const auto [wordCode, bitCode] = areaCodes(area);
    frame.push_back(0x01);
    frame.push_back(src);
    frame.push_back(isBit ? bitCode : wordCode);
    appendWordBigEndian(frame, static_cast<std::uint16_t>(word & 0xFFFF));
    frame.push_back(isBit ? static_cast<std::uint8_t>(bit & 0xFF) : 0x00);
    appendWordBigEndian(frame, static_cast<std::uint16_t>(count & 0xFFFF));
    return frame;
}

// The end code of a response, masked; false with the described code in error when it refuses.
bool endCodeAccepted(std::uint8_t mainCode, std::uint8_t subCode, std::string& error) {
    // Flag bits are noted apart from the outcome: 0x00 0x40 is accepted with a warning, while 0x01
    // 0x41 is refused because 0x01 remains in both bytes after masking.
    const bool flagged = (mainCode & ~kMainCodeMask) != 0 || (subCode & ~kSubCodeMask) != 0;
    if ((mainCode & kMainCodeMask) != 0 || (subCode & kSubCodeMask) != 0) {
        error = describeEndCode(mainCode, subCode);
        return false;
    }
    if (flagged)
        spdlog::warn("[FinsProtocol] Response completed with status flags set: {}", describeEndCode(mainCode, subCode));
    return true;
}

}  // namespace

void appendWordBigEndian(FinsBytes& out, std::uint16_t word) {
    out.push_back(static_cast<std::uint8_t>(word >> 8));
    out.push_back(static_cast<std::uint8_t>(word & 0xFF));
}

// The positions matter to answersCommand, which reads the destination node at byte 4, the source
// node at byte 7 and the service id at byte 9. The command code follows from byte 10.
FinsBytes buildHeader(const FinsHeaderFields& header) {
    return {0x80, 0x00, 0x02, 0x00, header.destinationNode, 0x00, 0x00, header.sourceNode, 0x00, header.sid};
}

// Each bit code is the word code with its top bit cleared, as in 0x82 and 0x02 for DM.
std::pair<std::uint8_t, std::uint8_t> areaCodes(OmronArea area) {
    switch (area) {
        case OmronArea::DM: return {0x82, 0x02};
        case OmronArea::CIO: return {0xB0, 0x30};
        case OmronArea::WR: return {0xB1, 0x31};
        case OmronArea::HR: return {0xB2, 0x32};
        case OmronArea::AR: return {0xB3, 0x33};
    }
    // Reached only by a value outside the enumerators listed above.
    return {0x00, 0x00};
}

// The count is in items, bits or words, not in bytes; parseMemoryAreaReadResponse needs the same
// count and isBit to work out how much data to expect.
FinsBytes buildMemoryAreaRead(const FinsHeaderFields& header, OmronArea area, std::int32_t word, std::int32_t bit,
                              bool isBit, std::uint32_t count) {
    return memoryAreaCommand(header, 0x01, area, word, bit, isBit, count);
}

// The data is appended as given and its length is not compared with count. It should hold one byte
// per bit or two per word, the form encodeValue produces.
FinsBytes buildMemoryAreaWrite(const FinsHeaderFields& header, OmronArea area, std::int32_t word, std::int32_t bit,
                               bool isBit, std::uint32_t count, const FinsBytes& data) {
    FinsBytes frame = memoryAreaCommand(header, 0x02, area, word, bit, isBit, count);
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

FinsBytes buildNodeAddressRequest(std::uint8_t clientNode) {
    FinsBytes frame(std::begin(kMagic), std::end(kMagic));
    // The length covers what follows the length field: command, error code and node number at four
    // bytes each, for a frame of 20 bytes in total.
    appendBigEndian32(frame, 12);
    appendBigEndian32(frame, kNodeAddressRequest);
    appendBigEndian32(frame, 0);
    appendBigEndian32(frame, clientNode);
    return frame;
}

FinsBytes wrapTcpFrame(const FinsBytes& finsFrame) {
    FinsBytes frame(std::begin(kMagic), std::end(kMagic));
    frame.reserve(16 + finsFrame.size());
    // The 8 stands for the command and error code fields, which the length includes while leaving
    // out the magic and itself. An 18-byte read command gives a length of 26 and a frame of 34
    // bytes.
    appendBigEndian32(frame, static_cast<std::uint32_t>(8 + finsFrame.size()));
    appendBigEndian32(frame, kFrameRelay);
    appendBigEndian32(frame, 0);
    frame.insert(frame.end(), finsFrame.begin(), finsFrame.end());
    return frame;
}

// Needs only the first 8 bytes, so it can run before the rest of the frame has been read. The
// result counts the bytes that follow those 8. A length too small for the command and error code
// still passes here; unwrapTcpFrame refuses the short frame that results.
std::optional<std::uint32_t> checkTcpHeader(const FinsBytes& header, std::string& error) {
    if (header.size() < 8 || !hasMagic(header)) {
        error = "missing 'FINS' magic in the FINS/TCP header";
        return std::nullopt;
    }
    const std::uint32_t length = be32(header, 4);
    if (length > kMaxTcpLength) {
        error = fmt::format("FINS/TCP length {} exceeds the protocol maximum of {}", length, kMaxTcpLength);
        return std::nullopt;
    }
    return length;
}

// Expects one whole frame and returns everything after its first 16 bytes. The length field is not
// looked at again, so the caller must already have cut the frame to size.
std::optional<FinsBytes> unwrapTcpFrame(const FinsBytes& frame, std::string& error) {
    if (frame.size() < 16) {
        error = "frame shorter than the fixed FINS/TCP header + command code + error code";
        return std::nullopt;
    }
    if (!hasMagic(frame)) {
        error = "missing 'FINS' magic";
        return std::nullopt;
    }
    if (const auto command = be32(frame, 8); command != kFrameRelay) {
        error = fmt::format("unexpected FINS/TCP command code {} (expected frame relay)", command);
        return std::nullopt;
    }
    if (const auto code = be32(frame, 12); code != 0) {
        error = fmt::format("FINS/TCP frame carries error code {}", code);
        return std::nullopt;
    }
    return FinsBytes(frame.begin() + 16, frame.end());
}

FinsHandshakeResult parseNodeAddressResponse(const FinsBytes& frame) {
    FinsHandshakeResult result;
    // Stores the reason, logs it and returns a copy of the result, in which ok is still false and
    // both nodes are 0.
    auto refuse = [&](std::string text, bool rejected) {
        result.error = std::move(text);
        if (rejected) spdlog::error("[FinsProtocol] Handshake response rejected — {}", result.error);
        else spdlog::error("[FinsProtocol] {}", result.error);
        return result;
    };
    // The size is tested in two steps: 12 bytes are enough to read the command code, so a frame of
    // another kind is named as such even when it is shorter than the 24 bytes of a full handshake
    // response.
    if (frame.size() < 12) return refuse("handshake response shorter than the fixed FINS/TCP header + command code", false);
    if (!hasMagic(frame)) return refuse("missing 'FINS' magic", true);
    if (const auto command = be32(frame, 8); command != kNodeAddressResponse)
        return refuse(fmt::format("unexpected FINS/TCP command code {} (expected node-address response)", command), true);
    if (frame.size() < 24) return refuse("handshake response payload shorter than errorCode+clientNode+serverNode", false);
    if (const auto code = be32(frame, 12); code != 0)
        return refuse(fmt::format("FINS/TCP handshake refused, error code {}", code), false);
    result.ok = true;
    // Each node number is a four-byte big-endian field, at bytes 16 to 19 and 20 to 23, and only
    // its lowest byte is kept.
    result.clientNode = frame[19];
    result.serverNode = frame[23];
    return result;
}

bool answersCommand(const FinsBytes& response, const FinsBytes& command) {
    constexpr std::size_t kDestinationNode = 4;
    constexpr std::size_t kSourceNode = 7;
    constexpr std::size_t kServiceId = 9;
    // The service id is the furthest byte compared, so this one test covers the other two offsets
    // as well.
    if (response.size() <= kServiceId || command.size() <= kServiceId) return false;
    // The nodes are compared crosswise because a reply travels the other way: a command from node
    // 5 to node 10 is answered from 10 to 5. A late reply to an earlier command with another
    // service id does not match.
    return response[kServiceId] == command[kServiceId] && response[kSourceNode] == command[kDestinationNode] &&
           response[kDestinationNode] == command[kSourceNode];
}

FinsWriteResponse parseMemoryAreaWriteResponse(const FinsBytes& response) {
    FinsWriteResponse result;
    // The fixed prefix is ten header bytes, two command bytes and two end code bytes. The size
    // test comes first so that the bytes after it can be read.
    if (response.size() < 14 || response[10] != 0x01 || response[11] != 0x02) {
        result.error = response.size() < 14 ? "frame shorter than the fixed response prefix"
                                             : "response command code does not match Memory Area Write (0102)";
        spdlog::error("[FinsProtocol] Memory Area Write response rejected — {}", result.error);
        return result;
    }
    // The codes are stored unmasked, so a caller still sees the flag bits of a response that was
    // accepted.
    result.mainCode = response[12];
    result.subCode = response[13];
    result.ok = endCodeAccepted(result.mainCode, result.subCode, result.error);
    return result;
}

FinsReadResponse parseMemoryAreaReadResponse(const FinsBytes& response, std::uint16_t count, bool isBit) {
    FinsReadResponse result;
    auto refuse = [&](const char* text) {
        result.error = text;
        spdlog::error("[FinsProtocol] Memory Area Read response rejected — {}", result.error);
        return result;
    };
    if (response.size() < 14) return refuse("frame shorter than the fixed response prefix");
    if (response[10] != 0x01 || response[11] != 0x01)
        return refuse("response command code does not match Memory Area Read (0101)");
    result.mainCode = response[12];
    result.subCode = response[13];
    // The end code is judged before the data length, so that a refusal arriving without data is
    // reported by its code and not as a short response.
    if (!endCodeAccepted(result.mainCode, result.subCode, result.error)) return result;
    // A bit takes a whole byte in the response and a word takes two: 3 words need 6 data bytes, a
    // response of at least 20. Bytes beyond the expected ones are left out of the result.
    const std::size_t expected = isBit ? count : 2u * count;
    if (response.size() < 14 + expected) return refuse("response data shorter than the requested item count");
    result.data.assign(response.begin() + 14, response.begin() + 14 + static_cast<std::ptrdiff_t>(expected));
    result.ok = true;
    return result;
}

std::string describeEndCode(std::uint8_t mainCode, std::uint8_t subCode) {
    struct Known {
        std::uint8_t main, sub;
        const char* text;
    };
    static constexpr Known kKnown[] = {
        {0x00, 0x00, "normal completion"},
        {0x01, 0x01, "local node not part of the network"},
        {0x01, 0x02, "token time-out / node number too large"},
        {0x10, 0x01, "command too long"},
        {0x10, 0x02, "command too short"},
        {0x10, 0x03, "number of elements/data does not match"},
        {0x11, 0x01, "area classification missing"},
        {0x11, 0x03, "address range exceeded"},
        {0x22, 0x03, "operand error"},
        {0x22, 0x04, "no such device"},
        {0x23, 0x03, "not executable in current mode"},
        {0x25, 0x03, "write not possible — protected/read-only"},
    };
    // The lookup uses the masked codes but the text prints the raw ones, so flags stay visible:
    // 0x01 0x41 reads "FINS end code 0x0141 (local node not part of the network)".
    const std::uint8_t main = mainCode & kMainCodeMask;
    const std::uint8_t sub = subCode & kSubCodeMask;
    const char* text = "unrecognized end code";
    for (const auto& known : kKnown) {
        if (known.main == main && known.sub == sub) text = known.text;
    }
    return fmt::format("FINS end code 0x{:02X}{:02X} ({})", mainCode, subCode, text);
}

std::optional<std::uint8_t> nodeFromIpv4(std::string_view text) {
    int parts = 0;
    int last = 0;
    std::size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        int value = 0;
        // The length limit applies before parsing and rules out parts such as 0017. An empty part,
        // as after a trailing dot, is refused as well.
        if (part.empty() || part.size() > 3 || !parseNonNegativeInt(part, value) || value > 255) return std::nullopt;
        last = value;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts != 4) return std::nullopt;
    return static_cast<std::uint8_t>(last);
}

namespace {

const char* typeLabel(OmronDataType type) {
    switch (type) {
        case OmronDataType::Bit: return "bit";
        case OmronDataType::Int16: return "Int16";
        case OmronDataType::UInt16: return "UInt16";
        case OmronDataType::Int32: return "Int32";
        case OmronDataType::UInt32: return "UInt32";
        case OmronDataType::Float32: return "Float32";
    }
    return "";
}

// Kept in 64 bits so that the signed and unsigned 32-bit ranges both fit.
struct Limits {
    std::int64_t low;
    std::int64_t high;  // included
};

Limits limitsOf(OmronDataType type) {
    switch (type) {
        case OmronDataType::Int16: return {-32768, 32767};
        case OmronDataType::UInt16: return {0, 65535};
        case OmronDataType::Int32: return {-2147483648LL, 2147483647LL};
        // Serves UInt32; patternFor deals with Bit and Float32 before it asks for limits.
        default: return {0, 4294967295LL};
    }
}

// The 32-bit pattern to send, or nothing when the value does not fit.
std::optional<std::uint32_t> patternFor(OmronDataType type, const core::TagValue& value) {
    // Floating-point and integer inputs are kept apart, so a 64-bit integer reaches the integer
    // range check without passing through a double and losing digits.
    const bool isFloat = std::holds_alternative<float>(value) || std::holds_alternative<double>(value);
    const double real = std::holds_alternative<float>(value)    ? std::get<float>(value)
                        : std::holds_alternative<double>(value) ? std::get<double>(value)
                                                                : 0.0;
    // Has to precede the Bit and Float32 branches: NaN differs from 0.0 and would set a bit, and
    // it would also pass the magnitude test for floats, where comparisons with NaN are false.
    if (isFloat && !std::isfinite(real)) return std::nullopt;
    // A bool counts as 1 or 0 and can therefore be written to numeric types too. The final 0
    // stands in for floating-point values, which use real instead; encodeValue has already turned
    // strings away.
    const std::int64_t whole = std::holds_alternative<bool>(value)           ? (std::get<bool>(value) ? 1 : 0)
                               : std::holds_alternative<std::int32_t>(value) ? std::get<std::int32_t>(value)
                               : std::holds_alternative<std::int64_t>(value) ? std::get<std::int64_t>(value)
                                                                             : 0;
    // Any non-zero value sets the bit, including 0.5 and negative numbers.
    if (type == OmronDataType::Bit) return isFloat ? (real != 0.0 ? 1u : 0u) : (whole != 0 ? 1u : 0u);
    if (type == OmronDataType::Float32) {
        float f = 0.0f;
        if (isFloat) {
            // Tested before the cast because converting a double beyond the range of float is
            // undefined. Within the range, the value is rounded to float precision.
            if (std::fabs(real) > static_cast<double>(std::numeric_limits<float>::max())) return std::nullopt;
            f = static_cast<float>(real);
        } else {
            f = static_cast<float>(static_cast<double>(whole));
        }
        return std::bit_cast<std::uint32_t>(f);
    }
    const Limits limits = limitsOf(type);
    if (isFloat) {
        // Fractions are refused, not rounded. For Int16, 32767.0 passes while 32768.0 and 1.5 do
        // not.
        if (real != std::trunc(real) || real < static_cast<double>(limits.low) ||
            real >= static_cast<double>(limits.high) + 1.0)
            return std::nullopt;
        // Goes through a signed 64-bit integer because converting a negative double directly to an
        // unsigned type is undefined. For -1.0 the pattern is 0xFFFFFFFF, and encodeValue takes
        // its low half, 0xFFFF, for an Int16.
        return static_cast<std::uint32_t>(static_cast<std::int64_t>(real));
    }
    if (whole < limits.low || whole > limits.high) return std::nullopt;
    return static_cast<std::uint32_t>(whole);
}

}  // namespace

// A string is refused before out is touched; later refusals leave out empty. On success out holds
// only the new value, since earlier contents are cleared and not appended to.
bool encodeValue(OmronDataType type, const core::TagValue& value, FinsBytes& out) {
    if (std::holds_alternative<std::string>(value)) {
        spdlog::error("[FinsProtocol] Cannot write a string value to an Omron FINS address");
        return false;
    }
    out.clear();
    const auto words = omronWordCount(type);
    if (words == 0) return false;
    const auto pattern = patternFor(type, value);
    if (!pattern) {
        spdlog::error(
            "[FinsProtocol] Refusing to write a value that does not fit a FINS {} target (out of range, fractional, or "
            "not finite)",
            typeLabel(type));
        return false;
    }
    if (type == OmronDataType::Bit) {
        out.push_back(static_cast<std::uint8_t>(*pattern));
    } else if (words == 1) {
        appendWordBigEndian(out, static_cast<std::uint16_t>(*pattern & 0xFFFF));
    } else {
        // The low word goes first, while the bytes inside each word are big-endian: 0x12345678 is
        // sent as 56 78 12 34. decodeValue relies on the same order.
        appendWordBigEndian(out, static_cast<std::uint16_t>(*pattern & 0xFFFF));
        appendWordBigEndian(out, static_cast<std::uint16_t>(*pattern >> 16));
    }
    return true;
}

// Reverses encodeValue. The alternative held by the result follows from the type: bool for Bit,
// int32 for both 16-bit integers, int64 for both 32-bit integers and float for Float32.
core::TagValue decodeValue(OmronDataType type, const FinsBytes& data) {
    // The argument is a byte offset, not a word number, and the caller must have checked that two
    // bytes exist there.
    const auto word = [&](std::size_t at) { return static_cast<std::uint32_t>((data[at] << 8) | data[at + 1]); };
    switch (type) {
        case OmronDataType::Bit:
            if (!data.empty()) return (data[0] & 0x01) != 0;
            break;
        case OmronDataType::Int16:
            // The step through int16 restores the sign: 0xFFFE becomes -2, where widening it
            // directly would give 65534.
            if (data.size() >= 2) return static_cast<std::int32_t>(static_cast<std::int16_t>(word(0)));
            break;
        case OmronDataType::UInt16:
            if (data.size() >= 2) return static_cast<std::int32_t>(word(0));
            break;
        case OmronDataType::Int32:
        case OmronDataType::UInt32:
        case OmronDataType::Float32: {
            if (data.size() < 4) break;
            // The second word, at byte 2, is the high half, so 56 78 12 34 gives 0x12345678 again.
            const std::uint32_t pattern = word(0) | (word(2) << 16);
            if (type == OmronDataType::Int32) return static_cast<std::int64_t>(static_cast<std::int32_t>(pattern));
            // Widened to 64 bits without a signed step, so that patterns from 0x80000000 up stay
            // positive.
            if (type == OmronDataType::UInt32) return static_cast<std::int64_t>(pattern);
            return std::bit_cast<float>(pattern);
        }
    }
    return false;
}

}  // namespace arvane::drivers::FinsProtocol
