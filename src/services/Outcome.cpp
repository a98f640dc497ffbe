/*
 * Gives each outcome a short lower-case label. The labels are string literals, so the returned
 * views stay valid for the whole run and nothing is allocated.
 */
#include "services/Outcome.h"

namespace arvane::services {

std::string_view outcomeName(Outcome outcome) noexcept {
    // Has no default case, so compilers that check enum switches can warn when a new outcome lacks
    // a label.
    switch (outcome) {
        case Outcome::Ok: return "ok";
        case Outcome::Created: return "created";
        case Outcome::Accepted: return "accepted";
        case Outcome::Replayed: return "replayed";
        case Outcome::SignInRequired: return "sign-in required";
        case Outcome::Forbidden: return "forbidden";
        case Outcome::NotFound: return "not found";
        case Outcome::Invalid: return "invalid";
        case Outcome::OutOfRange: return "out of range";
        case Outcome::TooLarge: return "too large";
        case Outcome::Unprocessable: return "unprocessable";
        case Outcome::Conflict: return "conflict";
        case Outcome::Throttled: return "throttled";
        case Outcome::Unavailable: return "unavailable";
        // The one label that departs from its enumerator's wording.
        case Outcome::PeerFailed: return "device failed";
        case Outcome::Deadline: return "deadline";
        case Outcome::NotRecorded: return "not recorded";
        case Outcome::Cancelled: return "cancelled";
        case Outcome::Failed: return "failed";
    }
    // Catches values outside the enumeration.
    return "unknown";
}

}  // namespace arvane::services
