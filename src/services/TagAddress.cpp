#include "services/TagAddress.h"

#include "core/tags/TagPath.h"

namespace arvane::services {

TagAddress::TagAddress(std::string_view given)
    : given_(given), normalised_(core::normaliseTagPath(given)), system_(core::isSystemTagPath(given)) {
    if (const auto parsed = core::parseTagPath(given)) {
        hasProvider_ = true;
        provider_ = core::upperAscii(parsed->provider);
        local_ = parsed->path;
    }
}

}  // namespace arvane::services
