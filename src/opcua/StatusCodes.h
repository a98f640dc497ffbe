/*
 * Gives names to the status codes the program compares and returns, and declares the function that
 * turns a code back into its name. The numbers are those of the OPC UA standard and are exchanged
 * with peers, so a value must not be changed or reused for another meaning. Every constant is a
 * full 32-bit code whose low 16 bits are zero. Equality on StatusCode compares all 32 bits, so a
 * received code with low bits set does not equal its constant even though statusCodeName gives
 * both the same name. To test only the severity, use isGood, isUncertain or isBad, which look at
 * the top two bits.
 */
#pragma once

#include <cstdint>
#include <string>

#include "opcua/Types.h"

namespace arvane::opcua::status {

// Equal to a default-constructed StatusCode, which is why DataValue::statusOrGood can return
// StatusCode{} when no status is present. The constants are inline, so all source files that
// include this header share one object for each name.
inline constexpr StatusCode Good{0x00000000};
// The top two bits hold the severity: 0x40000000 >> 30 is 1, which isUncertain tests for.
inline constexpr StatusCode Uncertain{0x40000000};
// 0x80000000 >> 30 is 2, so isBad holds for this and for all the constants below. It is the bare
// severity and not a wildcard: comparing a code with Bad does not match BadTimeout.
inline constexpr StatusCode Bad{0x80000000};
// From here on the specific reason sits in bits 16 to 29, added to the Bad severity: reason 1
// gives 0x80000000 + 0x00010000.
inline constexpr StatusCode BadUnexpectedError{0x80010000};
inline constexpr StatusCode BadInternalError{0x80020000};
inline constexpr StatusCode BadOutOfMemory{0x80030000};
inline constexpr StatusCode BadResourceUnavailable{0x80040000};
inline constexpr StatusCode BadCommunicationError{0x80050000};
inline constexpr StatusCode BadEncodingError{0x80060000};
inline constexpr StatusCode BadDecodingError{0x80070000};
inline constexpr StatusCode BadEncodingLimitsExceeded{0x80080000};
// The list is grouped loosely by topic and not sorted by value, so search for the number before
// adding an entry. Unlike the switch in statusCodeName, two constants with the same value would
// compile without complaint.
inline constexpr StatusCode BadRequestTooLarge{0x80B80000};
inline constexpr StatusCode BadResponseTooLarge{0x80B90000};
inline constexpr StatusCode BadUnknownResponse{0x80090000};
// Distinct from BadRequestTimeout (0x80850000) further down. Code that treats both as a time-out
// has to compare with both.
inline constexpr StatusCode BadTimeout{0x800A0000};
inline constexpr StatusCode BadServiceUnsupported{0x800B0000};
inline constexpr StatusCode BadShutdown{0x800C0000};
inline constexpr StatusCode BadServerNotConnected{0x800D0000};
inline constexpr StatusCode BadServerHalted{0x800E0000};
inline constexpr StatusCode BadNothingToDo{0x800F0000};
inline constexpr StatusCode BadTooManyOperations{0x80100000};
inline constexpr StatusCode BadDataTypeIdUnknown{0x80110000};
inline constexpr StatusCode BadCertificateInvalid{0x80120000};
inline constexpr StatusCode BadSecurityChecksFailed{0x80130000};
inline constexpr StatusCode BadCertificateTimeInvalid{0x80140000};
inline constexpr StatusCode BadCertificateUntrusted{0x801A0000};
inline constexpr StatusCode BadCertificateUriInvalid{0x80170000};
inline constexpr StatusCode BadCertificateHostNameInvalid{0x80160000};
inline constexpr StatusCode BadUserAccessDenied{0x801F0000};
inline constexpr StatusCode BadIdentityTokenInvalid{0x80200000};
inline constexpr StatusCode BadIdentityTokenRejected{0x80210000};
inline constexpr StatusCode BadSecureChannelIdInvalid{0x80220000};
inline constexpr StatusCode BadNonceInvalid{0x80240000};
inline constexpr StatusCode BadSessionIdInvalid{0x80250000};
// Session, secure channel and connection each have their own closed code: this one,
// BadSecureChannelClosed and BadConnectionClosed. A test for one does not catch the others.
inline constexpr StatusCode BadSessionClosed{0x80260000};
inline constexpr StatusCode BadSessionNotActivated{0x80270000};
inline constexpr StatusCode BadSubscriptionIdInvalid{0x80280000};
inline constexpr StatusCode BadRequestHeaderInvalid{0x802A0000};
inline constexpr StatusCode BadTimestampsToReturnInvalid{0x802B0000};
inline constexpr StatusCode BadRequestCancelledByClient{0x802C0000};
inline constexpr StatusCode BadNoCommunication{0x80310000};
inline constexpr StatusCode BadWaitingForInitialData{0x80320000};
inline constexpr StatusCode BadNodeIdInvalid{0x80330000};
inline constexpr StatusCode BadNodeIdUnknown{0x80340000};
inline constexpr StatusCode BadAttributeIdInvalid{0x80350000};
inline constexpr StatusCode BadIndexRangeInvalid{0x80360000};
inline constexpr StatusCode BadNotReadable{0x803A0000};
inline constexpr StatusCode BadNotWritable{0x803B0000};
inline constexpr StatusCode BadOutOfRange{0x803C0000};
inline constexpr StatusCode BadNotSupported{0x803D0000};
inline constexpr StatusCode BadNotFound{0x803E0000};
inline constexpr StatusCode BadMonitoredItemIdInvalid{0x80420000};
inline constexpr StatusCode BadContinuationPointInvalid{0x804A0000};
inline constexpr StatusCode BadNoContinuationPoints{0x804B0000};
inline constexpr StatusCode BadSecurityModeRejected{0x80540000};
inline constexpr StatusCode BadSecurityPolicyRejected{0x80550000};
inline constexpr StatusCode BadTooManySessions{0x80560000};
inline constexpr StatusCode BadUserSignatureInvalid{0x80570000};
inline constexpr StatusCode BadApplicationSignatureInvalid{0x80580000};
inline constexpr StatusCode BadNoSubscription{0x80790000};
inline constexpr StatusCode BadSequenceNumberUnknown{0x807A0000};
inline constexpr StatusCode BadMessageNotAvailable{0x807B0000};
inline constexpr StatusCode BadTooManyPublishRequests{0x80780000};
inline constexpr StatusCode BadTcpMessageTypeInvalid{0x807E0000};
inline constexpr StatusCode BadTcpSecureChannelUnknown{0x807F0000};
inline constexpr StatusCode BadTcpMessageTooLarge{0x80800000};
inline constexpr StatusCode BadTcpNotEnoughResources{0x80810000};
inline constexpr StatusCode BadTcpInternalError{0x80820000};
inline constexpr StatusCode BadTcpEndpointUrlInvalid{0x80830000};
inline constexpr StatusCode BadRequestInterrupted{0x80840000};
inline constexpr StatusCode BadRequestTimeout{0x80850000};
inline constexpr StatusCode BadSecureChannelClosed{0x80860000};
inline constexpr StatusCode BadSecureChannelTokenUnknown{0x80870000};
inline constexpr StatusCode BadSequenceNumberInvalid{0x80880000};
inline constexpr StatusCode BadProtocolVersionUnsupported{0x80BE0000};
inline constexpr StatusCode BadConnectionRejected{0x80AC0000};
inline constexpr StatusCode BadDisconnect{0x80AD0000};
inline constexpr StatusCode BadConnectionClosed{0x80AE0000};
inline constexpr StatusCode BadInvalidState{0x80AF0000};
inline constexpr StatusCode BadTypeMismatch{0x80740000};
inline constexpr StatusCode BadWriteNotSupported{0x80730000};
inline constexpr StatusCode BadMaxAgeInvalid{0x80700000};
// A constant added here also needs a case in statusCodeName, otherwise it is shown as a
// hexadecimal number.
inline constexpr StatusCode BadTooManyMonitoredItems{0x80DB0000};

}  // namespace arvane::opcua::status

namespace arvane::opcua {

// "BadTimeout", "Good", ...; unknown codes as "0x80AB0000".
std::string statusCodeName(StatusCode code);

}  // namespace arvane::opcua
