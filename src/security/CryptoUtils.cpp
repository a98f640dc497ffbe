/*
 * Turns raw bytes, random data and SHA-256 digests into lower-case hex, and compares two texts
 * without stopping at the first difference. The random and digest functions all finish in the
 * pointer form of toHex, so they share one output format. The digest functions report failure as
 * an empty text, while randomHex throws. No state is kept between calls.
 */
#include "security/CryptoUtils.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace arvane::security::CryptoUtils {
namespace {

constexpr std::size_t kFileChunk = 1024 * 1024;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::string toHex(const unsigned char* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // The byte 0xA7 gives index 10, then index 7: "a7".
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0x0f]);
    }
    return out;
}

std::string toHex(std::string_view bytes) {
    return toHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string randomHex(std::size_t byteCount) {
    // RAND_bytes takes its count as an int, so a larger value would be changed by the cast below.
    if (byteCount > static_cast<std::size_t>(INT_MAX)) {
        throw std::invalid_argument("[CryptoUtils] randomHex: byte count too large");
    }
    std::vector<unsigned char> buffer(byteCount);
    if (byteCount > 0 && RAND_bytes(buffer.data(), static_cast<int>(byteCount)) != 1) {
        throw std::runtime_error("[CryptoUtils] RAND_bytes failed — cannot generate random data");
    }
    return toHex(buffer.data(), buffer.size());
}

std::string sha256Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    return toHex(digest, length);
}

std::string sha256FileHex(const std::filesystem::path& path, const std::atomic<bool>* cancel) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};

    std::vector<char> buffer(kFileChunk);
    // The last read usually comes up short and ends the loop, yet the bytes it did get are counted
    // by gcount and still hashed.
    while (in.good()) {
        if (cancel != nullptr && cancel->load()) return {};
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = in.gcount();
        if (got > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) return {};
    }
    // Stopping anywhere but at the end of the file means only part of it was hashed, so no digest
    // is given.
    if (in.bad() || !in.eof()) return {};

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return {};
    return toHex(digest, length);
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    const std::size_t longest = a.size() > b.size() ? a.size() : b.size();
    // Missing bytes are read as 0 below, so without this start value "a" and "a" followed by a
    // zero byte would compare equal.
    unsigned char diff = a.size() != b.size() ? 1 : 0;
    for (std::size_t i = 0; i < longest; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

}  // namespace arvane::security::CryptoUtils
