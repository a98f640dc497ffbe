/*
 * Maps service outcomes to HTTP statuses and back. The switch is the only table: the reverse
 * direction tries outcomes through it until one yields the given status, so a status changed there
 * changes both ways.
 */
#include "api/OutcomeStatus.h"

namespace arvane::api {

int httpStatusOf(services::Outcome outcome) noexcept {
    switch (outcome) {
        case services::Outcome::Ok:
        case services::Outcome::Replayed: return 200;
        case services::Outcome::Created: return 201;
        case services::Outcome::Accepted: return 202;
        case services::Outcome::SignInRequired: return 401;
        case services::Outcome::Forbidden: return 403;
        case services::Outcome::NotFound: return 404;
        case services::Outcome::Invalid:
        case services::Outcome::OutOfRange: return 400;
        case services::Outcome::TooLarge: return 413;
        case services::Outcome::Unprocessable: return 422;
        case services::Outcome::Conflict: return 409;
        case services::Outcome::Throttled: return 429;
        case services::Outcome::Unavailable: return 503;
        case services::Outcome::PeerFailed: return 502;
        case services::Outcome::Deadline: return 504;
        case services::Outcome::NotRecorded: return 507;
        case services::Outcome::Cancelled: return 499;  // the client closed the request
        case services::Outcome::Failed: return 500;
    }
    // Reached only for a value outside the cases above, which then counts as a failure.
    return 500;
}

services::Outcome outcomeOfHttpStatus(int status) noexcept {
    using services::Outcome;
    // Replayed and OutOfRange are left out because they share 200 and 400 with Ok and Invalid: 400
    // comes back as Invalid, whichever of the two produced it.
    for (const Outcome outcome : {Outcome::Ok, Outcome::Created, Outcome::Accepted, Outcome::SignInRequired,
                                  Outcome::Forbidden, Outcome::NotFound, Outcome::Invalid, Outcome::TooLarge,
                                  Outcome::Unprocessable, Outcome::Conflict, Outcome::Throttled, Outcome::Cancelled,
                                  Outcome::Unavailable, Outcome::PeerFailed, Outcome::Deadline, Outcome::NotRecorded})
        if (httpStatusOf(outcome) == status) return outcome;
    // 500 lands here, as does a status the switch never gives, such as 418.
    return Outcome::Failed;
}

}  // namespace arvane::api
