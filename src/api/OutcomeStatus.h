#pragma once

#include "services/Outcome.h"

namespace arvane::api {

// The HTTP status of an outcome of the services: the one place a REST reply
// says a domain outcome in HTTP terms.
int httpStatusOf(services::Outcome outcome) noexcept;

}  // namespace arvane::api
