#pragma once

#include <cstdint>
#include <string>

namespace arvane::drivers {

enum class ModbusTransport : std::int32_t { Tcp = 0, Rtu = 1 };
enum class ModbusDialect : std::int32_t { Modbus = 0, Click = 1 };
enum class SerialParity : std::int32_t { None = 0, Even = 1, Odd = 2 };

// Settings of one Modbus driver, filled by ModbusDriver::parseEndpoint and the
// driver factory and never changed afterwards.
struct ModbusEndpoint {
    std::int32_t transport = 0;  // ModbusTransport
    std::string host;
    std::uint16_t port = 502;
    std::string serialDevice;
    std::int32_t baud = 9600;
    std::int32_t parity = 0;  // SerialParity
    std::uint8_t dataBits = 8;
    std::uint8_t stopBits = 1;
    std::uint8_t unitId = 1;
    std::int32_t wordOrder = 0;  // 0 big, 1 little: low word first
    std::int32_t byteOrder = 0;  // 0 big, 1 little: bytes of each register swapped
    std::int32_t timeoutMs = 1000;
    std::int32_t clickAddressing = 0;  // ModbusDialect
};
using ModbusSettings = ModbusEndpoint;

enum class ModbusArea : std::int32_t { HoldingRegister = 0, InputRegister = 1, Coil = 2, DiscreteInput = 3 };

enum class ModbusValueType : std::int32_t {
    Int16 = 0,
    UInt16 = 1,
    Int32 = 2,
    UInt32 = 3,
    Float32 = 4,
    Bool = 5,
    Int64 = 6,
    UInt64 = 7,
    Float64 = 8,
};

struct ModbusAddress {
    ModbusArea area = ModbusArea::HoldingRegister;
    std::uint16_t offset = 0;
    ModbusValueType type = ModbusValueType::Int16;
};

inline bool isBitArea(ModbusArea area) {
    return area == ModbusArea::Coil || area == ModbusArea::DiscreteInput;
}

// Registers a value of this type occupies (1 in the bit areas).
inline int registerWidth(ModbusValueType type) {
    switch (type) {
        case ModbusValueType::Int32:
        case ModbusValueType::UInt32:
        case ModbusValueType::Float32: return 2;
        case ModbusValueType::Int64:
        case ModbusValueType::UInt64:
        case ModbusValueType::Float64: return 4;
        default: return 1;
    }
}

inline int addressWidth(const ModbusAddress& address) {
    return isBitArea(address.area) ? 1 : registerWidth(address.type);
}

}  // namespace arvane::drivers
