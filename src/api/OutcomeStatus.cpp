#include "api/OutcomeStatus.h"

namespace arvane::api {

int httpStatusOf(services::Outcome outcome) noexcept {
    switch (outcome) {
        case services::Outcome::Ok:
        case services::Outcome::Replayed: return 200;
        case services::Outcome::SignInRequired: return 401;
        case services::Outcome::Forbidden: return 403;
        case services::Outcome::NotFound: return 404;
        case services::Outcome::Invalid:
        case services::Outcome::OutOfRange: return 400;
        case services::Outcome::Conflict: return 409;
        case services::Outcome::Throttled: return 429;
        case services::Outcome::Unavailable: return 503;
        case services::Outcome::PeerFailed: return 502;
        case services::Outcome::Deadline: return 504;
        case services::Outcome::NotRecorded: return 507;
        case services::Outcome::Failed: return 500;
    }
    return 500;
}

}  // namespace arvane::api
