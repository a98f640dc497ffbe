#pragma once

#include <string_view>

namespace arvane::services {

// How an operation of the services ended, for every door alike; each door
// says it once in its own terms (an HTTP status, an OPC UA status code, a
// WebSocket error, a script exception). Where the write pipeline decided, its
// detail code and fields go with it (WriteOutcome).
enum class Outcome {
    Ok,
    Created,         // a new record stands (a proposal filed)
    Accepted,        // taken on; the work goes on after the answer (an agent run started)
    Replayed,        // an earlier identical keyed write; its recorded result stands
    SignInRequired,  // unauthenticated: nobody signed in, and the target is not open to anonymous callers
    Forbidden,       // permission denied: the caller lacks the capability, or the target takes no such write
    NotFound,
    Invalid,         // the request itself is wrong (value type, query)
    OutOfRange,      // a value outside what its type or its tag takes
    TooLarge,        // the request is over the size the operation takes
    Unprocessable,   // understood, and refused as it stands (a value its tag does not take, a change that fails validation)
    Conflict,        // a keyed write with the same key is still running, or the device refused it as it stands
    Throttled,       // busy: over the write-rate cap
    Unavailable,     // a service or device the operation needs is not running
    PeerFailed,      // the device took the write and did not carry it out
    Deadline,        // no answer in the time given
    NotRecorded,     // the record could not be stored (a full disk), so nothing was done
    Cancelled,       // the caller went away or stopped it before it ended
    Failed,          // every check passed and the operation still failed
};

std::string_view outcomeName(Outcome outcome) noexcept;

}  // namespace arvane::services
