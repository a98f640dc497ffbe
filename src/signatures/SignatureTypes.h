/*
 * Holds the data passed into and out of the signing service. A SignatureRequest goes in, a
 * SignedActionResult comes back from the caller's own action, and a SignatureOutcome reports the
 * end state with the stored record.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/TagValue.h"
#include "signatures/ChainRecord.h"

namespace arvane::signatures {

// Plain integers underneath: a request may carry a value outside the lists,
// which the service refuses and records.
enum class SignedActionKind : std::int32_t { tagWrite = 0, resourceChange = 1 };
enum class SignatureMeaning : std::int32_t { approved = 0, reviewed = 1, responsibility = 2 };

std::optional<SignedActionKind> parseSignedActionKind(std::string_view text);
std::string signedActionKindName(SignedActionKind kind);
std::optional<SignatureMeaning> parseSignatureMeaning(std::string_view text);
std::string signatureMeaningName(SignatureMeaning meaning);

struct SignedActionResult {
    // False by default, so a result that nobody filled in counts as a failure.
    bool ok = false;
    std::string message;
    std::string oldValue;
    std::string newValue;
};

struct SignatureRequest {
    SignedActionKind action = SignedActionKind::tagWrite;
    std::string targetPath;
    core::TagValue value{false};
    SignatureMeaning meaning = SignatureMeaning::approved;
    std::string comment;
    std::string signerUsername;
    std::string signerPassword;
    bool requireWitness = false;
    std::string witnessUsername;
    std::string witnessPassword;
    std::string clientAddress;
    // Run only for resourceChange, after the password checks; an empty function ends in Failed. A
    // tagWrite uses value instead.
    std::function<SignedActionResult()> executor;
};

enum class SignatureStatus : std::int32_t {
    Executed = 0,
    SignerRejected = 1,
    WitnessRequired = 2,
    WitnessRejected = 3,
    WitnessIsSigner = 4,
    WitnessNotPermitted = 5,
    NotFound = 6,
    Failed = 7,
    Forbidden = 8,
    InvalidRequest = 9,
    TooManyAttempts = 10,
    NotRecorded = 11,
};

struct SignatureOutcome {
    SignatureStatus status = SignatureStatus::Failed;
    std::string message;
    // Empty when the status is NotRecorded; otherwise the service puts the stored record here, for
    // refusals too.
    std::optional<ChainRecord> record;
    std::string code;
    // True only together with Executed, while the device has yet to confirm the write.
    bool pending = false;
    std::optional<core::TagValue> value;
};

}  // namespace arvane::signatures
