/*
 * Turns a status code into readable text for messages. The lookup is one switch over the upper 16
 * bits of the 32-bit code, and a value with no case falls through to hexadecimal text, so the
 * caller gets a usable string for any input. The cases spell their values as literals rather than
 * using the constants of the header, so the compiler does not tie the two lists together. A code
 * added in one place has to be added in the other by hand, with the same value and the same name.
 */
#include "opcua/StatusCodes.h"

#include <cstdio>

namespace arvane::opcua {

// Keeps no state and returns a fresh string on each call. The mask makes codes that differ only in
// their low half share a name: 0x800A0400 & 0xFFFF0000 is 0x800A0000, which gives "BadTimeout".
// The name alone therefore does not show whether low bits were set.
std::string statusCodeName(StatusCode code) {
    // Only the code bits name a status; the low 16 bits carry info flags.
    switch (code.code & 0xFFFF0000u) {
        // The plain severities come first, with nothing set below the top two bits. Uncertain has
        // no finer cases here, so a code such as 0x40010000 is printed as hexadecimal instead of
        // "Uncertain".
        case 0x00000000u: return "Good";
        case 0x40000000u: return "Uncertain";
        case 0x80000000u: return "Bad";
        case 0x80010000u: return "BadUnexpectedError";
        case 0x80020000u: return "BadInternalError";
        case 0x80030000u: return "BadOutOfMemory";
        case 0x80040000u: return "BadResourceUnavailable";
        case 0x80050000u: return "BadCommunicationError";
        case 0x80060000u: return "BadEncodingError";
        case 0x80070000u: return "BadDecodingError";
        case 0x80080000u: return "BadEncodingLimitsExceeded";
        // The cases are not in numeric order, which has no effect on a switch. Look for an
        // existing value before adding one, because a repeated label does not compile.
        case 0x80B80000u: return "BadRequestTooLarge";
        case 0x80B90000u: return "BadResponseTooLarge";
        case 0x80090000u: return "BadUnknownResponse";
        case 0x800A0000u: return "BadTimeout";
        case 0x800B0000u: return "BadServiceUnsupported";
        case 0x800C0000u: return "BadShutdown";
        case 0x800D0000u: return "BadServerNotConnected";
        case 0x800E0000u: return "BadServerHalted";
        case 0x800F0000u: return "BadNothingToDo";
        case 0x80100000u: return "BadTooManyOperations";
        case 0x80110000u: return "BadDataTypeIdUnknown";
        case 0x80120000u: return "BadCertificateInvalid";
        case 0x80130000u: return "BadSecurityChecksFailed";
        case 0x80140000u: return "BadCertificateTimeInvalid";
        case 0x801A0000u: return "BadCertificateUntrusted";
        case 0x80170000u: return "BadCertificateUriInvalid";
        case 0x80160000u: return "BadCertificateHostNameInvalid";
        case 0x801F0000u: return "BadUserAccessDenied";
        case 0x80200000u: return "BadIdentityTokenInvalid";
        case 0x80210000u: return "BadIdentityTokenRejected";
        case 0x80220000u: return "BadSecureChannelIdInvalid";
        case 0x80240000u: return "BadNonceInvalid";
        case 0x80250000u: return "BadSessionIdInvalid";
        case 0x80260000u: return "BadSessionClosed";
        case 0x80270000u: return "BadSessionNotActivated";
        case 0x80280000u: return "BadSubscriptionIdInvalid";
        case 0x802A0000u: return "BadRequestHeaderInvalid";
        case 0x802B0000u: return "BadTimestampsToReturnInvalid";
        case 0x802C0000u: return "BadRequestCancelledByClient";
        case 0x80310000u: return "BadNoCommunication";
        case 0x80320000u: return "BadWaitingForInitialData";
        case 0x80330000u: return "BadNodeIdInvalid";
        case 0x80340000u: return "BadNodeIdUnknown";
        case 0x80350000u: return "BadAttributeIdInvalid";
        case 0x80360000u: return "BadIndexRangeInvalid";
        case 0x803A0000u: return "BadNotReadable";
        case 0x803B0000u: return "BadNotWritable";
        case 0x803C0000u: return "BadOutOfRange";
        case 0x803D0000u: return "BadNotSupported";
        case 0x803E0000u: return "BadNotFound";
        case 0x80420000u: return "BadMonitoredItemIdInvalid";
        case 0x804A0000u: return "BadContinuationPointInvalid";
        case 0x804B0000u: return "BadNoContinuationPoints";
        case 0x80540000u: return "BadSecurityModeRejected";
        case 0x80550000u: return "BadSecurityPolicyRejected";
        case 0x80560000u: return "BadTooManySessions";
        case 0x80570000u: return "BadUserSignatureInvalid";
        case 0x80580000u: return "BadApplicationSignatureInvalid";
        case 0x80790000u: return "BadNoSubscription";
        case 0x807A0000u: return "BadSequenceNumberUnknown";
        case 0x807B0000u: return "BadMessageNotAvailable";
        case 0x80780000u: return "BadTooManyPublishRequests";
        case 0x807E0000u: return "BadTcpMessageTypeInvalid";
        case 0x807F0000u: return "BadTcpSecureChannelUnknown";
        case 0x80800000u: return "BadTcpMessageTooLarge";
        case 0x80810000u: return "BadTcpNotEnoughResources";
        case 0x80820000u: return "BadTcpInternalError";
        case 0x80830000u: return "BadTcpEndpointUrlInvalid";
        case 0x80840000u: return "BadRequestInterrupted";
        case 0x80850000u: return "BadRequestTimeout";
        case 0x80860000u: return "BadSecureChannelClosed";
        case 0x80870000u: return "BadSecureChannelTokenUnknown";
        case 0x80880000u: return "BadSequenceNumberInvalid";
        case 0x80BE0000u: return "BadProtocolVersionUnsupported";
        case 0x80AC0000u: return "BadConnectionRejected";
        case 0x80AD0000u: return "BadDisconnect";
        case 0x80AE0000u: return "BadConnectionClosed";
        case 0x80AF0000u: return "BadInvalidState";
        case 0x80740000u: return "BadTypeMismatch";
        case 0x80730000u: return "BadWriteNotSupported";
        case 0x80700000u: return "BadMaxAgeInvalid";
        case 0x80DB0000u: return "BadTooManyMonitoredItems";
        // Leaves the switch instead of returning, so that unnamed codes reach the formatting
        // below.
        default: break;
    }
    // The text needs 11 bytes: "0x", eight digits and the terminating zero. 16 is therefore enough
    // for any 32-bit value.
    char buf[16];
    // Prints the unmasked code, so the low bits stay visible here although the switch ignored
    // them: 0x80AB0001 comes out as "0x80AB0001". The zero padding keeps the width at eight
    // digits.
    std::snprintf(buf, sizeof buf, "0x%08X", code.code);
    return buf;
}

}  // namespace arvane::opcua
