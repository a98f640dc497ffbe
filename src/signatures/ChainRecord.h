#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace arvane::signatures {

// The previous hash of the first record: 64 characters '0'.
inline constexpr std::string_view kChainGenesisHash =
    "0000000000000000000000000000000000000000000000000000000000000000";

// One record of the signature chain, one row of signature_audit_chain. The
// action is kept as the text stored in the row, so a verification MACs
// exactly what is on disk.
struct ChainRecord {
    std::int64_t entryId = 0;
    std::string prevHash;
    std::string timestamp;
    std::string signerUsername;
    std::string signerRole;
    std::string witnessUsername;
    std::string witnessRole;
    std::string action;
    std::string targetPath;
    std::string meaning;
    std::string comment;
    std::string oldValue;
    std::string newValue;
    std::string result;
    std::string failureReason;
    std::string currentHash;
};

// Every field but currentHash, each as "<byte length>:<bytes>", so no two
// different records share a text however their fields split.
std::string canonicalRecordText(const ChainRecord& record);

// HMAC-SHA256 of the canonical text as 64 lower-case hex digits; empty when
// OpenSSL cannot compute it.
std::string computeRecordHmac(std::string_view key, const ChainRecord& record);
// The same over any text.
std::string computeHmacHex(std::string_view key, std::string_view text);

}  // namespace arvane::signatures
