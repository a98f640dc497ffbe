#pragma once

#include <string>

namespace arvane::drivers::cip {

// Results of the tag handle operations: 0 done, 1 still running, negative a
// failure. decodeError gives the text an operator reads in logs.
enum CipStatus : int {
    kCipOk = 0,
    kCipPending = 1,
    kCipErrAborted = -1,
    kCipErrBadAttributes = -2,
    kCipErrBadConnection = -3,
    kCipErrBadReply = -4,
    kCipErrBadName = -5,
    kCipErrNotFound = -6,
    kCipErrTimeout = -7,
    kCipErrOutOfBounds = -8,
    kCipErrTooLarge = -9,
    kCipErrUnsupported = -10,
    kCipErrRemote = -11,
    kCipErrTypeMismatch = -12,
    kCipErrNoData = -13,
    kCipErrBadHandle = -14,
    kCipErrBusy = -15,
    kCipErrBadGateway = -16,
    kCipErrBadParam = -17,
};

std::string decodeError(int status);

// The failure a CIP general status (and its first extended status word, 0
// when none) stands for.
int statusFromGeneral(int general, int extended);

}  // namespace arvane::drivers::cip
