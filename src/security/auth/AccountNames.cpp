/*
 * Judges account names and words the verdict for the user. validateAccountName returns 0 or the
 * code of the first rule broken, and credentialProblemMessage turns it into text. Codes 5 and 6
 * concern passwords and do not come from validateAccountName.
 */
#include "security/auth/AccountNames.h"

#include <array>

#include "core/base/Ascii.h"

namespace arvane::security::auth {

bool isReservedAccountName(std::string_view name) {
    if (name.empty()) return false;
    if (name.front() == '(') return true;
    static constexpr std::array<std::string_view, 8> kReserved = {
        "none", "agent", "system", "script", "unknown", "gateway", "anonymous", "scheduler"};
    // Whole names are compared, so "system" is reserved but "system2" is not.
    const std::string folded = core::lowerAscii(name);
    for (auto r : kReserved)
        if (folded == r) return true;
    return false;
}

int validateAccountName(std::string_view name) {
    if (name.empty()) return 1;
    if (name.size() > 64) return 2;
    // The unsigned type matters: where char is signed, UTF-8 bytes from 0x80 up would be negative
    // and fail the test against 0x20.
    for (unsigned char c : name)
        if (c <= 0x20 || c == 0x22 || c == 0x3A || c == 0x7F) return 3;
    if (isReservedAccountName(name)) return 4;
    return 0;
}

std::string credentialProblemMessage(int code, std::size_t minPasswordLength) {
    switch (code) {
        case 0: return {};
        case 1: return "A username is required.";
        case 2: return "The username is too long (maximum 64 characters).";
        case 3: return "The username may not contain spaces, quotes, colons or control characters.";
        case 4: return "That username is reserved. Choose a different one.";
        case 5: return "The password must be at least " + std::to_string(minPasswordLength) + " characters.";
        case 6: return "The password must not be the same as the username.";
        default: return "The credentials are not acceptable.";
    }
}

}  // namespace arvane::security::auth
