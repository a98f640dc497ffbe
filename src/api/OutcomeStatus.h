#pragma once

#include "services/Outcome.h"

namespace arvane::api {

// The HTTP status of an outcome of the services: the one place a REST reply
// says a domain outcome in HTTP terms.
int httpStatusOf(services::Outcome outcome) noexcept;

// The outcome a REST reply of this gateway stands for, where one route's
// reply is handed to the services (a proposal applied through the
// version-control routes); httpStatusOf gives the same status back.
services::Outcome outcomeOfHttpStatus(int status) noexcept;

}  // namespace arvane::api
