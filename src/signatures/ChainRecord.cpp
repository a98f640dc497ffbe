/*
 * Turns a chain record into one unambiguous text and computes its HMAC-SHA256 through OpenSSL's
 * EVP_MAC interface. computeRecordHmac joins the two steps: canonicalRecordText builds the text
 * and computeHmacHex signs it. Failures are logged and come back as an empty string, so callers
 * must test for that before they store or compare a result.
 */
#include "signatures/ChainRecord.h"

#include <array>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <spdlog/spdlog.h>

namespace arvane::signatures {

namespace {

// The length prefix marks where an item ends: "ab","c" gives "2:ab1:c" and "a","bc" gives
// "1:a2:bc", while plain joining gives "abc" for both. An empty item still adds "0:".
void appendItem(std::string& out, std::string_view item) {
    out += std::to_string(item.size());
    out += ':';
    out += item;
}

std::string hex(const unsigned char* data, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // The high four bits come first, so the byte 0xaf becomes "af".
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0f];
    }
    return out;
}

}  // namespace

std::string canonicalRecordText(const ChainRecord& r) {
    std::string out;
    out.reserve(256 + r.comment.size() + r.oldValue.size() + r.newValue.size() + r.failureReason.size());
    // Kept in a named variable because the list below holds a view into it.
    const std::string id = std::to_string(r.entryId);
    // The order and number of these items are part of the signed text. Changing either changes the
    // HMAC of records already stored, and they would no longer verify.
    for (const std::string_view item :
         {std::string_view(id), std::string_view(r.prevHash), std::string_view(r.timestamp),
          std::string_view(r.signerUsername), std::string_view(r.signerRole), std::string_view(r.witnessUsername),
          std::string_view(r.witnessRole), std::string_view(r.action), std::string_view(r.targetPath),
          std::string_view(r.meaning), std::string_view(r.comment), std::string_view(r.oldValue),
          std::string_view(r.newValue), std::string_view(r.result), std::string_view(r.failureReason)}) {
        appendItem(out, item);
    }
    return out;
}

std::string computeRecordHmac(std::string_view key, const ChainRecord& record) {
    return computeHmacHex(key, canonicalRecordText(record));
}

std::string computeHmacHex(std::string_view key, std::string_view text) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) {
        spdlog::error("[AuditChain] EVP_MAC_fetch(\"HMAC\") failed \xE2\x80\x94 OpenSSL provider missing HMAC.");
        return {};
    }
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    if (ctx == nullptr) {
        EVP_MAC_free(mac);
        spdlog::error("[AuditChain] EVP_MAC_CTX_new failed.");
        return {};
    }
    // A writable array, because the OpenSSL parameter takes a non-const pointer. The size 0 below
    // makes OpenSSL measure the string itself.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // Larger than the 32 bytes SHA-256 yields; outLen holds the real size, so the hex text has 64
    // digits.
    std::array<unsigned char, 64> out{};
    std::size_t outLen = 0;
    // The chain of && stops at the first failing step, and the result is kept in ok so that both
    // objects are freed on either outcome.
    const bool ok =
        EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1 &&
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1 &&
        EVP_MAC_final(ctx, out.data(), &outLen, out.size()) == 1;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    if (!ok) {
        spdlog::error("[AuditChain] HMAC-SHA256 computation failed.");
        return {};
    }
    return hex(out.data(), outLen);
}

}  // namespace arvane::signatures
