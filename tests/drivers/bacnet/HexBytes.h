#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace kordo::test {

// "81 0A 00 04" -> {0x81, 0x0A, 0x00, 0x04}
inline std::vector<std::uint8_t> hexBytes(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::uint8_t> out;
    std::string octet;
    while (in >> octet) out.push_back(static_cast<std::uint8_t>(std::stoul(octet, nullptr, 16)));
    return out;
}

}  // namespace kordo::test
