#include "drivers/dnp3/Dnp3Link.h"

#include <algorithm>

#include <spdlog/spdlog.h>

namespace arvane::drivers::Dnp3Protocol {
namespace {

constexpr std::size_t kBlockSize = 16;

void appendCrc(Dnp3Bytes& out, const std::uint8_t* data, std::size_t length) {
    const std::uint16_t crc = crc16(data, length);
    out.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
}

std::uint16_t readLe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

std::uint16_t crc16(const std::uint8_t* data, std::size_t length) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA6BC) : crc >> 1;
    }
    return static_cast<std::uint16_t>(~crc);
}

std::uint8_t encodeLinkControl(const Dnp3LinkControl& control) {
    return static_cast<std::uint8_t>((control.dir ? 0x80 : 0) | (control.prm ? 0x40 : 0) | (control.fcb ? 0x20 : 0) |
                                     (control.fcv ? 0x10 : 0) | (control.function & 0x0F));
}

Dnp3LinkControl decodeLinkControl(std::uint8_t octet) {
    return Dnp3LinkControl{(octet & 0x80) != 0, (octet & 0x40) != 0, (octet & 0x20) != 0, (octet & 0x10) != 0,
                           static_cast<std::uint8_t>(octet & 0x0F)};
}

Dnp3Bytes buildLinkFrame(const Dnp3LinkControl& control, std::uint16_t destination, std::uint16_t source,
                         const Dnp3Bytes& userData) {
    if (userData.size() > kDnp3MaxLinkUserData) {
        spdlog::error("[Dnp3Protocol] buildLinkFrame() refused {} bytes of user data (max {})", userData.size(),
                      kDnp3MaxLinkUserData);
        return {};
    }
    Dnp3Bytes frame{0x05,
                    0x64,
                    static_cast<std::uint8_t>(userData.size() + 5),
                    encodeLinkControl(control),
                    static_cast<std::uint8_t>(destination & 0xFF),
                    static_cast<std::uint8_t>(destination >> 8),
                    static_cast<std::uint8_t>(source & 0xFF),
                    static_cast<std::uint8_t>(source >> 8)};
    frame.reserve(kDnp3LinkHeaderSize + userData.size() + 2 * ((userData.size() + kBlockSize - 1) / kBlockSize));
    appendCrc(frame, frame.data(), 8);
    for (std::size_t offset = 0; offset < userData.size(); offset += kBlockSize) {
        const std::size_t length = std::min(kBlockSize, userData.size() - offset);
        frame.insert(frame.end(), userData.begin() + static_cast<std::ptrdiff_t>(offset),
                     userData.begin() + static_cast<std::ptrdiff_t>(offset + length));
        appendCrc(frame, userData.data() + offset, length);
    }
    return frame;
}

std::optional<std::size_t> checkLinkHeader(const std::uint8_t* header) {
    if (header[0] != 0x05 || header[1] != 0x64) {
        spdlog::error("[Dnp3Protocol] bad link-frame start bytes (0x{:02x} 0x{:02x})", header[0], header[1]);
        return std::nullopt;
    }
    const std::uint16_t expected = crc16(header, 8);
    const std::uint16_t got = readLe16(header + 8);
    if (got != expected) {
        spdlog::error("[Dnp3Protocol] link-frame header CRC mismatch (got 0x{:04x}, expected 0x{:04x})", got,
                      expected);
        return std::nullopt;
    }
    if (header[2] < 5) {
        spdlog::error("[Dnp3Protocol] link-frame LENGTH {} is below the minimum of 5", header[2]);
        return std::nullopt;
    }
    const std::size_t n = header[2] - 5U;
    return 18 * (n / kBlockSize) + (n % kBlockSize != 0 ? n % kBlockSize + 2 : 0);
}

Dnp3LinkFrame parseLinkFrame(const Dnp3Bytes& frame) {
    Dnp3LinkFrame result;
    if (frame.size() < kDnp3LinkHeaderSize) {
        result.error = "frame shorter than the header block";
        return result;
    }
    const auto body = checkLinkHeader(frame.data());
    if (!body) {
        result.error = "invalid link-frame header";
        return result;
    }
    if (kDnp3LinkHeaderSize + *body != frame.size()) {
        result.error = "link-frame size mismatch (header declares " + std::to_string(*body) +
                       " additional bytes, buffer has " + std::to_string(frame.size() - kDnp3LinkHeaderSize) + ")";
        return result;
    }
    result.control = decodeLinkControl(frame[3]);
    result.destination = readLe16(frame.data() + 4);
    result.source = readLe16(frame.data() + 6);
    std::size_t due = frame[2] - 5U;
    std::size_t offset = kDnp3LinkHeaderSize;
    while (due > 0) {
        const std::size_t length = std::min(kBlockSize, due);
        if (offset + length + 2 > frame.size()) {
            result.error = "truncated data block";
            return result;
        }
        if (crc16(frame.data() + offset, length) != readLe16(frame.data() + offset + length)) {
            result.error = "data block CRC mismatch at offset " + std::to_string(offset);
            return result;
        }
        result.userData.insert(result.userData.end(), frame.begin() + static_cast<std::ptrdiff_t>(offset),
                               frame.begin() + static_cast<std::ptrdiff_t>(offset + length));
        offset += length + 2;
        due -= length;
    }
    result.ok = true;
    return result;
}

}  // namespace arvane::drivers::Dnp3Protocol
