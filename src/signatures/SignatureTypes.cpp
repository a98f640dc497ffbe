/*
 * Converts action kinds and signature meanings to and from the texts used in requests and chain
 * records.
 */
#include "signatures/SignatureTypes.h"

namespace arvane::signatures {

// Matches exact spelling and case: "tagWrite" is accepted, while "TagWrite" or an empty text gives
// nullopt.
std::optional<SignedActionKind> parseSignedActionKind(std::string_view text) {
    if (text == "tagWrite") return SignedActionKind::tagWrite;
    if (text == "resourceChange") return SignedActionKind::resourceChange;
    return std::nullopt;
}

std::string signedActionKindName(SignedActionKind kind) {
    switch (kind) {
        case SignedActionKind::tagWrite: return "tagWrite";
        case SignedActionKind::resourceChange: return "resourceChange";
    }
    // Reached by a number outside the enum. The empty name goes into the record of the refused
    // request.
    return {};
}

std::optional<SignatureMeaning> parseSignatureMeaning(std::string_view text) {
    if (text == "approved") return SignatureMeaning::approved;
    if (text == "reviewed") return SignatureMeaning::reviewed;
    if (text == "responsibility") return SignatureMeaning::responsibility;
    return std::nullopt;
}

std::string signatureMeaningName(SignatureMeaning meaning) {
    switch (meaning) {
        case SignatureMeaning::approved: return "approved";
        case SignatureMeaning::reviewed: return "reviewed";
        case SignatureMeaning::responsibility: return "responsibility";
    }
    // An unlisted meaning likewise becomes an empty text.
    return {};
}

}  // namespace arvane::signatures
