#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// Stateless helpers over OpenSSL's random generator and SHA-256. Every caller
// gets the same lower-case hex form.
namespace arvane::security::CryptoUtils {

// Two lower-case hex digits per byte, high nibble first.
std::string toHex(const unsigned char* data, std::size_t size);
std::string toHex(std::string_view bytes);

// 2 * byteCount hex digits of cryptographically random bytes. Throws
// std::runtime_error when the random source fails.
std::string randomHex(std::size_t byteCount);

// SHA-256 as 64 hex digits; the empty text signals failure.
std::string sha256Hex(std::string_view text);

// Streams the file through a 1 MiB buffer. The empty text signals failure,
// also when `cancel` is set (it is tested before every chunk).
std::string sha256FileHex(const std::filesystem::path& path, const std::atomic<bool>* cancel = nullptr);

// Runs in time that depends only on the longer length.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace arvane::security::CryptoUtils
