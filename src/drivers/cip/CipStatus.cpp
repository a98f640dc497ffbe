#include "drivers/cip/CipStatus.h"

namespace arvane::drivers::cip {

std::string decodeError(int status) {
    switch (status) {
        case kCipOk: return "operation completed";
        case kCipPending: return "operation in progress";
        case kCipErrAborted: return "operation aborted";
        case kCipErrBadAttributes: return "attribute string is malformed or incomplete";
        case kCipErrBadConnection: return "connection to the controller failed or was lost";
        case kCipErrBadReply: return "the controller's reply is malformed";
        case kCipErrBadName: return "tag name cannot be encoded";
        case kCipErrNotFound: return "the controller does not know this tag or object";
        case kCipErrTimeout: return "operation timed out";
        case kCipErrOutOfBounds: return "offset or size outside the tag data";
        case kCipErrTooLarge: return "data exceeds the allowed size";
        case kCipErrUnsupported: return "operation not supported for this tag";
        case kCipErrRemote: return "the controller refused the request";
        case kCipErrTypeMismatch: return "data type does not match the tag";
        case kCipErrNoData: return "the tag has not been read yet";
        case kCipErrBadHandle: return "no tag with this handle";
        case kCipErrBusy: return "another operation is in progress on this tag";
        case kCipErrBadGateway: return "gateway address is missing or cannot be resolved";
        case kCipErrBadParam: return "invalid argument";
        default: return "unknown status " + std::to_string(status);
    }
}

int statusFromGeneral(int general, int extended) {
    switch (general) {
        case 0x00: return kCipOk;
        case 0x04: return kCipErrNotFound;       // path segment error: unknown tag
        case 0x05: return kCipErrNotFound;       // path destination unknown
        case 0x06: return kCipErrTooLarge;       // partial transfer (handled by the caller when expected)
        case 0x08: return kCipErrUnsupported;    // service not supported
        case 0x13: return kCipErrBadReply;       // not enough data
        case 0x14: return kCipErrUnsupported;    // attribute not supported
        case 0x15: return kCipErrTooLarge;       // too much data
        case 0x1E: return kCipErrRemote;         // embedded service error
        case 0xFF:
            if (extended == 0x2105) return kCipErrOutOfBounds;
            if (extended == 0x2107) return kCipErrTypeMismatch;
            return kCipErrRemote;
        default: return kCipErrRemote;
    }
}

}  // namespace arvane::drivers::cip
