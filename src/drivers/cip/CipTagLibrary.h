#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "drivers/cip/CipConnection.h"

namespace arvane::drivers::cip {

struct CipTag;

// Tags of Logix-family controllers behind small integer handles.
//
// A handle is made from an attribute string such as
//   protocol=ab_eip&gateway=10.0.0.5&path=1,0&plc=controllogix&name=Motor.Speed
// and then read, written and decoded with the typed accessors. Handles that
// reach the same controller share one session, and reads started together
// (time-out 0, then status polls) travel in shared Multiple Service Packets.
//
// Besides ordinary tag names three pseudo-tags exist: "@tags" (the controller's
// symbol listing), "Program:X.@tags" (one program's listing) and "@udt/N" (the
// definition of structure template N). Their data layouts:
//   listing: entries of u32 instance, u16 type, u16 element size, 3 x u32
//            dimensions, u16 name length, name bytes;
//   template: u16 id, u32 definition size in words, u32 structure size, u16
//            member count, u16 structure handle, then the controller's
//            template definition (8 bytes per member, then NUL-terminated
//            names, the template name first).
// Strings of ordinary tags are counted (u32 length, 82 bytes of characters,
// 88 bytes in all); strings of the pseudo-tags end with a NUL byte.
//
// Every operation returns a status of CipStatus.h; the getters return 0 for an
// offset outside the data.
class CipTagLibrary final {
public:
    CipTagLibrary();
    ~CipTagLibrary();
    CipTagLibrary(const CipTagLibrary&) = delete;
    CipTagLibrary& operator=(const CipTagLibrary&) = delete;

    // A positive handle, or a negative status. With a time-out the call waits
    // for the controller's session and, for an ordinary tag, reads it once so
    // its type and size are known; with 0 it returns at once and status()
    // stays pending until the session is up.
    std::int32_t create(std::string_view attributes, int timeoutMs);
    int status(std::int32_t handle) const;
    // With a time-out of 0 the read is started and kCipPending returned.
    int read(std::int32_t handle, int timeoutMs);
    int write(std::int32_t handle, int timeoutMs);
    int abort(std::int32_t handle);
    int destroy(std::int32_t handle);

    int size(std::int32_t handle) const;
    int getBit(std::int32_t handle, int bitOffset) const;
    int setBit(std::int32_t handle, int bitOffset, bool value);
    std::uint8_t getUint8(std::int32_t handle, int offset) const;
    std::int8_t getInt8(std::int32_t handle, int offset) const;
    std::uint16_t getUint16(std::int32_t handle, int offset) const;
    std::int16_t getInt16(std::int32_t handle, int offset) const;
    std::uint32_t getUint32(std::int32_t handle, int offset) const;
    std::int32_t getInt32(std::int32_t handle, int offset) const;
    std::uint64_t getUint64(std::int32_t handle, int offset) const;
    std::int64_t getInt64(std::int32_t handle, int offset) const;
    float getFloat32(std::int32_t handle, int offset) const;
    double getFloat64(std::int32_t handle, int offset) const;
    int setUint8(std::int32_t handle, int offset, std::uint8_t v);
    int setInt8(std::int32_t handle, int offset, std::int8_t v);
    int setUint16(std::int32_t handle, int offset, std::uint16_t v);
    int setInt16(std::int32_t handle, int offset, std::int16_t v);
    int setUint32(std::int32_t handle, int offset, std::uint32_t v);
    int setInt32(std::int32_t handle, int offset, std::int32_t v);
    int setUint64(std::int32_t handle, int offset, std::uint64_t v);
    int setInt64(std::int32_t handle, int offset, std::int64_t v);
    int setFloat32(std::int32_t handle, int offset, float v);
    int setFloat64(std::int32_t handle, int offset, double v);

    // Characters of the string at offset (negative: a status).
    int getStringLength(std::int32_t handle, int offset) const;
    // Copies the characters into buffer (NUL-terminated when room is left).
    int getString(std::int32_t handle, int offset, char* buffer, int bufferSize) const;
    // Bytes the string occupies in the data.
    int getStringTotalLength(std::int32_t handle, int offset) const;
    int getStringCapacity(std::int32_t handle, int offset) const;
    int setString(std::int32_t handle, int offset, std::string_view text);

    // Frames and requests of the session a handle uses (for diagnostics and benchmarks).
    CipConnectionStats connectionStats(std::int32_t handle) const;

private:
    struct ConnectionSlot {
        std::unique_ptr<CipConnection> connection;
        int users = 0;
    };

    std::shared_ptr<CipTag> find(std::int32_t handle) const;
    template <typename T>
    T get(std::int32_t handle, int offset) const;
    template <typename T>
    int set(std::int32_t handle, int offset, T value);
    void release(const std::string& key);

    mutable std::mutex mutex_;
    std::unordered_map<std::int32_t, std::shared_ptr<CipTag>> tags_;
    std::map<std::string, ConnectionSlot> connections_;
    std::int32_t nextHandle_ = 1;
};

}  // namespace arvane::drivers::cip
