#include "drivers/logix/AbBuffers.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <spdlog/spdlog.h>

#include "drivers/cip/CipStatus.h"
#include "drivers/cip/CipTagLibrary.h"

namespace arvane::drivers {

namespace {

constexpr int kListingHead = 22;
constexpr int kMaxListedName = 399;

std::string cutAtNul(std::string s) {
    if (const auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
    return s;
}

// The string at offset, or nothing when its length cannot be read.
std::optional<std::string> stringAt(const drivers::cip::CipTagLibrary& lib, std::int32_t handle, int offset) {
    const int length = lib.getStringLength(handle, offset);
    if (length < 0) return std::nullopt;
    if (length == 0) return std::string();
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1, '\0');
    if (lib.getString(handle, offset, buffer.data(), length + 1) != cip::kCipOk) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace

std::optional<AbTagEntry> decodeListingEntry(const drivers::cip::CipTagLibrary& lib, std::int32_t handle, int offset) {
    const int size = lib.size(handle);
    if (offset < 0 || size < 0 || offset + kListingHead > size) return std::nullopt;
    AbTagEntry e;
    e.instanceId = lib.getUint32(handle, offset);
    e.typeWord = lib.getUint16(handle, offset + 4);
    e.elementSize = lib.getUint16(handle, offset + 6);
    for (int d = 0; d < 3; ++d) e.dims[static_cast<std::size_t>(d)] = lib.getUint32(handle, offset + 8 + 4 * d);
    const int length = lib.getUint16(handle, offset + 20);
    // The entry's real span decides where the next one starts, however much of its name is kept.
    if (offset + kListingHead + length > size) return std::nullopt;
    const int kept = std::min(length, kMaxListedName);
    e.name.reserve(static_cast<std::size_t>(kept));
    for (int i = 0; i < kept; ++i) e.name.push_back(static_cast<char>(lib.getUint8(handle, offset + kListingHead + i)));
    e.entryLength = static_cast<std::uint32_t>(kListingHead + length);
    return e;
}

std::unordered_map<std::string, AbTagEntry> decodeListing(const drivers::cip::CipTagLibrary& lib, std::int32_t handle) {
    std::unordered_map<std::string, AbTagEntry> table;
    const int size = lib.size(handle);
    for (int offset = 0; offset < size;) {
        auto entry = decodeListingEntry(lib, handle, offset);
        if (!entry) {
            spdlog::warn("[ABDriver] Listing entry at byte {} runs past the end of the {}-byte listing; the rest is ignored.",
                         offset, size);
            break;
        }
        offset += static_cast<int>(entry->entryLength);
        table.try_emplace(entry->name, std::move(*entry));
    }
    return table;
}

UdtTemplate decodeTemplateBuffer(const drivers::cip::CipTagLibrary& lib, std::int32_t handle) {
    UdtTemplate t;
    t.templateId = lib.getUint16(handle, 0);
    t.instanceSize = lib.getUint32(handle, 6);
    const int count = lib.getUint16(handle, 10);
    t.structHandle = lib.getUint16(handle, 12);
    // The member records must fit the data; the count is the controller's word.
    const int size = lib.size(handle);
    const int members = std::max(0, std::min(count, (size - 14) / 8));
    t.members.resize(static_cast<std::size_t>(members));
    for (int i = 0; i < members; ++i) {
        auto& m = t.members[static_cast<std::size_t>(i)];
        m.info = lib.getUint16(handle, 14 + 8 * i);
        m.typeWord = lib.getUint16(handle, 16 + 8 * i);
        m.offset = lib.getUint32(handle, 18 + 8 * i);
    }
    int at = 14 + 8 * members;
    if (lib.getStringLength(handle, at) > 0) {
        if (auto name = stringAt(lib, handle, at)) {
            std::string n = cutAtNul(*name);
            if (const auto semi = n.find(';'); semi != std::string::npos) n.resize(semi);
            t.name = std::move(n);
        }
        at += std::max(0, lib.getStringTotalLength(handle, at));
    } else if (lib.getStringLength(handle, at) == 0) {
        at += 1;  // an empty name still has its terminator before the member names
    }
    for (auto& m : t.members) {
        const int length = lib.getStringLength(handle, at);
        if (length < 0) continue;
        if (length > 0)
            if (auto name = stringAt(lib, handle, at)) m.name = cutAtNul(*name);
        at += std::max(1, lib.getStringTotalLength(handle, at));
    }
    return t;
}

core::TagValue decodeElementValue(const drivers::cip::CipTagLibrary& lib, std::int32_t h, int offset, const AbTagEntry& element,
                                  bool stringType) {
    if (stringType) {
        const int length = lib.getStringLength(h, offset);
        if (length < 0) {
            spdlog::error("[ABDriver] Failed to read string length: {}", drivers::cip::decodeError(length));
            return false;
        }
        if (length == 0) return std::string();
        std::vector<char> buffer(static_cast<std::size_t>(length) + 1, '\0');
        if (const int rc = lib.getString(h, offset, buffer.data(), length); rc != cip::kCipOk) {
            spdlog::error("[ABDriver] Failed to read string data: {}", drivers::cip::decodeError(rc));
            return false;
        }
        return std::string(buffer.data(), static_cast<std::size_t>(length));
    }
    switch (element.typeWord) {
        case 0x00C1: return lib.getBit(h, offset) > 0;
        case 0x00C2: return static_cast<std::int32_t>(lib.getInt8(h, offset));
        case 0x00C3: return static_cast<std::int32_t>(lib.getInt16(h, offset));
        case 0x00C4: return lib.getInt32(h, offset);
        case 0x00C5: return lib.getInt64(h, offset);
        case 0x00C6: return static_cast<std::int32_t>(lib.getUint8(h, offset));
        case 0x00C7: return static_cast<std::int32_t>(lib.getUint16(h, offset));
        case 0x00C8: return static_cast<std::int64_t>(lib.getUint32(h, offset));
        case 0x00C9: {
            const std::uint64_t v = lib.getUint64(h, offset);
            if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                spdlog::warn("[ABDriver] ULINT value {} for '{}' exceeds int64 range — clamping", v, element.name);
                return std::numeric_limits<std::int64_t>::max();
            }
            return static_cast<std::int64_t>(v);
        }
        case 0x00CA: return lib.getFloat32(h, offset);
        case 0x00CB: return lib.getFloat64(h, offset);
        default:
            spdlog::error("[ABDriver] Cannot read '{}' — unsupported element type {}", element.name,
                          elementTypeName(element.typeWord));
            return false;
    }
}

bool encodeElementValue(drivers::cip::CipTagLibrary& lib, std::int32_t h, int offset, const AbTagEntry& element,
                        bool stringType, const core::TagValue& value) {
    const std::uint16_t t = element.typeWord;
    if (stringType) {
        const auto* text = std::get_if<std::string>(&value);
        if (!text) {
            spdlog::error("[ABDriver] Refusing to write non-string value to string tag '{}'", element.name);
            return false;
        }
        if (const int rc = lib.setString(h, offset, *text); rc != cip::kCipOk) {
            spdlog::error("[ABDriver] Failed to stage string for '{}': {}", element.name, drivers::cip::decodeError(rc));
            return false;
        }
        return true;
    }
    if (std::holds_alternative<std::string>(value)) {
        spdlog::error("[ABDriver] Refusing to write string value to {} tag '{}'", elementTypeName(t), element.name);
        return false;
    }
    if (!valueFitsType(t, value)) {
        spdlog::error(
            "[ABDriver] Refusing to write a value that does not fit {} tag '{}' (out of range, fractional, or not "
            "finite)",
            elementTypeName(t), element.name);
        return false;
    }
    auto asDouble = [&]() -> double {
        if (const auto* b = std::get_if<bool>(&value)) return *b ? 1.0 : 0.0;
        if (const auto* i = std::get_if<std::int32_t>(&value)) return *i;
        if (const auto* l = std::get_if<std::int64_t>(&value)) return static_cast<double>(*l);
        if (const auto* f = std::get_if<float>(&value)) return *f;
        return std::get<double>(value);
    };
    int rc = cip::kCipOk;
    switch (t) {
        case 0x00C1: {
            bool on = false;
            if (const auto* b = std::get_if<bool>(&value)) on = *b;
            else on = asDouble() != 0.0;
            rc = lib.setBit(h, offset, on);
            break;
        }
        case 0x00C2: rc = lib.setInt8(h, offset, static_cast<std::int8_t>(toInt64(value))); break;
        case 0x00C3: rc = lib.setInt16(h, offset, static_cast<std::int16_t>(toInt64(value))); break;
        case 0x00C4: rc = lib.setInt32(h, offset, static_cast<std::int32_t>(toInt64(value))); break;
        case 0x00C5: rc = lib.setInt64(h, offset, toInt64(value)); break;
        case 0x00C6: rc = lib.setUint8(h, offset, static_cast<std::uint8_t>(toInt64(value))); break;
        case 0x00C7: rc = lib.setUint16(h, offset, static_cast<std::uint16_t>(toInt64(value))); break;
        case 0x00C8: rc = lib.setUint32(h, offset, static_cast<std::uint32_t>(toInt64(value))); break;
        case 0x00C9: rc = lib.setUint64(h, offset, toUint64(value).value_or(0)); break;
        case 0x00CA: {
            float f = 0;
            if (const auto* x = std::get_if<float>(&value)) f = *x;
            else f = static_cast<float>(asDouble());
            rc = lib.setFloat32(h, offset, f);
            break;
        }
        case 0x00CB: rc = lib.setFloat64(h, offset, asDouble()); break;
        default:
            spdlog::error("[ABDriver] Cannot write to '{}' — unsupported element type {}", element.name,
                          elementTypeName(t));
            return false;
    }
    if (rc != cip::kCipOk) {
        // Staging outside the handle's data would send the controller something else than asked.
        spdlog::error("[ABDriver] Failed to stage value for '{}': {}", element.name, drivers::cip::decodeError(rc));
        return false;
    }
    return true;
}

}  // namespace arvane::drivers
