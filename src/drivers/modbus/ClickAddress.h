#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "drivers/modbus/ModbusTypes.h"

namespace arvane::drivers {

// A CLICK controller address (X001, DS100, DF5, SC50, ...) translated to Modbus.
struct ClickAddress {
    bool ok = false;
    std::string error;
    ModbusArea area = ModbusArea::HoldingRegister;
    std::uint16_t offset = 0;
    ModbusValueType valueType = ModbusValueType::Int16;
    int clickType = -1;  // row id of the memory type
    bool typeRecognised = false;
    std::int32_t index = 0;
    bool upperHalf = false;
    bool writable = false;
    bool resolved = false;
};

ClickAddress parseClickAddress(std::string_view text);

}  // namespace arvane::drivers
